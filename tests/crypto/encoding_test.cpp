#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrax::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(Hex, WritesLowercaseDigits) {
    const Bytes b = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(b.data(), b.size()), "000fa0ff");
    EXPECT_EQ(to_hex(nullptr, 0), "");
}

TEST(Hex, DigitValuesOfEitherCase) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    for (const char c : {'g', 'G', ' ', '/', ':', '@', '`', '\0', '\xff'}) {
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    }
}

// RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const struct {
        const char* plain;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        const Bytes plain = bytes_of(c.plain);
        EXPECT_EQ(base64_encode(plain.data(), plain.size()), c.text);
        const auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(Bytes(decoded->begin(), decoded->end()), plain);
    }
}

TEST(Base64, UsesPlusAndSlashAndRoundTripsEveryByte) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    const std::string text = base64_encode(all.data(), all.size());
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Bytes(back->begin(), back->end()), all);
    const Bytes fb = {0xfb, 0xff};
    EXPECT_EQ(base64_encode(fb.data(), fb.size()), "+/8=");
}

TEST(Base64, SkipsCharactersOutsideTheAlphabet) {
    const std::string texts[] = {
        "Zm9v\nYmFy", "Zm9v\r\nYmFy\r\n", " Zm 9v Ym Fy ",    "\tZm9vYmFy",
        "Zm9v-YmFy",  "Zm9v_Ym*Fy",       "Zm9v\xc3\xa9YmFy",
    };
    for (const auto& t : texts) {
        const auto decoded = base64_decode(t);
        ASSERT_TRUE(decoded.has_value()) << t;
        EXPECT_EQ(Bytes(decoded->begin(), decoded->end()), bytes_of("foobar")) << t;
    }
    const auto padded = base64_decode("Zm8\n=");
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(Bytes(padded->begin(), padded->end()), bytes_of("fo"));
}

TEST(Base64, RefusesTextsThatCannotBeDecoded) {
    const std::string refused[] = {
        "Z",         // one digit alone
        "Zm9vY",     // one digit left over
        "Zg",        // padding missing
        "Zm8",       // padding missing
        "Zg=",       // padding short
        "Zm8==",     // padding too long
        "Zg===",     // padding too long
        "=",         // padding only
        "====",      // padding only
        "Zg==Zg==",  // data after padding
        "Zm=9",      // padding inside a group
    };
    for (const auto& t : refused) {
        EXPECT_FALSE(base64_decode(t).has_value()) << t;
    }
}

}  // namespace
}  // namespace vrax::crypto
