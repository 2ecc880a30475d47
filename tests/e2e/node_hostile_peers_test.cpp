// A real vrax-node with one hostile peer: forged, low-work, endless, slow,
// oversized and junk answers to the catch-up routes and to /api/chain. The
// node's chain never changes, it keeps answering, and a peer that failed is
// asked again only after a back-off.
#include "client/stub_node.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/ledger_fixture.h"
#include "support/eventually.h"
#include "support/node_process.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace vrax::e2e {
namespace {

using json::Array;
using json::Value;
using namespace ledger::testing;
namespace nt = vrax::testing;
using nt::body_of;
using nt::eventually;
using nt::start_node;

// The same form serves as one page of /api/blocks and as a whole /api/chain answer.
std::string text_of(const Array& blocks) {
    return json::to_text(json::Value(blocks), json::Style::Compact) + "\n";
}

// The node's own chain: two blocks at "0000" (work 131072).
Array own_chain() {
    // The genesis block adds nothing to the work: a "0000" block counts 16^4 = 65536, so the two
    // mined here give the 131072 that the low-work case expects in the log.
    Array chain{genesis()};
    for (int i = 0; i < 2; ++i) {
        chain.push_back(mined_on(chain.back(), {coinbase("1Own" + std::to_string(i))}, "0000"));
    }
    return chain;
}

// Blocks on the genesis block; `payments` go into the first.
Array branch(int blocks, const std::string& difficulty, Array payments = {}) {
    // The genesis block is left out, so element 0 is block 1 and the array can be served as it is
    // for /api/blocks/1.
    Array out;
    json::Value previous = genesis();
    for (int i = 0; i < blocks; ++i) {
        // The coinbase comes first, which puts the first payment at transaction 1, the position
        // the forged-signature message names.
        Array txs{coinbase("1Hostile" + std::to_string(i))};
        if (i == 0) {
            txs.insert(txs.end(), payments.begin(), payments.end());
        }
        out.push_back(mined_on(previous, std::move(txs), difficulty));
        previous = out.back();
    }
    return out;
}

struct Hostile {
    const char* name;
    // Registers the stub's routes other than /api/tip, which claims much work.
    std::function<void(httplib::Server&)> routes;
    // Matched as a substring of the node's error output, so it holds just enough to tell this
    // refusal from the others.
    const char* logged;  // what the node's log says about it
};

// Agreeing on block 0 makes the node ask for blocks from 1 on, which is where the bad pages are
// served.
void fork_at_genesis(httplib::Server& s) {
    s.Post("/api/locate", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"hash\":\"" + std::string(64, '0') + "\",\"index\":0}\n",
                        "application/json");
    });
}

// The text is copied into the handler, so it stays valid for as long as the server runs. Only
// block 1 has a route; a request for a later page finds none.
void serve_page(httplib::Server& s, std::string text) {
    fork_at_genesis(s);
    s.Get("/api/blocks/1",
          [text = std::move(text)](const httplib::Request&, httplib::Response& res) {
              res.set_content(text, "application/json");
          });
}

