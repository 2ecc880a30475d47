/*
 * Checks how a block is hashed and how a nonce is found for it. A block becomes canonical text
 * with sorted member names and without its hash; NonceTemplate cuts that text around the nonce,
 * and search_nonce puts in numbers until the digest begins with enough zero nibbles. The result
 * must be the lowest such nonce whatever the thread count or hashing path, so searches are
 * compared with fixed examples, with each other, with block_hash over the whole block and with a
 * plain one-by-one search. The largest 64-bit nonce and the stop request are covered as the two
 * ways to end without a result.
 */
#include "ledger/block_hash.h"

#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace vrax::ledger {
namespace {

// A SHA-256 digest has 32 bytes and so 64 hex digits; this is also the hash that a genesis block
// carries.
const std::string kZeros(64, '0');

// The block of the worked example, with members in the order a mined block gets them.
json::Value example_block(const std::string& difficulty, std::int64_t nonce = 0) {
    // The timestamps are fixed because the expected hashes and nonces below depend on each byte of
    // the text.
    json::Object coinbase{{"sender", "coinbase"},
                          {"recipient", "1MinerAddress"},
                          {"amount", 50},
                          {"timestamp", 1700000000}};
    // The block has no hash member yet, as it is the input from which the hash is made.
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
    // Pins the spacing as well as the sorting: one blank after each colon and comma. A node that
    // wrote the text differently by a single byte would compute another hash for the same block.
    EXPECT_EQ(text,
              "{\"difficulty\": \"00\", \"index\": 1, \"nonce\": 0, \"previous_hash\": \"" +
                  kZeros +
                  "\", \"timestamp\": 1700000000, \"transactions\": [{\"amount\": 50, "
                  "\"recipient\": \"1MinerAddress\", \"sender\": \"coinbase\", \"timestamp\": "
                  "1700000000}]}");
    // 265 bytes are four whole 64-byte SHA-256 blocks and 9 bytes more, so the example also covers
    // a message that needs padding.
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
    // The coinbase inside the list has its members in another order too, so names are sorted at
    // each level and not just in the block itself.
    EXPECT_EQ(block_hash(mined), block_hash(reordered));

    json::Value extra = mined;
    extra.as_object().set("extra", 1);
    EXPECT_NE(block_hash(mined), block_hash(extra));

    // 50 and 50.0 are different values, so they hash differently.
    json::Value as_double = json::parse(json::canonical_json(mined));
    // Canonical text writes the double as 50.0, so the type of a number has to survive storage and
    // transfer or the block's hash changes.
    as_double.as_object().find("transactions")->as_array()[0].as_object().set("amount", 50.0);
    EXPECT_NE(block_hash(mined), block_hash(as_double));
}

TEST(BlockHash, LeadingZeroNibbles) {
    // The braces set the digest to zero, so the low half of the second byte is the one nibble that
    // is not zero. In hex it begins 00 0f: three zeros, then f, which is why 3 passes and 4 fails.
    // Asking for 0 nibbles demands nothing and passes.
    Digest d{};
    d[0] = 0x00;
    d[1] = 0x0f;
    EXPECT_TRUE(has_leading_zero_nibbles(d, 3));
    EXPECT_FALSE(has_leading_zero_nibbles(d, 4));
    EXPECT_TRUE(has_leading_zero_nibbles(d, 0));
}

// An expected search result: the difficulty text, the lowest nonce that meets it and the digest in
// hex.
struct NonceCase {
    std::string difficulty;
    std::uint64_t nonce;
    std::string hash;
};

// The two examples are combined with three thread counts, which gives six runs.
class WorkedNonce : public ::testing::TestWithParam<std::tuple<NonceCase, unsigned>> {};

TEST_P(WorkedNonce, SearchFindsTheFirstSucceedingNonce) {
    const auto& [c, threads] = GetParam();
    json::Value block = example_block(c.difficulty);
    // The number of zeros is the length of the difficulty text, so "000" asks for 3. The callback
    // is the stop request and here lets the search run to its end.
    auto found = search_nonce(NonceTemplate::from_block(block), c.difficulty.size(), threads,
                              [] { return false; });
    ASSERT_TRUE(found);
    // With several threads a higher winning nonce may be found first, but the lowest one has to be
    // returned. The difficulty text is part of what is hashed, so 393 for "00" says nothing about
    // the 450 for "000".
    EXPECT_EQ(found->nonce, c.nonce);
    EXPECT_EQ(to_hex(found->digest), c.hash);
    // Hashes the finished block as a whole, independently of the template that the search used.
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
    // 9 and 10 differ in digit count, so the split must not assume a fixed width; the nonce
    // already in the block has to be cut out and not just overwritten.
    for (std::int64_t nonce : {0LL, 9LL, 10LL, 99999LL, 1234567890123LL}) {
        json::Value b = block;
        b.as_object().set("nonce", json::Integer(nonce));
        // canonical_json writes the members it is given, including the hash, whereas the template
        // leaves the hash out.
        b.as_object().erase("hash");
        EXPECT_EQ(tpl.prefix + std::to_string(nonce) + tpl.suffix, json::canonical_json(b));
    }
}

TEST(NonceSearch, AnyThreadCountFindsTheSameNonceOnRandomBlocks) {
    // A fixed seed gives the same 40 blocks on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 40; ++round) {
        json::Value block = example_block("000");
        json::Object& b = block.as_object();
        b.set("timestamp", json::Integer(static_cast<std::int64_t>(rng() % 2000000000)));
        b.set("index", json::Integer(static_cast<std::int64_t>(rng() % 100000)));
        b.set("previous_hash", to_hex(sha256(std::to_string(rng()))));
        // Larger than one chunk per thread now and then, so chunks race.
        std::size_t zeros = round % 4 == 0 ? 4 : 3;
        // Built after the members are set, because the template holds the text of the block at
        // this moment. The difficulty text stays "000" even when 4 zeros are asked for: the search
        // goes by its argument.
        NonceTemplate tpl = NonceTemplate::from_block(block);
        auto one = search_nonce(tpl, zeros, 1, [] { return false; });
        auto two = search_nonce(tpl, zeros, 2, [] { return false; });
        auto three = search_nonce(tpl, zeros, 3, [] { return false; });
        ASSERT_TRUE(one && two && three);
        EXPECT_EQ(one->nonce, two->nonce);
        EXPECT_EQ(one->nonce, three->nonce);
        // b refers into block, so this completes the block that the next line hashes.
        b.set("nonce", json::Integer(static_cast<std::int64_t>(one->nonce)));
        EXPECT_EQ(to_hex(one->digest), block_hash(block));
    }
}

