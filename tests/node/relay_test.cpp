// The relay's batches of offered payments: bounded in count, delivered in
// order to the peers named, and given up for a peer at its first silence.
#include "node/relay.h"

#include "client/stub_node.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vrax::node {
namespace {

namespace nt = vrax::testing;

// A peer that records the bodies posted to /api/transaction.
struct Recorder {
    std::mutex mutex;  // guards bodies
    std::vector<std::string> bodies;
    client::test::StubNode node{[this](httplib::Server& s) {
        s.Post("/api/transaction", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            bodies.push_back(req.body);
            res.status = 400;  // a refusal is an answer like any other
            res.set_content("{\"error\":\"Transaction rejected\"}\n", "application/json");
        });
    }};
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return bodies;
    }
};

std::vector<std::string> numbered(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back("{\"n\":" + std::to_string(i) + "}");
    }
    return out;
}

TEST(RelayOffer, BatchGoesInOrderToThePeersNamedAndStopsAtItsBound) {
    Recorder named, other;
    Peers peers;
    peers.add(named.node.url());
    peers.add(other.node.url());
    Relay relay(peers, std::chrono::milliseconds(2000), nullptr);
    relay.offer(std::vector<std::string>{named.node.url()}, "/api/transaction",
                numbered(Relay::kMaxBatch + 100));
    const auto expected = numbered(Relay::kMaxBatch);
    EXPECT_TRUE(nt::eventually([&] { return named.received().size() >= expected.size(); }));
    relay.stop();
    EXPECT_EQ(named.received(), expected);
    EXPECT_TRUE(other.received().empty());
    EXPECT_EQ(relay.answered(), expected.size());
}

TEST(RelayOffer, PeerThatDoesNotAnswerGetsNoneOfTheRestAndDelaysNoOther) {
    Recorder answering;
    client::test::StubNode silent([](httplib::Server& s) {
        s.Post("/api/transaction", [](const httplib::Request&, httplib::Response&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        });
    });
    Peers peers;
    peers.add(silent.url());
    peers.add(answering.node.url());
    Relay relay(peers, std::chrono::milliseconds(300), nullptr);
    relay.offer(std::nullopt, "/api/transaction", numbered(20));
    EXPECT_TRUE(nt::eventually([&] { return answering.received().size() == 20; }));
    relay.stop();
    EXPECT_EQ(relay.answered(), 20u);  // the silent peer was asked once, then left
}

}  // namespace
}  // namespace vrax::node