TEST(NodeHostilePeers, NoAnswerChangesTheChainAndEachCostsBoundedTime) {
    // A payment signed by a key that is not the sender's.
    Value forged_payment = payment(new_wallet(), "1X", 5);
    // Set after signing: the signature stays that of the first wallet while the sender becomes a
    // second one, so the payment is well formed and fails on verification alone.
    forged_payment.as_object().set("sender", new_wallet().address);
    // Three "0000" blocks carry 3 * 65536 = 196608 against the node's 131072. The branch would win
    // on work, so only the signature can stop it.
    const Array forged = branch(3, "0000", {forged_payment});  // more work than the node's
    // Three "00" blocks carry 3 * 256 = 768, the figure in the expected message.
    const Array light = branch(3, "00");                       // less work, though longer
    // 200000 objects with their commas and brackets make 600001 bytes: many values, yet far below
    // the block size bound.
    std::string flood = "[";
    for (int i = 0; i < 200000; ++i) {
        flood += i == 0 ? "{}" : ",{}";
    }
    flood += "]";

    // The handlers refer to the texts above instead of copying them, so those must outlive the
    // stubs. The dense case wraps the same flood in one more array, turning 200000 small elements
    // into a single one of about three bytes per value.
    const std::vector<Hostile> cases = {
        {"forged signature", [&](httplib::Server& s) { serve_page(s, text_of(forged)); },
         "stopped: block 1: transaction 1 has a signature that does not verify for its sender"},
        {"low work", [&](httplib::Server& s) { serve_page(s, text_of(light)); },
         "carries work 768, not more than the 131072 it would replace"},
        {"endless",
         [](httplib::Server& s) {
             fork_at_genesis(s);
             s.Get("/api/blocks/1", [](const httplib::Request&, httplib::Response& res) {
                 // The provider never reports that it is done, so the body has no end; the node
                 // has to stop at its own limit on the answer's size.
                 res.set_chunked_content_provider(
                     "application/json", [](std::size_t, httplib::DataSink& sink) {
                         static const std::string spaces(64 * 1024, ' ');
                         // A failed write, as when the node has hung up, ends the provider and
                         // lets the stub's thread go.
                         return sink.write(spaces.data(), spaces.size());
                     });
             });
         },
         "answer larger than"},
        {"oversized block",
         [](httplib::Server& s) {
             // 5242880 letters and two quotes exceed 4194304 bytes. The element is not an object
             // either, but the size is what gets reported.
             serve_page(s, "[\"" + std::string(5 * 1024 * 1024, 'x') + "\"]");
         },
         "is larger than 4194304 bytes"},
        {"flood of empty objects", [&](httplib::Server& s) { serve_page(s, flood); },
         "stopped: block 1: index must be an integer"},
        {"dense junk in one block",
         [&](httplib::Server& s) { serve_page(s, "[[" + flood.substr(1) + "]"); },
         "holds too many values for its size"},
        {"no fork point",
         [](httplib::Server& s) {
             // No page route is needed, since the node must give up before it asks for blocks.
             s.Post("/api/locate", [](const httplib::Request&, httplib::Response& res) {
                 res.set_content("{\"hash\":\"" + std::string(64, 'f') + "\",\"index\":1}",
                                 "application/json");
             });
         },
         "named a fork point that is not block 1 of this chain"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted on the stub's threads and read on this one, hence atomic. Declared before the
        // stub, so it is destroyed after it.
        std::atomic<int> tips{0};
        client::test::StubNode peer([&](httplib::Server& s) {
            s.Get("/api/tip", [&](const httplib::Request&, httplib::Response& res) {
                ++tips;
                // Any claim above 131072 makes the node look further; without it the hostile
                // routes would not be reached.
                res.set_content("{\"hash\":\"ff\",\"index\":3,\"work\":1000000000000}",
                                "application/json");
            });
            c.routes(s);
        });
        nt::TempDir dir;
        const Array chain = own_chain();
        nt::write_ledger_files(dir.path(), chain);
        auto node = start_node(dir.path(), {"--peer", peer.url(), "--sync-interval", "1"});
        ASSERT_TRUE(eventually([&] { return node->err().find(c.logged) != std::string::npos; },
                               std::chrono::seconds(30)))
            << node->err();
        EXPECT_NE(node->err().find("next try in 5 s"), std::string::npos) << node->err();
        // Looks every second, but this peer waits out its back-off first.
        const int asked = tips.load();
        // At one look a second, three seconds without a back-off would bring about three more
        // requests. One is allowed for a look that falls close to the count; the 5 s wait covers
        // the rest.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_LE(tips.load(), asked + 1);
        EXPECT_EQ(json::parse(body_of(node->client().Get("/api/chain"))).as_array(), chain);
        // Checked beside the chain itself, because a branch taken and later given up would leave
        // the final chain unchanged.
        EXPECT_EQ(node->out().find("Reorganisation"), std::string::npos);
    }
}

TEST(NodeHostilePeers, OlderPeerWithAnotherChainOrJunkIsRefusedAtItsFirstBlock) {
    // A million objects make 3000001 bytes. The message expected is about the first element, so
    // the rest of the flood must not matter.
    std::string flood = "[";
    for (int i = 0; i < 1000000; ++i) {
        flood += i == 0 ? "{}" : ",{}";
    }
    flood += "]";
    Array other_genesis{genesis()};
    // Only the hash differs from the node's own genesis block.
    other_genesis[0].as_object().set("hash", std::string(64, 'a'));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {flood, "does not start with the genesis block"},
        {text_of(other_genesis), "does not start with the genesis block"},
        {"{\"chain\": []}", "not a JSON array"},
    };
    for (const auto& [answer, logged] : cases) {
        // Only /api/chain has a route, so the newer routes answer 404 and the node has to fall
        // back to the whole chain.
        client::test::StubNode older([&](httplib::Server& s) {
            s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(answer, "application/json");
            });
        });
        nt::TempDir dir;
        const Array chain = own_chain();
        nt::write_ledger_files(dir.path(), chain);
        auto node = start_node(dir.path(), {"--peer", older.url()});
        ASSERT_TRUE(eventually([&] { return node->err().find(logged) != std::string::npos; },
                               std::chrono::seconds(30)))
            << node->err();
        EXPECT_EQ(json::parse(body_of(node->client().Get("/api/chain"))).as_array(), chain);
    }
}

