/*
 * Tests ECDSA verification by public key recovery: from a digest and a signature the code works
 * out the possible signer keys, and a signature holds if one of them has the claimed address. The
 * expected results come from the Wycheproof vectors, from fixed signatures for the rare case of a
 * large x, and from hand-picked r and s values at the edges. The last test runs a
 * SignatureVerifier, which remembers keys between calls, beside the plain verify_signature and
 * requires the same answers.
 */
#include "crypto/ecdsa_recover.h"
#include "hex_util.h"

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "json/file.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vrax::crypto {
namespace {

using testing::from_hex;

// A coordinate as exactly 32 bytes (the vectors write some with a 00 in front).
Bytes coordinate(std::string hex) {
    // Drops leading zero bytes until 64 digits remain, so 66 digits starting with 00 become 64.
    // Shorter values are padded below: 62 digits get two zeros in front. The min keeps the
    // unsigned subtraction from wrapping when a value is still too long.
    while (hex.size() > 64 && hex.compare(0, 2, "00") == 0) {
        hex.erase(0, 2);
    }
    return from_hex(std::string(64 - std::min<std::size_t>(hex.size(), 64), '0') + hex);
}

// Malformed hex is recorded as a test failure, but the caller continues with a default signature
// because EXPECT does not stop the test.
SignatureBytes sig_bytes(std::string_view hex) {
    const auto sig = parse_signature_hex(hex);
    EXPECT_TRUE(sig.has_value()) << hex;
    return sig.value_or(SignatureBytes{});
}

TEST(EcdsaRecover, AgreesWithEveryWycheproofVectorOnSha256) {
    const json::Value suite =
        json::parse(json::read_file(VRAX_WYCHEPROOF_DIR "/ecdsa_secp256k1_sha256_p1363_test.json"));
    int checked = 0;
    int valid = 0;
    for (const json::Value& group : suite.find("testGroups")->as_array()) {
        const json::Value* key = group.find("publicKey");
        Bytes xy = coordinate(key->find("wx")->as_string());
        const Bytes y = coordinate(key->find("wy")->as_string());
        xy.insert(xy.end(), y.begin(), y.end());
        // The raw key is x followed by y, 32 bytes each, which is why both coordinates had to be
        // brought to full width first.
        const std::string address = address_from_vk(PublicKey::from_raw(xy.data(), xy.size()));
        for (const json::Value& test : group.find("tests")->as_array()) {
            const Bytes msg = from_hex(test.find("msg")->as_string());
            const Sha256Digest e = sha256(msg.data(), msg.size());
            const std::string& sig = test.find("sig")->as_string();
            // Any result other than "valid" counts as a refusal.
            const bool expected = test.find("result")->as_string() == "valid";
            EXPECT_EQ(verify_recovered(address, e, sig), expected)
                << "tcId " << test.find("tcId")->as_integer().to_string() << ": "
                << test.find("comment")->as_string();
            ++checked;
            valid += expected;
        }
    }
    // Fixed totals keep the test from passing without work, for example if the file had no groups
    // or its results were read wrongly.
    EXPECT_EQ(checked, 252);
    EXPECT_EQ(valid, 167);
}

// Signatures made outside this code from a point R whose x-coordinate is
// n + 2, so r = 2 and only j = 1 recovers the signer.
struct LargeXVector {
    const char* message;
    const char* signature;
    const char* address;
    // The signer's public key, x then y, as 128 hex digits.
    const char* q;
};
constexpr LargeXVector kLargeX[] = {
    {"VRAX j=1 even",
     "0000000000000000000000000000000000000000000000000000000000000002"
     "98cad095656874bc2cf2789cfbd09eb51a646f408828267dbf568f565c88bbac",
     "1NCQhsLkvyu1we6TyPBgbW15y55DwtR8Am",
     "0001c8ebd2a78be18af919820e27b5abca431779f7eaa880a383d629b6ef2824"
     "49b1a4464df23cb8c5c13bbc78971fb793e581329c5ec96f47948e233f68798e"},
    {"VRAX j=1 odd",
     "0000000000000000000000000000000000000000000000000000000000000002"
     "34edb8feab81694a0c227ff6a69e518c6f66b8acfcc66262fe1f965f019fbbda",
     "1LSdrDYLMxZRXfYfHUj5p7bzmmafJhexeP",
     "399dd17559e75d5021820deb624000cdbd1d0309acc129fe1d44bd13b1925874"
     "d2607bf40a0bd00bca10fe5b5c1d9164015226d5ecb65a9200fb8abcd30d6efe"},
};

TEST(EcdsaRecover, SignaturesNeedingJOneVerify) {
    for (const auto& v : kLargeX) {
        EXPECT_TRUE(verify_signature(v.address, v.message, v.signature)) << v.message;
        const auto keys = recover_public_keys(sha1_digest32(v.message), sig_bytes(v.signature));
        // r = 2: both x = 2 and x = 2 + n lie on the curve, so four candidates.
        ASSERT_EQ(keys.size(), 4u);
        const Bytes q = from_hex(v.q);
        // The end of the message doubles as the label for the parity of R's y-coordinate.
        const bool even = std::string_view(v.message).ends_with("even");
        // Candidates come in the order j = 0 even, j = 0 odd, j = 1 even, j = 1 odd. The signer
        // needs j = 1, hence index 2 or 3.
        const auto& signer = keys[even ? 2 : 3];
        EXPECT_EQ(Bytes(signer.raw().begin(), signer.raw().end()), q);
        // The two candidates from x = 2 must give other addresses; otherwise the vector would not
        // prove that j = 1 is needed.
        for (int j0 = 0; j0 < 2; ++j0) {
            EXPECT_NE(address_from_vk(keys[static_cast<std::size_t>(j0)]), v.address);
        }
    }
}

// Each usable x gives two points, one per parity of y, and so two candidates. The x values tried
// are r and r + n, the latter only while it is below the field prime p. An r outside 1 to n - 1
// gives none.
TEST(EcdsaRecover, CandidateCountFollowsWhichXValuesLieOnTheCurve) {
    const Digest32 e = sha1_digest32("anything");
    const std::string s = "1111111111111111111111111111111111111111111111111111111111111111";
    const struct {
        const char* r;
        std::size_t candidates;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000002", 4},  // both x
        {"0000000000000000000000000000000000000000000000000000000000000001", 2},  // only r
        {"0000000000000000000000000000000000000000000000000000000000000007", 2},  // only r + n
        {"0000000000000000000000000000000000000000000000000000000000000005", 0},  // neither
        // r + n >= p: j = 1 is never tried; x = r is G's x-coordinate.
        {"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", 2},
        {"0000000000000000000000000000000000000000000000000000000000000000", 0},  // r = 0
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 0},  // r = n
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recover_public_keys(e, sig_bytes(std::string(c.r) + s)).size(), c.candidates)
            << c.r;
    }
    // Index 4 is the row with G's x-coordinate, so reordering the table breaks this. The same r
    // gave two candidates above; with s = 0 it must give none.
    const std::string g_x = cases[4].r;
    EXPECT_TRUE(recover_public_keys(e, sig_bytes(g_x + std::string(64, '0'))).empty());
}

