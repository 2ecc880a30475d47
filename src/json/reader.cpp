/*
 * Turns a JSON text into a Value in one pass from left to right, with a loop in place of
 * recursion. The loop in run() alternates between two situations: a value must come next, or a
 * value has just ended and a comma, a closing bracket or the end must follow. The helpers share
 * one read position and leave it just past what they took, so their order of calls is the grammar
 * itself. Besides standard JSON, the words NaN, Infinity and -Infinity are accepted. Errors leave
 * as a ParseError carrying the position, which try_parse turns into an empty result.
 */
#include "json/reader.h"

#include "json/byte_scan.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace vrax::json {

ParseError::ParseError(const std::string& message, std::size_t offset, std::size_t line,
                       std::size_t column)
    : std::runtime_error(message + " at line " + std::to_string(line) + ", column " +
                         std::to_string(column) + " (offset " + std::to_string(offset) + ")"),
      message_(message),
      offset_(offset),
      line_(line),
      column_(column) {}

namespace {

// Objects with more members than this find repeated names through a hash table,
// so a hostile object with very many members costs linear time, not quadratic.
constexpr std::size_t kLinearDuplicateLimit = 16;

// Whether any of the eight bytes in x is '"', '\\', below 0x20 or above 0x7f:
// the bytes that end the plain run of a string.
inline bool has_special_byte(std::uint64_t x) {
    // The helper's marks leave out bytes of 0x80 and above, because its terms are masked with
    // complements whose high bit is clear there. OR-ing in x adds those bytes by their own high
    // bit.
    return ((detail::quote_backslash_or_control(x) | x) & detail::kHighs) != 0;
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for a character that is no hexadecimal digit; read_hex4 turns that into an error at the
// digit.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Writes cp as UTF-8: the lead byte takes the top bits and each further byte six more, so 0x20AC
// becomes E2 82 AC. Callers pass at most 0x10FFFF, hence four bytes are enough. Zero is written as
// a NUL byte inside the string.
void append_code_point(std::string& out, std::uint32_t cp) {
    // Surrogates are encoded like any other code point of three bytes (WTF-8).
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                               static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 4);
    }
}

// The parser keeps its own stack of open arrays and objects, so nesting costs
// heap, not machine stack. Finished values wait on `values_` (and member names
// on `names_`) until their container closes and takes them in one move.
class Parser {
public:
    // The text is viewed, not copied, so it must stay alive and unchanged until run() has
    // returned. It needs no terminating NUL, as reads are bounded by end_.
    explicit Parser(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
        values_.reserve(64);
        names_.reserve(64);
        open_.reserve(16);
    }

    Value run();

private:
    // The heights of the two stacks when a container was opened. Whatever lies above them at its
    // closing bracket belongs to that container, so no element count has to be kept.
    struct Open {
        std::size_t first_value;
        std::size_t first_name;
        bool object;
    };

    [[noreturn]] void fail(const std::string& message, const char* at) const;
    [[noreturn]] void fail_here(const std::string& message) const { fail(message, p_); }

    void skip_white_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    void expect_word(std::string_view word);
    void open(bool object);
    void close_array();
    void close_object();
    void read_name();
    std::string read_string();
    void read_string_rest(std::string& out);
    std::uint32_t read_hex4();
    const char* check_utf8(const char* s);
    Value read_number();

    const char* begin_;
    // The next unread byte. It may equal end_, so it must be compared with end_ before it is read.
    const char* p_;
    const char* end_;
    // Finished values of all open containers, the outer ones' below the inner ones'.
    std::vector<Value> values_;
    // Names of the open objects' members. While a member's value is still being read, its object
    // has one name more than it has values.
    std::vector<std::string> names_;
    std::vector<Open> open_;
};

void Parser::fail(const std::string& message, const char* at) const {
    const std::size_t offset = static_cast<std::size_t>(at - begin_);
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* s = begin_; s < at; ++s) {
        if (*s == '\n') {
            ++line;
            line_start = s + 1;
        }
    }
    throw ParseError(message, offset, line, static_cast<std::size_t>(at - line_start) + 1);
}

void Parser::expect_word(std::string_view word) {
    // The length is compared first so that memcmp cannot read past the end. What follows the word
    // is left to run(): "truex" passes here and is refused at the x.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
        fail_here("invalid literal, expected '" + std::string(word) + "'");
    }
    p_ += word.size();
}

