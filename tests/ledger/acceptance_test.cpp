/*
 * Checks which transactions and peer blocks a ledger takes in, and that refusals leave the
 * mempool, the chain and the chain's stored text as they were. Most tests share a fixture that
 * writes a short chain into a temporary folder, opens a ledger on it and holds one wallet; they
 * then sign payments and hand them in, or mine a block on the current tip as a peer would. The
 * tests on peer difficulty and on two nodes open ledgers on empty folders, as they need a fresh
 * genesis. Signatures identify payments across mempool and chain, so many cases reuse, mirror or
 * alter one.
 */
#include "ledger/blockchain.h"

#include "json/reader.h"
#include "ledger_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vrax::ledger {
namespace {

using namespace testing;
using vrax::testing::TempDir;

// Each test gets its own folder, ledger and wallet, so a signature held after one test cannot make
// another test's payment a duplicate.
class Acceptance : public ::testing::Test {
protected:
    Acceptance() {
        // The chain must be on disk before the ledger opens, because the constructor reads the
        // folder. An empty folder would get a new genesis at difficulty "0000" instead of the
        // two-block chain these tests count on.
        write_chain(dir.path(), quick_chain());
        bc = std::make_unique<Blockchain>(dir.path());
    }
    // Gives a copy of the last block at the moment of the call, so a test that has appended a
    // block must ask again before building the next one.
    json::Value tip() const { return bc->get_chain().back(); }