TEST(EcdsaRecover, RefusesAResultAtInfinity) {
    // With R = G and s = e, s R - e G is the point at infinity for the even-y
    // candidate (G's y is even); only the odd one remains.
    const Digest32 e = sha1_digest32("infinity");
    const std::string r = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    // The digest's own hex serves as s. The odd candidate has R = -G, so s R - e G is -2e G, which
    // is a proper point, and one key remains.
    const auto keys = recover_public_keys(e, sig_bytes(r + to_hex(e.data(), e.size())));
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_FALSE(
        verify_recovered("1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG", e, r + to_hex(e.data(), e.size())));
}

TEST(EcdsaRecover, ParsesOnlyLowercaseHexOfExactLength) {
    const std::string good(128, 'a');
    EXPECT_TRUE(parse_signature_hex(good).has_value());
    // 126 zeros and "ff" put 0xff in the last of the 64 bytes, which fixes the digit order.
    EXPECT_EQ((*parse_signature_hex(std::string(126, '0') + "ff"))[63], 0xff);
    for (const std::string& bad :
         {std::string(127, 'a'), std::string(129, 'a'), std::string(), std::string(127, 'a') + "A",
          std::string(127, 'a') + "g", std::string(127, 'a') + " "}) {
        EXPECT_FALSE(parse_signature_hex(bad).has_value()) << bad;
    }
}

