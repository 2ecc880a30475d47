/*
 * Checks the path from a private key to an accepted signature: hex or raw bytes become a key, the
 * key gives a public point and an address, and signing_message builds the text that sign_message
 * signs and verify_signature checks against the address. Fixed vectors pin each step to values
 * made elsewhere, while generated keys and fresh signatures are checked for agreement between the
 * two directions. The refusal tests mostly change one thing in a good input, so that a failure
 * points to one rule. Several tests pick vector rows by index, so the order of both tables
 * matters.
 */
#include "crypto/keys.h"
#include "hex_util.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vrax::crypto {
namespace {

// The order n of the secp256k1 group. Private keys and both halves of a signature must lie in [1,
// n-1], which makes n the smallest value refused at the upper end.
constexpr const char* kN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr const char* kNMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
constexpr const char* kGAddress = "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG";
constexpr const char* k3GAddress = "1N7prFBCMGZ2HjnkmHC3Bgjc2S3gwKRKp4";
// The two addresses, then 25 and 1700000000, run together; the numbers therefore appear as
// 251700000000 at the end.
constexpr const char* kExampleMessage =
    "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG1N7prFBCMGZ2HjnkmHC3Bgjc2S3gwKRKp4251700000000";

using testing::from_hex;

// Expects 128 digits, x then y, with no prefix byte; from_raw throws KeyError for other lengths or
// for a point off the curve.
PublicKey public_from_hex(std::string_view hex) {
    const Bytes raw = from_hex(hex);
    return PublicKey::from_raw(raw.data(), raw.size());
}

// n - s for a 32-byte big-endian s in [1, n-1], as hex; computed digit by digit.
std::string n_minus(std::string_view s_hex) {
    // s_hex must hold all 64 digits, leading zeros included, because the loop below indexes 32
    // bytes of s without a check.
    const Bytes n = from_hex(kN);
    const Bytes s = from_hex(s_hex);
    Bytes out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        // The bytes are promoted to int, so d can be negative. At the last byte n has 0x41; if s
        // has 0x42 there, d is -1, 255 is stored and 1 is borrowed from the byte to the left. The
        // lowest possible d is 0 - 255 - 1 = -256, which still becomes 0 after adding 256. With s
        // below n no borrow is left at the end.
        int d = n[i] - s[i] - borrow;
        borrow = d < 0;
        out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return to_hex(out.data(), out.size());
}

TEST(Base58, EncodesTheReferenceTable) {
    // Each leading zero byte becomes one '1', and the rest is written as a base 58 number. 0x39 is
    // 57, the last digit 'z'; 0x3a is 58 and carries into "21". 0x0100 is 256 = 4 * 58 + 24,
    // digits '5' and 'R'. The rows of zeros alone show that such bytes are kept and not dropped as
    // a number's leading zeros would be.
    const struct {
        const char* hex;
        const char* text;
    } cases[] = {
        {"", ""},        {"00", "1"},  {"0000", "11"}, {"0001", "12"},       {"000001", "112"},
        {"39", "z"},     {"3a", "21"}, {"ff", "5Q"},   {"00000000", "1111"}, {"0100", "5R"},
        {"ffff", "LUv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base58_encode(from_hex(c.hex)), c.text) << c.hex;
    }
}

// The payload is 1 + 20 + 4 = 25 bytes. Its zero version byte is what puts the '1' at the front of
// the address.
TEST(Base58, EncodesAnAddressPayload) {
    // Version 0, RIPEMD-160 and checksum of G, computed independently.
    EXPECT_EQ(base58_encode(from_hex("00c862aeeb8429dc25a798ba51a422b43d7e712606065a65fb")),
              kGAddress);
}

TEST(Address, GeneratorAndThreeGHaveTheirKnownAddresses) {
    EXPECT_EQ(address_from_vk(public_from_hex(
                  "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                  "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8")),
              kGAddress);
    // This is the point for private key 3, so two unrelated points have to reach their own
    // addresses through the same route.
    EXPECT_EQ(address_from_vk(public_from_hex(
                  "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"
                  "388f7b0f632de8140fe337e62a37f3566500a99934c2231b6cb9fd7584b8e672")),
              k3GAddress);
}

// Private key, raw public key and address, computed outside this code.
struct KeyVector {
    const char* d;
    const char* q;
    const char* address;
};
// Rows 0 and 3 are the keys 1 and n-1, rows 1 and 4 the keys 2 and n-2. Such keys give opposite
// points: x is the same and only y differs, so the differing addresses show that y enters the
// hash. Tests use rows 0, 2, 3 and 5 by index, so new rows belong at the end.
constexpr KeyVector kKeyVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000001",
     "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798483ada7726a3c4655da4fbfc0e11"
     "08a8fd17b448a68554199c47d08ffb10d4b8",
     "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG"},
    {"0000000000000000000000000000000000000000000000000000000000000002",
     "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee51ae168fea63dc339a3c58419466c"
     "eaeef7f632653266d0e1236431a950cfe52a",
     "1878MtfR7WYKsRCNafhUKtM42VDVu2EGJT"},
    {"0000000000000000000000000000000000000000000000000000000000000003",
     "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9388f7b0f632de8140fe337e62a37"
     "f3566500a99934c2231b6cb9fd7584b8e672",
     "1N7prFBCMGZ2HjnkmHC3Bgjc2S3gwKRKp4"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
     "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798b7c52588d95c3b9aa25b0403f1ee"
     "f75702e84bb7597aabe663b82f6f04ef2777",
     "15ger545vhpVhmq56SoBtCa6hE4kyGpiLV"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd036413f",
     "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5e51e970159c23cc65c3a7be6b993"
     "15110809cd9acd992f1edc9bce55af301705",
     "1Kefv8tZaMeym1AMTNQ6WQW1hF7NQw1STB"},
    {"545f811364a35ae5c7d8bf91474c72645fb647dfd475c44ef8397e61ed5f0225",
     "9cf4e961f394fed0ca19511aab7aa723823aac4e76e158119be429ea6f3e6cc30f66d677cff1e60252206b67d588"
     "a1e678029eb3f1ca654a46dcd04eb42701c8",
     "17c5CcabywihrqWGDEQ4him1D2wmZBpF81"},
    {"10ee75afd7bc09363b1f8bedc1d61ff122415029ec10ab7ca28b2fc28871edd0",
     "9d62afdb31cfdeb9dd2725969080b98659277e17fe9dc83193fa9a7c9c059831f96dba4893e9655b7311cb8518c5"
     "9772cd41c8c206f96399b81ebee9a7f3d427",
     "19PmSNm2BJhWDjkJXz9tjVxWJwgg6gX7HZ"},
    {"b69936f43fa705ed0b96ce7f48472f8689627f6417c9d75042268aa98c841495",
     "502dadc86f7248fbb27c847fa931f0e774b615d049c403ee9f5458a771c9a440da75cdef7d4737b353e9302d897c"
     "d04247bb92c6f79e37a16432d09d998a7f46",
     "1F6Mkc3JtmEpBUPvqw1F7smf8XrUU7vYRJ"},
};

TEST(Keys, PublicKeyAndAddressMatchIndependentVectors) {
    for (const auto& v : kKeyVectors) {
        const PrivateKey sk = PrivateKey::from_hex(v.d);
        // The text must come back with its leading zeros: key 1 is 63 zeros and a '1', not a
        // single digit.
        EXPECT_EQ(sk.to_hex(), v.d);
        const PublicKey vk = sk.public_key();
        EXPECT_EQ(to_hex(vk.raw().data(), vk.raw().size()), v.q) << v.d;
        EXPECT_EQ(address_from_vk(vk), v.address) << v.d;
        // A point computed from the private key and the same point parsed from bytes must compare
        // equal.
        EXPECT_EQ(vk, public_from_hex(v.q));
    }
}

TEST(Keys, RawFormIsThirtyTwoBytesFilledOnTheLeft) {
    Bytes raw(32, 0);
    // The bytes are big-endian, so the value 7 sits in the last one. The 31 zero bytes before it
    // must survive both the raw and the hex form.
    raw[31] = 7;
    const PrivateKey sk = PrivateKey::from_raw(raw);
    EXPECT_EQ(Bytes(sk.raw().begin(), sk.raw().end()), raw);
    EXPECT_EQ(sk.to_hex(), "0000000000000000000000000000000000000000000000000000000000000007");
}

TEST(Keys, FromRawRefusesWrongLengthZeroAndValuesFromN) {
    // The first three entries have a wrong length. The 31 and 33 byte ones are filled with 1, so
    // they are not refused merely for being zero. The last three have the right length and the
    // values 0, n and 2^256 - 1.
    const std::vector<Bytes> bad = {
        Bytes{}, Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), from_hex(kN), Bytes(32, 0xff),
    };
    for (const auto& raw : bad) {
        EXPECT_THROW(PrivateKey::from_raw(raw), KeyError) << to_hex(raw.data(), raw.size());
    }
    // n-1 is the largest valid key, so this pins the upper limit from the inside while kN above
    // pins it from the outside.
    EXPECT_NO_THROW(PrivateKey::from_raw(from_hex(kNMinus1)));
}

TEST(Keys, HexFormAcceptsEitherCaseAndWhiteSpaceBetweenPairs) {
    const std::string lower = "545f811364a35ae5c7d8bf91474c72645fb647dfd475c44ef8397e61ed5f0225";
    // White space may stand before, after and between byte pairs, in runs and of six kinds: space,
    // tab, line feed, carriage return, vertical tab and form feed. Every form must come back as
    // the same 64 lowercase digits.
    const std::string accepted[] = {
        lower,
        "545B7677A2D75354864A640683571C83448B88DA7C3140561EC9CC4C5B3C4925",
        "  545b 7677 a2d75354864a640683571c83448b88da7c3140561ec9cc4c5b3c4925",
        "54 5b 76 77 a2 d7 53 54 86 4a 64 06 83 57 1c 83 44 8b 88 da 7c 31 40 56 1e c9 cc 4c 5b 3c "
        "49 25",
        "\t545b7677a2d75354864a640683571c83\n448b88da7c3140561ec9cc4c5b3c4925\r\n",
        "545f811364a35ae5c7d8bf91474c72645fb647dfd475c44ef8397e61ed5f0225 \v\f",
    };
    for (const auto& hex : accepted) {
        EXPECT_EQ(PrivateKey::from_hex(hex).to_hex(), lower) << hex;
    }
    EXPECT_EQ(PrivateKey::from_hex(kNMinus1).to_hex(), kNMinus1);
}

TEST(Keys, HexFormRefusesMalformedOrOutOfRangeText) {
    const std::string good = "545f811364a35ae5c7d8bf91474c72645fb647dfd475c44ef8397e61ed5f0225";
    // Where the fault is not the length, the entry mostly keeps 64 digits or 64 bytes, so that a
    // length check alone cannot explain the refusal: "0x" replaces two digits, and so do the two
    // bytes of the non-ASCII letter. The line break falls after 11 digits and thus splits the
    // sixth pair, unlike the accepted text, which breaks after 32. The NUL is built with
    // std::string(1, '\0') because a plain "\0" literal would convert to an empty string.
    const std::string refused[] = {
        good.substr(0, 62),                                      // 31 bytes
        good + "00",                                             // 33 bytes
        good.substr(0, 63),                                      // odd digit count
        good.substr(0, 63) + "g",                                // not a digit
        "5 45b" + good.substr(4),                                // space inside a pair
        good.substr(0, 11) + "\n" + good.substr(11),             // line break inside a pair
        "0x" + good.substr(2),                                   // prefix
        std::string(64, '0'),                                    // zero
        kN,                                                      // n
        std::string(64, 'f'),                                    // above n
        "",                                                      // nothing
        "   ",                                                   // only white space
        good.substr(0, 62) + "\xc3\xa9",                         // non-ASCII
        std::string(good).replace(20, 1, std::string(1, '\0')),  // NUL byte
    };
    for (const auto& hex : refused) {
        EXPECT_THROW(PrivateKey::from_hex(hex), KeyError) << hex;
    }
}

TEST(Keys, HexErrorsDoNotQuoteTheKey) {
    // These are 62 digits, so the added "zz" brings the text to the full 64 characters and the
    // error comes from the bad digits, not from the length.
    const std::string secret = "545f811364a35ae5c7d8bf91474c72645fb647dfd475c44ef8397e61ed5f02";
    try {
        PrivateKey::from_hex(secret + "zz");
        FAIL();
    } catch (const KeyError& e) {
        // Searches for the first eight digits, which any message repeating the input from its
        // start would contain.
        EXPECT_EQ(std::string(e.what()).find("545b7677"), std::string::npos) << e.what();
    }
}

TEST(Keys, PublicKeyFromRawRefusesPointsOffTheCurve) {
    const Bytes g = from_hex(kKeyVectors[0].q);
    Bytes off = g;
    // Turns the last byte of y from 0xb8 into 0xb9. An x has at most two valid y values, y and p -
    // y, and this is neither, so the length is right but the curve equation fails.
    off[63] ^= 1;
    EXPECT_THROW(PublicKey::from_raw(off.data(), off.size()), KeyError);
    const Bytes zeros(64, 0);  // no encoding of the point at infinity exists
    EXPECT_THROW(PublicKey::from_raw(zeros.data(), zeros.size()), KeyError);
    EXPECT_THROW(PublicKey::from_raw(g.data(), 63), KeyError);
    // The common 65-byte form with a leading 0x04 is refused too: the raw form is exactly the 64
    // bytes of x and y.
    const Bytes prefixed = from_hex(std::string("04") + kKeyVectors[0].q);
    EXPECT_THROW(PublicKey::from_raw(prefixed.data(), prefixed.size()), KeyError);
}

TEST(Keys, GeneratedPairsAreDistinctAndConsistent) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto [sk, vk] = generate_keypair();
        EXPECT_EQ(sk.public_key(), vk);
        // Rebuilding the key from its raw bytes checks that a generated key also passes the range
        // test in from_raw.
        EXPECT_EQ(PrivateKey::from_raw(sk.raw().data(), 32).to_hex(), sk.to_hex());
        const std::string address = address_from_vk(vk);
        EXPECT_EQ(address[0], '1');
        // The zero version byte gives one '1'. The other 24 bytes are 192 bits and need at most 33
        // digits, since 192 / log2(58) is about 32.8, which makes 34 the longest address.
        EXPECT_LE(address.size(), 34u);
        EXPECT_TRUE(seen.insert(sk.to_hex()).second);
    }
}

