// A network of real vrax-node processes around the 10,000-block chain of the
// sync benchmark: the bytes a node ten blocks behind fetches to catch up, how
// long a fresh node takes to catch up (through the page routes, and from an
// older peer's whole chain), and the peak memory of a
// node holding that chain while hostile peers answer its catch-up with
// forged, low-work, endless, oversized, junk and slow answers.
// A timing program: one run each; the machine should be otherwise idle.
#include "chain_fixture.h"
#include "client/stub_node.h"
#include "support/link_proxy.h"
#include "support/node_process.h"

#include <atomic>
#include <cstdio>

namespace {

using namespace vrax;
using Clock = std::chrono::steady_clock;

std::size_t tip_index(const testing::NodeProcess& node) {
    auto r = node.client().Get("/api/tip");
    if (!r || r->status != 200) {
        return 0;
    }
    return static_cast<std::size_t>(*json::parse(r->body).find("index")->as_integer().to_int64());
}

// Seconds until the node's tip is at `index` (or -1 after `bound`).
double seconds_until_tip(const testing::NodeProcess& node, std::size_t index,
                         Clock::time_point start,
                         std::chrono::seconds bound = std::chrono::seconds(300)) {
    while (Clock::now() - start < bound) {
        if (tip_index(node) == index) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string page_of(const json::Array& blocks, std::size_t from) {
    std::string out = "[";
    std::size_t bytes = 0;
    for (std::size_t i = from; i < blocks.size() && i < from + 500 && bytes < (1 << 20); ++i) {
        if (i > from) {
            out += ',';
        }
        const std::string text = json::to_text(blocks[i], json::Style::Compact);
        bytes += text.size();
        out += text;
    }
    return out + "]\n";
}

// A branch of `count` blocks at "00" from the genesis block: less work than
// the chain's 10,000 blocks at "00" while count < 10,000.
json::Array easy_branch(std::size_t count, unsigned threads) {
    json::Array out{ledger::make_genesis_block(1700000000)};
    for (std::size_t i = 1; i <= count; ++i) {
        const auto t = static_cast<std::int64_t>(i);
        out.push_back(bench::block_on(out.back(), json::Array{testing::coinbase_tx("1Hostile", t)},
                                      1700000000, threads));
    }
    return out;
}

void claim_much_work(httplib::Server& s, std::atomic<int>* asked = nullptr) {
    s.Get("/api/tip", [asked](const httplib::Request&, httplib::Response& res) {
        if (asked != nullptr) {
            ++*asked;
        }
        res.set_content("{\"hash\":\"ff\",\"index\":100000,\"work\":1000000000000}",
                        "application/json");
    });
    s.Post("/api/locate", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"hash\":\"" + std::string(64, '0') + "\",\"index\":0}",
                        "application/json");
    });
}

}  // namespace

