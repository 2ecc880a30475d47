/*
 * Implements the number, object and value parts of the JSON model: exact integer arithmetic,
 * member lookup and deep equality. Integers stay in int64 while they fit, and results that leave
 * that range go through BigInt and the normalising constructor, on which integer equality depends.
 * Objects are flat member lists searched in order, so insertion order survives and a lookup costs
 * time linear in the size. Equality is a mutual recursion between equal, arrays_equal and
 * objects_equal, with one flag passed down that decides whether NaN matches NaN; == and same_value
 * are its two entry points.
 */
#include "json/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace vrax::json {

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Objects at most this big are searched linearly when compared.
constexpr std::size_t kLinearSearchLimit = 16;

// The exact value of a finite, integral double as a big integer.
BigInt exact_big(double d) {
    // Splits off the sign so that the shifts work on a magnitude. For d = 2^63, frexp gives 0.5
    // and exponent 64; the scaled mantissa is 2^52, the exponent left is 11, and 2^52 << 11 is
    // 2^63 again.
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(d), &exponent);
    // mantissa is in [0.5, 1): 53 bits of it make an exact integer.
    BigInt big = static_cast<std::int64_t>(std::ldexp(mantissa, 53));
    exponent -= 53;
    if (exponent > 0) {
        big <<= exponent;
    } else if (exponent < 0) {
        big >>= -exponent;  // exact: d is integral, so the dropped bits are zero
    }
    return d < 0 ? BigInt(-big) : big;
}

// Compares exactly, without rounding the integer to a double. 2^53 + 1 would round to 2^53 and
// wrongly match the double 2^53; as integers the two differ.
bool integer_equals_double(const Integer& i, double d) {
    // NaN, the infinities and fractions equal no integer. This test must come first, since the
    // conversions below need a finite, integral d.
    if (!std::isfinite(d) || std::trunc(d) != d) {
        return false;
    }
    // Doubles in [-2^63, 2^63) convert to int64 exactly.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        const auto small = i.to_int64();
        return small && *small == static_cast<std::int64_t>(d);
    }
    // Here d lies outside the int64 range, so a small integer cannot match and no big integer need
    // be built.
    if (i.is_small()) {
        return false;
    }
    return i.to_big() == exact_big(d);
}

bool equal(const Value& a, const Value& b, bool nan_equals_nan);

