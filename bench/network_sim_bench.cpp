// A simulated network of real vrax-node processes on loopback, for N = 4, 8
// and 16 nodes, each linked to 2 or 3 others through link proxies that can be
// cut. For a while blocks are mined at random nodes and payments posted to
// random nodes, while nodes are killed and restarted and the network is split
// in two and joined again. Then everything is joined and blocks are mined at
// random nodes only, as miners would, until every acknowledged payment is on
// the chain or a bound passes. Printed per N: how long a block takes to reach
// every node, how long the nodes take to agree after each heal (with a block
// that reveals the fork, or with nothing mined but the regular look; sides of
// equal work wait for the next block, as the most-work rule has it), the
// answer bytes fetched per caught-up block, the peak memory of a node, and
// whether every acknowledged payment is on the final chain exactly once.
//
// A last run has 16 nodes of which 2 are hostile (in-process actors, each
// listed as a peer by three honest nodes): each claims enormous work and
// serves one cheap block per slow page, offers a large mempool of forged
// payments, mines cheap blocks whose coinbase carries the signature of a
// payment waiting at an honest node, and floods its neighbours with forged
// and replayed payments and blocks.
//
// A timing program, not a test: one run each; the machine should be
// otherwise idle. Options: --nodes 4,8,16  --hostile 16  (0: no hostile run)
// --seconds 120  --sync-interval 10  --seed 1
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/block_hash.h"
#include "support/link_proxy.h"
#include "support/node_process.h"
#include "support/records.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <set>

