// The reader: the value model it builds, what it refuses and where, and its
// behaviour on deep, wide and hostile input.
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace vrax::json {
namespace {

using namespace std::string_literals;

// The spelling decides the kind, not the size. A fraction, an exponent, NaN or an infinity gives a
// Double, and plain digits give an Integer however long they are. So 1e2 is a Double printed as
// 100.0, while 1180591620717411303424 stays an exact Integer.
TEST(Reader, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        Type type;
        const char* canonical;
    };
    // Doubles outside the range are read, not refused: 1e400 becomes an infinity and 1e-400 a
    // zero, both keeping their sign. 1.7976931348623159e308 lies more than half a step above the
    // largest double, so it rounds to Infinity, and 4.9e-324 rounds to the smallest subnormal,
    // whose shortest text is 5e-324. An Integer has no negative zero, so -0 prints as 0.
    const Case cases[] = {
        {"1", Type::Integer, "1"},
        {"-0", Type::Integer, "0"},
        {"1.0", Type::Double, "1.0"},
        {"1e2", Type::Double, "100.0"},
        {"1E2", Type::Double, "100.0"},
        {"10E-1", Type::Double, "1.0"},
        {"1e+2", Type::Double, "100.0"},
        {"-0.0", Type::Double, "-0.0"},
        {"0e0", Type::Double, "0.0"},
        {"1180591620717411303424", Type::Integer, "1180591620717411303424"},
        {"-9223372036854775809", Type::Integer, "-9223372036854775809"},
        {"1e400", Type::Double, "Infinity"},
        {"-1e400", Type::Double, "-Infinity"},
        {"123123e100000", Type::Double, "Infinity"},
        {"1e-400", Type::Double, "0.0"},
        {"-1e-400", Type::Double, "-0.0"},
        {"0.00000000000000000001e-400", Type::Double, "0.0"},
        {"1e-310", Type::Double, "1e-310"},
        {"4.9e-324", Type::Double, "5e-324"},
        {"1.7976931348623159e308", Type::Double, "Infinity"},
        {"NaN", Type::Double, "NaN"},
        {"Infinity", Type::Double, "Infinity"},
        {"-Infinity", Type::Double, "-Infinity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Value v = parse(c.text);
        EXPECT_EQ(v.type(), c.type);
        EXPECT_EQ(canonical_json(v), c.canonical);
    }
    // -0.0 and 0.0 compare equal, so the sign bit is checked on the held value itself, apart from
    // what the writer prints.
    EXPECT_TRUE(std::signbit(parse("-0.0").as_double()));
    EXPECT_TRUE(parse("true").is_bool());
    EXPECT_TRUE(parse("null").is_null());
}

// The second "a" overwrites the value at index 0 and does not move the member to the end, so the
// order stays a, b, c with values 3, 5, 4. The File style writes members in held order, which lets
// the last check see that order as text.
TEST(Reader, RepeatedNameKeepsFirstPlaceWithLastValue) {
    const Value v = parse(R"({"a": 1, "b": 2, "a": 3, "c": 4, "b": 5})");
    const Object& o = v.as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.members()[0].first, "a");
    EXPECT_EQ(o.members()[0].second, Value(3));
    EXPECT_EQ(o.members()[1].first, "b");
    EXPECT_EQ(o.members()[1].second, Value(5));
    EXPECT_EQ(o.members()[2].first, "c");
    EXPECT_EQ(to_text(v, Style::File), R"({"a": 3, "b": 5, "c": 4})");
}

TEST(Reader, RepeatedNamesInLargeObjects) {
    // Large enough for the hashed search of repeated names.
    std::string text = "{";
    // Each round leaves a trailing comma and space, so the text is not valid JSON until the
    // closing part is appended.
    for (int i = 0; i < 100; ++i) {
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
    text += R"("k7": "last", "k99": null, "new": 1})";
    const Object o = parse(text).as_object();
    // 100 names from the loop plus "new" make 101. The repeated k7 and k99 add nothing and must be
    // found at their old indexes, 7 and 99.
    ASSERT_EQ(o.size(), 101u);
    EXPECT_EQ(o.members()[7].first, "k7");
    EXPECT_EQ(o.members()[7].second, Value("last"));
    EXPECT_TRUE(o.members()[99].second.is_null());
    EXPECT_EQ(o.members()[100].first, "new");
}

// Comparing every name with all earlier ones would take about n * n / 2, or 20 billion,
// comparisons here. No time is asserted, but a reader that searched that way would make this test
// crawl.
TEST(Reader, ObjectsWithVeryManyMembers) {
    std::string text = "{";
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        text += "\"" + std::to_string(i) + "\":" + std::to_string(i) + (i + 1 < n ? "," : "}");
    }
    const Value v = parse(text);
    EXPECT_EQ(v.as_object().size(), static_cast<std::size_t>(n));
    EXPECT_EQ(v.as_object().members()[n - 1].second, Value(n - 1));
}

TEST(Reader, TextsAreHeldAsWtf8) {
    struct Case {
        std::string text;
        std::string held;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0000")", "\0"s},
        {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
        {R"("\ud800")", "\xED\xA0\x80"},
        {R"("\udfff")", "\xED\xBF\xBF"},
        {R"("\udd1e\ud834")", "\xED\xB4\x9E\xED\xA0\xB4"},
        {R"("\ud800\u0041")",
         "\xED\xA0\x80"
         "A"},
        {R"("\ud800\n")", "\xED\xA0\x80\n"},
        {R"("\ud800\ud800\udc00")", "\xED\xA0\x80\xF0\x90\x80\x80"},
        {"\"\x7F\"", "\x7F"},
        {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"\"" + std::string(100, 'x') + "\xC3\xA9" + std::string(30, 'y') + "\"",
         std::string(100, 'x') + "\xC3\xA9" + std::string(30, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text).as_string(), c.held);
    }
}

TEST(Reader, EscapesAndNonAsciiAnywhereInLongTexts) {
    // The plain-run scan works on eight bytes at a time; put the special part at every offset.
    const std::pair<std::string, std::string> specials[] = {
        {"\\n", "\n"},
        {"\\\\", "\\"},
        {"\\u00e9", "\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\x7F", "\x7F"}};
    // Offsets 0 to 23 put the special part at every place within three eight-byte words. The
    // filler after it shrinks as the filler before it grows, so there are always 24 plain letters
    // around it.
    for (std::size_t at = 0; at < 24; ++at) {
        for (const auto& [written, held] : specials) {
            const std::string text = std::string(at, 'a') + written + std::string(24 - at, 'b');
            SCOPED_TRACE(text);
            EXPECT_EQ(parse("\"" + text + "\"").as_string(),
                      std::string(at, 'a') + held + std::string(24 - at, 'b'));
            // A raw control character is refused wherever it falls.
            const std::string bad = "\"" + std::string(at, 'a') + written +
                                    "\x01"
                                    "bb\"";
            // The control byte comes after the special part, so this also shows that checking goes
            // on once an escape or a multi-byte character has been handled.
            EXPECT_THROW(parse(bad), ParseError);
        }
    }
}

TEST(Reader, RefusalsNameTheirPosition) {
    struct Case {
        std::string text;
        std::size_t offset;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"", 0, 1, 1},
        {"   ", 3, 1, 4},
        {"\xEF\xBB\xBF{}", 0, 1, 1},
        {"[1,\n  2,]", 8, 2, 5},
        {"{\"a\" 1}", 5, 1, 6},
        {"{\"a\": 1,}", 8, 1, 9},
        {"{1: 2}", 1, 1, 2},
        {"[1 2]", 3, 1, 4},
        {"[1,,2]", 3, 1, 4},
        {"[1]x", 3, 1, 4},
        {"[1] [2]", 4, 1, 5},
        {"01", 1, 1, 2},
        {"-01", 2, 1, 3},
        {"1.", 2, 1, 3},
        {".5", 0, 1, 1},
        {"+1", 0, 1, 1},
        {"1e", 2, 1, 3},
        {"1e+", 3, 1, 4},
        {"-", 1, 1, 2},
        {"nan", 0, 1, 1},
        {"NAN", 0, 1, 1},
        {"infinity", 0, 1, 1},
        {"-Inf", 1, 1, 2},
        {"tru", 0, 1, 1},
        {"nul", 0, 1, 1},
        {"'a'", 0, 1, 1},
        {"[1] // c", 4, 1, 5},
        {"\"abc", 4, 1, 5},
        {"\"a\tb\"", 2, 1, 3},
        {"\"a\nb\"", 2, 1, 3},
        {"\"\\x\"", 1, 1, 2},
        {"\"\\u12G4\"", 5, 1, 6},
        {"\"\\u12\"", 3, 1, 4},
        {"\"\\", 1, 1, 2},
        {"\"\xC0\x80\"", 1, 1, 2},
        {"\"\xE0\x80\x80\"", 1, 1, 2},
        {"\"\xED\xA0\x80\"", 1, 1, 2},
        {"\"\xF4\x90\x80\x80\"", 1, 1, 2},
        {"\"\xF5\x80\x80\x80\"", 1, 1, 2},
        {"\"\x80\"", 1, 1, 2},
        {"\"\xC3\"", 1, 1, 2},
        {"\"ab\xE2\x82\"", 3, 1, 4},
        {"\xC3\xA9", 0, 1, 1},
        {"[\n\n\"x\",\n\x01]", 8, 4, 1},
        {"\x00"s, 0, 1, 1},
        {"[1]\x00"s, 3, 1, 4},
    };
    for (const Case& c : cases) {
        // Some inputs hold control bytes, NULs or broken UTF-8, so the trace shows them in
        // printable form.
        SCOPED_TRACE(testing::PrintToString(c.text));
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ParseError& e) {
            EXPECT_EQ(e.offset(), c.offset) << e.what();
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.column(), c.column) << e.what();
            EXPECT_FALSE(e.message().empty());
            EXPECT_NE(std::string(e.what()).find(e.message()), std::string::npos);
        }
    }
}