// Equal sizes plus every name of a found in b are enough only because names are unique within an
// object; member order plays no part.
bool objects_equal(const Object& a, const Object& b, bool nan_equals_nan) {
    if (a.size() != b.size()) {
        return false;
    }
    // At this size the nested search costs at most 16 * 16 = 256 name comparisons, and no hash
    // table is allocated.
    if (a.size() <= kLinearSearchLimit) {
        for (const auto& [name, value] : a) {
            const Value* other = b.find(name);
            if (other == nullptr || !equal(*other, value, nan_equals_nan)) {
                return false;
            }
        }
        return true;
    }
    // Keys and pointers refer into b, which must stay unchanged while the index lives.
    std::unordered_map<std::string_view, const Value*> index;
    index.reserve(b.size());
    for (const auto& [name, value] : b) {
        index.emplace(name, &value);
    }
    for (const auto& [name, value] : a) {
        const auto it = index.find(name);
        if (it == index.end() || !equal(*it->second, value, nan_equals_nan)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Integer ----

Integer::Integer(const BigInt& v) {
    // Keeps the representation normalised: a BigInt holding 5 is stored as the int64 5. Equality
    // relies on this, as it treats a small and a big integer as different without comparing them.
    if (v >= kInt64Min && v <= kInt64Max) {
        rep_ = static_cast<std::int64_t>(v);
    } else {
        rep_ = v;
    }
}

std::optional<Integer> Integer::from_decimal(std::string_view digits) {
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    // Catches both an empty text and a lone "-".
    if (digits.empty()) {
        return std::nullopt;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Leaves the last digit, so "000" becomes "0". Stripping first also lets the length test below
    // count significant digits only.
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    // Eighteen digits are below 10^18 and cannot overflow int64. Nineteen might or might not fit,
    // so they take the big path, and the constructor makes them small again where possible.
    if (digits.size() <= 18) {
        std::int64_t v = 0;
        for (const char c : digits) {
            v = v * 10 + (c - '0');
        }
        return Integer(negative ? -v : v);
    }
    // Nineteen digits at a time keeps the number of big multiplications low.
    BigInt big = 0;
    // Each round shifts the total by the chunk's length and adds the chunk: 25 digits are read as
    // 19, then as 6 with scale 10^6. Nineteen is the limit because 10^19 still fits in uint64 and
    // 10^20 does not.
    while (!digits.empty()) {
        const std::size_t n = std::min<std::size_t>(digits.size(), 19);
        std::uint64_t chunk = 0;
        std::uint64_t scale = 1;
        for (std::size_t k = 0; k < n; ++k) {
            chunk = chunk * 10 + static_cast<std::uint64_t>(digits[k] - '0');
            scale *= 10;
        }
        big *= scale;
        big += chunk;
        digits.remove_prefix(n);
    }
    if (negative) {
        big = -big;
    }
    return Integer(big);
}

std::optional<std::int64_t> Integer::to_int64() const {
    if (const auto* small = std::get_if<std::int64_t>(&rep_)) {
        return *small;
    }
    return std::nullopt;
}

BigInt Integer::to_big() const {
    if (const auto* small = std::get_if<std::int64_t>(&rep_)) {
        return BigInt(*small);
    }
    return std::get<BigInt>(rep_);
}

double Integer::to_double() const {
    if (const auto* small = std::get_if<std::int64_t>(&rep_)) {
        return static_cast<double>(*small);
    }
    // Going through the decimal text gives correct rounding.
    const std::string text = to_string();
    double d = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars leaves d untouched when out of range, so the infinity must be chosen here. A big
    // integer is never near zero, so out of range can only mean too large.
    if (result.ec == std::errc::result_out_of_range) {
        return sign() < 0 ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
    }
    return d;
}

int Integer::sign() const {
    if (const auto* small = std::get_if<std::int64_t>(&rep_)) {
        return (*small > 0) - (*small < 0);
    }
    return std::get<BigInt>(rep_).sign();
}

std::string Integer::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

void Integer::append_to(std::string& out) const {
    if (const auto* small = std::get_if<std::int64_t>(&rep_)) {
        // The longest int64 text, "-9223372036854775808", has 20 characters. to_chars writes no
        // terminator, hence the append up to result.ptr.
        char buf[24];
        const auto result = std::to_chars(buf, buf + sizeof buf, *small);
        out.append(buf, result.ptr);
        return;
    }
    out += std::get<BigInt>(rep_).str();
}

Integer Integer::operator+(const Integer& o) const {
    const auto* a = std::get_if<std::int64_t>(&rep_);
    const auto* b = std::get_if<std::int64_t>(&o.rep_);
    std::int64_t sum = 0;
    // The builtin returns true on overflow, and the sum is then redone in BigInt. Big operands may
    // also give a small result: 2^63 + (-1) is normalised back to int64.
    if (a && b && !__builtin_add_overflow(*a, *b, &sum)) {
        return Integer(sum);
    }
    return Integer(BigInt(to_big() + o.to_big()));
}

Integer Integer::operator-(const Integer& o) const {
    const auto* a = std::get_if<std::int64_t>(&rep_);
    const auto* b = std::get_if<std::int64_t>(&o.rep_);
    std::int64_t difference = 0;
    if (a && b && !__builtin_sub_overflow(*a, *b, &difference)) {
        return Integer(difference);
    }
    return Integer(BigInt(to_big() - o.to_big()));
}

Integer Integer::operator-() const {
    const auto* a = std::get_if<std::int64_t>(&rep_);
    // The int64 minimum, -2^63, has no positive counterpart in int64, so negating it goes through
    // BigInt.
    if (a && *a != kInt64Min) {
        return Integer(-*a);
    }
    return Integer(BigInt(-to_big()));
}

bool operator==(const Integer& a, const Integer& b) {
    // Normalised: a small and a big representation never hold the same number.
    if (a.is_small() != b.is_small()) {
        return false;
    }
    if (a.is_small()) {
        return std::get<std::int64_t>(a.rep_) == std::get<std::int64_t>(b.rep_);
    }
    return std::get<BigInt>(a.rep_) == std::get<BigInt>(b.rep_);
}

std::strong_ordering operator<=>(const Integer& a, const Integer& b) {
    if (a.is_small() && b.is_small()) {
        return std::get<std::int64_t>(a.rep_) <=> std::get<std::int64_t>(b.rep_);
    }
    const int c = a.to_big().compare(b.to_big());
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// ---- Object ----

Object::Object(std::initializer_list<Member> members) {
    members_.reserve(members.size());
    // Goes through set, so a repeated name keeps its first position and takes its last value: a=1,
    // b=2, a=3 gives a=3, b=2.
    for (const auto& member : members) {
        set(member.first, member.second);
    }
}

const Value* Object::find(std::string_view name) const {
    for (const auto& member : members_) {
        if (member.first.size() == name.size() && member.first == name) {
            return &member.second;
        }
    }
    return nullptr;
}

Value* Object::find(std::string_view name) {
    // Casting const away is sound because this overload runs only on a non-const object.
    return const_cast<Value*>(std::as_const(*this).find(name));
}

void Object::set(std::string name, Value value) {
    if (Value* existing = find(name)) {
        *existing = std::move(value);
        return;
    }
    // Growing the vector may move the members, so pointers obtained from find do not outlive an
    // added member.
    members_.emplace_back(std::move(name), std::move(value));
}

// Skips the linear search that makes building an object through set quadratic. A duplicate name
// would be hidden from find, which stops at the first match, and would break the size test in
// objects_equal.
void Object::append_unique(std::string name, Value value) {
    members_.emplace_back(std::move(name), std::move(value));
}

bool Object::erase(std::string_view name) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == name) {
            // Later members move down one place, keeping their order; pointers to them no longer
            // refer to the same member.
            members_.erase(it);
            return true;
        }
    }
    return false;
}

// ---- Value ----

const Value* Value::find(std::string_view name) const {
    const Object* object = if_object();
    return object ? object->find(name) : nullptr;
}

bool Value::truthy() const {
    switch (type()) {
        case Type::Null:
            return false;
        case Type::Bool:
            return as_bool();
        case Type::Integer:
            return as_integer().sign() != 0;
        case Type::Double:
            return as_double() != 0.0;  // NaN is true, as in Python
        case Type::String:
            return !as_string().empty();
        case Type::Array:
            return !as_array().empty();
        case Type::Object:
            return !as_object().empty();
    }
    return false;
}

namespace {

bool arrays_equal(const Array& a, const Array& b, bool nan_equals_nan) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i], nan_equals_nan)) {
            return false;
        }
    }
    return true;
}