void Parser::open(bool object) {
    // Tested before the push, so kMaxDepth containers may be open at once and one more fails, with
    // the error pointing at its bracket.
    if (open_.size() >= kMaxDepth) {
        fail_here("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    open_.push_back({values_.size(), names_.size(), object});
    ++p_;
}

// Replaces the array's elements on the stack by the array itself. In [1,[2,3]] the inner array has
// first_value 1: on closing, 2 and 3 move out, the stack shrinks to one value, and the inner array
// becomes the second.
void Parser::close_array() {
    const Open top = open_.back();
    open_.pop_back();
    Array array;
    array.reserve(values_.size() - top.first_value);
    for (std::size_t i = top.first_value; i < values_.size(); ++i) {
        array.push_back(std::move(values_[i]));
    }
    values_.resize(top.first_value);
    values_.emplace_back(std::move(array));
}

// Member i is names[i] with values[i]. The pairing holds because run() reads one name before each
// member's value, and nested containers have already shrunk to a single value.
void Parser::close_object() {
    const Open top = open_.back();
    open_.pop_back();
    const std::size_t n = names_.size() - top.first_name;
    // These pointers stay valid because nothing is pushed on either stack before the members have
    // been moved out.
    std::string* names = names_.data() + top.first_name;
    Value* values = values_.data() + top.first_value;

    // place[i]: where member i lands; a repeated name keeps the place of its
    // first occurrence and the value of its last.
    std::size_t small_place[kLinearDuplicateLimit];
    // Allocated only above the limit, so the bookkeeping for a small object stays on the machine
    // stack.
    std::vector<std::size_t> large_place;
    std::size_t* place = small_place;
    if (n > kLinearDuplicateLimit) {
        large_place.resize(n);
        place = large_place.data();
    }
    std::size_t unique = 0;
    if (n <= kLinearDuplicateLimit) {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t j = 0;
            while (j < i && names[j] != names[i]) {
                ++j;
            }
            // The scan starts at 0, so j is the first occurrence of the name and place[j] is
            // already set. Names a, b, a get the places 0, 1, 0, with unique ending at 2.
            place[i] = j < i ? place[j] : unique++;
        }
    } else {
        // The keys are views into the names, so the table must be finished with before the names
        // are moved below.
        std::unordered_map<std::string_view, std::size_t> seen;
        seen.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // emplace leaves an existing entry alone, so a repeated name gets the place of its
            // first occurrence.
            const auto [it, inserted] = seen.emplace(names[i], unique);
            place[i] = it->second;
            if (inserted) {
                ++unique;
            }
        }
    }

    Object object;
    object.reserve(unique);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Places were handed out in rising order, so a first occurrence has exactly the place
        // next, and a repeat a smaller one whose member already exists. {"a":1,"b":2,"a":3} thus
        // becomes a:3, b:2.
        if (place[i] == next) {
            object.append_unique(std::move(names[i]), std::move(values[i]));
            ++next;
        } else {
            (object.begin() + static_cast<std::ptrdiff_t>(place[i]))->second = std::move(values[i]);
        }
    }
    names_.resize(top.first_name);
    values_.resize(top.first_value);
    values_.emplace_back(std::move(object));
}

// Also what refuses a trailing comma in an object: after the comma in {"a":1,} the closing brace
// is no quote. On return p_ is just past the colon.
void Parser::read_name() {
    if (p_ == end_ || *p_ != '"') {
        fail_here("expected a member name in double quotes");
    }
    names_.push_back(read_string());
    skip_white_space();
    if (p_ == end_ || *p_ != ':') {
        fail_here("expected ':' after the member name");
    }
    ++p_;
}

// Handles the common string of plain ASCII without escapes by one copy from the text. Anything
// else is handed, with the plain start already copied, to read_string_rest. The caller has checked
// that p_ is at the opening quote.
std::string Parser::read_string() {
    ++p_;  // the opening quote
    const char* start = p_;
    while (end_ - p_ >= 8) {
        std::uint64_t chunk;
        // memcpy allows a read at any alignment. Byte order does not matter, as the test asks
        // whether some byte is special and not which; the loop below finds the exact one.
        std::memcpy(&chunk, p_, 8);
        if (has_special_byte(chunk)) {
            break;
        }
        p_ += 8;
    }
    while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            std::string out(start, p_);
            ++p_;
            return out;
        }
        // The end of the text also leaves this loop, and read_string_rest then reports the string
        // as unterminated.
        if (c == '\\' || c < 0x20 || c >= 0x80) {
            break;
        }
        ++p_;
    }
    std::string out(start, p_);
    read_string_rest(out);
    return out;
}

std::uint32_t Parser::read_hex4() {
    if (end_ - p_ < 4) {
        fail_here("incomplete \\u escape");
    }
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(p_[k]);
        if (h < 0) {
            fail("invalid hexadecimal digit in \\u escape", p_ + k);
        }
        cp = cp << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return cp;
}

