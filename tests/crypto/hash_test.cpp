/*
 * Checks the digest functions against fixed hex digests, then chains two of them as an address
 * does: SHA-256 over a raw public key, then RIPEMD-160 over that digest. Digests are compared as
 * lowercase hex text, so a mismatch prints readably. The random source is checked by drawing
 * blocks and looking for a repeat.
 */
#include "crypto/hash.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vrax::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
    return to_hex(a.data(), a.size());
}

TEST(Hash, DigestsMatchPublishedVectors) {
    EXPECT_EQ(hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const std::string abc = "abc";
    EXPECT_EQ(hex(ripemd160(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
    // A null pointer is allowed when the length is zero and stands for the empty message.
    EXPECT_EQ(hex(ripemd160(nullptr, 0)), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
}

TEST(Hash, AddressChainOfTheGenerator) {
    // The raw public key G and its digests, computed independently.
    const std::string g_hex =
        "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
        "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
    Bytes g;
    for (std::size_t i = 0; i < g_hex.size(); i += 2) {
        // Two digits make one byte: '7' and '9' give 7 << 4 | 9 = 0x79. The 128 digits become the
        // 64 bytes x then y.
        g.push_back(static_cast<std::uint8_t>(hex_digit_value(g_hex[i]) << 4 |
                                              hex_digit_value(g_hex[i + 1])));
    }
    const Sha256Digest h = sha256(g.data(), g.size());
    EXPECT_EQ(hex(h), "09c0b2d1a486c439a87bcba6b46a7a1a23f3897cc83a94521a96da5c23bc58db");
    EXPECT_EQ(hex(ripemd160(h.data(), h.size())), "c862aeeb8429dc25a798ba51a422b43d7e712606");
}

TEST(SecureRandom, FillsBuffersWithFreshBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 10; ++i) {
        std::array<std::uint8_t, 32> b{};
        secure_random(b.data(), b.size());
        // insert reports false for a text already in the set. Since b starts as zeros on each
        // pass, a call that wrote nothing would fail from the second pass on.
        EXPECT_TRUE(seen.insert(hex(b)).second);
    }
    secure_random(nullptr, 0);  // nothing asked, nothing done
}

}  // namespace
}  // namespace vrax::crypto