int main() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto [source, text, chain] = bench::load_chain(cores);
    const std::size_t tip = chain.size() - 1;
    std::printf("chain: %zu blocks, %zu bytes; %u cores\n", chain.size(), text.size(), cores);

    testing::TempDir served;
    std::filesystem::copy_file(source, served / "chain.json");
    auto a = testing::start_node(served.path());

    // A node ten blocks behind, catching up at start through a link that
    // counts the answer bytes.
    {
        testing::TempDir behind;
        testing::write_ledger_files(behind.path(),
                                    json::Array(chain.begin(), chain.end() - 10));
        testing::LinkProxy link(a->port());
        auto start = Clock::now();
        auto node = testing::start_node(behind.path(), {"--peer", link.url(), "--sync-interval", "0"});
        const double took = seconds_until_tip(*node, tip, start);
        const auto fetched = link.bytes().fetch + link.bytes().tip;
        std::printf("catch-up of 10 blocks on the chain                 %6.2f s, %.1f KB fetched "
                    "(tip %.1f KB, locate and pages %.1f KB)  (target < 100 KB)\n",
                    took, static_cast<double>(fetched) / 1000,
                    static_cast<double>(link.bytes().tip) / 1000,
                    static_cast<double>(link.bytes().fetch) / 1000);
        node->stop();
    }

    // A fresh node catching up through the page routes, at start.
    testing::TempDir fresh;
    auto start = Clock::now();
    auto b = testing::start_node(fresh.path(), {"--peer", a->url(), "--sync-interval", "0"});
    const double paged = seconds_until_tip(*b, tip, start);
    std::printf("catch-up of a fresh node, pages of 500 blocks      %6.2f s\n", paged);
    std::printf("  its peak memory (VmHWM)                           %6ld MB\n",
                b->status_kib("VmHWM") / 1024);
    b->stop();

    // The same from an older peer that serves only /api/chain.
    const std::string chain_answer = json::to_text(json::Value(chain), json::Style::Compact) + "\n";
    client::test::StubNode older([&](httplib::Server& s) {
        s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(chain_answer, "application/json");
        });
    });
    testing::TempDir fresh2;
    start = Clock::now();
    auto c = testing::start_node(fresh2.path(), {"--peer", older.url(), "--sync-interval", "0"});
    const double whole = seconds_until_tip(*c, tip, start);
    std::printf("catch-up of a fresh node, an older peer's chain    %6.2f s\n", whole);
    std::printf("  its peak memory (VmHWM)                           %6ld MB\n",
                c->status_kib("VmHWM") / 1024);
    c->stop();

    // A node holding the chain, alone: its memory to compare with.
    testing::TempDir holder;
    std::filesystem::copy_file(source, holder / "chain.json");
    {
        auto alone = testing::start_node(holder.path(), {"--sync-interval", "0"});
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("node holding the chain, no peers: VmHWM %ld MB, VmRSS %ld MB\n",
                    alone->status_kib("VmHWM") / 1024, alone->status_kib("VmRSS") / 1024);
        alone->stop();
    }

    // The same node with hostile peers, looking every second for 40 s.
    std::printf("making a branch of 9,999 easy blocks for the low-work peer...\n");
    const json::Array easy = easy_branch(9999, cores);
    std::string flood = "[";
    for (int i = 0; i < 40 * 1000 * 1000; ++i) {
        flood += i == 0 ? "{}" : ",{}";
    }
    flood += "]";
    std::vector<std::unique_ptr<client::test::StubNode>> hostile;
    hostile.push_back(std::make_unique<client::test::StubNode>([&](httplib::Server& s) {
        claim_much_work(s);  // low work behind the claim
        s.Get(R"(/api/blocks/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
            res.set_content(page_of(easy, std::stoul(req.matches[1])), "application/json");
        });
    }));
    hostile.push_back(std::make_unique<client::test::StubNode>([&](httplib::Server& s) {
        claim_much_work(s);  // endless
        s.Get(R"(/api/blocks/(\d+))", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 static const std::string spaces(1 << 16, ' ');
                                                 return sink.write(spaces.data(), spaces.size());
                                             });
        });
    }));
    hostile.push_back(std::make_unique<client::test::StubNode>([&](httplib::Server& s) {
        claim_much_work(s);  // one oversized block, then junk
        s.Get(R"(/api/blocks/(\d+))", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("[\"" + std::string(6 << 20, 'x') + "\"]", "application/json");
        });
    }));
    hostile.push_back(std::make_unique<client::test::StubNode>([&](httplib::Server& s) {
        claim_much_work(s);  // dense junk inside one block
        s.Get(R"(/api/blocks/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content("[[" + flood.substr(1, 3 << 20) + "]]", "application/json");
        });
    }));
    hostile.push_back(std::make_unique<client::test::StubNode>([&](httplib::Server& s) {
        // An older peer whose /api/chain is 80 MB of "{}".
        s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(flood, "application/json");
        });
    }));
    std::vector<std::string> args{"--sync-interval", "1"};
    for (const auto& h : hostile) {
        args.push_back("--peer");
        args.push_back(h->url());
    }
    auto node = testing::start_node(holder.path(), args);
    start = Clock::now();
    long before = node->status_kib("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(40));
    const long peak = node->status_kib("VmHWM");
    const bool unchanged = tip_index(*node) == tip;
    std::printf(
        "node holding the chain, 5 hostile peers for 40 s: VmHWM %ld MB (%ld MB before "
        "them)  (target < 150 MB); chain unchanged: %s\n",
        peak / 1024, before / 1024, unchanged ? "yes" : "NO");
    std::printf("  its log, first lines:\n");
    const std::string err = node->err();
    std::size_t at = 0;
    for (int line = 0; line < 12 && at < err.size(); ++line) {
        std::size_t nl = err.find('\n', at);
        std::printf("    %s\n", err.substr(at, std::min<std::size_t>(nl - at, 160)).c_str());
        at = nl == std::string::npos ? err.size() : nl + 1;
    }
    return unchanged ? 0 : 1;
}