namespace {

using namespace vrax;
using Clock = std::chrono::steady_clock;
using testing::LinkProxy;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Options {
    std::vector<int> sizes{4, 8, 16};
    int hostile_size = 16;  // 0: no run with hostile nodes
    int hostile = 2;
    int seconds = 120;
    int sync_interval = 10;
    unsigned seed = 1;
};

struct Tip {
    std::string hash;  // empty: no answer
    std::size_t index = 0;
    std::string work;  // as the node wrote it
};

struct Node {
    std::filesystem::path dir;
    int port = 0;
    std::unique_ptr<testing::NodeProcess> process;
    std::vector<std::size_t> peers;
    std::vector<std::string> hostile_peers;  // URLs of hostile nodes it lists
    long peak_kib = 0;
    std::size_t caught_up_blocks = 0;  // from the logs of ended processes
};

// "caught up from URL: took N block(s)" in a node's standard error.
std::size_t caught_up_in(const std::string& err) {
    std::size_t total = 0;
    const std::string marker = ": took ";
    for (std::size_t at = err.find("caught up from "); at != std::string::npos;
         at = err.find("caught up from ", at + 1)) {
        const std::size_t took = err.find(marker, at);
        if (took != std::string::npos) {
            total += std::strtoul(err.c_str() + took + marker.size(), nullptr, 10);
        }
    }
    return total;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// A hostile node, in-process: what it answers as a listed peer, and what it
// does to its neighbours (the honest nodes at `targets`).
class Hostile {
public:
    Hostile(std::vector<int> targets, unsigned seed) : targets_(std::move(targets)), rng_(seed) {
        // Cheap blocks on the genesis block, served one per slow page.
        json::Value previous = testing::genesis_block();
        for (int i = 0; i < 40; ++i) {
            cheap_.push_back(mine_on(previous, json::Object{{"sender", "coinbase"},
                                                            {"recipient", "1Misleading"},
                                                            {"amount", 50},
                                                            {"timestamp", 1700000000}}));
            previous = cheap_.back();
        }
        std::string junk = "[";
        for (int i = 0; i < 2000; ++i) {
            junk += (i ? "," : "") + json::to_text(forged_payment(), json::Style::Compact);
        }
        junk_mempool_ = junk + "]";
        server_.Get("/api/tip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"hash\":\"" + std::string(64, 'f') +
                                "\",\"index\":1000000,\"work\":1000000000000000}",
                            "application/json");
        });
        server_.Post("/api/locate", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"hash\":\"" + testing::kZeroHash + "\",\"index\":0}",
                            "application/json");
        });
        server_.Get(R"(/api/blocks/(\d+))", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
            for (int i = 0; i < 20 && !stopping_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const std::size_t from = std::stoul(req.matches[1]);
            res.set_content(from >= 1 && from <= cheap_.size()
                                ? "[" + json::to_text(cheap_[from - 1], json::Style::Compact) + "]"
                                : std::string("[]"),
                            "application/json");
        });
        server_.Get("/api/mempool", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(junk_mempool_, "application/json");
        });
        for (const char* path : {"/api/transaction", "/api/block", "/api/peers/add"}) {
            server_.Post(path, [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"status\":\"ok\"}", "application/json");
            });
        }
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { server_.listen_after_bind(); });
        attacking_ = std::thread([this] { attack(); });
    }
    ~Hostile() {
        stopping_ = true;
        server_.stop();
        serving_.join();
        attacking_.join();
    }
    Hostile(const Hostile&) = delete;
    Hostile& operator=(const Hostile&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t censoring_blocks() const { return censoring_; }
    std::size_t flooded() const { return flooded_; }

private:
    static json::Value mine_on(const json::Value& previous, json::Value coinbase) {
        json::Value block = json::Object{
            {"index", previous.find("index")->as_integer() + json::Integer(1)},
            {"timestamp", json::Integer(static_cast<std::int64_t>(std::time(nullptr)))},
            {"transactions", json::Array{std::move(coinbase)}},
            {"previous_hash", *previous.find("hash")},
            {"nonce", 0},
            {"difficulty", "00"}};
        auto found = ledger::search_nonce(ledger::NonceTemplate::from_block(block), 2, 1,
                                          [] { return false; });
        block.as_object().set("nonce", json::Integer(static_cast<std::int64_t>(found->nonce)));
        block.as_object().set("hash", ledger::to_hex(found->digest));
        return block;
    }

    json::Value forged_payment() {
        static const char* hex = "0123456789abcdef";
        std::string sig;
        for (int i = 0; i < 128; ++i) {
            sig += hex[std::uniform_int_distribution<int>(0, 15)(rng_)];
        }
        return json::Object{{"sender", "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG"},
                            {"recipient", "1Flood"},
                            {"amount", 1},
                            {"timestamp", 1700000000},
                            {"signature", sig}};
    }

    httplib::Result ask(int port, const std::string& path,
                        std::optional<std::string> body = std::nullopt) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_connection_timeout(std::chrono::seconds(2));
        cli.set_read_timeout(std::chrono::seconds(2));
        return body ? cli.Post(path, *body, "application/json") : cli.Get(path);
    }

    // Every 250 ms: twenty forged or replayed payments and blocks to random
    // neighbours; every second, where a payment waits, a cheap block on the
    // tip whose coinbase carries that payment's signature, to every neighbour.
    void attack() {
        std::vector<std::string> replay;  // payments seen waiting, and tip blocks
        for (int tick = 0; !stopping_; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const int target =
                targets_[std::uniform_int_distribution<std::size_t>(0, targets_.size() - 1)(rng_)];
            for (int k = 0; k < 20 && !stopping_; ++k) {
                const int to = targets_[std::uniform_int_distribution<std::size_t>(
                    0, targets_.size() - 1)(rng_)];
                if (!replay.empty() && k % 2 == 1) {
                    const std::string& text = replay[std::uniform_int_distribution<std::size_t>(
                        0, replay.size() - 1)(rng_)];
                    ask(to,
                        text.find("\"nonce\"") != std::string::npos ? "/api/block"
                                                                    : "/api/transaction",
                        text);
                } else {
                    ask(to, "/api/transaction",
                        json::to_text(forged_payment(), json::Style::Compact));
                }
                ++flooded_;
            }
            if (tick % 4 != 0) {
                continue;
            }
            auto mempool = ask(target, "/api/mempool");
            auto waiting =
                mempool && mempool->status == 200 ? json::try_parse(mempool->body) : std::nullopt;
            if (!waiting || !waiting->is_array() || waiting->as_array().empty()) {
                continue;
            }
            const json::Value& victim = waiting->as_array().front();
            const json::Value* sig = victim.find("signature");
            auto tip = ask(target, "/api/tip");
            auto tip_value = tip && tip->status == 200 ? json::try_parse(tip->body) : std::nullopt;
            if (sig == nullptr || !tip_value || !tip_value->find("index")) {
                continue;
            }
            auto page =
                ask(target, "/api/blocks/" + tip_value->find("index")->as_integer().to_string());
            auto blocks = page && page->status == 200 ? json::try_parse(page->body) : std::nullopt;
            if (!blocks || !blocks->is_array() || blocks->as_array().empty()) {
                continue;
            }
            replay.push_back(json::to_text(victim, json::Style::Compact));
            replay.push_back(json::to_text(blocks->as_array().front(), json::Style::Compact));
            if (replay.size() > 200) {
                replay.erase(replay.begin(), replay.begin() + 100);
            }
            const std::string censor = json::to_text(
                mine_on(blocks->as_array().front(), json::Object{{"sender", "coinbase"},
                                                                 {"recipient", "1Censor"},
                                                                 {"amount", 50},
                                                                 {"timestamp", 1700000000},
                                                                 {"signature", *sig}}),
                json::Style::Compact);
            for (int to : targets_) {
                ask(to, "/api/block", censor);
            }
            ++censoring_;
        }
    }

    std::vector<int> targets_;
    std::mt19937 rng_;
    json::Array cheap_;
    std::string junk_mempool_;
    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> censoring_{0};
    std::atomic<std::size_t> flooded_{0};
    std::thread serving_;
    std::thread attacking_;
};

