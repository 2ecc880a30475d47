/*
 * Checks the text helpers on UTF-8 input: counting and cutting by character, trimming, and writing
 * control characters as visible \x escapes, one per byte. Text that needs no change must come back
 * byte for byte.
 */
#include "client/text_util.h"

#include <gtest/gtest.h>

namespace vrax::client {
namespace {

TEST(Utf8, CountsAndCutsByCharacter) {
    EXPECT_EQ(utf8_length("abc"), 3u);
    // These three characters take 2, 3 and 4 bytes, so a byte count would give 9.
    EXPECT_EQ(utf8_length("é€😀"), 3u);
    EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
    EXPECT_EQ(utf8_prefix("ab", 20), "ab");
    EXPECT_EQ(utf8_prefix("é€😀x", 3), "é€😀");
    EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"}, {"\t\n1Abc\r\n", "1Abc"},
        {"   ", ""},        {"\xC2\xA0x\xE3\x80\x80", "x"},
        {"x", "x"},         {"", ""},
    };
    // The \xC2\xA0 and \xE3\x80\x80 cases are a no-break space and an ideographic space, so
    // trimming covers more than ASCII.
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << c.in;
    }
}

TEST(Printable, EscapesControlCharacters) {
    EXPECT_EQ(printable("plain ✅ text\t"), "plain ✅ text\t");
    EXPECT_EQ(printable("a\x1b[2Jb"), "a\\x1b[2Jb");
    EXPECT_EQ(printable("line\r\n"), "line\\x0d\\x0a");
    // The literal is split because "\x9B31" would be read as one long hex escape.
    EXPECT_EQ(printable("\xC2\x9B"
                        "31m"),
              "\\xc2\\x9b31m");
}

// The neighbours on both sides of each escaped range are tested too, so a range that is one too
// wide shows here.
TEST(Printable, EscapesBidirectionalOverridesAndIsolates) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"1abc\u202Ecba", "1abc\\xe2\\x80\\xaecba"},  // RIGHT-TO-LEFT OVERRIDE
        {"\u202A", "\\xe2\\x80\\xaa"},                // first embedding
        {"\u202C", "\\xe2\\x80\\xac"},                // POP DIRECTIONAL FORMATTING
        {"\u2066x\u2069", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"\u2067\u2068", "\\xe2\\x81\\xa7\\xe2\\x81\\xa8"},
        // Neighbours stay as they are: dashes, quotes, the per mille sign, word joiner.
        {"\u2029", "\u2029"},
        {"a\u2014b\u201Cc\u2030", "a\u2014b\u201Cc\u2030"},
        {"\u2060\u206A", "\u2060\u206A"},
        // A cut-off sequence at the end is not a control.
        {"x\xE2\x80", "x\xE2\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace vrax::client
