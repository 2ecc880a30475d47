// The value model: exact integers, object member order and value equality.
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vrax::json {
namespace {

// The ends of the range an Integer holds small. One step beyond either of them needs the big form.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Shorthand for literals in these tests. The result is dereferenced unchecked, so digits must be
// an optional minus followed by decimal digits.
Integer big(const char* digits) {
    return *Integer::from_decimal(digits);
}

// The small form is chosen by value and not by the length of the text: thirty digits that come to
// 42 are small, while the nineteen digits of 9223372036854775808 are not, being one more than
// kMax. Leading zeros and the sign of zero are lost.
TEST(Integer, FromDecimalNormalisesAndKeepsEveryDigit) {
    struct Case {
        const char* text;
        const char* printed;
        bool small;
    };
    const Case cases[] = {
        {"0", "0", true},
        {"-0", "0", true},
        {"007", "7", true},
        {"-000123", "-123", true},
        {"999999999999999999", "999999999999999999", true},
        {"9223372036854775807", "9223372036854775807", true},
        {"-9223372036854775808", "-9223372036854775808", true},
        {"9223372036854775808", "9223372036854775808", false},
        {"-9223372036854775809", "-9223372036854775809", false},
        {"1180591620717411303424", "1180591620717411303424", false},
        {"000000000000000000000000000042", "42", true},
        {"-237462374673276894279832749832423479823246327846",
         "-237462374673276894279832749832423479823246327846", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto i = Integer::from_decimal(c.text);
        // An assertion, because the lines below dereference the optional.
        ASSERT_TRUE(i.has_value());
        EXPECT_EQ(i->to_string(), c.printed);
        EXPECT_EQ(i->is_small(), c.small);
    }
}

TEST(Integer, FromDecimalRefusesAnythingElse) {
    // The whole text must match, so blanks, a plus sign, a second minus or trailing characters
    // refuse it. The last entry is a digit outside ASCII, which does not count as a digit here.
    for (const char* text : {"", "-", "+1", " 1", "1 ", "1a", "0x10", "1.0", "1e2", "--1", "٣"}) {
        EXPECT_FALSE(Integer::from_decimal(text).has_value()) << text;
    }
}

// Each value has one form: a BigInt within the int64 range is turned into the small form when the
// Integer is made. is_small() therefore tells whether the value fits, however it was built.
TEST(Integer, BigValuesThatFitAreHeldSmall) {
    EXPECT_TRUE(Integer(BigInt(5)).is_small());
    EXPECT_TRUE(Integer(BigInt(kMin)).is_small());
    // The 1 is added to the BigInt, since adding it to kMax itself would overflow int64.
    EXPECT_FALSE(Integer(BigInt(kMax) + 1).is_small());
    EXPECT_EQ(Integer(BigInt(kMax)), Integer(kMax));
}

// Results change form in both directions: kMax + 1 becomes big, and taking 1 away again makes it
// small.
TEST(Integer, ArithmeticCrossesTheInt64RangeExactly) {
    const Integer above = Integer(kMax) + Integer(1);
    EXPECT_FALSE(above.is_small());
    EXPECT_EQ(above.to_string(), "9223372036854775808");
    EXPECT_TRUE((above - Integer(1)).is_small());
    EXPECT_EQ(above - Integer(1), Integer(kMax));
    EXPECT_EQ((Integer(kMin) - Integer(1)).to_string(), "-9223372036854775809");
    // The int64 range reaches one further below zero than above it, so the negation of kMin does
    // not fit and has to become big. Negating once more must lead back to the small kMin.
    EXPECT_EQ((-Integer(kMin)).to_string(), "9223372036854775808");
    EXPECT_EQ(-(-Integer(kMin)), Integer(kMin));
    EXPECT_EQ(Integer(40) + Integer(2), Integer(42));
    // Two big operands can give a small result.
    EXPECT_EQ(big("1180591620717411303424") - big("1180591620717411303424"), Integer(0));
}

TEST(Integer, ConversionsAndSign) {
    EXPECT_EQ(Integer(-7).to_int64(), -7);
    // Out of range gives an empty optional, not a wrapped or clamped number.
    EXPECT_FALSE(big("9223372036854775808").to_int64().has_value());
    EXPECT_EQ(big("9223372036854775808").to_big(), BigInt(kMax) + 1);
    // The number is 2 to the power 70, which a double holds exactly, so equality can be asked for
    // without a tolerance.
    EXPECT_EQ(big("1180591620717411303424").to_double(), std::ldexp(1.0, 70));
    EXPECT_EQ(Integer(-3).to_double(), -3.0);
    // 10 to the power 400 is beyond the largest double, about 1.8e308, so the conversion gives an
    // infinity with the sign of the integer.
    const std::string huge = "1" + std::string(400, '0');
    EXPECT_EQ(big(huge.c_str()).to_double(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(big(("-" + huge).c_str()).to_double(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(Integer(0).sign(), 0);
    EXPECT_EQ(Integer(-5).sign(), -1);
    EXPECT_EQ(big("99999999999999999999").sign(), 1);
    EXPECT_EQ(big("-99999999999999999999").sign(), -1);
}

TEST(Integer, OrderingIsNumeric) {
    EXPECT_LT(Integer(-1), Integer(0));
    EXPECT_LT(big("-99999999999999999999"), Integer(kMin));
    EXPECT_LT(Integer(kMax), big("9223372036854775808"));
    // Compared as text, "1000..." would come before "9999...", so this pair fails if digits are
    // compared without regard to length.
    EXPECT_GT(big("100000000000000000000"), big("99999999999999999999"));
    EXPECT_EQ(Integer(3) <=> Integer(3), std::strong_ordering::equal);
}

// Replacing "b" leaves it at index 0, while the new name "c" goes to the end at index 2. find
// returns a pointer to the value, or null for a name that is absent.
TEST(Object, SetReplacesInPlaceAndAppendsNewNames) {
    Object o{{"b", 1}, {"a", 2}};
    o.set("b", 3);
    o.set("c", 4);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.members()[0].first, "b");
    EXPECT_EQ(o.members()[0].second, Value(3));
    EXPECT_EQ(o.members()[2].first, "c");
    EXPECT_EQ(*o.find("a"), Value(2));
    EXPECT_EQ(o.find("missing"), nullptr);
    EXPECT_TRUE(o.contains("c"));
}

// Repeated names in the list act like repeated calls of set: "x" stays first and takes the value
// 3.
TEST(Object, InitializerListKeepsFirstPlaceAndLastValue) {
    const Object o{{"x", 1}, {"y", 2}, {"x", 3}};
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.members()[0].first, "x");
    EXPECT_EQ(o.members()[0].second, Value(3));
}

// The result tells whether a member was removed, so a second erase of the same name gives false.
// Later members move up and keep their order, which brings "c" to index 1.
TEST(Object, EraseRemovesOnlyTheNamedMember) {
    Object o{{"a", 1}, {"b", 2}, {"c", 3}};
    EXPECT_TRUE(o.erase("b"));
    EXPECT_FALSE(o.erase("b"));
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.members()[1].first, "c");
}

TEST(Value, KindsAndAccess) {
    EXPECT_TRUE(Value().is_null());
    EXPECT_TRUE(Value(true).is_bool());
    EXPECT_TRUE(Value(5).is_integer());
    EXPECT_TRUE(Value(5.0).is_double());
    EXPECT_TRUE(Value("x").is_string());
    EXPECT_TRUE(Value(Array{}).is_array());
    EXPECT_TRUE(Value(Object{}).is_object());
    EXPECT_FALSE(Value(true).is_number());
    // The as_ accessors do not convert: an Integer is not handed out as a double but throws. The
    // if_ accessors and find report a mismatch with a null pointer instead.
    EXPECT_THROW(Value(5).as_double(), std::bad_variant_access);
    EXPECT_EQ(Value(5).if_string(), nullptr);
    const Value o = Object{{"k", "v"}};
    ASSERT_NE(o.find("k"), nullptr);
    EXPECT_EQ(*o.find("k"), Value("v"));
    EXPECT_EQ(Value(5).find("k"), nullptr);
}

// Integer and Double compare by exact numeric value. Turning the integer into a double first would
// be wrong: 2^70 + 1 would round to 2^70, and kMax to 2^63, and both would seem equal to doubles
// they differ from. Booleans equal no number, and object order does not count while array order
// does.
TEST(Value, EqualityFollowsValueNotRepresentation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double two70 = std::ldexp(1.0, 70);
    struct Case {
        Value a;
        Value b;
        bool equal;
    };
    const Case cases[] = {
        {5, 5.0, true},
        {5, 5.5, false},
        {-0.0, 0, true},
        {-0.0, 0.0, true},
        {Value(big("1180591620717411303424")), two70, true},
        {Value(big("1180591620717411303425")), two70, false},
        {Value(big("9223372036854775808")), 9223372036854775808.0, true},
        {Value(kMax), 9223372036854775808.0, false},
        {Value(kMin), -9223372036854775808.0, true},
        {Value(big("9223372036854775807")), Value(kMax), true},
        {1, 1e300, false},
        {1, std::numeric_limits<double>::infinity(), false},
        {nan, nan, false},
        {nan, 0, false},
        {true, 1, false},
        {false, 0, false},
        {false, nullptr, false},
        {nullptr, nullptr, true},
        {"a", "a", true},
        {"a", "b", false},
        {"1", 1, false},
        {Array{1, 2}, Array{1, 2.0}, true},
        {Array{1, 2}, Array{2, 1}, false},
        {Array{1}, Array{1, 1}, false},
        {Object{{"a", 1}, {"b", 2}}, Object{{"b", 2}, {"a", 1}}, true},
        {Object{{"a", 1}, {"b", 2}}, Object{{"a", 1}, {"c", 2}}, false},
        {Object{{"a", 1}}, Object{{"a", 1}, {"b", 2}}, false},
        {Object{{"a", Object{{"x", 1}, {"y", true}}}}, Object{{"a", Object{{"y", true}, {"x", 1}}}},
         true},
        {Object{}, Array{}, false},
    };
    for (const Case& c : cases) {
        // The distance from the start of the array is the index of the case, which identifies it
        // in the failure message.
        EXPECT_EQ(c.a == c.b, c.equal) << "case " << (&c - cases);
        // Swapping the operands checks the mixed kinds from both sides.
        EXPECT_EQ(c.b == c.a, c.equal) << "case " << (&c - cases) << " swapped";
    }
}

TEST(Value, LargeObjectsCompareByNameWhateverTheOrder) {
    Object forward;
    Object backward;
    // Both objects get the same 100 pairs, one from m0 upwards and the other from m99 downwards,
    // so matching members are mostly at different indexes.
    for (int i = 0; i < 100; ++i) {
        forward.set("m" + std::to_string(i), i);
        backward.set("m" + std::to_string(99 - i), 99 - i);
    }
    EXPECT_EQ(Value(forward), Value(backward));
    // Replaces the 50 held by m50. One differing value among 100 must be enough to make the
    // objects unequal.
    backward.set("m50", 51);
    EXPECT_FALSE(Value(forward) == Value(backward));
}

// same_value differs from == over NaN alone in these cases: any NaN is the same as any other,
// whatever its sign and however deeply it is nested. Zeros of either sign, and 5 and 5.0, still
// match, and true and 1 still do not.
TEST(Value, SameValueIsEqualityUnderWhichNanEqualsItself) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Puts the value in an array inside an object inside another object, so the NaN rule has to be
    // carried through both kinds of container.
    auto nested = [](Value v) {
        Object inner{{"x", Array{1, std::move(v)}}};
        return Value(Object{{"a", 1}, {"b", Value(std::move(inner))}});
    };
    struct Case {
        Value a;
        Value b;
        bool same;
    };
    const Case cases[] = {
        {nan, nan, true},
        {nan, -nan, true},
        {Array{nan}, Array{nan}, true},
        {nested(nan), nested(nan), true},
        {nan, 0.0, false},
        {nan, Value(), false},
        {nested(nan), nested(1.0), false},
        {inf, inf, true},
        {inf, -inf, false},
        {-0.0, 0.0, true},
        {5, 5.0, true},
        {true, 1, false},
        {Object{{"a", 1}, {"b", 2}}, Object{{"b", 2}, {"a", 1}}, true},
        {Object{{"a", 1}}, Object{{"a", 1}, {"b", 2}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_value(c.a, c.b), c.same);
        EXPECT_EQ(same_value(c.b, c.a), c.same);
    }
    // The same operands under == must stay unequal, which keeps the two comparisons distinct.
    EXPECT_FALSE(Value(nan) == Value(nan));
    EXPECT_FALSE(nested(nan) == nested(nan));
}

TEST(Value, TruthinessFollowsPython) {
    struct Case {
        Value v;
        bool truthy;
    };
    // Null, false, zeros of either sign and empty texts or containers are false. Content does not
    // matter once there is some: "0", an array holding null and an object with an empty name are
    // all true. NaN is true because it is not zero.
    const Case cases[] = {
        {nullptr, false},  {false, false},
        {true, true},      {0, false},
        {-1, true},        {Value(big("-99999999999999999999")), true},
        {0.0, false},      {-0.0, false},
        {0.5, true},       {std::numeric_limits<double>::quiet_NaN(), true},
        {"", false},       {"0", true},
        {Array{}, false},  {Array{nullptr}, true},
        {Object{}, false}, {Object{{"", nullptr}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.v.truthy(), c.truthy) << "case " << (&c - cases);
    }
}

}  // namespace
}  // namespace vrax::json