TEST(Reader, WhiteSpaceAroundTheValueIsAllowed) {
    EXPECT_EQ(parse(" \t\r\n[ 1 , { \"a\" : 2 } ] \n").as_array().size(), 2u);
    EXPECT_THROW(parse("\f1"), ParseError);
    // The literal is split because a hex escape takes as many hex digits as follow, so "\xA01"
    // would be read as one escape.
    EXPECT_THROW(parse("\xC2\xA0"
                       "1"),
                 ParseError);
}

TEST(Reader, TryParseGivesTheReasonInsteadOfThrowing) {
    std::string error;
    EXPECT_FALSE(try_parse("[1,]", &error).has_value());
    // The unexpected bracket is at offset 3, which is column 4.
    EXPECT_NE(error.find("line 1, column 4"), std::string::npos) << error;
    EXPECT_FALSE(try_parse("{").has_value());
    const auto v = try_parse("[1]", &error);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, Value(Array{1}));
}

// Gives depth openers, a 1 and depth closers: nested(2, "[", "]") is "[[1]]". The 1 in the middle
// is needed for the object form, where each opener ends in a colon and must be followed by a
// value.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

TEST(Reader, NestingIsBoundedByMaxDepth) {
    EXPECT_NO_THROW(parse(nested(kMaxDepth, "[", "]")));
    EXPECT_NO_THROW(parse(nested(kMaxDepth, "{\"a\":", "}")));
    EXPECT_THROW(parse(nested(kMaxDepth + 1, "[", "]")), ParseError);
    EXPECT_THROW(parse(nested(kMaxDepth + 1, "{\"a\":", "}")), ParseError);
    try {
        // The first kMaxDepth brackets take offsets 0 to kMaxDepth - 1, so the first one too many
        // is at offset kMaxDepth. The refusal has to come there, not at the end of input where the
        // missing brackets would be noticed.
        parse(std::string(100000, '['));
        ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.offset(), kMaxDepth);
    }
    // This text is balanced, so depth is the sole reason to refuse it. It must end in a
    // ParseError, not in an exhausted stack.
    EXPECT_THROW(parse(std::string(1000000, '[') + std::string(1000000, ']')), ParseError);
}