TEST(SigningMessage, JoinsTheFieldsWithNothingBetween) {
    EXPECT_EQ(signing_message(kGAddress, k3GAddress, 25, 1700000000), kExampleMessage);
    // The overload taking the numbers as text must give the same bytes as the integer one, or a
    // signature made through one would fail through the other.
    EXPECT_EQ(signing_message(kGAddress, k3GAddress, "25", "1700000000"), kExampleMessage);
    // The parts are joined as they are: the recipient need not be an address, and zeros are
    // written as "0". The text overload below also carries a number too long for 64 bits without
    // changing it.
    EXPECT_EQ(signing_message("a", "not an address", 0, 0), "anot an address00");
    EXPECT_EQ(signing_message("", "", "123456789012345678901234567890", "1"),
              "1234567890123456789012345678901");
    // The largest 64-bit value is written in full, and a negative number keeps its minus sign
    // right after the digits before it.
    EXPECT_EQ(signing_message("s", "r", INT64_MAX, -1), "sr9223372036854775807-1");
}

// Key, message, signature made outside this code; each second one has s > n/2.
struct SignatureVector {
    const char* d;
    // Read as a C string, so a message in this table cannot hold a NUL byte;
    // SignsEmptyAndNonAsciiMessages covers that case.
    const char* message;
    // 128 lowercase hex digits: r in the first 64 and s in the last 64. The tests cut at position
    // 64 to swap one half.
    const char* signature;
    const char* address;
};
constexpr SignatureVector kSignatureVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000001", kExampleMessage,
     "57c6e4b2479618e3fe50c62d680799f21de48641294bfc6d566d5b8cb2c43343"
     "369172a5af906dcb2793d25f8085e2f1c0912104ac7a3bca561c8fc898a45358",
     "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG"},
    {"0000000000000000000000000000000000000000000000000000000000000001", "",
     "7480cfe86621a7dbe6cf8f46b6798b1490ac65cb4779898e6e97fedcfa5005d0"
     "9bcef4e4a6aee2f176ff9dda0ff8162ef4b07956db9f3aae757be69027d71703",
     "1KGYN13Exrsyx7CnsEGMVbD8oUwHta2ZsG"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "",
     "95bf550180f01aaf254aa3d70099d6f369256cb6bcf829f936e5b967f345049c"
     "2d202ab0021c7f660c60aa4e01346db33dfdd627a9c50e8c90e5cf4cf8a180f7",
     "15ger545vhpVhmq56SoBtCa6hE4kyGpiLV"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "hello",
     "74baf66c48060bd9a21dc1b1af971ff68c8bb25d3b2d487c5cee2c016e3cdb65"
     "96b76ed85d58c5ea7d412433b3d2743742ed5d427a518bd9dcf31f39aa4a9f8c",
     "15ger545vhpVhmq56SoBtCa6hE4kyGpiLV"},
    {"545f811364a35ae5c7d8bf91474c72645fb647dfd475c44ef8397e61ed5f0225", "hello",
     "978aa600b9cb9f018045540782aee0a6f776d20a1092bd41bf7fadc8fb102884"
     "450d945f114d2e6d567f13135317ce04553ef64110cbbeb0178074e0e336f37b",
     "17c5CcabywihrqWGDEQ4him1D2wmZBpF81"},
    {"545f811364a35ae5c7d8bf91474c72645fb647dfd475c44ef8397e61ed5f0225", "caf\xc3\xa9 \xe2\x82\xac",
     "69ba889ab8438cdc4071c762849720fbd9b1af25dea6829e70975f534b5cc703"
     "9917e99c7790466c756ef56db557371e214d88c3fc05e72423a32e9aa794eeb4",
     "17c5CcabywihrqWGDEQ4him1D2wmZBpF81"},
    {"10ee75afd7bc09363b1f8bedc1d61ff122415029ec10ab7ca28b2fc28871edd0", "caf\xc3\xa9 \xe2\x82\xac",
     "aa219d04ce877ba02300c08f958bffcf7c2e3b2080aee1ccbb82d0d2d5793bfa"
     "6ab017c761fcea5deab59b93898a0c24ddfe6e2e11a1f1808ae2e8748632c93f",
     "19PmSNm2BJhWDjkJXz9tjVxWJwgg6gX7HZ"},
    {"10ee75afd7bc09363b1f8bedc1d61ff122415029ec10ab7ca28b2fc28871edd0", kExampleMessage,
     "762de4d22ea0949d3e384e4fb1ca8cfed91a0b551611598ea9e9567683110b47"
     "e1de8b767d66ca551329d196906454653ce2f843c2825b0347d891f84edf06c3",
     "19PmSNm2BJhWDjkJXz9tjVxWJwgg6gX7HZ"},
};

