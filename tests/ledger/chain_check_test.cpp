/*
 * Builds a short mined chain, damages a copy in one chosen way and expects the whole-chain check
 * to name the lowest bad block and its reason, whatever the thread count. After most edits the
 * blocks are mined and linked again, so that the intended fault is the one left to find. Repeated
 * signatures are expected to pass and be counted. The last test feeds such chains to the checker
 * in batches and compares each result with that of a single call.
 */
#include "ledger/chain_check.h"

#include "ledger/ledger_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace vrax::ledger {
namespace {

using namespace testing;
using json::Array;
using json::Value;

// One wallet serves every test in the run, since the forged signature case must rebuild a message
// for the same address that valid_chain paid from.
const Wallet& alice() {
    static const Wallet w = new_wallet();
    return w;
}

// Searches the nonce of a block again after its content changed.
void reseal(Value& block) {
    const std::string difficulty = block.find("difficulty")->as_string();
    block.as_object().set("nonce", 0);
    // The stop callback never asks for an end, so a result is expected and read unchecked. The
    // number of zeros sought is the length of the difficulty text, so "00" asks for two; a long
    // difficulty would make this search very slow.
    auto found =
        search_nonce(NonceTemplate::from_block(block), difficulty.size(), 1, [] { return false; });
    block.as_object().set("nonce", json::Integer(static_cast<std::int64_t>(found->nonce)));
    block.as_object().set("hash", to_hex(found->digest));
}

// Links and seals every block from `from` on again, so that only the change
// made before stays wrong.
void reseal_from(Array& chain, std::size_t from) {
    // Goes upwards because each link needs the new hash of the block before it. `from` must be at
    // least 1; 2 on a five-block chain mines blocks 2, 3 and 4 again.
    for (std::size_t i = from; i < chain.size(); ++i) {
        chain[i].as_object().set("previous_hash", *chain[i - 1].find("hash"));
        reseal(chain[i]);
    }
}

// Returns a reference into the chain, so edits through it change the block. Position 0 is the
// coinbase, and payments start at 1.
Value& tx(Array& chain, std::size_t block, std::size_t n) {
    return chain[block].as_object().find("transactions")->as_array()[n];
}

// Genesis and four blocks of a coinbase and two payments each.
Array valid_chain() {
    Array chain{genesis()};
    // Block 2, for example, pays 2 to 1Bob and 102 to 1Carol at the same time. Recipient and
    // amount are both signed, so no two payments share a signature and the untouched chain counts
    // no repeats.
    for (int i = 1; i <= 4; ++i) {
        Array txs{coinbase("1Miner", 50, 1700000000 + i)};
        txs.push_back(payment(alice(), "1Bob", i, 1700000100 + i));
        txs.push_back(payment(alice(), "1Carol", 100 + i, 1700000100 + i));
        chain.push_back(mined_on(chain.back(), std::move(txs), "00", 1700000000 + i));
    }
    return chain;
}

// Eight is more threads than the valid chain has blocks, and two or three cannot share its five
// blocks evenly.
const unsigned kThreadCounts[] = {1, 2, 3, 8};

TEST(ChainCheck, ValidChainPassesOnAnyThreadCount) {
    const Array chain = valid_chain();
    for (unsigned threads : kThreadCounts) {
        ChainCheck r = check_chain(chain, threads);
        EXPECT_TRUE(r.ok) << threads << " threads: " << r.failure();
        EXPECT_EQ(r.repeated_signatures, 0u);
        EXPECT_FALSE(r.first_repeat_block);
        EXPECT_EQ(r.failure(), "");
    }
    EXPECT_TRUE(check_chain(Array{genesis(1234)}).ok) << "a genesis block alone is a chain";
}

TEST(ChainCheck, TamperedChainsAreRefusedAtTheirFirstBadBlock) {
    struct Case {
        const char* name;
        std::function<void(Array&)> tamper;
        std::size_t bad_block;
        const char* reason;
    };
    const Wallet mallory = new_wallet();
    const std::vector<Case> cases = {
        {"amount altered, block resealed",
         [](Array& c) {
             // Sealing again makes the hash and links right, which leaves the signature over the
             // old amount as the only fault.
             tx(c, 2, 1).as_object().set("amount", 1000);
             reseal_from(c, 2);
         },
         2, "transaction 1 has a signature that does not verify"},
        {"amount altered, hash left", [](Array& c) { tx(c, 3, 2).as_object().set("amount", 7); }, 3,
         "hash does not match"},
        {"broken previous_hash link",
         [](Array& c) {
             c[2].as_object().set("previous_hash", std::string(64, 'f'));
             // Only this block is sealed: reseal_from would put the right link back. Block 3 still
             // points to the old hash, yet block 2 must be named.
             reseal(c[2]);
         },
         2, "previous_hash does not match"},
        {"hash below its difficulty",
         [](Array& c) {
             c[1].as_object().set("difficulty", "00000000");
             // The hash is computed for the content as it stands, not searched for, so it matches
             // the block but almost certainly lacks the eight zeros. Sealing then starts at block
             // 2 to leave this one alone.
             c[1].as_object().set("hash", block_hash(c[1]));
             reseal_from(c, 2);
         },
         1, "does not begin with the difficulty"},
        {"signature forged by another key",
         [&](Array& c) {
             Value& t = tx(c, 4, 2);
             std::string message =
                 crypto::signing_message(alice().address, t.find("recipient")->as_string(),
                                         t.find("amount")->as_integer().to_string(),
                                         t.find("timestamp")->as_integer().to_string());
             // The message and sender remain Alice's; only the key that signs is different.
             t.as_object().set("signature", crypto::sign_message(mallory.sk, message));
             reseal_from(c, 4);
         },
         4, "transaction 2 has a signature that does not verify"},
        {"genesis with a nonce", [](Array& c) { c[0].as_object().set("nonce", 1); }, 0,
         "not the genesis block"},
        {"genesis with an extra member", [](Array& c) { c[0].as_object().set("miner", "x"); }, 0,
         "not the genesis block"},
        {"genesis replaced by a mined block",
         [](Array& c) { c[0] = mined_on(genesis(), {coinbase("1Miner")}); }, 0,
         "not the genesis block"},
        {"coinbase paying 51",
         [](Array& c) {
             tx(c, 3, 0).as_object().set("amount", 51);
             reseal_from(c, 3);
         },
         3, "coinbase"},
        {"no coinbase",
         [](Array& c) {
             auto& txs = c[1].as_object().find("transactions")->as_array();
             // A payment now stands in position 0, where the coinbase belongs.
             txs.erase(txs.begin());
             reseal_from(c, 1);
         },
         1, "coinbase"},
        {"wrong index",
         [](Array& c) {
             c[2].as_object().set("index", 7);
             reseal_from(c, 2);
         },
         2, "index"},
        {"two bad blocks: the lower one is named",
         [](Array& c) {
             // With several threads block 4 may be examined before block 2, but the answer must
             // not depend on that.
             tx(c, 4, 0).as_object().set("amount", 49);
             tx(c, 2, 0).as_object().set("amount", 49);
             reseal_from(c, 2);
         },
         2, "coinbase"},
    };
    const Array valid = valid_chain();
    for (const Case& c : cases) {
        Array chain = valid;
        c.tamper(chain);
        for (unsigned threads : kThreadCounts) {
            ChainCheck r = check_chain(chain, threads);
            EXPECT_FALSE(r.ok) << c.name << ", " << threads << " threads";
            if (r.ok) {
                continue;
            }
            EXPECT_EQ(r.bad_block, c.bad_block) << c.name << ", " << threads << " threads";
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
            EXPECT_EQ(r.failure(), "block " + std::to_string(c.bad_block) + ": " + r.reason);
        }
    }
}

TEST(ChainCheck, RepeatedSignaturesPassAndAreCounted) {
    Array chain = valid_chain();
    // Block 3 carries block 1's first payment again, and block 4 the mirror
    // of block 2's second payment's signature: both the same signature.
    auto& txs3 = chain[3].as_object().find("transactions")->as_array();
    txs3.push_back(tx(chain, 1, 1));
    // A copy, so that block 2 keeps its own signature and only block 4 carries the mirrored one.
    Value mirrored = tx(chain, 2, 2);
    mirrored.as_object().set("signature", mirror(mirrored.find("signature")->as_string()));
    chain[4].as_object().find("transactions")->as_array().push_back(mirrored);
    reseal_from(chain, 3);
    for (unsigned threads : kThreadCounts) {
        ChainCheck r = check_chain(chain, threads);
        ASSERT_TRUE(r.ok) << r.failure();
        EXPECT_EQ(r.repeated_signatures, 2u);
        // The block named is the one holding the second use, 3, not block 1 where the payment
        // first stood.
        EXPECT_EQ(r.first_repeat_block, 3u);
    }
}

TEST(ChainCheck, RepeatWithinOneBlockIsCounted) {
    Array chain = valid_chain();
    chain[2].as_object().find("transactions")->as_array().push_back(tx(chain, 2, 1));
    reseal_from(chain, 2);
    ChainCheck r = check_chain(chain, 2);
    ASSERT_TRUE(r.ok) << r.failure();
    // The first use is not counted, so two copies make one repeat.
    EXPECT_EQ(r.repeated_signatures, 1u);
    EXPECT_EQ(r.first_repeat_block, 2u);
}

TEST(ChainCheck, GenesisFormIsTheLedgersOwn) {
    EXPECT_TRUE(is_genesis_block(make_genesis_block(1700000000)));
    EXPECT_TRUE(is_genesis_block(genesis(42)));
    Value doubled = genesis();
    // Equal in value to the integer 0, but the form also depends on the number's type.
    doubled.as_object().set("index", 0.0);
    EXPECT_FALSE(is_genesis_block(doubled));
    Value text_time = genesis();
    text_time.as_object().set("timestamp", "1700000000");
    EXPECT_FALSE(is_genesis_block(text_time));
    EXPECT_FALSE(is_genesis_block(Value(Array{})));
}

}  // namespace
}  // namespace vrax::ledger

