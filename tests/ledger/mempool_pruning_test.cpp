// A payment leaves the mempool once the chain carries it, whatever members it
// holds and in whichever form the chain carries its signature.
#include "ledger/blockchain.h"

#include "json/reader.h"
#include "ledger_fixture.h"

#include <gtest/gtest.h>

namespace vrax::ledger {
namespace {

using namespace testing;
using vrax::testing::TempDir;

// The transaction's JSON text with `extra` (one or more members) added at the end.
json::Value with_members(const json::Value& tx, const std::string& extra) {
    std::string text = json::to_text(tx, json::Style::File);
    // The text is edited, not the parsed object, so that `extra` reaches the parser in its exact
    // spelling, such as 1e400 or one name given twice. The last character must be the closing
    // brace: {"a": 1} becomes {"a": 1, "memo": NaN}. An empty object would give invalid text, with
    // the comma first.
    text.insert(text.size() - 1, ", " + extra);
    return json::parse(text);
}

// Copies what follows the first transaction, which is taken to be the coinbase. The block needs at
// least one transaction, since begin() + 1 on an empty array is undefined.
json::Array block_payments(const json::Value& block) {
    const json::Array& txs = block.find("transactions")->as_array();
    return json::Array(txs.begin() + 1, txs.end());
}

struct TrickyMember {
    const char* name;
    const char* members;
};

// Values that a comparison or a trip through the files could spoil. NaN is unequal to itself as a
// double, so plain number comparison would not match an entry to its copy in a block; 1e400 is
// above the range of a double, and a lone surrogate has no valid UTF-8 form.
const TrickyMember kTrickyMembers[] = {
    {"NaN in an array", R"("memo": [NaN])"},
    {"NaN", R"("memo": NaN)"},
    {"Infinity", R"("memo": Infinity)"},
    {"-Infinity", R"("memo": -Infinity)"},
    {"negative zero", R"("memo": -0.0)"},
    {"overflowing double", R"("memo": 1e400)"},
    {"integer beyond 64 bits", R"("memo": 123456789012345678901234567890123)"},
    {"lone surrogate", R"("memo": "\ud800")"},
    {"duplicate names", R"("memo": 1, "memo": [NaN])"},
};

TEST(MempoolPruning, PaymentWithTrickyMembersLeavesTheMempoolOnceMined) {
    for (const TrickyMember& c : kTrickyMembers) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_chain(dir.path(), quick_chain());
        Blockchain bc(dir.path());
        Wallet alice = new_wallet();
        ASSERT_TRUE(bc.add_transaction(with_members(payment(alice, "1Bob", 5), c.members)));
        auto first = bc.mine_block("1Miner");
        ASSERT_TRUE(first);
        EXPECT_EQ(block_payments(*first).size(), 1u);
        EXPECT_TRUE(bc.get_mempool().empty());
        auto second = bc.mine_block("1Miner");
        ASSERT_TRUE(second);
        EXPECT_TRUE(block_payments(*second).empty());
        // Alice owned nothing before, so the balance shows what was spent: -5 for one payment,
        // where mining it in both blocks would give -10.
        EXPECT_EQ(bc.get_balance(alice.address), json::Value(-5));
    }
}

TEST(MempoolPruning, UnsignedEntryWithNanLeavesTheMempoolOnceMined) {
    // Only a mempool file written elsewhere holds unsigned entries; equality,
    // not the signature, finds them in the block.
    for (const TrickyMember& c : kTrickyMembers) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_chain(dir.path(), quick_chain());
        // coinbase() sets no signature, so the entry can be matched by its members alone. The file
        // is written before the ledger is constructed, because the constructor loads it.
        json::Value odd = with_members(coinbase("1Waiting"), c.members);
        write_mempool(dir.path(), {odd});
        Blockchain bc(dir.path());
        ASSERT_EQ(bc.get_mempool().size(), 1u);
        ASSERT_TRUE(bc.mine_block("1Miner"));
        EXPECT_TRUE(bc.get_mempool().empty());
    }
}

TEST(MempoolPruning, MinedBlockTakesOneEntryPerSignature) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    Wallet alice = new_wallet();
    json::Value tx = payment(alice, "1Bob", 5);
    json::Value twin = tx;
    twin.as_object().set("signature", mirror(tx.find("signature")->as_string()));
    json::Value other = payment(alice, "1Carol", 7);
    // The first three entries count as one payment: the signature itself, the same with an added
    // member, and the mirrored s. The block takes the first in mempool order, yet all three leave
    // the mempool. Alice then stands at -(5 + 7) = -12; mining all of them would give -22.
    write_mempool(dir.path(), {tx, with_members(tx, R"("memo": 1)"), twin, other});
    Blockchain bc(dir.path());
    auto block = bc.mine_block("1Miner");
    ASSERT_TRUE(block);
    EXPECT_EQ(block_payments(*block), (json::Array{tx, other}));
    EXPECT_TRUE(bc.get_mempool().empty());
    EXPECT_EQ(bc.get_balance(alice.address), json::Value(-12));
}