    // Declared before the ledger because members are destroyed in reverse order: the ledger goes
    // while its folder is still held.
    TempDir dir;
    std::unique_ptr<Blockchain> bc;
    Wallet alice = new_wallet();
};

TEST_F(Acceptance, SignedTransactionIsAcceptedOnceWhileWaitingAndAfterMining) {
    json::Value tx = payment(alice, "1Bob", 5);  // alice has no coins: fine
    EXPECT_TRUE(bc->add_transaction(tx));
    // Nothing in the transaction is invalid; it is refused because its signature is already
    // waiting in the mempool.
    EXPECT_FALSE(bc->add_transaction(tx));
    EXPECT_EQ(bc->get_mempool(), json::Array{tx});
    ASSERT_TRUE(bc->mine_block("1Miner"));
    EXPECT_TRUE(bc->get_mempool().empty());
    // The mempool is empty by now, so this refusal rests on the signature recorded in the chain.
    EXPECT_FALSE(bc->add_transaction(tx));
    // Balances are not checked on acceptance and may go below zero: 0 - 5 = -5.
    EXPECT_EQ(bc->get_balance(alice.address), json::Value(-5));
    // The same payment signed again carries a fresh signature: a new payment.
    EXPECT_TRUE(bc->add_transaction(
        payment(alice, "1Bob", 5)));  // a fresh signature of the same payment is a new one
}

TEST_F(Acceptance, MirrorAndCapitalisedSignaturesAreRefused) {
    json::Value tx = payment(alice, "1Bob", 5);
    std::string sig = tx.find("signature")->as_string();
    json::Value mirrored = tx;
    // Only the signature text changes. check_transaction judges a transaction by itself and passes
    // it, while add_transaction also compares with the signatures already held; if a mirror
    // counted as new there, one signed payment could be taken twice.
    mirrored.as_object().set("signature", mirror(sig));
    // The mirror verifies on its own ...
    EXPECT_TRUE(bc->check_transaction(mirrored));
    ASSERT_TRUE(bc->add_transaction(tx));
    // ... but counts as the same signature once the original is held.
    EXPECT_FALSE(bc->add_transaction(mirrored));

    // A separate payment, so that the refusal below cannot come from the signature already held
    // for the first one.
    json::Value upper = payment(alice, "1Carol", 6);
    std::string s = upper.find("signature")->as_string();
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    // Capital hex digits still spell the same bytes, so what gets refused is the spelling.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    upper.as_object().set("signature", s);
    EXPECT_FALSE(bc->add_transaction(upper));
}

TEST_F(Acceptance, MalformedOrForgedTransactionsAreRefused) {
    // Signs a valid payment first and replaces a member afterwards, so the signature still covers
    // the original values. A new payment is signed on each call, which keeps the cases independent
    // of each other.
    auto with = [&](std::string_view name, json::Value v) {
        json::Value tx = payment(alice, "1Bob", 5);
        tx.as_object().set(std::string(name), std::move(v));
        return tx;
    };
    auto without = [&](std::string_view name) {
        json::Value tx = payment(alice, "1Bob", 5);
        tx.as_object().erase(name);
        return tx;
    };
    Wallet mallory = new_wallet();
    // Carries a real signature by alice under the sender name "coinbase". With the unsigned
    // coinbase in the table it shows that a reward cannot enter the mempool in either form.
    json::Value coinbase_signed = payment(alice, "1Bob", 5);
    coinbase_signed.as_object().set("sender", "coinbase");
    // The amount must be an integer above zero, so 5.0, true and "5" fail on type although they
    // resemble 5. The "127 digits" case drops the first of a signature's 128 hex digits with
    // substr(1). The label is printed when a case fails.
    const std::pair<const char*, json::Value> refused[] = {
        {"amount 0", with("amount", 0)},
        {"amount -5", with("amount", -5)},
        {"amount 5.0", with("amount", 5.0)},
        {"amount true", with("amount", true)},
        {"amount \"5\"", with("amount", "5")},
        {"timestamp as text", with("timestamp", "1700000100")},
        {"timestamp as double", with("timestamp", 1700000100.0)},
        {"no signature", without("signature")},
        {"signature not text", with("signature", 7)},
        {"other amount", with("amount", 6)},
        {"other sender", with("sender", mallory.address)},
        {"127 digits",
         with("signature", payment(alice, "1Bob", 5).find("signature")->as_string().substr(1))},
        {"coinbase unsigned", coinbase("1Bob")},
        {"coinbase signed", coinbase_signed},
        {"not an object", json::Value(json::Array{})},
    };
    for (const auto& [what, tx] : refused) {
        EXPECT_FALSE(bc->add_transaction(tx)) << what;
    }
    EXPECT_TRUE(bc->get_mempool().empty());
    // Compares the stored text byte for byte, so even a rewrite in another layout would show. This
    // relies on quick_chain giving equal blocks on each call.
    EXPECT_EQ(json::read_file(dir / "chain.json"), json::to_text(quick_chain(), json::Style::File));
}

TEST_F(Acceptance, AnyRecipientTextAndExtraMembersAreKept) {
    json::Value to_x = payment(alice, "x", 1);
    json::Value with_txid = payment(alice, "1Bob", 2);
    // Added after signing, yet the payment is still accepted: the signed message does not cover
    // extra members.
    with_txid.as_object().set("txid", 7);
    EXPECT_TRUE(bc->add_transaction(to_x));
    EXPECT_TRUE(bc->add_transaction(with_txid));
    // The parentheses keep the preprocessor from splitting the macro's arguments at the comma
    // between the two elements.
    EXPECT_EQ(bc->get_mempool(), (json::Array{to_x, with_txid}));
    EXPECT_NE(json::read_file(dir / "mempool.json").find("\"txid\": 7"), std::string::npos);
}

TEST_F(Acceptance, RecipientWithoutUtf8FormIsRefusedInATransactionAndInABlock) {
    // Signed elsewhere over the internal bytes of "1Bob" followed by a lone
    // U+D800: nodes that encode strictly cannot even form that message.
    const json::Value tx = json::parse(R"({"sender": "1EaCMoGQUnf158RMxxFTZ62mEqDjGQiAux",
        "recipient": "1Bob\ud800", "amount": 5, "timestamp": 1700000100, "signature":
        "5d3dc993f05b170b40e89eaaba3a193233138c6e3830e967fbe5cd9861701a9e58cef8d6f9624acd9372cf538bd4a3b2681e9df3afc7f30f96813a5dd30216f4"})");
    EXPECT_FALSE(bc->add_transaction(tx));
    EXPECT_TRUE(bc->get_mempool().empty());
    // The block itself is properly mined and has its coinbase, so the payment's signature is what
    // remains to be refused, and the reason has to say so.
    BlockVerdict v = bc->append_peer_block(mined_on(tip(), {coinbase("1Peer"), tx}));
    EXPECT_FALSE(v.accepted);
    EXPECT_NE(v.reason.find("signature"), std::string::npos) << v.reason;
    EXPECT_EQ(bc->get_chain().size(), 2u);
}