TEST(NonceSearch, StopsWhenAsked) {
    json::Value block = example_block("00");
    // Sixty-four zeros never succeed: only the stop request ends the search.
    std::atomic<int> polls{0};
    // Either thread may call the callback, hence the atomic counter. The first three polls let the
    // search go on, and later ones ask it to stop whichever thread makes them.
    auto found = search_nonce(NonceTemplate::from_block(block), 64, 2, [&] { return ++polls > 3; });
    EXPECT_FALSE(found);
}

using crypto::sha256x::Path;

// The lowest nonce from `first` on whose text OpenSSL hashes to `zeros` zero
// nibbles, one nonce at a time; nullopt when none up to kMaxNonce does.
std::optional<std::uint64_t> reference_search(const NonceTemplate& tpl, std::size_t zeros,
                                              std::uint64_t first) {
    for (std::uint64_t n = first;; ++n) {
        if (has_leading_zero_nibbles(sha256(tpl.prefix + std::to_string(n) + tpl.suffix), zeros)) {
            return n;
        }
        // Tested after hashing and before the increment: the largest nonce is still tried, and
        // adding 1 to it would wrap to 0 and start the loop over.
        if (n == kMaxNonce) {
            return std::nullopt;
        }
    }
}

std::optional<PowResult> search_on(Path path, const NonceTemplate& tpl, std::size_t zeros,
                                   unsigned threads = 1, std::uint64_t first = 0) {
    // Pins the hashing path so that a test knows which one it measures. The stop callback keeps
    // returning false, so an empty result means that the range from first upward ran out.
    SearchOptions options;
    options.threads = threads;
    options.first = first;
    options.path = path;
    return search_nonce(tpl, zeros, options, [] { return false; });
}

