// Two nodes that list each other and take turns mining payments that reach
// them in different forms (odd members, an extra member, the mirrored s): no
// payment is mined twice, and the chains stay the same to the byte.
#include "json/reader.h"
#include "json/writer.h"
#include "support/node_process.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace vrax::e2e {
namespace {

using json::Array;
using json::Value;
namespace nt = vrax::testing;
using vrax::testing::body_of;
using vrax::testing::NodeProcess;
using vrax::testing::start_node;

std::string with_members(const Value& tx, const std::string& extra) {
    std::string text = json::to_text(tx, json::Style::File);
    text.insert(text.size() - 1, ", " + extra);
    return text;
}

std::string mirrored(const Value& tx) {
    const std::string sig = tx.find("signature")->as_string();
    json::BigInt n("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    json::BigInt s("0x" + sig.substr(64));
    std::ostringstream hex;
    hex << std::hex << std::setw(64) << std::setfill('0') << json::BigInt(n - s);
    Value m = tx;
    m.as_object().set("signature", sig.substr(0, 64) + hex.str());
    return json::to_text(m, json::Style::File);
}

// `held_already`: the node may have the payment in another form from its
// peer's relay, and then refuses this one as the same payment.
void post_transaction(NodeProcess& node, const std::string& text, bool held_already = false) {
    auto r = node.client().Post("/api/transaction", text, "application/json");
    ASSERT_TRUE(r);
    if (held_already && r->status == 400) {
        ASSERT_EQ(r->body, "{\"error\":\"Transaction rejected\"}\n");
        return;
    }
    ASSERT_EQ(r->status, 200) << text << " -> " << r->body;
}

TEST(NodeDoubleSpend, NodesTakingTurnsMiningVariantsOfPaymentsKeepIdenticalChains) {
    vrax::testing::TempDir dir;
    // One genesis block for both, so that the whole chains can match.
    nt::write_ledger_files(dir / "a", {nt::genesis_block()});
    nt::write_ledger_files(dir / "b", {nt::genesis_block()});
    auto a = start_node(dir / "a");
    auto b = start_node(dir / "b");
    for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
        auto r = from->client().Post("/api/peers/add", "{\"url\":\"" + to->url() + "\"}",
                                     "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    const auto key = nt::test_key(41);
    const std::string odd_members[] = {
        R"("memo": [NaN])",
        R"("memo": NaN)",
        R"("memo": -0.0)",
        R"("memo": 1e400)",
        R"("memo": 123456789012345678901234567890)",
        R"("memo": "\ud800")",
        R"("memo": Infinity)",
        R"("memo": 1, "memo": [NaN])",
    };
    constexpr int kBlocks = 8;
    for (int round = 0; round < kBlocks; ++round) {
        SCOPED_TRACE("block " + std::to_string(round + 1));
        NodeProcess& miner = round % 2 == 0 ? *a : *b;
        NodeProcess& other = round % 2 == 0 ? *b : *a;
        const Value tx = nt::signed_payment(key, "1Payee", round + 1, 1700000000 + round);
        // The miner holds the payment with an odd member; the other node the
        // same payment in another form (or the miner's, relayed first), which
        // its peer's block must clear.
        ASSERT_NO_FATAL_FAILURE(post_transaction(miner, with_members(tx, odd_members[round])));
        ASSERT_NO_FATAL_FAILURE(post_transaction(
            other, round % 4 < 2 ? with_members(tx, R"("via": "other")") : mirrored(tx), true));
        auto mined =
            miner.client().Post("/api/mine", "{\"address\":\"1Miner\"}", "application/json");
        ASSERT_TRUE(mined);
        ASSERT_EQ(mined->status, 200) << mined->body;
        EXPECT_EQ(body_of(miner.client().Get("/api/mempool")), "[]\n");
        EXPECT_EQ(body_of(other.client().Get("/api/mempool")), "[]\n");
    }
    const std::string chain_a = body_of(a->client().Get("/api/chain"));
    EXPECT_EQ(body_of(b->client().Get("/api/chain")), chain_a);
    Array blocks = json::parse(chain_a).as_array();
    ASSERT_EQ(blocks.size(), 1u + kBlocks);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].find("transactions")->as_array().size(), 2u) << i;
    }
    const std::string sender = "/api/balance/" + nt::address_of(key);
    EXPECT_EQ(body_of(a->client().Get(sender)), body_of(b->client().Get(sender)));
    EXPECT_EQ(body_of(a->client().Get(sender)),
              "{\"address\":\"" + nt::address_of(key) + "\",\"balance\":-36}\n");
}

}  // namespace
}  // namespace vrax::e2e
