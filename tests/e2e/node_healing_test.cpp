// A network of real vrax-node processes that heals itself: relay along a line
// of nodes, catch-up after a node was down, the chain with the most work after
// a partition (with the payment of the lighter side mined again), a cut link
// mended (the first block across brings the lighter side over; a refused peer
// is asked again at once), the regular look at the peers, an older peer
// without the catch-up routes, and a fresh node catching up past a signature
// repeated deep in its peer's history.
#include "client/stub_node.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/ledger_fixture.h"
#include "support/eventually.h"
#include "support/link_proxy.h"
#include "support/node_process.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace vrax::e2e {
namespace {

using json::Array;
using json::Value;
namespace nt = vrax::testing;
using nt::body_of;
using nt::eventually;
using nt::NodeProcess;
using nt::start_node;

Array chain_of(const NodeProcess& node) {
    return json::parse(body_of(node.client().Get("/api/chain"))).as_array();
}

Array mempool_of(const NodeProcess& node) {
    return json::parse(body_of(node.client().Get("/api/mempool"))).as_array();
}

// The blocks after the genesis block, which every node makes for itself.
Array above_genesis(Array chain) {
    chain.erase(chain.begin());
    return chain;
}

Value mine(NodeProcess& node, const std::string& address) {
    auto r =
        node.client().Post("/api/mine", "{\"address\":\"" + address + "\"}", "application/json");
    EXPECT_TRUE(r && r->status == 200) << body_of(r);
    return json::parse(body_of(r));
}

void add_peer_url(NodeProcess& node, const std::string& url) {
    auto r = node.client().Post("/api/peers/add", "{\"url\":\"" + url + "\"}", "application/json");
    ASSERT_TRUE(r && r->status == 200) << body_of(r);
}

void add_peer(NodeProcess& node, const NodeProcess& peer) {
    add_peer_url(node, peer.url());
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

void post(NodeProcess& node, const std::string& path, const Value& v) {
    auto r = node.client().Post(path, json::to_text(v, json::Style::Compact), "application/json");
    ASSERT_TRUE(r && r->status == 200) << path << ": " << body_of(r);
}

TEST(NodeHealing, BlocksAndPaymentsTravelAlongALineOfNodes) {
    nt::TempDir dir;
    auto c = start_node(dir / "c");
    auto b = start_node(dir / "b", {"--peer", c->url()});
    auto a = start_node(dir / "a", {"--peer", b->url()});

    const Value tx = nt::signed_payment(nt::test_key(51), "1Payee", 2, 1700000000);
    post(*a, "/api/transaction", tx);
    EXPECT_TRUE(eventually([&] { return mempool_of(*c) == Array{tx}; }))
        << body_of(c->client().Get("/api/mempool"));

    const Value block = mine(*a, "1Miner");
    EXPECT_TRUE(eventually([&] { return chain_of(*c).size() == 2; }));
    EXPECT_EQ(chain_of(*c).at(1), block);
    EXPECT_EQ(mempool_of(*c), Array{});
    // Nothing loops back: a holds its one block, and no node took it twice.
    EXPECT_EQ(chain_of(*a).size(), 2u);
    EXPECT_EQ(chain_of(*b).size(), 2u);
}

TEST(NodeHealing, NodeThatWasDownCatchesUpWhenItStartsAndThenFollows) {
    nt::TempDir dir;
    auto a = start_node(dir / "a");
    auto b = start_node(dir / "b", {"--peer", a->url()});
    auto c = start_node(dir / "c", {"--peer", a->url(), "--peer", b->url()});
    add_peer(*a, *b);
    add_peer(*a, *c);
    add_peer(*b, *c);
    mine(*a, "1Miner");
    ASSERT_TRUE(eventually([&] { return chain_of(*c).size() == 2; }));

    const int c_port = c->port();
    EXPECT_EQ(c->stop(SIGKILL).status, 128 + SIGKILL);
    mine(*a, "1Miner");
    mine(*a, "1Miner");
    ASSERT_TRUE(eventually([&] { return chain_of(*b).size() == 4; }));

    // Back on its old port, with the same peers and no regular looks: it
    // catches up at start, before any new block reaches it.
    auto again = start_node(dir / "c", {"--port", std::to_string(c_port), "--peer", a->url(),
                                        "--peer", b->url(), "--sync-interval", "0"});
    EXPECT_TRUE(eventually([&] {
        return above_genesis(chain_of(*again)) == above_genesis(chain_of(*a));
    })) << again->err();
    // The turn logs once it has ended, just after the chain changed.
    EXPECT_TRUE(eventually([&] {
        return again->err().find("caught up from ") != std::string::npos;
    })) << again->err();

    // The next block reaches it as it reaches every peer.
    mine(*b, "1Other");
    EXPECT_TRUE(eventually([&] { return chain_of(*again).size() == 5; }));
    EXPECT_EQ(above_genesis(chain_of(*again)), above_genesis(chain_of(*a)));
}

TEST(NodeHealing, JoinedPartitionsSettleOnTheMostWorkAndLoseNoPayment) {
    nt::TempDir dir;
    // The same genesis block for both, so whole chains can be compared.
    nt::write_ledger_files(dir / "a", {nt::genesis_block()});
    nt::write_ledger_files(dir / "b", {nt::genesis_block()});
    auto a = start_node(dir / "a");
    auto b = start_node(dir / "b");
    const auto w = nt::test_key(52);
    const std::string w_address = nt::address_of(w);

    // Block 1 pays W on both sides; then the two are cut off.
    post(*b, "/api/block", mine(*a, w_address));
    ASSERT_EQ(chain_of(*a), chain_of(*b));

    // W pays X on a's side only; b's side mines two blocks, more work.
    const Value pay = nt::signed_payment(w, "1X", 5, 1700000000);
    post(*a, "/api/transaction", pay);
    const Value lighter = mine(*a, "1MinerA");
    ASSERT_EQ(lighter.find("transactions")->as_array().size(), 2u);
    mine(*b, "1MinerB");
    mine(*b, "1MinerB");

    // Joined: a takes b's heavier chain and its payment waits again.
    add_peer(*a, *b);
    add_peer(*b, *a);
    ASSERT_TRUE(eventually([&] { return chain_of(*a) == chain_of(*b); })) << a->err();
    EXPECT_EQ(chain_of(*a).size(), 4u);
    EXPECT_EQ(mempool_of(*a), Array{pay});
    EXPECT_NE(a->out().find("\U0001f500 Reorganisation of depth 1: old tip #2 " +
                            lighter.find("hash")->as_string() + ", new tip #3 "),
              std::string::npos)
        << a->out();
    EXPECT_EQ(b->out().find("Reorganisation"), std::string::npos) << b->out();

    // The payment is mined on the surviving chain and reaches b with it.
    const Value block = mine(*a, "1MinerA");
    EXPECT_EQ(block.find("transactions")->as_array().at(1), pay);
    EXPECT_TRUE(eventually([&] { return chain_of(*b).size() == 5; }));
    for (NodeProcess* n : {a.get(), b.get()}) {
        EXPECT_EQ(body_of(n->client().Get("/api/balance/1X")),
                  "{\"address\":\"1X\",\"balance\":5}\n");
        EXPECT_EQ(mempool_of(*n), Array{});
    }
}

TEST(NodeHealing, LighterSidesNextBlockBringsItWholeOntoTheHeavierChain) {
    // a2 - a <-> b, where the link between a and b is cut and mended; no
    // regular looks, so only what the nodes tell each other can join them.
    nt::TempDir dir;
    for (const char* name : {"a", "a2", "b"}) {
        nt::write_ledger_files(dir / name, {nt::genesis_block()});
    }
    const std::vector<std::string> no_looks{"--sync-interval", "0"};
    auto a = start_node(dir / "a", no_looks);
    auto b = start_node(dir / "b", no_looks);
    auto a2 = start_node(dir / "a2", {"--sync-interval", "0", "--peer", a->url()});
    nt::LinkProxy a_to_b(b->port());
    nt::LinkProxy b_to_a(a->port());
    add_peer_url(*a, a_to_b.url());
    add_peer_url(*b, b_to_a.url());
    add_peer(*a, *a2);
    mine(*b, "1Common");
    ASSERT_TRUE(eventually([&] { return chain_of(*a2).size() == 2; })) << a2->err();

    a_to_b.cut();
    b_to_a.cut();
    mine(*a, "1Lighter");
    for (int i = 0; i < 3; ++i) {
        mine(*b, "1Heavier");
    }
    ASSERT_TRUE(eventually([&] { return chain_of(*a2).size() == 3; }));
    a_to_b.mend();
    b_to_a.mend();

    // a's next block reaches b, which does not take it but tells a of its
    // heavier tip; a catches up and tells a2, which catches up from a.
    mine(*a, "1Lighter");
    EXPECT_TRUE(eventually([&] {
        const Array heavier = chain_of(*b);
        return chain_of(*a) == heavier && chain_of(*a2) == heavier;
    })) << a->err()
        << a2->err();
    EXPECT_EQ(chain_of(*b).size(), 5u);
    for (NodeProcess* n : {a.get(), a2.get()}) {
        EXPECT_EQ(count_of(n->out(), "Reorganisation of depth 2"), 1u) << n->out();
    }
}

TEST(NodeHealing, FreshNodeCatchesUpPastASignatureRepeatedDeepInItsPeersHistory) {
    // Older nodes mined a payment twice (its mirrored signature); the peer's
    // chain holds it 100 blocks and more below its tip.
    namespace lt = ledger::testing;
    const Value pay = lt::payment(lt::new_wallet(), "1B", 5);
    Array theirs{nt::genesis_block()};
    for (Value& b : lt::blocks_on(theirs[0], 120, {{3, {pay}}, {5, {lt::mirrored(pay)}}})) {
        theirs.push_back(std::move(b));
    }
    nt::TempDir dir;
    nt::write_ledger_files(dir / "a", theirs);
    nt::write_ledger_files(dir / "b", {nt::genesis_block()});
    auto a = start_node(dir / "a", {"--sync-interval", "0"});
    auto b = start_node(dir / "b", {"--sync-interval", "0", "--peer", a->url()});
    EXPECT_TRUE(eventually([&] { return chain_of(*b) == theirs; })) << b->err();
    EXPECT_TRUE(eventually([&] {
        return b->err().find("taken as older nodes mined them") != std::string::npos;
    })) << b->err();
}

TEST(NodeHealing, PeerRefusingConnectionsIsAskedAgainAtEveryLook) {
    nt::TempDir dir;
    auto b = start_node(dir / "b", {"--sync-interval", "0"});
    nt::LinkProxy to_b(b->port());
    to_b.cut();
    auto a = start_node(dir / "a", {"--peer", to_b.url(), "--sync-interval", "1"});
    mine(*b, "1Miner");
    ASSERT_TRUE(eventually([&] { return a->err().find("at each look") != std::string::npos; }))
        << a->err();
    // A few more looks find it refusing: still one line, and no back-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    to_b.mend();
    EXPECT_TRUE(eventually([&] {
        return above_genesis(chain_of(*a)) == above_genesis(chain_of(*b));
    })) << a->err();
    EXPECT_EQ(count_of(a->err(), "connection refused; asking again at each look"), 1u) << a->err();
    EXPECT_EQ(a->err().find("next try in"), std::string::npos) << a->err();
}

TEST(NodeHealing, RegularLookFindsMoreWorkWithoutAnyBlockArriving) {
    nt::TempDir dir;
    auto a = start_node(dir / "a");  // lists nobody: its blocks go nowhere
    auto b = start_node(dir / "b", {"--peer", a->url(), "--sync-interval", "1"});
    mine(*a, "1Miner");
    mine(*a, "1Miner");
    EXPECT_TRUE(eventually([&] { return chain_of(*b).size() == 3; })) << b->err();
    EXPECT_EQ(above_genesis(chain_of(*b)), above_genesis(chain_of(*a)));
}

TEST(NodeHealing, PeerWithoutTheCatchUpRoutesIsCaughtUpFromThroughItsChain) {
    using namespace ledger::testing;
    Array chain{genesis()};
    for (int i = 0; i < 3; ++i) {
        chain.push_back(mined_on(chain.back(), {coinbase("1Old" + std::to_string(i))}, "0000"));
    }
    const std::string chain_text = json::to_text(json::Value(chain), json::Style::Compact) + "\n";
    std::atomic<int> other_requests{0};
    client::test::StubNode older([&](httplib::Server& s) {
        s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(chain_text, "application/json");
        });
        s.set_error_handler([&](const httplib::Request&, httplib::Response& res) {
            ++other_requests;
            res.status = 404;
            res.set_content("<h1>Not Found</h1>", "text/html");
        });
    });
    nt::TempDir dir;
    auto node = start_node(dir.path(), {"--peer", older.url()});
    EXPECT_TRUE(eventually([&] { return chain_of(*node).size() == 4; })) << node->err();
    EXPECT_EQ(above_genesis(chain_of(*node)), above_genesis(chain));
    EXPECT_GE(other_requests.load(), 1);  // it asked for the tip first
}

}  // namespace
}  // namespace vrax::e2e