TEST(Reader, IntegerLengthIsBounded) {
    // The minus sign does not count towards the limit: the longest run of digits still reads with
    // a sign in front.
    const std::string longest(kMaxIntegerDigits, '9');
    EXPECT_EQ(parse("-" + longest).as_integer().to_string(), "-" + longest);
    try {
        // "[1, " takes four bytes, so offset 4 is the start of the number. The error points there
        // and not at the digit that goes over the limit.
        parse("[1, " + longest + "9]");
        ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.offset(), 4u);
    }
    // Doubles of any length still read: their conversion is linear.
    EXPECT_EQ(parse(longest + ".5").as_double(), std::numeric_limits<double>::infinity());
}

TEST(Reader, NeverCrashesOnMangledInput) {
    const std::string seed =
        R"({"index": 1, "a": [1.5e3, -0, "\ud83d\ude00\u00e9", true, null, NaN, -Infinity],)"
        R"( "b": {"c": "x\"y", "d": [[], {}]}, "e": 123456789012345678901234567890})";
    ASSERT_NO_THROW(parse(seed));
    // The fixed seed and plain modulo draws, without library distributions, repeat the same edits
    // on each run, so a failing round can be reproduced.
    std::mt19937 rng(1234);
    // Mostly characters with a meaning in JSON, plus bytes that begin or break UTF-8 sequences, so
    // that edits often land close to valid input.
    const std::string alphabet = "{}[]\",:\\u0123456789eE+-.tfnNI \x80\xC3\xED\xF4\xFF";
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0:
                    text[at] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    text.erase(at, 1 + rng() % 3);
                    break;
                default:
                    text.insert(at, 1, alphabet[rng() % alphabet.size()]);
            }
            // The next edit takes its position modulo text.size(), so the text must not be empty.
            if (text.empty()) {
                text = "x";
            }
        }
        std::string error;
        const auto v = try_parse(text, &error);
        if (v) {
            ++accepted;
            // Whatever was accepted writes and reads back to the same value text.
            const std::string canonical = canonical_json(*v);
            // Texts are compared instead of values because NaN may occur and is not equal to
            // itself.
            EXPECT_EQ(canonical_json(parse(canonical)), canonical);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // Without one accepted text the write-and-read-back check above would never have run.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vrax::json