TEST(NonceSearch, EveryPathAndThreadCountMinesThePortableBlock) {
    // Blocks of several sizes, their nonce at different offsets (the index's
    // digits come before it): coinbase only, ten payments, a long index.
    struct Case {
        std::int64_t index;
        int payments;
    };
    // Names are sorted, so the index stands before the nonce and the payments after it. At index 1
    // the nonce starts after 44 bytes, at index 10 after 45 and at the twelve-digit index after
    // 55. Payments lengthen the text behind it.
    const Case cases[] = {{1, 0}, {9, 1}, {10, 0}, {12345, 3}, {987654321012, 0}, {77, 10}};
    std::mt19937_64 rng(20261216);
    for (const Case& c : cases) {
        json::Value block = example_block("0000");
        json::Object& b = block.as_object();
        b.set("index", json::Integer(c.index));
        b.set("previous_hash", to_hex(sha256(std::to_string(rng()))));
        json::Array& txs = b.find("transactions")->as_array();
        for (int i = 0; i < c.payments; ++i) {
            // Nothing here verifies the signatures; 128 letters give them the length of a real
            // one, and 'a' + i makes them differ.
            txs.push_back(json::Object{{"sender", "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG"},
                                       {"recipient", "1N7prFBCMGZ2HjnkmHC3Bgjc2S3gwKRKp4"},
                                       {"amount", i + 1},
                                       {"timestamp", 1700000000 + i},
                                       {"signature", std::string(128, 'a' + i)}});
        }
        const NonceTemplate tpl = NonceTemplate::from_block(block);
        const auto portable = search_on(Path::portable, tpl, 4);
        ASSERT_TRUE(portable);
        // Goes through decimal text because the nonce is unsigned 64-bit and need not fit a signed
        // integer.
        b.set("nonce", *json::Integer::from_decimal(std::to_string(portable->nonce)));
        // The portable result is checked against the whole-block hash first, since the other paths
        // are then measured against it.
        ASSERT_EQ(to_hex(portable->digest), block_hash(block));
        std::printf("index %-13lld %4zu bytes  nonce %-6llu %s\n", static_cast<long long>(c.index),
                    json::canonical_json(block).size(),
                    static_cast<unsigned long long>(portable->nonce),
                    to_hex(portable->digest).c_str());
        for (Path path : crypto::sha256x::usable_paths()) {
            for (unsigned threads : {1u, 2u, 3u, 8u}) {
                const auto got = search_on(path, tpl, 4, threads);
                ASSERT_TRUE(got);
                EXPECT_EQ(got->nonce, portable->nonce)
                    << crypto::sha256x::path_name(path) << ", " << threads << " threads";
                // The nonce alone would not reveal a path that picks the right number but hands
                // back a wrong digest.
                EXPECT_EQ(got->digest, portable->digest);
            }
        }
    }
}

TEST(NonceSearch, EveryPathHashesNoncesAcrossEveryChangeOfDigitCount) {
    NonceTemplate tpl = NonceTemplate::from_block(example_block("00"));
    std::vector<std::uint64_t> edges;
    for (std::uint64_t p = 10;; p *= 10) {
        edges.push_back(p);
        // Stops before the multiplication can overflow. 10^18 is still below a tenth of the
        // largest nonce and is multiplied once more; 10^19 is above it and ends the loop.
        if (p > kMaxNonce / 10) {
            break;
        }
    }
    ASSERT_EQ(edges.size(), 19u);  // 10 to 10^19: every count from 1 to 20 digits
    for (Path path : crypto::sha256x::usable_paths()) {
        for (std::uint64_t edge : edges) {
            // Starts below the edge by less than one pass and by several, at
            // one and two zero nibbles, so that winners fall on both sides.
            for (std::uint64_t back : {1u, 5u, 17u, 40u}) {
                // An unsigned subtraction would wrap here. For the edge 10 the distances 17 and 40
                // are skipped, leaving starts at 9 and 5.
                if (back >= edge) {
                    continue;
                }
                for (std::size_t zeros : {1u, 2u}) {
                    const std::uint64_t first = edge - back;
                    // One zero comes up about once in 16 nonces and two about once in 256. A
                    // search from 83 may therefore end below 100 or go on into three digits.
                    const auto got = search_on(path, tpl, zeros, 1, first);
                    const auto want = reference_search(tpl, zeros, first);
                    ASSERT_TRUE(got && want);
                    EXPECT_EQ(got->nonce, *want)
                        << crypto::sha256x::path_name(path) << " from " << first << " at " << zeros;
                }
            }
        }
    }
}

