// Acknowledged payments on a network of real vrax-node processes under
// attack and bad luck: a block whose coinbase carries a waiting payment's
// signature censors nothing, and a payment that a reorganisation returned to
// one node's mempool reaches the side that mines.
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/ledger_fixture.h"
#include "support/eventually.h"
#include "support/node_process.h"
#include "support/records.h"

#include <gtest/gtest.h>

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

Value mine(NodeProcess& node, const std::string& address) {
    auto r =
        node.client().Post("/api/mine", "{\"address\":\"" + address + "\"}", "application/json");
    EXPECT_TRUE(r && r->status == 200) << body_of(r);
    return json::parse(body_of(r));
}

httplib::Result post(NodeProcess& node, const std::string& path, const Value& v) {
    return node.client().Post(path, json::to_text(v, json::Style::Compact), "application/json");
}

void add_peer(NodeProcess& node, const NodeProcess& peer) {
    auto r = node.client().Post("/api/peers/add", "{\"url\":\"" + peer.url() + "\"}",
                                "application/json");
    ASSERT_TRUE(r && r->status == 200) << body_of(r);
}

const Value& payment_of(const Value& block, std::size_t i) {
    return block.find("transactions")->as_array().at(i);
}

TEST(NodePayments, CoinbaseCarryingAWaitingPaymentsSignatureCensorsNothing) {
    nt::TempDir dir;
    auto a = start_node(dir / "a");
    auto b = start_node(dir / "b");  // never saw the payment
    const Value pay = nt::signed_payment(nt::test_key(61), "1Payee", 3, 1700000000);
    ASSERT_EQ(post(*a, "/api/transaction", pay)->status, 200);

    // A cheap block whose reward carries the waiting payment's signature.
    Value reward = ledger::testing::coinbase("1Censor");
    reward.as_object().set("signature", *pay.find("signature"));
    const Value censor = ledger::testing::mined_on(ledger::testing::genesis(), {reward}, "00");
    for (NodeProcess* n : {a.get(), b.get()}) {
        auto r = post(*n, "/api/block", censor);
        ASSERT_TRUE(r && r->status == 200) << body_of(r);
        EXPECT_EQ(chain_of(*n).size(), 2u);
    }

    // The payment still waits, is mined, and is taken where it is posted anew.
    EXPECT_EQ(mempool_of(*a), Array{pay});
    auto again = post(*b, "/api/transaction", pay);
    EXPECT_TRUE(again && again->status == 200) << body_of(again);
    const Value block = mine(*a, "1Miner");
    ASSERT_EQ(block.find("transactions")->as_array().size(), 2u)
        << json::to_text(block, json::Style::Compact);
    EXPECT_EQ(payment_of(block, 1), pay);
    EXPECT_EQ(body_of(a->client().Get("/api/balance/1Payee")),
              "{\"address\":\"1Payee\",\"balance\":3}\n");
}

TEST(NodePayments, PaymentStrandedByAReorganisationIsMinedOnTheHeavierSide) {
    nt::TempDir dir;
    // The same genesis block for both, so whole chains can be compared; no
    // regular looks, so only what linking does can carry the payment over.
    nt::write_ledger_files(dir / "a", {nt::genesis_block()});
    nt::write_ledger_files(dir / "b", {nt::genesis_block()});
    auto a = start_node(dir / "a", {"--sync-interval", "0"});
    auto b = start_node(dir / "b", {"--sync-interval", "0"});
    const auto w = nt::test_key(62);
    ASSERT_EQ(post(*b, "/api/block", mine(*a, nt::address_of(w)))->status, 200);

    // Apart: a acknowledges and mines W's payment; b mines two blocks.
    const Value pay = nt::signed_payment(w, "1X", 5, 1700000000);
    ASSERT_EQ(post(*a, "/api/transaction", pay)->status, 200);
    ASSERT_EQ(mine(*a, "1MinerA").find("transactions")->as_array().size(), 2u);
    mine(*b, "1MinerB");
    mine(*b, "1MinerB");

    // Joined: a takes b's heavier chain, which lacks the payment.
    add_peer(*a, *b);
    add_peer(*b, *a);
    ASSERT_TRUE(eventually([&] { return chain_of(*a) == chain_of(*b); })) << a->err();
    EXPECT_EQ(mempool_of(*a), Array{pay});

    // The payment reaches b, whose next block carries it.
    ASSERT_TRUE(eventually([&] { return mempool_of(*b) == Array{pay}; })) << b->err();
    const Value block = mine(*b, "1MinerB");
    ASSERT_EQ(block.find("transactions")->as_array().size(), 2u)
        << json::to_text(block, json::Style::Compact);
    EXPECT_EQ(payment_of(block, 1), pay);
    EXPECT_TRUE(eventually([&] { return chain_of(*a) == chain_of(*b); }));
    for (NodeProcess* n : {a.get(), b.get()}) {
        EXPECT_EQ(body_of(n->client().Get("/api/balance/1X")),
                  "{\"address\":\"1X\",\"balance\":5}\n");
        EXPECT_TRUE(eventually([&] { return mempool_of(*n).empty(); }));
    }
}

}  // namespace
}  // namespace vrax::e2e