TEST(VerifySignature, AcceptsIndependentSignaturesWithLowAndHighS) {
    for (const auto& v : kSignatureVectors) {
        const std::string sig = v.signature;
        EXPECT_EQ(address_from_vk(PrivateKey::from_hex(v.d).public_key()), v.address);
        EXPECT_TRUE(verify_signature(v.address, v.message, sig)) << sig;
        // If (r, s) is valid, so is (r, n - s), because negating s only negates the curve point
        // and leaves its x unchanged. Each vector is therefore checked with both a low and a high
        // s.
        const std::string flipped = sig.substr(0, 64) + n_minus(sig.substr(64));
        EXPECT_TRUE(verify_signature(v.address, v.message, flipped)) << flipped;
        EXPECT_FALSE(verify_signature(v.address, std::string(v.message) + " ", sig));
        // Row 2 belongs to key 3, which signed none of these vectors, so a real address that is
        // not the signer's must be refused.
        EXPECT_FALSE(verify_signature(kKeyVectors[2].address, v.message, sig));
    }
}

TEST(VerifySignature, AcceptsOwnSignaturesAndRefusesChangedText) {
    const PrivateKey sk = PrivateKey::from_hex(kKeyVectors[5].d);
    const std::string sender = kKeyVectors[5].address;
    const std::string message = signing_message(sender, k3GAddress, 25, 1700000000);
    const std::string sig = sign_message(sk, message);
    // Stops the test here on a wrong length, since substr and n_minus below rely on two halves of
    // 64 digits.
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(verify_signature(sender, message, sig));
    EXPECT_TRUE(verify_signature(sender, message, sig.substr(0, 64) + n_minus(sig.substr(64))));

    // The first three texts change one field each: the amount 25 to 26, the last number by one,
    // and the recipient. The other two add a space and drop the whole text.
    const std::string other_texts[] = {
        signing_message(sender, k3GAddress, 26, 1700000000),
        signing_message(sender, k3GAddress, 25, 1700000001),
        signing_message(sender, kGAddress, 25, 1700000000),
        message + " ",
        "",
    };
    for (const auto& text : other_texts) {
        EXPECT_FALSE(verify_signature(sender, text, sig)) << text;
    }
    // The sender must match exactly. A trailing space is not trimmed, and a missing first '1' is
    // not filled in.
    const std::string other_senders[] = {kGAddress, "", sender + " ", sender.substr(1)};
    for (const auto& s : other_senders) {
        EXPECT_FALSE(verify_signature(s, message, sig)) << s;
    }
}

