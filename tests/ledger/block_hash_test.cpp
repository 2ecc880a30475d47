#include "ledger/block_hash.h"

#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <random>

namespace vrax::ledger {
namespace {

const std::string kZeros(64, '0');

// The block of the worked example, with members in the order a mined block gets them.
json::Value example_block(const std::string& difficulty, std::int64_t nonce = 0) {
    json::Object coinbase{{"sender", "coinbase"},
                          {"recipient", "1MinerAddress"},
                          {"amount", 50},
                          {"timestamp", 1700000000}};
    return json::Object{{"index", 1},
                        {"timestamp", 1700000000},
                        {"transactions", json::Array{coinbase}},
                        {"previous_hash", kZeros},
                        {"nonce", json::Integer(nonce)},
                        {"difficulty", difficulty}};
}

TEST(BlockHash, WorkedExampleTextAndHash) {
    json::Value block = example_block("00");
    std::string text = json::canonical_json(block);
    EXPECT_EQ(text,
              "{\"difficulty\": \"00\", \"index\": 1, \"nonce\": 0, \"previous_hash\": \"" +
                  kZeros +
                  "\", \"timestamp\": 1700000000, \"transactions\": [{\"amount\": 50, "
                  "\"recipient\": \"1MinerAddress\", \"sender\": \"coinbase\", \"timestamp\": "
                  "1700000000}]}");
    EXPECT_EQ(text.size(), 265u);
    EXPECT_EQ(block_hash(block),
              "648c26437743717809608003258262cdcf9e97512cd330550c75fb9617ad2e34");
}

TEST(BlockHash, IgnoresMemberOrderAndHashMemberButNotOtherMembers) {
    json::Value mined = example_block("00");
    // The genesis order: index, timestamp, transactions, previous_hash, nonce, hash, difficulty.
    json::Value reordered = json::parse(
        R"({"index": 1, "timestamp": 1700000000, "transactions": [{"timestamp": 1700000000,
            "sender": "coinbase", "amount": 50, "recipient": "1MinerAddress"}],
            "previous_hash": ")" +
        kZeros + R"(", "nonce": 0, "hash": "whatever",
            "difficulty": "00"})");
    EXPECT_EQ(block_hash(mined), block_hash(reordered));

    json::Value extra = mined;
    extra.as_object().set("extra", 1);
    EXPECT_NE(block_hash(mined), block_hash(extra));

    // 50 and 50.0 are different values, so they hash differently.
    json::Value as_double = json::parse(json::canonical_json(mined));
    as_double.as_object().find("transactions")->as_array()[0].as_object().set("amount", 50.0);
    EXPECT_NE(block_hash(mined), block_hash(as_double));
}

TEST(BlockHash, LeadingZeroNibbles) {
    Digest d{};
    d[0] = 0x00;
    d[1] = 0x0f;
    EXPECT_TRUE(has_leading_zero_nibbles(d, 3));
    EXPECT_FALSE(has_leading_zero_nibbles(d, 4));
    EXPECT_TRUE(has_leading_zero_nibbles(d, 0));
}

struct NonceCase {
    std::string difficulty;
    std::uint64_t nonce;
    std::string hash;
};

class WorkedNonce : public ::testing::TestWithParam<std::tuple<NonceCase, unsigned>> {};

TEST_P(WorkedNonce, SearchFindsTheFirstSucceedingNonce) {
    const auto& [c, threads] = GetParam();
    json::Value block = example_block(c.difficulty);
    auto found = search_nonce(NonceTemplate::from_block(block), c.difficulty.size(), threads,
                              [] { return false; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->nonce, c.nonce);
    EXPECT_EQ(to_hex(found->digest), c.hash);
    EXPECT_EQ(block_hash(example_block(c.difficulty, static_cast<std::int64_t>(c.nonce))), c.hash);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, WorkedNonce,
    ::testing::Combine(
        ::testing::Values(
            NonceCase{"00", 393,
                      "00e63d1ce804c469a30c69bc26f303cab73561e4afea29cfd4b8f8524d7cdf18"},
            NonceCase{"000", 450,
                      "0006686cc33112c2423e6a5cc22bdd9c58309a24e9f5d4bd76e73a12c2c03f97"}),
        ::testing::Values(1u, 2u, 4u)));

TEST(NonceTemplate, SplitTextEqualsCanonicalTextForAnyNonce) {
    json::Value block = example_block("00", 0);
    block.as_object().set("hash", "ignored");
    NonceTemplate tpl = NonceTemplate::from_block(block);
    for (std::int64_t nonce : {0LL, 9LL, 10LL, 99999LL, 1234567890123LL}) {
        json::Value b = block;
        b.as_object().set("nonce", json::Integer(nonce));
        b.as_object().erase("hash");
        EXPECT_EQ(tpl.prefix + std::to_string(nonce) + tpl.suffix, json::canonical_json(b));
    }
}

TEST(NonceSearch, AnyThreadCountFindsTheSameNonceOnRandomBlocks) {
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 40; ++round) {
        json::Value block = example_block("000");
        json::Object& b = block.as_object();
        b.set("timestamp", json::Integer(static_cast<std::int64_t>(rng() % 2000000000)));
        b.set("index", json::Integer(static_cast<std::int64_t>(rng() % 100000)));
        b.set("previous_hash", to_hex(sha256(std::to_string(rng()))));
        // Larger than one chunk per thread now and then, so chunks race.
        std::size_t zeros = round % 4 == 0 ? 4 : 3;
        NonceTemplate tpl = NonceTemplate::from_block(block);
        auto one = search_nonce(tpl, zeros, 1, [] { return false; });
        auto two = search_nonce(tpl, zeros, 2, [] { return false; });
        auto three = search_nonce(tpl, zeros, 3, [] { return false; });
        ASSERT_TRUE(one && two && three);
        EXPECT_EQ(one->nonce, two->nonce);
        EXPECT_EQ(one->nonce, three->nonce);
        b.set("nonce", json::Integer(static_cast<std::int64_t>(one->nonce)));
        EXPECT_EQ(to_hex(one->digest), block_hash(block));
    }
}

TEST(NonceSearch, StopsWhenAsked) {
    json::Value block = example_block("00");
    // Sixty-four zeros never succeed: only the stop request ends the search.
    std::atomic<int> polls{0};
    auto found = search_nonce(NonceTemplate::from_block(block), 64, 2, [&] { return ++polls > 3; });
    EXPECT_FALSE(found);
}

}  // namespace
}  // namespace vrax::ledger
