#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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
TEST(Utf8, WellFormedTextsOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},                   // U+00E9
        {"\xe2\x9b\x8f\xef\xb8\x8f", true},   // U+26CF U+FE0F
        {"\xed\x9f\xbf", true},               // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},               // U+E000, just above them
        {"\xf0\x9f\x98\x80", true},           // U+1F600
        {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
        {"\xed\xa0\x80", false},              // lone high surrogate U+D800
        {"\xed\xbf\xbf", false},              // lone low surrogate U+DFFF
        {"\xed\xa0\xbd\xed\xb8\x80", false},  // a pair in the form of two surrogates
        {"\xc0\xaf", false},                  // overlong "/"
        {"\xe0\x80\xaf", false},              // overlong "/"
        {"\xf4\x90\x80\x80", false},          // beyond U+10FFFF
        {"\xc3", false},                      // cut short
        {"\x80", false},                      // continuation byte alone
        {"a\x80", false},                     // ... after a plain byte
        {"\xff", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_utf8(text), expected) << ::testing::PrintToString(text);
    }
}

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
        "Z",      // one digit alone
        "Zm9vY",  // one digit left over
        "Zg",     // padding missing
        "Zm8",    // padding missing
        "Zg=",    // padding short
        "Zm=9",   // padding inside a group, which stays unclosed
        "Zg\n=",  // padding short
    };
    for (const auto& t : refused) {
        EXPECT_FALSE(base64_decode(t).has_value()) << t;
    }
}

TEST(Base64, PaddingBeyondWhatClosesTheLastGroupIsSkippedAsCommonDecodersDo) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm8==", "fo"},           // one "=" too many
        {"Zg===", "f"},            // one "=" too many
        {"Zg====", "f"},           // two too many
        {"=", ""},                 // padding only
        {"====", ""},              // padding only
        {"=Zm9v", "foo"},          // "=" before any digit
        {"Zm9v=YmFy", "foobar"},   // "=" after a whole group
        {"Zm9v==YmFy", "foobar"},  // "==" after a whole group
        {"Zg==Zg==", "f"},         // the text ends where the padding closes it
        {"Zm8=\nZm9v", "fo"},      // the text ends where the padding closes it
        {"Zm=8=", "fo"},           // "=" inside a group that a later "=" closes
        {"Zm9vYmFy=", "foobar"},   // "=" after the last whole group
    };
    for (const auto& [text, plain] : cases) {
        const auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(Bytes(decoded->begin(), decoded->end()), bytes_of(plain)) << text;
    }
}

}  // namespace
}  // namespace vrax::crypto