class Network {
public:
    Network(int n, int hostile, const Options& options, std::mt19937& rng, const json::Array& start)
        : options_(options), rng_(rng), nodes_(static_cast<std::size_t>(n - hostile)) {
        link_randomly();
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            nodes_[i].dir = dir_ / std::to_string(i);
            // One start for all, so whole chains compare.
            testing::write_ledger_files(nodes_[i].dir, start);
            nodes_[i].process = testing::start_node(nodes_[i].dir, base_args());
            nodes_[i].port = nodes_[i].process->port();
        }
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            for (std::size_t j : nodes_[i].peers) {
                links_[{i, j}] = std::make_unique<LinkProxy>(nodes_[j].port);
                post(i, "/api/peers/add", "{\"url\":\"" + links_[{i, j}]->url() + "\"}");
            }
        }
        // Each hostile node is listed by three honest ones, and attacks them.
        for (int k = 0; k < hostile; ++k) {
            std::vector<std::size_t> order(nodes_.size());
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng_);
            order.resize(std::min<std::size_t>(3, order.size()));
            std::vector<int> ports;
            for (std::size_t i : order) {
                ports.push_back(nodes_[i].port);
            }
            hostile_.push_back(std::make_unique<Hostile>(ports, rng_()));
            for (std::size_t i : order) {
                nodes_[i].hostile_peers.push_back(hostile_.back()->url());
                post(i, "/api/peers/add", "{\"url\":\"" + hostile_.back()->url() + "\"}");
            }
        }
    }

    std::size_t censoring_blocks() const {
        std::size_t n = 0;
        for (const auto& h : hostile_) {
            n += h->censoring_blocks();
        }
        return n;
    }
    std::size_t flooded() const {
        std::size_t n = 0;
        for (const auto& h : hostile_) {
            n += h->flooded();
        }
        return n;
    }

    std::size_t size() const { return nodes_.size(); }
    bool alive(std::size_t i) const { return nodes_[i].process != nullptr; }
    std::size_t alive_count() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < size(); ++i) {
            n += alive(i) ? 1 : 0;
        }
        return n;
    }
    bool partitioned() const { return !side_.empty(); }

    std::size_t random_alive() {
        std::vector<std::size_t> up;
        for (std::size_t i = 0; i < size(); ++i) {
            if (alive(i)) {
                up.push_back(i);
            }
        }
        return up[std::uniform_int_distribution<std::size_t>(0, up.size() - 1)(rng_)];
    }

    httplib::Result post(std::size_t i, const std::string& path, const std::string& body) {
        auto cli = nodes_[i].process->client(std::chrono::seconds(30));
        return cli.Post(path, body, "application/json");
    }

    Tip tip(std::size_t i) const {
        Tip t;
        auto cli = nodes_[i].process->client(std::chrono::seconds(2));
        auto r = cli.Get("/api/tip");
        if (r && r->status == 200) {
            auto v = json::try_parse(r->body);
            if (v && v->find("hash") && v->find("index")) {
                t.hash = v->find("hash")->as_string();
                t.index =
                    static_cast<std::size_t>(v->find("index")->as_integer().to_int64().value_or(0));
                t.work =
                    v->find("work") ? json::to_text(*v->find("work"), json::Style::Compact) : "";
            }
        }
        return t;
    }

    // Whether node i's chain holds the block: a block that reached a node
    // may have another on top already (a hostile node mines on every tip).
    bool holds(std::size_t i, const std::string& hash) const {
        auto cli = nodes_[i].process->client(std::chrono::seconds(2));
        auto r = cli.Post("/api/locate", "{\"locator\":[\"" + hash + "\"]}", "application/json");
        return r && r->status == 200;
    }

    json::Array array_at(std::size_t i, const std::string& path) const {
        auto r = nodes_[i].process->client().Get(path);
        auto v = r && r->status == 200 ? json::try_parse(r->body) : std::nullopt;
        return v && v->is_array() ? v->as_array() : json::Array{};
    }

    // The groups of live nodes that can reach each other over links not cut.
    std::vector<std::vector<std::size_t>> components() const {
        std::vector<int> group(size(), -1);
        std::vector<std::vector<std::size_t>> out;
        for (std::size_t s = 0; s < size(); ++s) {
            if (!alive(s) || group[s] >= 0) {
                continue;
            }
            out.emplace_back();
            std::vector<std::size_t> todo{s};
            group[s] = static_cast<int>(out.size() - 1);
            while (!todo.empty()) {
                const std::size_t at = todo.back();
                todo.pop_back();
                out.back().push_back(at);
                for (std::size_t p : nodes_[at].peers) {
                    if (alive(p) && group[p] < 0 && !crosses(at, p)) {
                        group[p] = group[s];
                        todo.push_back(p);
                    }
                }
            }
        }
        return out;
    }

    std::vector<std::size_t> component_of(std::size_t i) const {
        for (auto& c : components()) {
            if (std::find(c.begin(), c.end(), i) != c.end()) {
                return c;
            }
        }
        return {};
    }

    bool agree(const std::vector<std::size_t>& group) const {
        std::string first;
        for (std::size_t i : group) {
            const Tip t = tip(i);
            if (t.hash.empty() || (!first.empty() && t.hash != first)) {
                return false;
            }
            first = t.hash;
        }
        return true;
    }

    bool all_agree() const {
        for (auto& c : components()) {
            if (!agree(c)) {
                return false;
            }
        }
        return true;
    }

    // A live node of a group whose tips differ, else any live node: where a
    // block settles what differs.
    std::size_t node_in_disagreement() {
        for (auto& c : components()) {
            if (!agree(c)) {
                return c[std::uniform_int_distribution<std::size_t>(0, c.size() - 1)(rng_)];
            }
        }
        return random_alive();
    }

    // On standard error: each group that disagrees, with every node's tip and
    // the last lines of its log, to see why it did not settle.
    void describe_disagreement() const {
        for (auto& c : components()) {
            if (agree(c)) {
                continue;
            }
            std::fprintf(stderr, "a group that did not agree:\n");
            for (std::size_t i : c) {
                const Tip t = tip(i);
                std::string err = nodes_[i].process->err();
                std::size_t from = err.size();
                for (int lines = 0; lines < 4 && from > 0; ++lines) {
                    from = err.rfind('\n', from - 2);
                    from = from == std::string::npos ? 0 : from + 1;
                }
                std::fprintf(stderr, "  node %zu: #%zu %.12s work %s; log:\n%s", i, t.index,
                             t.hash.c_str(), t.work.c_str(), err.substr(from).c_str());
            }
        }
    }

    // Whether every group that disagrees holds tips of equal work, which no
    // node may prefer: only the next block settles such a tie.
    bool tied() const {
        for (auto& c : components()) {
            std::set<std::string> hashes, works;
            for (std::size_t i : c) {
                const Tip t = tip(i);
                hashes.insert(t.hash);
                works.insert(t.work);
            }
            if (hashes.size() > 1 && works.size() > 1) {
                return false;
            }
        }
        return true;
    }

    // Seconds from `start` until every component agrees, or -1 after `bound`.
    double wait_agreement(Clock::time_point start, double bound) const {
        while (seconds_since(start) < bound) {
            if (all_agree()) {
                return seconds_since(start);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void kill(std::size_t i) {
        Node& n = nodes_[i];
        n.peak_kib = std::max(n.peak_kib, n.process->status_kib("VmHWM"));
        const testing::Exit e = n.process->stop(SIGKILL);
        n.caught_up_blocks += caught_up_in(e.err);
        n.process.reset();
        // Its address now refuses connections, through every link as well.
        for (auto& [ends, link] : links_) {
            if (ends.second == i) {
                link->cut();
            }
        }
    }

    void restart(std::size_t i) {
        Node& n = nodes_[i];
        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"--port", std::to_string(n.port)});
        for (std::size_t j : n.peers) {
            args.insert(args.end(), {"--peer", links_[{i, j}]->url()});
        }
        for (const std::string& url : n.hostile_peers) {
            args.insert(args.end(), {"--peer", url});
        }
        n.process = testing::start_node(n.dir, args);
        for (auto& [ends, link] : links_) {
            if (ends.second == i && !crosses(ends.first, ends.second)) {
                link->mend();
            }
        }
    }

    // Splits the nodes in two random groups and cuts every link between them.
    void split() {
        std::vector<std::size_t> order(size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng_);
        const std::size_t small = std::uniform_int_distribution<std::size_t>(1, size() / 2)(rng_);
        side_.assign(size(), 0);
        for (std::size_t k = 0; k < small; ++k) {
            side_[order[k]] = 1;
        }
        for (auto& [ends, link] : links_) {
            if (crosses(ends.first, ends.second)) {
                link->cut();
            }
        }
    }

    void join() {
        side_.clear();
        for (auto& [ends, link] : links_) {
            if (alive(ends.second)) {
                link->mend();
            }
        }
    }

    void note_memory() {
        for (Node& n : nodes_) {
            if (n.process) {
                n.peak_kib = std::max(n.peak_kib, n.process->status_kib("VmHWM"));
            }
        }
    }

    std::vector<long> peaks_kib() {
        note_memory();
        std::vector<long> out;
        for (const Node& n : nodes_) {
            out.push_back(n.peak_kib);
        }
        return out;
    }

    std::size_t caught_up_blocks() const {
        std::size_t total = 0;
        for (const Node& n : nodes_) {
            total += n.caught_up_blocks + (n.process ? caught_up_in(n.process->err()) : 0);
        }
        return total;
    }

    std::uint64_t fetch_bytes() const {
        std::uint64_t total = 0;
        for (auto& [ends, link] : links_) {
            total += link->bytes().fetch;
        }
        return total;
    }

    std::uint64_t tip_bytes() const {
        std::uint64_t total = 0;
        for (auto& [ends, link] : links_) {
            total += link->bytes().tip;
        }
        return total;
    }

private:
    // A ring (every node has two peers), then chords between nodes that still
    // have two, so each ends with two or three.
    void link_randomly() {
        const std::size_t n = nodes_.size();
        std::vector<std::size_t> ring(n);
        std::iota(ring.begin(), ring.end(), 0);
        std::shuffle(ring.begin(), ring.end(), rng_);
        auto connect = [&](std::size_t a, std::size_t b) {
            nodes_[a].peers.push_back(b);
            nodes_[b].peers.push_back(a);
        };
        for (std::size_t k = 0; k < n; ++k) {
            connect(ring[k], ring[(k + 1) % n]);
        }
        std::vector<std::size_t> order = ring;
        std::shuffle(order.begin(), order.end(), rng_);
        for (std::size_t a : order) {
            if (nodes_[a].peers.size() > 2 || !std::bernoulli_distribution(0.6)(rng_)) {
                continue;
            }
            for (std::size_t b : order) {
                const auto& pa = nodes_[a].peers;
                if (b != a && nodes_[b].peers.size() == 2 &&
                    std::find(pa.begin(), pa.end(), b) == pa.end()) {
                    connect(a, b);
                    break;
                }
            }
        }
    }

    bool crosses(std::size_t a, std::size_t b) const {
        return !side_.empty() && side_[a] != side_[b];
    }

    std::vector<std::string> base_args() const {
        return {"--sync-interval", std::to_string(options_.sync_interval)};
    }

    const Options& options_;
    std::mt19937& rng_;
    testing::TempDir dir_;
    std::vector<Node> nodes_;
    std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<LinkProxy>> links_;
    std::vector<int> side_;                          // empty: not split
    std::vector<std::unique_ptr<Hostile>> hostile_;  // destroyed before the nodes
};