// SHA-1 gives 20 bytes, so 12 zero bytes, or 24 hex zeros, come first. Alignment matters because
// the digest is read as a big-endian number: zeros at the end would change its value.
TEST(EcdsaRecover, Sha1DigestIsRightAlignedInThirtyTwoBytes) {
    const Digest32 e = sha1_digest32("abc");
    EXPECT_EQ(to_hex(e.data(), e.size()),
              "000000000000000000000000a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace vrax::crypto

namespace vrax::crypto {
namespace {

// s replaced by n - s.
std::string mirrored(const std::string& sig) {
    // The optional is dereferenced unchecked, so sig must be well-formed. Bytes 0 to 31 are r,
    // which stays, and 32 to 63 are s.
    SignatureBytes b = *parse_signature_hex(sig);
    static const std::uint8_t n[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                                       0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b,
                                       0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
    int borrow = 0;
    // Subtracts by hand from the last byte to the first. If s ends in 0x42, then 0x41 - 0x42 is
    // -1, so 255 is stored and 1 is borrowed from the next byte.
    for (int i = 31; i >= 0; --i) {
        int d = n[i] - b[32 + i] - borrow;
        borrow = d < 0 ? 1 : 0;
        b[32 + i] = static_cast<std::uint8_t>(d + 256 * borrow);
    }
    return to_hex(b.data(), b.size());
}

TEST(SignatureVerifier, AnswersAsVerifySignatureWhateverItRemembers) {
    const auto [ska, vka] = generate_keypair();
    const auto [skb, vkb] = generate_keypair();
    const std::string a = address_from_vk(vka);
    const std::string b = address_from_vk(vkb);
    const std::string valid_a = sign_message(ska, "m1");
    std::string upper = valid_a;
    for (char& c : upper) {
        // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // valid is the expected answer for both ways of verifying. The mirrored signature counts as
    // valid because n - s only turns R into -R, which has the same x-coordinate.
    struct Case {
        const char* name;
        std::string sender, message, signature;
        bool valid;
    };
    // In this order: the first case teaches the verifier a's key, so the
    // later ones for a go through the remembered key first.
    const std::vector<Case> cases = {
        {"a signs m1", a, "m1", valid_a, true},
        {"a signs m2", a, "m2", sign_message(ska, "m2"), true},
        {"a's m2 signature with s mirrored", a, "m2", mirrored(sign_message(ska, "m2")), true},
        {"b signs a message claimed by a", a, "m3", sign_message(skb, "m3"), false},
        {"a's signature over another message", a, "m1x", valid_a, false},
        {"a's signature in capitals", a, "m1", upper, false},
        {"r is 0", a, "m1", std::string(64, '0') + valid_a.substr(64), false},
        {"s is 0", a, "m1", valid_a.substr(0, 64) + std::string(64, '0'), false},
        {"s is n", a, "m1",
         valid_a.substr(0, 64) + "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
         false},
        {"message not UTF-8", a, "m1\xff", valid_a, false},
        {"b signs m4", b, "m4", sign_message(skb, "m4"), true},
        {"a's signature claimed by b", b, "m1", valid_a, false},
        {"a signs m5 after b was learnt", a, "m5", sign_message(ska, "m5"), true},
        {"signature too short", a, "m1", valid_a.substr(2), false},
    };
    // One verifier serves all cases, so what it learnt from earlier ones is in play; a new one per
    // case would never reach the remembered key.
    SignatureVerifier verifier;
    for (const Case& c : cases) {
        EXPECT_EQ(verify_signature(c.sender, c.message, c.signature), c.valid) << c.name;
        EXPECT_EQ(verifier.verify(c.sender, c.message, c.signature), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace vrax::crypto
