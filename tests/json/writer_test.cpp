// The three writers: canonical text byte for byte, held order in the file
// style, the compact form, shortest doubles, and round trips through the reader.
#include "json/writer.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace vrax::json {
namespace {

using namespace std::string_literals;

TEST(Writer, CanonicalTextOfReadValues) {
    struct Case {
        std::string input;
        std::string canonical;
    };
    const Case cases[] = {
        {R"({"b": 1, "a": {"d": 2, "c": [3, {"z": 1, "y": 2}]}})",
         R"({"a": {"c": [3, {"y": 2, "z": 1}], "d": 2}, "b": 1})"},
        {R"({"a":0,"_":0,"B":0})", R"({"B": 0, "_": 0, "a": 0})"},
        {R"({"\ud800\udc00": 1, "\uffff": 2})", R"({"\uffff": 2, "\ud800\udc00": 1})"},
        {R"({"ab": 1, "a": 2, "": 3, "a\u0000": 4})", R"({"": 3, "a": 2, "a\u0000": 4, "ab": 1})"},
        {"1.0", "1.0"},
        {"1", "1"},
        {"1e2", "100.0"},
        {"-0", "0"},
        {"-0.0", "-0.0"},
        {"1180591620717411303424", "1180591620717411303424"},
        {"-1180591620717411303424", "-1180591620717411303424"},
        {"00", ""},  // an empty expectation means refused
        {"[]", "[]"},
        {"{}", "{}"},
        {"[[], {}, [{}]]", "[[], {}, [{}]]"},
        {"[true,false,null]", "[true, false, null]"},
        {R"("\"\\\n\u0000\u001f\u007f/\u00e9\ud83d\ude00")",
         R"("\"\\\n\u0000\u001f\u007f/\u00e9\ud83d\ude00")"},
        {R"("\/\b\f\r\t\u0001\u0008\u000b\u001e\u0020~")", R"("/\b\f\r\t\u0001\b\u000b\u001e ~")"},
        {"\"\xC2\x80\xE2\x82\xAC\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"",
         R"("\u0080\u20ac\uffff\ud800\udc00\udbff\udfff")"},
        {R"("\ud800 \udfff \udd1e\ud834 \uDBFF\uDFFF")",
         R"("\ud800 \udfff \udd1e\ud834 \udbff\udfff")"},
        {R"(["NaN", NaN, Infinity, -Infinity])", R"(["NaN", NaN, Infinity, -Infinity])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto v = try_parse(c.input);
        // An empty string can mark a refusal because even an empty text value is written with its
        // two quotes. The continue keeps the empty optional from being dereferenced below.
        if (c.canonical.empty()) {
            EXPECT_FALSE(v.has_value());
            continue;
        }
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(canonical_json(*v), c.canonical);
    }
}

TEST(Writer, WorkedBlockExample) {
    // The names are out of sorted order in the block and in the transaction inside it, so the
    // expected text shows that sorting reaches nested objects too.
    const Value block = Object{
        {"index", 1},
        {"timestamp", 1700000000},
        {"transactions", Array{Object{{"sender", "coinbase"},
                                      {"recipient", "1MinerAddress"},
                                      {"amount", 50},
                                      {"timestamp", 1700000000}}}},
        {"previous_hash", std::string(64, '0')},
        {"nonce", 0},
        {"difficulty", "00"},
    };
    const std::string text = canonical_json(block);
    EXPECT_EQ(text, R"({"difficulty": "00", "index": 1, "nonce": 0, "previous_hash": ")" +
                        std::string(64, '0') +
                        R"(", "timestamp": 1700000000, "transactions": [{"amount": 50, )"
                        R"("recipient": "1MinerAddress", "sender": "coinbase", )"
                        R"("timestamp": 1700000000}]})");
    // The length pins every separator and space: a missing blank after a comma or colon would
    // change it.
    EXPECT_EQ(text.size(), 265u);
}

TEST(Writer, StylesDifferInOrderAndSeparatorsOnly) {
    const Value v =
        Object{{"z", Array{1, 2.5, "\xC3\xA9"}}, {"a", Object{{"y", nullptr}, {"b", true}}}};
    EXPECT_EQ(to_text(v, Style::Canonical),
              R"({"a": {"b": true, "y": null}, "z": [1, 2.5, "\u00e9"]})");
    EXPECT_EQ(to_text(v, Style::File), R"({"z": [1, 2.5, "\u00e9"], "a": {"y": null, "b": true}})");
    EXPECT_EQ(to_text(v, Style::Compact), R"({"a":{"b":true,"y":null},"z":[1,2.5,"\u00e9"]})");
    EXPECT_EQ(to_text(Object{{"error", "No data"}}, Style::Compact), R"({"error":"No data"})");
}

TEST(Writer, NewChainFileText) {
    const std::string zeros(64, '0');
    const Value chain = Array{Object{{"index", 0},
                                     {"timestamp", 1700000000},
                                     {"transactions", Array{}},
                                     {"previous_hash", zeros},
                                     {"nonce", 0},
                                     {"hash", zeros},
                                     {"difficulty", "0000"}}};
    // The members must come out in the order they were given, not sorted: "index" is first and
    // "difficulty" last.
    EXPECT_EQ(to_text(chain, Style::File),
              R"([{"index": 0, "timestamp": 1700000000, "transactions": [], "previous_hash": ")" +
                  zeros + R"(", "nonce": 0, "hash": ")" + zeros + R"(", "difficulty": "0000"}])");
    EXPECT_EQ(to_text(Array{}, Style::File), "[]");
}