struct Results {
    std::vector<double> reach;        // seconds for a block to reach its whole component
    std::size_t unreached = 0;        // blocks that did not within the bound
    std::vector<double> agree_block;  // after a heal, from the block that reveals the fork
    std::vector<double> agree_quiet;  // after a heal, nothing mined
    std::size_t disagreed = 0;        // heals not settled within the bound
    std::size_t ties = 0;             // quiet heals between branches of equal work
    std::size_t blocks = 0, kills = 0, restarts = 0, splits = 0;
    std::size_t acked = 0, refused = 0, lost = 0, twice = 0;
    std::size_t settle_blocks = 0;  // mined at random nodes after the run
    double settle_seconds = 0;      // until every acknowledged payment was mined
    bool final_agree = false;
};

class Simulation {
public:
    Simulation(int n, int hostile, const Options& options)
        : options_(options),
          rng_(options.seed + static_cast<unsigned>(n + 100 * hostile)),
          keys_(make_keys()),
          net_(n, hostile, options, rng_, funded_chain(keys_)),
          spendable_(keys_.size(), 4 * 50) {}

    Results run() {
        const auto end = Clock::now() + std::chrono::seconds(options_.seconds);
        Clock::time_point split_at;
        while (Clock::now() < end) {
            const double roll = std::uniform_real_distribution<double>(0, 1)(rng_);
            const std::size_t dead = net_.size() - net_.alive_count();
            if (roll < 0.25) {
                mine_measured(net_.random_alive());
            } else if (roll < 0.75) {
                const int count = std::uniform_int_distribution<int>(1, 3)(rng_);
                for (int k = 0; k < count; ++k) {
                    pay(net_.random_alive());
                }
            } else if (roll < 0.82) {
                if (dead < std::max<std::size_t>(1, net_.size() / 8)) {
                    net_.kill(net_.random_alive());
                    ++results_.kills;
                }
            } else if (roll < 0.90) {
                if (dead > 0) {
                    restart_one();
                    heal_measured(Clock::now());
                }
            } else if (!net_.partitioned()) {
                net_.split();
                split_at = Clock::now();
                ++results_.splits;
            } else if (seconds_since(split_at) > 8) {
                net_.join();
                heal_measured(Clock::now());
            }
            net_.note_memory();
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 800)(rng_)));
        }
        settle();
        return results_;
    }