TEST(VerifySignature, RefusesMalformedSignatureTexts) {
    const SignatureVector& v = kSignatureVectors[4];
    const std::string sig = v.signature;
    const std::string zero(64, '0');
    std::string upper = sig;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Signature text is stricter than key text: uppercase digits and white space are refused,
    // though PrivateKey::from_hex takes both. Most entries keep 128 characters, so the content has
    // to be the reason. The entries built from zero, kN and 'f' digits put r, s or both outside
    // [1, n-1], at 0, at n and at 2^256 - 1.
    const std::string refused[] = {
        upper,
        sig.substr(0, 127),
        sig + "0",
        sig.substr(0, 126),
        sig + "00",
        "",
        sig.substr(0, 127) + "g",
        sig.substr(0, 127) + " ",
        " " + sig.substr(1),
        std::string(sig).replace(5, 1, std::string(1, '\0')),
        zero + sig.substr(64),
        sig.substr(0, 64) + zero,
        zero + zero,
        kN + sig.substr(64),
        sig.substr(0, 64) + kN,
        std::string(64, 'f') + sig.substr(64),
        sig.substr(0, 64) + std::string(64, 'f'),
        "0x" + sig.substr(2),
    };
    for (const auto& s : refused) {
        EXPECT_FALSE(verify_signature(v.address, v.message, s)) << s;
    }
    // The untouched signature is still accepted, which shows that the refusals above come from the
    // changes and not from the vector.
    EXPECT_TRUE(verify_signature(v.address, v.message, sig));
}