TEST(Writer, EveryAsciiCharacterIsWrittenByTheTable) {
    for (int c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(c);
        std::string out;
        // The length is given explicitly so that character 0 is passed as a text of one byte and
        // not as an empty one.
        write_string(out, std::string(1, static_cast<char>(c)));
        std::string expected;
        switch (c) {
            case '"':
                expected = "\\\"";
                break;
            case '\\':
                expected = "\\\\";
                break;
            case '\n':
                expected = "\\n";
                break;
            case '\r':
                expected = "\\r";
                break;
            case '\t':
                expected = "\\t";
                break;
            case '\b':
                expected = "\\b";
                break;
            case '\f':
                expected = "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    expected = buf;
                } else {
                    expected = std::string(1, static_cast<char>(c));
                }
        }
        EXPECT_EQ(out, "\"" + expected + "\"");
    }
}

TEST(Writer, SpecialBytesAnywhereInLongTexts) {
    // The plain-run scan works on eight bytes at a time; put the escape at every offset.
    for (std::size_t at = 0; at < 24; ++at) {
        for (const char special : {'"', '\\', '\x01', '\x7f'}) {
            std::string text(24, 'a');
            // The special character replaces an 'a', so the text stays 24 bytes long whatever the
            // offset.
            text[at] = special;
            const std::string written = to_text(Value(text), Style::Canonical);
            EXPECT_EQ(parse(written).as_string(), text);
            // 24 characters and two quotes make 26. A quote or backslash becomes two characters,
            // adding 1, and the other two become six, adding 5.
            EXPECT_EQ(written.size(), 26u + (special == '"' || special == '\\' ? 1 : 5));
        }
    }
}

// A refused write must leave the output as it was, even when valid parts come before the bad text.
// Here these are the 1 and the name "k" in the array, and "ok " in the plain string. The bad text
// is tried as a value and as a name, since both have to be checked.
TEST(Writer, TextsThatAreNotWtf8AreRefusedAndLeaveTheOutputAlone) {
    // Stray continuation bytes, overlong forms, a code point above U+10FFFF, lead bytes that UTF-8
    // does not have, and sequences cut off at the end of the text.
    for (const std::string& bad : {"\x80"s, "\xC0\x80"s, "\xE0\x80\x80"s, "\xF4\x90\x80\x80"s,
                                   "\xF8\x88\x80\x80\x80"s, "ab\xC3"s, "\xE2\x82"s, "\xFF"s}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        std::string out = "keep";
        EXPECT_THROW(write(out, Array{1, Object{{"k", bad}}}, Style::Canonical),
                     std::invalid_argument);
        EXPECT_EQ(out, "keep");
        EXPECT_THROW(write(out, Object{{bad, 1}}, Style::File), std::invalid_argument);
        EXPECT_EQ(out, "keep");
        EXPECT_THROW(write_string(out, "ok " + bad), std::invalid_argument);
        EXPECT_EQ(out, "keep");
    }
}

TEST(Writer, DoublesInShortestRoundTripForm) {
    struct Case {
        double d;
        const char* text;
    };
    // The digits are the fewest that read back to the same double. From 0.0001 up to but not
    // including 1e16 they are written without an exponent, and a whole number gets ".0" so that it
    // reads back as a Double. Outside that range the exponent has a sign and at least two digits,
    // as in 1e-05. 9007199254740993.0 is 2^53 + 1, which no double can hold, so the literal is
    // already 9007199254740992.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {2.5e-07, "2.5e-07"},
        {1.5e-10, "1.5e-10"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {999999999999999.9, "999999999999999.9"},
        {1e16, "1e+16"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1.5e300, "1.5e+300"},
        {-1.5e300, "-1.5e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {5e-324 * 3, "1.5e-323"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {9007199254740993.0, "9007199254740992.0"},
        {50.0, "50.0"},
    };
    for (const Case& c : cases) {
        std::string out;
        write_double(out, c.d);
        EXPECT_EQ(out, c.text);
    }
}

TEST(Writer, DoublesReadBackToTheSameBits) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 200000; ++i) {
        // Random bits reach every exponent, subnormals and infinities included, where random
        // numbers from an interval would seldom go.
        const double d = std::bit_cast<double>(rng());
        // The text NaN carries neither sign nor payload, so the bits of a NaN need not come back.
        if (std::isnan(d)) {
            continue;
        }
        std::string out;
        write_double(out, d);
        const Value back = parse(out);
        // A whole number written without ".0" or an exponent would read back as an Integer, and
        // as_double would then throw.
        ASSERT_TRUE(back.is_double()) << out;
        // Bits are compared because == would take -0.0 and 0.0 for the same.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back.as_double()), std::bit_cast<std::uint64_t>(d))
            << out;
    }
}