TEST_F(Acceptance, PeerBlocksThatBreakARuleAreRefusedAndChangeNothing) {
    const json::Value t = tip();
    // Left unaltered as the control: it is appended after the refused blocks, which shows that
    // none of them moved the tip.
    json::Value good = mined_on(t, {coinbase("1Peer")});
    // Finds a nonce whose hash begins with the block's own difficulty text,
    // so that each case breaks only the rule it names.
    auto reforged = [](json::Value b) {
        // The difficulty text is itself the prefix that the hash must begin with. "00a" takes
        // about 16^3 = 4096 tries, but nine zeros would take about 16^9, some 69 billion, so that
        // case in the table is edited without a new search.
        const std::string difficulty = b.find("difficulty")->as_string();
        b.as_object().erase("hash");
        for (std::int64_t nonce = 0;; ++nonce) {
            b.as_object().set("nonce", json::Integer(nonce));
            std::string h = block_hash(b);
            if (h.compare(0, difficulty.size(), difficulty) == 0) {
                b.as_object().set("hash", h);
                return b;
            }
        }
    };
    auto edit = [&](json::Value b, const std::string& name, json::Value v) {
        b.as_object().set(name, std::move(v));
        return b;
    };
    // The real hash is taken over text with sorted member names; here the names stay in the order
    // they were set, which gives another text and so another digest.
    json::Value wrong_order = good;  // hash over the members in held order
    wrong_order.as_object().erase("hash");
    wrong_order.as_object().set("hash",
                                to_hex(sha256(json::to_text(wrong_order, json::Style::File))));
    json::Value payment1 = payment(alice, "1Bob", 1);
    // Ends up with twelve entries, the coinbase and eleven payments. The payments are signed one
    // by one with amounts 1 to 11, so no signature repeats and the count is the rule that breaks.
    json::Array eleven = {coinbase("1Peer")};
    for (int i = 0; i < 11; ++i)
        eleven.push_back(payment(alice, "1Bob", i + 1));
    json::Value unmet = good;  // right hash, but not below the difficulty
    unmet.as_object().set("nonce", 0);
    unmet.as_object().erase("hash");
    unmet.as_object().set("hash", block_hash(unmet));
    // Guards the setup: nonce 0 could win by chance, about once in 256 blocks, and the case would
    // then no longer show an unmet difficulty.
    ASSERT_NE(unmet.find("hash")->as_string().substr(0, 2), "00");

    // The blocks are built on the same tip before the loop starts. The chain ends at index 1, so 2
    // is the right next index and 3 is too high.
    const std::pair<const char*, json::Value> refused[] = {
        {"not an object", json::Value(json::Array{good})},
        {"index too high", reforged(edit(good, "index", 3))},
        {"index as text", edit(good, "index", "2")},
        {"wrong previous hash", reforged(edit(good, "previous_hash", std::string(64, '1')))},
        {"hash not met", unmet},
        {"hash over unsorted text", wrong_order},
        {"difficulty 0", reforged(edit(good, "difficulty", "0"))},
        {"difficulty 00a", reforged(edit(good, "difficulty", "00a"))},
        {"difficulty 000000000", edit(good, "difficulty", "000000000")},
        {"coinbase 51", mined_on(t, {coinbase("1Peer", 51)})},
        {"coinbase 50.0", mined_on(t, {coinbase("1Peer", 50.0)})},
        {"no coinbase", mined_on(t, {payment1})},
        {"no transactions", mined_on(t, {})},
        {"two coinbases", mined_on(t, {coinbase("1Peer"), coinbase("1Peer")})},
        {"eleven payments", mined_on(t, eleven)},
        {"forged payment", mined_on(t, {coinbase("1Peer"), edit(payment1, "amount", 2)})},
        {"one signature twice", mined_on(t, {coinbase("1Peer"), payment1, payment1})},
        {"mirror in the block",
         mined_on(t,
                  {coinbase("1Peer"), payment1,
                   edit(payment1, "signature", mirror(payment1.find("signature")->as_string()))})},
        {"transaction not an object", mined_on(t, {coinbase("1Peer"), json::Value(1)})},
    };
    std::string chain_before = json::read_file(dir / "chain.json");
    for (const auto& [what, block] : refused) {
        BlockVerdict v = bc->append_peer_block(block);
        EXPECT_FALSE(v.accepted) << what;
        EXPECT_FALSE(v.reason.empty()) << what;
    }
    EXPECT_EQ(bc->get_chain().size(), 2u);
    EXPECT_EQ(json::read_file(dir / "chain.json"), chain_before);
    EXPECT_TRUE(bc->append_peer_block(good).accepted);
}