TEST(VerifySignature, RefusesRWithoutAnyPointOnTheCurve) {
    // x = 5 and x = 5 + n give no point: x^3 + 7 is not a square for either.
    const std::string r = "0000000000000000000000000000000000000000000000000000000000000005";
    const SignatureVector& v = kSignatureVectors[0];
    // r = 5 is well formed and in range, and s comes from a valid vector, so parsing and range
    // checks let this through. The verifier gets an address and no public key, so the key must
    // come from a point rebuilt from r, and here that step has to fail cleanly with false.
    EXPECT_FALSE(verify_signature(v.address, v.message, r + std::string(v.signature).substr(64)));
}

TEST(SignMessage, TwoHundredSignaturesDifferAllVerifyAndSpanBothHalvesOfS) {
    const auto [sk, vk] = generate_keypair();
    const std::string sender = address_from_vk(vk);
    const std::string message = signing_message(sender, kGAddress, 1, 1700000000);
    // n / 2 rounded down. n is odd, so exactly one of s and n - s is greater than this.
    const std::string half_n = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
    std::set<std::string> signatures;
    // Counts signatures with s in the upper half. About 100 of 200 are expected, with a standard
    // deviation of about 7. A signer that always turned s into its low form would leave this at 0
    // and fail the lower limit below.
    int high = 0;
    for (int i = 0; i < 200; ++i) {
        // Key and message stay the same, so 200 distinct results require a fresh nonce for each
        // call; a nonce derived only from key and message would give one signature 200 times.
        const std::string sig = sign_message(sk, message);
        ASSERT_EQ(sig.size(), 128u);
        EXPECT_TRUE(verify_signature(sender, message, sig));
        signatures.insert(sig);
        high += sig.substr(64) > half_n;  // same length, lowercase: text order is number order
    }
    EXPECT_EQ(signatures.size(), 200u);
    // Binomial(200, 1/2): outside [40, 160] has probability below 1e-17.
    EXPECT_GT(high, 40);
    EXPECT_LT(high, 160);
}