// Bytes count as unsigned: 0xC3 and 0xED come after the letters, where signed characters would put
// them first as negative numbers. Upper case comes before lower case, as 0x42 is below 0x61.
TEST(Writer, SortedMembersAreInByteOrder) {
    const Object o{{"b", 1}, {"\xC3\xA9", 2}, {"B", 3}, {"a", 4}, {"\xED\xA0\x80", 5}};
    std::string order;
    for (const auto* m : sorted_members(o)) {
        order += m->first + "|";
    }
    EXPECT_EQ(order, "B|a|b|\xC3\xA9|\xED\xA0\x80|");
}

// A random value of the kinds the reader builds.
Value random_value(std::mt19937_64& rng, int depth) {
    // Gives a number from 0 to n - 1, so n must be greater than 0.
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto random_text = [&] {
        static const std::string pieces[] = {"a",
                                             "B",
                                             "_",
                                             "z",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\x01",
                                             "\x7f",
                                             "/",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xEF\xBF\xBF",
                                             "\xF0\x9F\x98\x80",
                                             "\xED\xA0\x80",
                                             "\xED\xBF\xBF",
                                             " ",
                                             "0"};
        std::string s;
        // Takes 0 to 5 pieces, so empty texts and empty names occur as well.
        for (int k = pick(6); k > 0; --k) {
            s += pieces[rng() % std::size(pieces)];
        }
        return s;
    };
    // Below depth 4 only kinds 0 to 5 are drawn, none of which recurse. That ends the recursion:
    // containers occur at depths 0 to 4 and their deepest elements at depth 5.
    const int kind = depth > 4 ? pick(6) : pick(8);
    switch (kind) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 0;
        case 2:
            // The cast covers the whole int64 range. In one draw out of four a second such number
            // is added, and as the sum is exact it can leave the range and give a big Integer.
            return Integer(static_cast<std::int64_t>(rng())) +
                   (pick(4) == 0 ? Integer(static_cast<std::int64_t>(rng())) : Integer(0));
        case 3: {
            // One double in three is a whole number from -1000 to 999. Random bits would rarely
            // give such values, and they are the ones that need ".0" to stay doubles.
            if (pick(3) == 0) {
                return static_cast<double>(pick(2000) - 1000);
            }
            const double d = std::bit_cast<double>(rng());
            return std::isnan(d) ? 0.25 : d;
        }
        case 4:
        case 5:
            return random_text();
        case 6: {
            Array a;
            for (int k = pick(5); k > 0; --k) {
                a.push_back(random_value(rng, depth + 1));
            }
            return a;
        }
        default: {
            Object o;
            for (int k = pick(6); k > 0; --k) {
                // set replaces the value when a drawn name occurs again, so the object can end up
                // with fewer members than rounds.
                o.set(random_text(), random_value(rng, depth + 1));
            }
            return o;
        }
    }
}

// Puts every object's members in canonical order, for comparing with the file style.
Value sorted_copy(const Value& v) {
    // Arrays keep the order of their elements, but each element is copied recursively because
    // objects inside it need sorting as well.
    if (const Array* a = v.if_array()) {
        Array out;
        for (const Value& e : *a) {
            out.push_back(sorted_copy(e));
        }
        return out;
    }
    if (const Object* o = v.if_object()) {
        Object out;
        for (const auto* m : sorted_members(*o)) {
            // The names come from an object that already holds each name once, so they can be
            // appended in sorted order without looking for repeats.
            out.append_unique(m->first, sorted_copy(m->second));
        }
        return out;
    }
    return v;
}

TEST(Writer, RandomValuesRoundTrip) {
    std::mt19937_64 rng(2024);
    for (int i = 0; i < 3000; ++i) {
        const Value v = random_value(rng, 0);
        const std::string canonical = canonical_json(v);
        const std::string file = to_text(v, Style::File);
        const std::string compact = to_text(v, Style::Compact);
        // The character has to be unsigned: as a signed char a byte from 0x80 up would be negative
        // and pass the comparison.
        for (const unsigned char c : canonical + file + compact) {
            ASSERT_LT(c, 0x80) << canonical;
        }
        const Value back = parse(canonical);
        // Comparing texts is stricter than comparing values here: 5 and 5.0 are equal as values,
        // but their texts differ, so a number that changed its kind is noticed.
        EXPECT_EQ(canonical_json(back), canonical);
        // The file style holds order and round-trips it.
        EXPECT_EQ(to_text(parse(file), Style::File), file);
        // File and canonical texts differ only in the order of members.
        EXPECT_EQ(to_text(sorted_copy(v), Style::File), canonical);
        // Neither the held order of File nor the missing blanks of Compact may affect the value
        // read back, so both lead to the same canonical text.
        EXPECT_EQ(canonical_json(parse(file)), canonical);
        EXPECT_EQ(canonical_json(parse(compact)), canonical);
        // Integers stay integers and doubles stay doubles.
        EXPECT_EQ(canonical_json(parse(to_text(back, Style::Compact))), canonical);
    }
}

}  // namespace
}  // namespace vrax::json