// Mixed integer and double pairs are handled before the type check, which would otherwise reject 5
// against 5.0. Recursion goes as deep as the values are nested.
bool equal(const Value& a, const Value& b, bool nan_equals_nan) {
    const Type ta = a.type();
    const Type tb = b.type();
    if (ta == Type::Integer && tb == Type::Double) {
        return integer_equals_double(a.as_integer(), b.as_double());
    }
    if (ta == Type::Double && tb == Type::Integer) {
        return integer_equals_double(b.as_integer(), a.as_double());
    }
    if (ta != tb) {
        return false;
    }
    switch (ta) {
        case Type::Null:
            return true;
        case Type::Bool:
            return a.as_bool() == b.as_bool();
        case Type::Integer:
            return a.as_integer() == b.as_integer();
        case Type::Double:
            return a.as_double() == b.as_double() ||
                   (nan_equals_nan && std::isnan(a.as_double()) && std::isnan(b.as_double()));
        case Type::String:
            return a.as_string() == b.as_string();
        case Type::Array:
            return arrays_equal(a.as_array(), b.as_array(), nan_equals_nan);
        case Type::Object:
            return objects_equal(a.as_object(), b.as_object(), nan_equals_nan);
    }
    return false;
}

}  // namespace

// An array or object holding a NaN is not equal even to its own copy here, since the flag reaches
// every nested value.
bool operator==(const Value& a, const Value& b) {
    return equal(a, b, false);
}

bool same_value(const Value& a, const Value& b) {
    return equal(a, b, true);
}

}  // namespace vrax::json