namespace vrax::ledger {
namespace {

// The whole-chain check fed in batches gives check_chain's verdict, however
// the chain is cut: a bad block, a repeat and a valid chain alike.
TEST(ChainChecker, BatchesGiveTheWholeChainsVerdict) {
    Array bad = valid_chain();
    tx(bad, 3, 1).as_object().set("amount", 999);  // a signature that no longer verifies
    reseal_from(bad, 3);
    Array repeat = valid_chain();
    // Block 5 repeats a payment of block 2. In batches of one or two these fall into different
    // batches, so the checker must remember signatures between calls.
    repeat.push_back(mined_on(repeat.back(), {coinbase("1Miner"), tx(repeat, 2, 1)}, "00"));
    Array not_genesis = valid_chain();
    not_genesis.front().as_object().set("nonce", 1);
    for (const Array& chain : {valid_chain(), bad, repeat, not_genesis}) {
        const ChainCheck whole = check_chain(chain, 2);
        // Four leaves a shorter last batch for chains of five or six blocks.
        for (std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{4}, chain.size()}) {
            SCOPED_TRACE("batch " + std::to_string(batch) + ", " + whole.failure());
            ChainChecker checker(2);
            for (std::size_t at = 0; at < chain.size(); at += batch) {
                const std::size_t n = std::min(batch, chain.size() - at);
                // A false return ends the feeding, and result() must still hold the failure. Block
                // numbers count from the chain's start: in batches of two, bad block 3 is the
                // second of its batch but is reported as 3.
                if (!checker.check(std::span<const Value>(chain.data() + at, n))) {
                    break;
                }
            }
            const ChainCheck fed = checker.result();
            EXPECT_EQ(fed.ok, whole.ok);
            EXPECT_EQ(fed.bad_block, whole.bad_block);
            EXPECT_EQ(fed.reason, whole.reason);
            EXPECT_EQ(fed.repeated_signatures, whole.repeated_signatures);
            EXPECT_EQ(fed.first_repeat_block, whole.first_repeat_block);
        }
    }
    EXPECT_FALSE(ChainChecker().result().ok);  // no block at all
}

}  // namespace
}  // namespace vrax::ledger