// Checks the UTF-8 sequence that starts at s (a byte >= 0x80) and gives its end.
// Surrogates, overlong forms and code points above U+10FFFF are refused.
const char* Parser::check_utf8(const char* s) {
    // Past the end this gives 0, which fits none of the ranges below, so a sequence cut off by the
    // end of the text is refused without length checks of its own.
    const auto byte = [&](std::ptrdiff_t k) {
        return s + k < end_ ? static_cast<unsigned char>(s[k]) : 0u;
    };
    const unsigned lead = byte(0);
    const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    // C0 and C1 are left out as leads because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (cont(byte(1))) {
            return s + 2;
        }
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned b1 = byte(1);
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        if (b1 >= low && b1 <= high && cont(byte(2))) {
            return s + 3;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned b1 = byte(1);
        // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F
        // would exceed U+10FFFF.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        if (b1 >= low && b1 <= high && cont(byte(2)) && cont(byte(3))) {
            return s + 4;
        }
    }
    fail("invalid UTF-8 byte sequence", s);
}

// Continues a string after its plain ASCII start; p_ is at the first byte that
// needs a closer look.
void Parser::read_string_rest(std::string& out) {
    // Each pass copies one unescaped run and then handles the byte that ended it: the closing
    // quote returns, a backslash is decoded, and a control character or the end of the text fails.
    for (;;) {
        const char* run = p_;
        while (p_ < end_) {
            if (end_ - p_ >= 8) {
                std::uint64_t chunk;
                std::memcpy(&chunk, p_, 8);
                if (!has_special_byte(chunk)) {
                    p_ += 8;
                    continue;
                }
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) {
                break;
            }
            // Steps over a whole multi-byte sequence at once, so the run is copied unchanged yet
            // has been checked as UTF-8.
            p_ = c < 0x80 ? p_ + 1 : check_utf8(p_);
        }
        out.append(run, p_);
        if (p_ == end_) {
            fail_here("unterminated string");
        }
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return;
        }
        if (c != '\\') {
            fail_here("control character in string; it must be escaped");
        }
        if (end_ - p_ < 2) {
            fail_here("unterminated string");
        }
        const char kind = p_[1];
        // Past both characters, so that read_hex4 starts at the digits; the error for an unknown
        // escape steps back two to point at the backslash.
        p_ += 2;
        switch (kind) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t cp = read_hex4();
                // A high surrogate directly followed by an escaped low one is a pair;
                // any other surrogate is kept on its own.
                if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' &&
                    p_[1] == 'u') {
                    const char* save = p_;
                    p_ += 2;
                    const std::uint32_t low = read_hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        p_ = save;
                    }
                }
                append_code_point(out, cp);
                break;
            }
            default:
                fail("invalid escape in string", p_ - 2);
        }
    }
}

// First walks over the number to check its form, then converts it. A number without fraction and
// exponent becomes an Integer, any other a double, so 1 and 1.0 give different kinds of value.
Value Parser::read_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
        ++p_;
        if (p_ < end_ && *p_ == 'I') {
            expect_word("Infinity");
            return Value(-std::numeric_limits<double>::infinity());
        }
    }
    const char* int_start = p_;
    // A leading zero ends the integer part, so in "01" the 1 is left over and run() refuses it as
    // misplaced.
    if (p_ < end_ && *p_ == '0') {
        ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
        while (p_ < end_ && is_digit(*p_)) {
            ++p_;
        }
    } else {
        fail_here("invalid number");
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) {
            fail_here("expected a digit after the decimal point");
        }
        while (p_ < end_ && is_digit(*p_)) {
            ++p_;
        }
        integral = false;
    }
    // Equals p_ at the end when there is no exponent; the range check below relies on that.
    const char* exponent_start = p_;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        if (p_ == end_ || !is_digit(*p_)) {
            fail_here("expected a digit in the exponent");
        }
        while (p_ < end_ && is_digit(*p_)) {
            ++p_;
        }
        integral = false;
    }

    if (integral) {
        const std::size_t digits = static_cast<std::size_t>(int_end - int_start);
        // Eighteen digits stay below 10^18, well inside a signed 64-bit integer, so neither the
        // sum nor its negation can overflow.
        if (digits <= 18) {
            std::int64_t v = 0;
            for (const char* s = int_start; s < int_end; ++s) {
                v = v * 10 + (*s - '0');
            }
            return Value(Integer(negative ? -v : v));
        }
        // Bounds the work of converting a huge literal; the minus sign is not counted as a digit.
        if (digits > kMaxIntegerDigits) {
            fail("integer of more than " + std::to_string(kMaxIntegerDigits) + " digits",
                 int_start);
        }
        return Value(*Integer::from_decimal(std::string_view(start, p_ - start)));
    }

    double d = 0;
    const auto result = std::from_chars(start, p_, d);
    // from_chars leaves d unchanged here and does not say whether the number was too large or too
    // small.
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond the double range on one side or the other: find which from the
        // decimal exponent of the first significant digit.
        long long exponent = 0;
        if (exponent_start < p_) {
            const char* e = exponent_start + 1;
            const bool exponent_negative = *e == '-';
            if (*e == '+' || *e == '-') {
                ++e;
            }
            for (; e < p_; ++e) {
                // The cap keeps an exponent of very many digits from overflowing; it is far beyond
                // the double range anyway.
                exponent = std::min(exponent * 10 + (*e - '0'), 1'000'000'000LL);
            }
            if (exponent_negative) {
                exponent = -exponent;
            }
        }
        const char* s = int_start;
        long long position = 0;
        while (s < int_end && *s == '0') {
            ++s;
        }
        // position is the power of ten when the number is written as 0.ddd with a nonzero first
        // digit: 123 gives 3, and 0.001 gives -2 by its two leading zeros.
        if (s < int_end) {
            position = int_end - s;
        } else if (int_end < exponent_start && *int_end == '.') {
            const char* f = int_end + 1;
            while (f < exponent_start && *f == '0') {
                ++f;
            }
            position = -(f - int_end - 1);
        }
        // Zero is a sufficient dividing line, because a number out of range lies hundreds of
        // powers of ten to one side. 1e400 gives 400 + 1 and so infinity; 0.001e-400 gives -400 -
        // 2 and so zero, with the sign kept.
        const bool overflow = exponent + position > 0;
        d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) {
            d = -d;
        }
    } else if (result.ec != std::errc() || result.ptr != p_) {
        fail("invalid number", start);
    }
    return Value(d);
}