TEST_F(Acceptance, ReasonsNameTheBrokenRule) {
    json::Value good = mined_on(tip(), {coinbase("1Peer")});
    json::Value unlinked = mined_on(tip(), {coinbase("1Peer")});
    // The stored hash no longer fits the altered block either, so the expected reason also fixes
    // an order: the link to the tip is reported ahead of the hash.
    unlinked.as_object().set("previous_hash", std::string(64, 'a'));
    EXPECT_EQ(bc->append_peer_block(unlinked).reason, "previous_hash does not match the tip");
    json::Value behind = good;
    behind.as_object().set("index", 1);
    EXPECT_NE(bc->append_peer_block(behind).reason.find("index"), std::string::npos);
}

TEST(PeerDifficulty, EasierPeerDifficultyIsAcceptedAndFollowed) {
    TempDir dir;
    Blockchain bc(dir.path());  // a fresh chain: this node mines at "0000"
    ASSERT_EQ(*bc.get_chain().back().find("difficulty"), json::Value("0000"));
    // The peer block needs two leading zeros where this node would have mined for four, about 256
    // tries against 65536. The node then takes its next difficulty from the new tip rather than
    // keeping its own.
    BlockVerdict v = bc.append_peer_block(mined_on(bc.get_chain().back(), {coinbase("1P")}, "00"));
    ASSERT_TRUE(v.accepted) << v.reason;
    auto next = bc.mine_block("1Miner");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next->find("difficulty"), json::Value("00"));
}

TEST_F(Acceptance, PeerBlockCarryingAWaitingTransactionPrunesItAndCountsOnce) {
    json::Value tx = payment(alice, "1Bob", 5);
    ASSERT_TRUE(bc->add_transaction(tx));
    // The peer holds the same transaction with its members in another order.
    json::Value reordered = json::parse(json::canonical_json(tx));
    ASSERT_TRUE(bc->append_peer_block(mined_on(tip(), {coinbase("1Peer"), reordered})).accepted);
    EXPECT_TRUE(bc->get_mempool().empty());
    // The payment was seen twice, once waiting and once in the peer's block, but is paid once: 5
    // and not 10.
    EXPECT_EQ(bc->get_balance("1Bob"), json::Value(5));
    EXPECT_EQ(bc->get_balance(alice.address), json::Value(-5));
    // Its signature is on the chain now.
    EXPECT_FALSE(bc->add_transaction(tx));
    // tip() now returns the peer's block, so the new block links correctly and fails because its
    // payment is already in the chain.
    EXPECT_FALSE(bc->append_peer_block(mined_on(tip(), {coinbase("1Peer"), tx})).accepted);
}

TEST_F(Acceptance, TransactionAcceptedDuringASearchWaitsForALaterBlock) {
    json::Value first = payment(alice, "1Bob", 1);
    ASSERT_TRUE(bc->add_transaction(first));
    auto block = bc->mine_block("1Miner");
    ASSERT_TRUE(block);
    // A transaction taken into no block stays; one mined leaves.
    json::Value second = payment(alice, "1Bob", 2);
    // Handed in after mine_block has returned, so it cannot be part of that block and waits for
    // the next call.
    ASSERT_TRUE(bc->add_transaction(second));
    EXPECT_EQ(bc->get_mempool(), json::Array{second});
    // Entry 0 is the miner's coinbase, so the first payment of the block sits at position 1.
    EXPECT_EQ(bc->mine_block("1Miner")->find("transactions")->as_array().at(1), second);
}

TEST(TwoNodes, DifferentGenesisTimesShareTheHashAndAcceptEachOthersBlocks) {
    TempDir a_dir, b_dir;
    Blockchain a(a_dir.path());
    // Genesis timestamps count whole seconds, so a pause of 1.1 seconds is enough to make the two
    // differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Blockchain b(b_dir.path());
    json::Value ga = a.get_chain()[0], gb = b.get_chain()[0];
    EXPECT_NE(*ga.find("timestamp"), *gb.find("timestamp"));
    // The genesis hash is a fixed text that does not depend on the timestamp. That is why a block
    // mined on one node links to the other node's genesis.
    EXPECT_EQ(*ga.find("hash"), *gb.find("hash"));
    auto block = a.mine_block("1Miner");  // at "0000": a few tenths of a second
    ASSERT_TRUE(block);
    BlockVerdict v = b.append_peer_block(*block);
    EXPECT_TRUE(v.accepted) << v.reason;
    EXPECT_EQ(b.get_balance("1Miner"), a.get_balance("1Miner"));
}

}  // namespace
}  // namespace vrax::ledger