TEST(NonceSearch, EveryPathHashesNonceDigitsAnywhereInTheText) {
    // Prefixes of 0 to 200 bytes put the digits in the first block, across a
    // block edge or after several whole blocks; suffixes move the padding.
    std::mt19937_64 rng(45);
    for (Path path : crypto::sha256x::usable_paths()) {
        // The step is random from 1 to 5, and the generator runs on from path to path, so paths
        // meet different lengths. The text need not be JSON: the search treats prefix and suffix
        // as plain bytes.
        for (std::size_t prefix = 0; prefix <= 200; prefix += 1 + rng() % 5) {
            NonceTemplate tpl;
            tpl.prefix.assign(prefix, 'p');
            tpl.suffix.assign(rng() % 300, 's');
            const std::uint64_t first = rng() % 1000000;
            const auto got = search_on(path, tpl, 2, 1, first);
            const auto want = reference_search(tpl, 2, first);
            ASSERT_TRUE(got && want);
            EXPECT_EQ(got->nonce, *want) << crypto::sha256x::path_name(path) << ", prefix "
                                         << prefix << ", suffix " << tpl.suffix.size();
        }
    }
}

TEST(NonceSearch, EndsAtTheLargestNonceWithoutWrappingAround) {
    NonceTemplate tpl = NonceTemplate::from_block(example_block("00"));
    for (Path path : crypto::sha256x::usable_paths()) {
        SCOPED_TRACE(crypto::sha256x::path_name(path));
        // The last nonce itself, the one case the search can reach it.
        const auto last = search_on(path, tpl, 0, 2, kMaxNonce);
        // Zero nibbles are asked for, so the first nonce tried succeeds, and two threads share a
        // range that holds a single number.
        ASSERT_TRUE(last);
        EXPECT_EQ(last->nonce, kMaxNonce);
        EXPECT_EQ(last->digest, sha256(tpl.prefix + "18446744073709551615" + tpl.suffix));
        // No success left: the search ends instead of going on from 0.
        for (unsigned threads : {1u, 3u}) {
            // 40001 nonces remain and the callback does not ask for a stop, so the search can end
            // just by reaching the top. A counter that wrapped would keep it running.
            EXPECT_FALSE(search_on(path, tpl, 64, threads, kMaxNonce - 40000));
        }
        // Winners near the top agree with OpenSSL, or there is none.
        for (std::uint64_t back : {300u, 1000u}) {
            const auto got = search_on(path, tpl, 2, 2, kMaxNonce - back);
            const auto want = reference_search(tpl, 2, kMaxNonce - back);
            // From 300 below the top there are 301 nonces at a chance of 1 in 256 each, so finding
            // none is quite possible and must then be reported by both searches.
            ASSERT_EQ(got.has_value(), want.has_value()) << back;
            if (got) {
                EXPECT_EQ(got->nonce, *want);
            }
        }
    }
}

TEST(NonceSearch, PathsTheCpuLacksAreRefused) {
    NonceTemplate tpl = NonceTemplate::from_block(example_block("00"));
    for (Path path : crypto::sha256x::kAllPaths) {
        if (!crypto::sha256x::cpu_supports(path)) {
            // A path must be refused up front and not replaced by another one, as its instructions
            // would crash on this CPU. Where the CPU supports each path, the test has nothing to
            // check.
            EXPECT_THROW(search_on(path, tpl, 2), std::invalid_argument);
        }
    }
}

}  // namespace
}  // namespace vrax::ledger