TEST(MempoolPruning, PeerBlockCarryingAVariantRemovesTheWaitingEntry) {
    struct Variant {
        const char* name;
        json::Value (*carried)(const json::Value& waiting);
    };
    const Variant variants[] = {
        {"one more member", [](const json::Value& tx) { return with_members(tx, R"("memo": 1)"); }},
        {"mirrored s",
         [](const json::Value& tx) {
             json::Value m = tx;
             m.as_object().set("signature", mirror(tx.find("signature")->as_string()));
             return m;
         }},
        {"upper-case signature of the mirror",
         [](const json::Value& tx) {
             json::Value m = tx;
             std::string sig = mirror(tx.find("signature")->as_string());
             for (char& ch : sig) {
                 // The cast to unsigned char is needed because std::toupper is undefined for
                 // negative values other than EOF, which a signed char can hold.
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
             m.as_object().set("signature", sig);
             return m;
         }},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        json::Array chain = quick_chain();
        write_chain(dir.path(), chain);
        Blockchain bc(dir.path());
        Wallet alice = new_wallet();
        json::Value waiting = payment(alice, "1Bob", 5);
        ASSERT_TRUE(bc.add_transaction(waiting));
        json::Value carried = v.carried(waiting);
        // The block is built on the node's own rules only where they hold: an
        // upper-case signature fails verification, so that variant goes in
        // through a chain file instead.
        json::Value block = mined_on(chain.back(), {coinbase("1Peer"), carried});
        BlockVerdict verdict = bc.append_peer_block(block);
        if (!verdict.accepted) {
            // replace_chain takes the whole chain, so the refused block first goes on the local
            // copy. Either way the ledger ends with the same three blocks.
            chain.push_back(block);
            bc.replace_chain(chain);
        }
        EXPECT_TRUE(bc.get_mempool().empty());
        auto next = bc.mine_block("1Miner");
        ASSERT_TRUE(next);
        EXPECT_TRUE(block_payments(*next).empty());
    }
}

TEST(MempoolPruning, CoinbaseCarryingAWaitingSignatureCensorsNothing) {
    // A block reward takes no part in the same-signature rule: a peer must not
    // be able to take a waiting payment out of every mempool by copying its
    // signature into the coinbase of a cheap block.
    for (const bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "mirrored" : "as signed");
        TempDir dir;
        json::Array chain = quick_chain();
        write_chain(dir.path(), chain);
        Blockchain bc(dir.path());
        Wallet alice = new_wallet();
        json::Value waiting = payment(alice, "1Bob", 5);
        json::Value later = payment(alice, "1Carol", 6);
        ASSERT_TRUE(bc.add_transaction(waiting));
        // Here `mirrored` is the loop's flag, which hides the fixture function of that name.
        auto copy_of = [&](const json::Value& tx) {
            const std::string& sig = tx.find("signature")->as_string();
            return mirrored ? mirror(sig) : sig;
        };
        json::Value reward = coinbase("1Censor");
        reward.as_object().set("signature", copy_of(waiting));
        // The first block copies the signature of a payment already waiting, the second that of
        // one not yet submitted. This covers both what a new block removes from the mempool and
        // what add_transaction refuses because the chain has it.
        json::Value reward_later = coinbase("1Censor");
        reward_later.as_object().set("signature", copy_of(later));
        json::Value b2 = mined_on(chain.back(), {reward});
        ASSERT_TRUE(bc.append_peer_block(b2).accepted);
        ASSERT_TRUE(bc.append_peer_block(mined_on(b2, {reward_later})).accepted);

        EXPECT_EQ(bc.get_mempool(), json::Array{waiting});
        EXPECT_TRUE(bc.add_transaction(later));
        auto next = bc.mine_block("1Miner");
        ASSERT_TRUE(next);
        EXPECT_EQ(block_payments(*next), (json::Array{waiting, later}));
        EXPECT_EQ(bc.get_balance(alice.address), json::Value(-11));
    }
}

TEST(MempoolPruning, RestartAfterACrashBetweenTheTwoFileReplacements) {
    TempDir dir;
    write_chain(dir.path(), quick_chain());
    Wallet alice = new_wallet();
    json::Value tx = with_members(payment(alice, "1Bob", 5), R"("memo": [NaN])");
    std::string mempool_before;
    {
        Blockchain bc(dir.path());
        ASSERT_TRUE(bc.add_transaction(tx));
        // Taken after the payment enters and before it is mined, which is the content a crash
        // between the two writes leaves. The scope then ends the first ledger before the file is
        // put back.
        mempool_before = json::read_file(dir / "mempool.json");
        ASSERT_TRUE(bc.mine_block("1Miner"));
    }
    // The chain file holds the new block, the mempool file what it held before.
    json::replace_file_atomically(dir / "mempool.json", mempool_before);
    Blockchain bc(dir.path());
    // Dropping the entry is the constructor's work, since nothing else has run on this ledger yet.
    EXPECT_TRUE(bc.get_mempool().empty());
    auto next = bc.mine_block("1Miner");
    ASSERT_TRUE(next);
    EXPECT_TRUE(block_payments(*next).empty());
    EXPECT_EQ(bc.get_balance(alice.address), json::Value(-5));
}

}  // namespace
}  // namespace vrax::ledger
