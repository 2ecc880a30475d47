// The JSON value model every ledger record is held in.
//
// Objects keep their members in the order they were read or added; integers
// are exact at any size and never equal to a double of the same kind; booleans
// are not numbers. Texts are held as WTF-8 (UTF-8 that may also carry lone
// surrogate code points as three-byte sequences) so that a lone "\udXXX"
// escape survives a read and a write, and byte order equals code-point order.
//
// Values are plain data: copying copies deeply. Not synchronised; a value
// shared between threads must be guarded by its owner or left unchanged.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vrax::json {

using BigInt = boost::multiprecision::cpp_int;

// An exact whole number: a 64-bit fast path, a big integer beyond it. The
// representation is always normalised (a value that fits in int64 is small).
class Integer {
public:
    Integer() = default;
    Integer(std::int64_t v) : rep_(v) {}  // NOLINT: implicit by design
    explicit Integer(const BigInt& v);

    // Parses an optional "-" followed by decimal digits (leading zeros allowed;
    // "-0" is 0). Returns nullopt on anything else.
    static std::optional<Integer> from_decimal(std::string_view digits);

    bool is_small() const { return std::holds_alternative<std::int64_t>(rep_); }
    // The value as int64 when it fits, else nullopt.
    std::optional<std::int64_t> to_int64() const;
    BigInt to_big() const;
    // Nearest double; beyond the double range it is +-infinity.
    double to_double() const;
    int sign() const;

    // Decimal digits with "-" for negatives; no "+", no leading zeros.
    std::string to_string() const;
    void append_to(std::string& out) const;

    Integer operator+(const Integer& o) const;
    Integer operator-(const Integer& o) const;
    Integer operator-() const;

    friend bool operator==(const Integer& a, const Integer& b);
    friend std::strong_ordering operator<=>(const Integer& a, const Integer& b);

private:
    std::variant<std::int64_t, BigInt> rep_{std::int64_t{0}};
};

class Value;
using Array = std::vector<Value>;

// An object's members in held order. A name occurs at most once: `set` of an
// existing name replaces the value in place, keeping the member's position.
class Object {
public:
    using Member = std::pair<std::string, Value>;
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object() = default;
    Object(std::initializer_list<Member> members);

    // The member's value, or nullptr when absent.
    const Value* find(std::string_view name) const;
    Value* find(std::string_view name);
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    // Adds the member at the end, or replaces the value of an existing one in place.
    void set(std::string name, Value value);
    // Appends without looking for an existing member. REQUIRES: name not present.
    void append_unique(std::string name, Value value);
    // Removes the member; returns whether it was present.
    bool erase(std::string_view name);

    // Defined after Value, which they need complete.
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }
    const std::vector<Member>& members() const { return members_; }

private:
    std::vector<Member> members_;
};

enum class Type { Null, Bool, Integer, Double, String, Array, Object };

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(Integer(std::int64_t{i})) {}
    Value(long i) : v_(Integer(std::int64_t{i})) {}
    Value(long long i) : v_(Integer(std::int64_t{i})) {}
    Value(Integer i) : v_(std::move(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_integer() const { return type() == Type::Integer; }
    bool is_double() const { return type() == Type::Double; }
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    // Typed access. The as_* forms REQUIRE the kind (std::bad_variant_access
    // otherwise); the if_* forms give nullptr for another kind.
    bool as_bool() const { return std::get<bool>(v_); }
    const Integer& as_integer() const { return std::get<Integer>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    const Integer* if_integer() const { return std::get_if<Integer>(&v_); }
    const std::string* if_string() const { return std::get_if<std::string>(&v_); }
    const Array* if_array() const { return std::get_if<Array>(&v_); }
    Array* if_array() { return std::get_if<Array>(&v_); }
    const Object* if_object() const { return std::get_if<Object>(&v_); }
    Object* if_object() { return std::get_if<Object>(&v_); }

    // The member `name` of an object, or nullptr (also when this is no object).
    const Value* find(std::string_view name) const;

    // False for null, false, a zero number, an empty text, array or object
    // (the "no data" test of the node's routes); true otherwise.
    bool truthy() const;

    // Value equality: object members compared by name whatever their order;
    // numbers compared by value across integer and double (5 == 5.0, NaN never
    // equal); booleans never equal numbers.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object> v_;
};

// Value equality under which every value equals itself: as ==, except that
// NaN equals NaN (of either sign). For finding a record again, such as a
// mempool entry that a block carries, where == would never match a NaN.
bool same_value(const Value& a, const Value& b);

inline std::size_t Object::size() const {
    return members_.size();
}
inline bool Object::empty() const {
    return members_.empty();
}
inline void Object::reserve(std::size_t n) {
    members_.reserve(n);
}

}  // namespace vrax::json