TEST(SignMessage, SignsEmptyAndNonAsciiMessages) {
    const PrivateKey sk = PrivateKey::from_hex(kKeyVectors[3].d);
    // The explicit length 3 keeps the NUL and the 'b' after it; without it the string would end at
    // "a". The text of 100000 bytes spans many hash blocks.
    for (const std::string& message : {std::string(), std::string("caf\xc3\xa9"),
                                       std::string(100000, 'x'), std::string("a\0b", 3)}) {
        const std::string sig = sign_message(sk, message);
        EXPECT_TRUE(verify_signature(kKeyVectors[3].address, message, sig));
    }
}

// A signature made with another ECDSA tool over the internal bytes of a
// message whose recipient holds a lone surrogate (U+D800 kept as its three
// WTF-8 bytes): such a message has no UTF-8 form.
constexpr const char* kLoneSurrogateKey =
    "0d5512d557416c8a053bbf491c3d6f8d5dc2f57ddda86d67bee12c43d3fd23a8";
constexpr const char* kLoneSurrogateSender = "1EaCMoGQUnf158RMxxFTZ62mEqDjGQiAux";
constexpr const char* kLoneSurrogateSignature =
    "5d3dc993f05b170b40e89eaaba3a193233138c6e3830e967fbe5cd9861701a9e"
    "58cef8d6f9624acd9372cf538bd4a3b2681e9df3afc7f30f96813a5dd30216f4";