TEST(NodeHostilePeers, HonestHeavierChainIsTakenBesideFourMisleadingPeers) {
    // Each claims enormous work, names the genesis block as the fork point and
    // serves one cheap block per slow page.
    const Array cheap = branch(40, "00");
    auto misleading = [&](httplib::Server& s) {
        s.Get("/api/tip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"hash\":\"ff\",\"index\":1000000,\"work\":1000000000000000}",
                            "application/json");
        });
        fork_at_genesis(s);
        s.Get(R"(/api/blocks/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
            // Reading one peer to its end would take 40 * 2 = 80 s, so four in a row would far
            // exceed the 15 s allowed below.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const std::size_t from = std::stoul(req.matches[1]);
            // Blocks are numbered from 1 and the array from 0. The lower bound keeps a request for
            // block 0 from wrapping the index; past block 40 an empty page says there is no more.
            res.set_content(from >= 1 && from <= cheap.size()
                                ? "[" + json::to_text(cheap[from - 1], json::Style::Compact) + "]"
                                : std::string("[]"),
                            "application/json");
        });
    };
    std::vector<std::unique_ptr<client::test::StubNode>> liars;
    for (int i = 0; i < 4; ++i) {
        liars.push_back(std::make_unique<client::test::StubNode>(misleading));
    }
    nt::TempDir dir;
    const Array chain = own_chain();
    nt::write_ledger_files(dir / "honest", chain);
    nt::write_ledger_files(dir / "node", chain);
    // Started without peers and mined on before the other node exists, so its block can't be
    // pushed there: the node must fetch it.
    auto honest = start_node(dir / "honest");
    ASSERT_EQ(
        honest->client().Post("/api/mine", "{\"address\":\"1Honest\"}", "application/json")->status,
        200);
    const Array heavier = json::parse(body_of(honest->client().Get("/api/chain"))).as_array();

    std::vector<std::string> args;
    for (const auto& liar : liars) {
        args.insert(args.end(), {"--peer", liar->url()});
    }
    // Named last, so the misleading peers stand before it in the list.
    args.insert(args.end(), {"--peer", honest->url()});
    auto node = start_node(dir / "node", args);
    EXPECT_TRUE(eventually(
        [&] {
            return json::parse(body_of(node->client().Get("/api/chain"))).as_array() == heavier;
        },
        std::chrono::seconds(15)))
        << node->err();
    // Their turns end on their budgets, and each waits before the next.
    EXPECT_TRUE(eventually([&] {
        return node->err().find("its turn ended") != std::string::npos &&
               node->err().find("next try in 5 s") != std::string::npos;
    })) << node->err();
}

TEST(NodeHostilePeers, SlowPeerIsLeftAtItsDeadline) {
    client::test::StubNode slow([](httplib::Server& s) {
        s.Get("/api/tip", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/json", [](std::size_t, httplib::DataSink& sink) {
                    // Each space comes soon after the last and is valid before a JSON value, so
                    // neither a pause between reads nor a parse error ends this; only a limit on
                    // the whole answer does, after some 50 bytes.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    return sink.write(" ", 1);
                });
        });
    });
    nt::TempDir dir;
    auto node = start_node(dir.path(), {"--peer", slow.url()});
    // Reads keep answering meanwhile.
    EXPECT_EQ(node->client(std::chrono::seconds(2)).Get("/api/tip")->status, 200);
    EXPECT_TRUE(eventually(
        [&] {
            return node->err().find("no answer from " + slow.url() + " within 10 s") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << node->err();
}

}  // namespace
}  // namespace vrax::e2e
