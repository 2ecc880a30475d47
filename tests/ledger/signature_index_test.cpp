/*
 * Pins down when two signature texts count as the same, then holds the index to that rule. A table
 * of chosen pairs checks same_signature and requires equal signature_key values in exactly the
 * same cases. The random test then trusts same_signature as its oracle: it scans a plain list kept
 * in step with the index and compares the answers. The last test feeds in transactions that have
 * no signature text. The generator's seed is fixed, so a failing round comes back on the next run.
 */
#include "ledger/signature_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vrax::ledger {
namespace {

// Two s values mirror each other when they add up to this number.
const std::string kN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string kR(64, 'a');

TEST(SameSignature, Rule) {
    const std::string s =
        "00000000000000000000000000000000000000000000000000000000000000"
        "05";
    // kN less the 5 in s; just the end differs, since 0x41 - 0x05 = 0x3c.
    const std::string n_minus_s =
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd036413c";
    const std::string zero(64, '0');
    const std::string high(64, 'f');
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {kR + s, kR + s, true},
        {kR + s, kR + n_minus_s, true},  // mirror signature
        {kR + n_minus_s, kR + s, true},
        {kR + s, std::string(64, 'A') + s, true},           // letter case does not matter
        {kR + s, std::string(64, 'b') + n_minus_s, false},  // another r
        {kR + zero, kR + kN, true},                         // 0 + n == n
        {kR + high, kR + high, true},                       // beyond n: only equal
        {kR + high, kR + s, false},
        {"xyz", "xyz", true},  // other texts: equal only
        {"xyz", "XYZ", false},
        {kR + s, kR + s + "0", false},
        {kR.substr(1) + "g" + s, kR + s, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_signature(c.a, c.b), c.same) << c.a << " vs " << c.b;
        // Key equality must match the rule both ways: a coarser key would merge different
        // signatures, a finer one would miss mirrors.
        EXPECT_EQ(signature_key(c.a) == signature_key(c.b), c.same) << c.a << " vs " << c.b;
    }
}

// The index must answer exactly as a scan with the plain rule would.
TEST(SignatureIndex, AgreesWithPlainScanOnRandomData) {
    std::mt19937_64 rng(7);
    auto hex = [&](std::size_t n) {
        // Both letter cases are included, so the random texts mix them.
        static const char* digits = "0123456789abcdefABCDEF";
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += digits[rng() % 22];
        return s;
    };
    // Few distinct r and s values so that collisions and mirrors are common.
    std::vector<std::string> rs = {hex(64), hex(64), kR};
    // Two mirror pairs are planted here: kN with zero, and the last two values, whose final bytes
    // give 0xa0 + 0xa1 = 0x141, ending in 41 as kN does.
    std::vector<std::string> ss = {
        hex(64),
        kN,
        std::string(64, '0'),
        hex(64),
        "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0",
        "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1"};
    auto random_sig = [&]() -> std::string {
        // One draw in five is random text of 0 to 129 characters, mostly not a full signature; the
        // rest come from 3 * 6 = 18 combinations.
        switch (rng() % 5) {
            case 0:
                return hex(rng() % 130);
            default:
                return rs[rng() % rs.size()] + ss[rng() % ss.size()];
        }
    };
    for (int round = 0; round < 200; ++round) {
        SignatureIndex index;
        std::vector<std::string> held;
        for (int i = 0; i < 20; ++i) {
            std::string sig = random_sig();
            held.push_back(sig);
            index.add(json::Object{{"signature", sig}});
        }
        // Remove a few again; the index keeps counts, so duplicates stay.
        for (int i = 0; i < 5; ++i) {
            std::size_t at = rng() % held.size();
            // Removes a text that is known to be held. If its mirror or a copy is still in the
            // list, the index must go on finding it.
            index.remove(json::Object{{"signature", held[at]}});
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
        }
        for (int q = 0; q < 50; ++q) {
            std::string probe = random_sig();
            bool scan = std::any_of(held.begin(), held.end(),
                                    [&](const std::string& h) { return same_signature(h, probe); });
            ASSERT_EQ(index.contains(probe), scan) << probe;
        }
    }
}

TEST(SignatureIndex, IgnoresTransactionsWithoutTextSignature) {
    SignatureIndex index;
    index.add(json::Object{{"sender", "coinbase"}});
    index.add(json::Object{{"signature", 5}});
    // The number 5 must not be indexed as if it were the text "5".
    EXPECT_FALSE(index.contains("5"));
    EXPECT_EQ(SignatureIndex::signature_of(json::Object{{"signature", 5}}), nullptr);
}

}  // namespace
}  // namespace vrax::ledger