TEST(VerifySignature, RefusesAMessageWithoutUtf8Form) {
    const PrivateKey sk = PrivateKey::from_hex(kLoneSurrogateKey);
    // Confirms that key and address belong together, so the refusal below cannot be blamed on a
    // wrong sender.
    ASSERT_EQ(address_from_vk(sk.public_key()), kLoneSurrogateSender);
    // signing_message has to join these bytes without complaint; the refusal is left to
    // verify_signature, which answers false where sign_message throws.
    const std::string message =
        signing_message(kLoneSurrogateSender, "1Bob\xed\xa0\x80", 5, 1700000100);
    EXPECT_FALSE(verify_signature(kLoneSurrogateSender, message, kLoneSurrogateSignature));
}

TEST(SignMessage, RefusesTextsWithoutUtf8Form) {
    const PrivateKey sk = PrivateKey::from_hex(kLoneSurrogateKey);
    // In order: a lone high surrogate (U+D800), a lone low surrogate (U+DFFF) before an 'x', a
    // byte that occurs nowhere in UTF-8, and '/' written in two bytes where one is required.
    for (const std::string message : {"1Bob\xed\xa0\x80", "\xed\xbf\xbfx", "a\xff", "\xc0\xaf"}) {
        EXPECT_THROW(sign_message(sk, message), std::invalid_argument) << message;
    }
    // A surrogate pair written as one four-byte sequence is ordinary UTF-8.
    EXPECT_NO_THROW(sign_message(sk, "1Bob\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace vrax::crypto