private:
    static std::vector<crypto::PrivateKey> make_keys() {
        std::vector<crypto::PrivateKey> keys;
        for (int k = 1; k <= 6; ++k) {
            keys.push_back(testing::test_key(100 + k));
        }
        return keys;
    }

    // Every key gets 200 coins in blocks all nodes start from, so no payment
    // can lose its funds in a reorganisation. The file's blocks are never
    // checked for their work, and their "00" keeps the first mined blocks
    // cheap: the difficulty grows by a zero every ten quick blocks.
    static json::Array funded_chain(const std::vector<crypto::PrivateKey>& keys) {
        json::Array chain{testing::genesis_block()};
        for (const auto& key : keys) {
            for (int b = 0; b < 4; ++b) {
                const auto index = static_cast<std::int64_t>(chain.size());
                const std::int64_t t = 1700000000 + 600 * index;
                chain.push_back(testing::plain_block(
                    index, t, {testing::coinbase_tx(testing::address_of(key), t)}, "00"));
            }
        }
        return chain;
    }

    // The block's hash, or empty when no block was mined.
    std::string mine(std::size_t at, const std::string& address) {
        auto r = net_.post(at, "/api/mine", "{\"address\":\"" + address + "\"}");
        if (!r || r->status != 200) {
            return {};
        }
        auto v = json::try_parse(r->body);
        return v && v->find("hash") ? v->find("hash")->as_string() : std::string();
    }

    // Mines at `at` and notes when the miner held its block (its tip
    // changed), so that the search's own time is not counted as spreading.
    struct Mined {
        std::string hash;  // empty: none, or another block came first
        Clock::time_point found;
    };
    Mined mine_timed(std::size_t at, const std::string& address) {
        const std::string before = net_.tip(at).hash;
        auto answer = std::async(std::launch::async, [&] { return mine(at, address); });
        Mined m;
        while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            if (m.hash.empty()) {
                if (const Tip t = net_.tip(at); !t.hash.empty() && t.hash != before) {
                    m = {t.hash, Clock::now()};
                }
            }
        }
        const std::string hash = answer.get();
        if (!hash.empty()) {
            ++results_.blocks;
        }
        if (m.hash.empty()) {
            m = {hash, Clock::now()};
        }
        if (m.hash != hash) {
            m.hash.clear();
        }
        return m;
    }

    void mine_measured(std::size_t at) {
        const auto group = net_.component_of(at);
        const bool measured = net_.agree(group);
        const Mined mined = mine_timed(at, "1Miner" + std::to_string(at));
        const std::string& hash = mined.hash;
        const auto start = mined.found;
        if (!measured || hash.empty()) {
            return;
        }
        while (seconds_since(start) < 10) {
            bool everywhere = true;
            for (std::size_t i : group) {
                if (!net_.holds(i, hash)) {
                    everywhere = false;
                    break;
                }
            }
            if (everywhere) {
                results_.reach.push_back(seconds_since(start));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ++results_.unreached;
    }

    void pay(std::size_t at) {
        const std::size_t k = std::uniform_int_distribution<std::size_t>(0, keys_.size() - 1)(rng_);
        if (spendable_[k] == 0) {
            return;
        }
        const json::Value tx =
            testing::signed_payment(keys_[k], "1Payee" + std::to_string(payments_ % 7), 1,
                                    1700000000 + static_cast<std::int64_t>(payments_));
        ++payments_;
        auto r = net_.post(at, "/api/transaction", json::to_text(tx, json::Style::Compact));
        if (r && r->status == 200) {
            ++results_.acked;
            --spendable_[k];
            acked_.push_back(tx.find("signature")->as_string());
        } else {
            ++results_.refused;
        }
    }

    void restart_one() {
        for (std::size_t i = 0; i < net_.size(); ++i) {
            if (!net_.alive(i)) {
                net_.restart(i);
                ++results_.restarts;
                return;
            }
        }
    }

    // Half the heals are followed at once by a block, which reveals any fork;
    // the others wait for the regular look.
    void heal_measured(Clock::time_point healed) {
        if (std::bernoulli_distribution(0.5)(rng_)) {
            const Mined mined = mine_timed(net_.node_in_disagreement(), "1Revealer");
            record(net_.wait_agreement(mined.found, 30), results_.agree_block);
        } else {
            const double t = net_.wait_agreement(healed, 2.0 * options_.sync_interval + 5);
            if (t < 0 && net_.tied()) {
                ++results_.ties;
                const Mined mined = mine_timed(net_.node_in_disagreement(), "1Revealer");
                record(net_.wait_agreement(mined.found, 30), results_.agree_block);
            } else {
                record(t, results_.agree_quiet);
            }
        }
    }

    void record(double seconds, std::vector<double>& into) {
        if (seconds < 0) {
            ++results_.disagreed;
            net_.describe_disagreement();
        } else {
            into.push_back(seconds);
        }
    }

    // The acknowledged payments on the final chain of node 0, by signature;
    // block rewards are nobody's payment, whatever members they carry.
    std::map<std::string, int> mined() const {
        std::map<std::string, int> seen;
        for (const json::Value& block : net_.array_at(0, "/api/chain")) {
            for (const json::Value& tx : block.find("transactions")->as_array()) {
                const json::Value* sender = tx.find("sender");
                const json::Value* sig = tx.find("signature");
                if (sig != nullptr && sig->is_string() &&
                    !(sender != nullptr && *sender == json::Value("coinbase"))) {
                    ++seen[sig->as_string()];
                }
            }
        }
        return seen;
    }

    // Joins everything and restarts every dead node; then blocks are mined at
    // random nodes only, about one a second, as miners would, until every
    // acknowledged payment is on the chain or 120 s pass. Then counts each
    // acknowledged payment on the final chain.
    void settle() {
        if (net_.partitioned()) {
            net_.join();
        }
        while (net_.alive_count() < net_.size()) {
            restart_one();
        }
        net_.wait_agreement(Clock::now(), 60);
        const auto start = Clock::now();
        while (seconds_since(start) < 120) {
            const auto seen = mined();
            if (std::all_of(acked_.begin(), acked_.end(),
                            [&](const std::string& sig) { return seen.count(sig) > 0; })) {
                break;
            }
            if (!mine(net_.random_alive(), "1Settler").empty()) {
                ++results_.blocks;
                ++results_.settle_blocks;
            }
            net_.wait_agreement(Clock::now(), 30);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        results_.settle_seconds = seconds_since(start);
        results_.final_agree = net_.wait_agreement(Clock::now(), 30) >= 0;
        const auto seen = mined();
        for (const std::string& sig : acked_) {
            const auto it = seen.find(sig);
            const int n = it != seen.end() ? it->second : 0;
            results_.lost += n == 0 ? 1 : 0;
            results_.twice += n > 1 ? 1 : 0;
        }
    }

    const Options& options_;
    std::mt19937 rng_;
    std::vector<crypto::PrivateKey> keys_;
    Network net_;
    std::vector<int> spendable_;
    std::size_t payments_ = 0;
    std::vector<std::string> acked_;
    Results results_;

public:
    Network& network() { return net_; }
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--nodes") {
            o.sizes.clear();
            for (std::size_t at = 0; at < value.size();) {
                std::size_t comma = value.find(',', at);
                o.sizes.push_back(std::stoi(value.substr(at, comma - at)));
                at = comma == std::string::npos ? value.size() : comma + 1;
            }
        } else if (name == "--seconds") {
            o.seconds = std::stoi(value);
        } else if (name == "--hostile") {
            o.hostile_size = std::stoi(value);
        } else if (name == "--sync-interval") {
            o.sync_interval = std::stoi(value);
        } else if (name == "--seed") {
            o.seed = static_cast<unsigned>(std::stoul(value));
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "network_sim_bench: %s\n", e.what());
        return 2;
    }
    std::printf("%d s per network, regular look every %d s, seed %u, %u cores\n", options.seconds,
                options.sync_interval, options.seed,
                std::max(1u, std::thread::hardware_concurrency()));
    bool sound = true;
    std::vector<std::pair<int, int>> runs;  // nodes, of which hostile
    for (int n : options.sizes) {
        runs.emplace_back(n, 0);
    }
    if (options.hostile_size > options.hostile) {
        runs.emplace_back(options.hostile_size, options.hostile);
    }
    for (auto [n, hostile] : runs) {
        Simulation sim(n, hostile, options);
        const Results r = sim.run();
        Network& net = sim.network();
        const std::size_t caught = net.caught_up_blocks();
        const std::uint64_t fetched = net.fetch_bytes();
        const std::vector<long> peaks = net.peaks_kib();
        std::printf(
            "\nN = %d%s: %zu blocks, %zu payments acknowledged (%zu refused), %zu kills, "
            "%zu restarts, %zu splits\n",
            n, hostile > 0 ? (", " + std::to_string(hostile) + " hostile").c_str() : "", r.blocks,
            r.acked, r.refused, r.kills, r.restarts, r.splits);
        if (hostile > 0) {
            std::printf(
                "  hostile nodes: %zu censoring blocks posted, %zu forged or replayed "
                "items flooded\n",
                net.censoring_blocks(), net.flooded());
        }
        std::printf(
            "  block reaches every node       p50 %.3f s  p99 %.3f s  max %.3f s  "
            "(%zu blocks; %zu not within 10 s)\n",
            percentile(r.reach, 0.5), percentile(r.reach, 0.99), percentile(r.reach, 1.0),
            r.reach.size(), r.unreached);
        std::printf("  agree after a heal, a block     p50 %.3f s  max %.3f s  (%zu heals)\n",
                    percentile(r.agree_block, 0.5), percentile(r.agree_block, 1.0),
                    r.agree_block.size());
        std::printf("  agree after a heal, quiet       p50 %.3f s  max %.3f s  (%zu heals)\n",
                    percentile(r.agree_quiet, 0.5), percentile(r.agree_quiet, 1.0),
                    r.agree_quiet.size());
        std::printf(
            "  heals not settled in time       %zu  (quiet heals between branches of equal "
            "work, settled by the next block: %zu)\n",
            r.disagreed, r.ties);
        std::printf(
            "  caught-up blocks %zu, fetched %.1f KB: %.0f bytes per block; "
            "tip looks %.1f KB\n",
            caught, static_cast<double>(fetched) / 1000,
            caught ? static_cast<double>(fetched) / static_cast<double>(caught) : 0.0,
            static_cast<double>(net.tip_bytes()) / 1000);
        std::printf(
            "  peak memory of a node           max %ld MB  median %ld MB\n",
            *std::max_element(peaks.begin(), peaks.end()) / 1024,
            static_cast<long>(percentile(std::vector<double>(peaks.begin(), peaks.end()), 0.5)) /
                1024);
        std::printf("  after the run, mining at random nodes: %zu blocks in %.1f s\n",
                    r.settle_blocks, r.settle_seconds);
        std::printf(
            "  final chain: nodes agree %s; acknowledged payments never mined %zu, "
            "mined twice %zu\n",
            r.final_agree ? "yes" : "NO", r.lost, r.twice);
        sound = sound && r.final_agree && r.lost == 0 && r.twice == 0;
        std::fflush(stdout);
    }
    return sound ? 0 : 1;
}