// The outer loop reads the start of one value per pass; the inner loop runs once a value is
// complete and decides what comes next. Meant to be called once per Parser, as the result is moved
// out of the stack.
Value Parser::run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
        fail_here("byte-order mark before the JSON text");
    }
    for (;;) {
        // A value is expected here.
        skip_white_space();
        if (p_ == end_) {
            fail_here(open_.empty() && values_.empty() ? "empty input" : "unexpected end of input");
        }
        // Becomes false when a non-empty container was opened: its first value must be read before
        // anything can be closed.
        bool complete = true;
        switch (*p_) {
            case '{':
                open(true);
                skip_white_space();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    close_object();
                } else {
                    // An object's first name is read here and later ones after a comma, so the
                    // outer loop always finds p_ at the value.
                    read_name();
                    complete = false;
                }
                break;
            case '[':
                open(false);
                skip_white_space();
                // An empty array is recognised here alone. After a comma the outer loop demands a
                // value, so [1,] fails at the bracket.
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    close_array();
                } else {
                    complete = false;
                }
                break;
            case '"':
                values_.emplace_back(read_string());
                break;
            case 't':
                expect_word("true");
                values_.emplace_back(true);
                break;
            case 'f':
                expect_word("false");
                values_.emplace_back(false);
                break;
            case 'n':
                expect_word("null");
                values_.emplace_back(nullptr);
                break;
            case 'N':
                expect_word("NaN");
                values_.emplace_back(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                expect_word("Infinity");
                values_.emplace_back(std::numeric_limits<double>::infinity());
                break;
            default:
                if (*p_ == '-' || is_digit(*p_)) {
                    values_.push_back(read_number());
                } else {
                    fail_here("unexpected character");
                }
        }
        if (!complete) {
            continue;
        }
        // After a complete value: a separator, a closing bracket or the end.
        for (;;) {
            skip_white_space();
            // With no container open, values_ holds just the finished top-level value, and only
            // white space may follow it.
            if (open_.empty()) {
                if (p_ != end_) {
                    fail_here("unexpected data after the JSON value");
                }
                return std::move(values_.back());
            }
            if (p_ == end_) {
                fail_here("unexpected end of input");
            }
            const char c = *p_;
            if (c == ',') {
                ++p_;
                if (open_.back().object) {
                    skip_white_space();
                    read_name();
                }
                // Back to the outer loop for the next value. A closing bracket instead stays in
                // this loop, because the closed container is itself a complete value: "]]" closes
                // two levels in a row.
                break;
            }
            if (open_.back().object) {
                if (c != '}') {
                    fail_here("expected ',' or '}' in object");
                }
                ++p_;
                close_object();
            } else {
                if (c != ']') {
                    fail_here("expected ',' or ']' in array");
                }
                ++p_;
                close_array();
            }
        }
    }
}

}  // namespace

Value parse(std::string_view text) {
    return Parser(text).run();
}

// Catches ParseError alone; other exceptions, such as a failed allocation, pass through. error may
// be null and is left untouched on success.
std::optional<Value> try_parse(std::string_view text, std::string* error) {
    try {
        return parse(text);
    } catch (const ParseError& e) {
        if (error != nullptr) {
            *error = e.what();
        }
        return std::nullopt;
    }
}

}  // namespace vrax::json
