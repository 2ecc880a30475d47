#include "json/writer.h"

#include "json/byte_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vrax::json {

namespace {

// Whether any of the eight bytes in x must be escaped or decoded: '"', '\\',
// below 0x20, 0x7f and above.
inline bool has_special_byte(std::uint64_t x) {
    // The sum can carry out of a 0xFF byte into its neighbour, which may then look special too.
    // That changes nothing, because or-ing in x already marks the 0xFF byte and the answer covers
    // the eight bytes as a whole.
    const std::uint64_t from_del = (x + detail::kOnes) | x;  // 0x7f turns into 0x80
    return ((detail::quote_backslash_or_control(x) | from_del) & detail::kHighs) != 0;
}

// Must agree with has_special_byte: write_string skips whole words by that test and finds the
// exact byte to stop at with this one.
inline bool is_plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

constexpr char kHex[] = "0123456789abcdef";

inline void append_u_escape(std::string& out, std::uint32_t unit) {
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    out.append(escape, 6);
}

[[noreturn]] void not_wtf8(std::size_t offset) {
    throw std::invalid_argument("text is not UTF-8: bad byte sequence at offset " +
                                std::to_string(offset));
}

// Decodes the WTF-8 sequence at s (lead byte >= 0x80); gives the code point and
// advances s. Surrogates are allowed: they are how lone surrogates are held.
std::uint32_t decode(const unsigned char*& s, const unsigned char* begin,
                     const unsigned char* end) {
    const unsigned lead = *s;
    // Tests the bound before reading, and the calls are chained with &&, so a sequence cut off by
    // the end of the text is refused without reading past it.
    const auto cont = [&](std::ptrdiff_t k) { return s + k < end && (s[k] & 0xC0) == 0x80; };
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80,
    // which have a one-byte form. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF && cont(1)) {
        cp = (lead & 0x1F) << 6 | (s[1] & 0x3F);
        s += 2;
        return cp;
    }
    if (lead >= 0xE0 && lead <= 0xEF && cont(1) && cont(2)) {
        cp = (lead & 0x0F) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3F);
        // Refuses overlong forms: E0 80 80 would decode to 0.
        if (cp >= 0x800) {
            s += 3;
            return cp;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = (lead & 0x07) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3F);
        // The lower bound refuses overlong forms, the upper one values past Unicode: F4 90 80 80
        // would be 0x110000.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            s += 4;
            return cp;
        }
    }
    // s has not moved on the failing paths, so the offset is that of the lead byte.
    not_wtf8(static_cast<std::size_t>(s - begin));
}

// State for one call of write. value and object call each other, so the call stack grows with the
// nesting depth of the value. It refers to the caller's string, which must outlive it.
class Writer {
public:
    Writer(std::string& out, Style style) : out_(out), style_(style) {}

    void value(const Value& v);

private:
    void object(const Object& o);

    std::string& out_;
    Style style_;
    // Sorted member pointers of every object being written, innermost last;
    // one buffer for the whole text instead of one allocation per object.
    std::vector<const Object::Member*> order_;
};

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Type::Null:
            out_.append("null", 4);
            return;
        case Type::Bool:
            if (v.as_bool()) {
                out_.append("true", 4);
            } else {
                out_.append("false", 5);
            }
            return;
        case Type::Integer:
            v.as_integer().append_to(out_);
            return;
        case Type::Double:
            write_double(out_, v.as_double());
            return;
        case Type::String:
            write_string(out_, v.as_string());
            return;
        case Type::Array: {
            const Array& array = v.as_array();
            out_.push_back('[');
            bool first = true;
            for (const Value& element : array) {
                if (!first) {
                    if (style_ == Style::Compact) {
                        out_.push_back(',');
                    } else {
                        out_.append(", ", 2);
                    }
                }
                first = false;
                value(element);
            }
            out_.push_back(']');
            return;
        }
        case Type::Object:
            object(v.as_object());
            return;
    }
}

// On a normal return order_ is as long as it was on entry, so enclosing objects can go on using
// their own entries by index.
void Writer::object(const Object& o) {
    out_.push_back('{');
    const bool compact = style_ == Style::Compact;
    const auto member = [&](const Object::Member& m, bool first) {
        if (!first) {
            if (compact) {
                out_.push_back(',');
            } else {
                out_.append(", ", 2);
            }
        }
        write_string(out_, m.first);
        if (compact) {
            out_.push_back(':');
        } else {
            out_.append(": ", 2);
        }
        value(m.second);
    };
    if (style_ == Style::File) {
        bool first = true;
        for (const auto& m : o) {
            member(m, first);
            first = false;
        }
    } else {
        // An outer object with three members holds slots 0 to 2; a nested one with two starts at
        // 3, uses 3 and 4, and shrinks the buffer back to 3.
        const std::size_t start = order_.size();
        for (const auto& m : o) {
            order_.push_back(&m);
        }
        // std::string compares as unsigned bytes: WTF-8 byte order is code-point order.
        std::sort(
            order_.begin() + static_cast<std::ptrdiff_t>(start), order_.end(),
            [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
        // Indexes, not iterators: nested objects append to order_ and may move it.
        for (std::size_t i = start; i < start + o.size(); ++i) {
            // The reference is to the member inside the object, not to the slot, so it stays valid
            // when writing its value makes order_ reallocate.
            member(*order_[i], i == start);
        }
        order_.resize(start);
    }
    out_.push_back('}');
}

}  // namespace

void write_string(std::string& out, std::string_view wtf8) {
    const auto* begin = reinterpret_cast<const unsigned char*>(wtf8.data());
    const auto* end = begin + wtf8.size();
    const auto* s = begin;
    const std::size_t start = out.size();
    out.push_back('"');
    while (s < end) {
        const auto* run = s;
        // Passes over plain text eight bytes at a time. A chunk with a special byte is left to the
        // byte loop below, which stops at that byte and also handles a tail shorter than eight.
        while (end - s >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, s, 8);
            if (has_special_byte(chunk)) {
                break;
            }
            s += 8;
        }
        while (s < end && is_plain(*s)) {
            ++s;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
        if (s == end) {
            break;
        }
        const unsigned char c = *s;
        if (c < 0x80) {
            ++s;
            switch (c) {
                case '"':
                    out.append("\\\"", 2);
                    break;
                case '\\':
                    out.append("\\\\", 2);
                    break;
                case '\n':
                    out.append("\\n", 2);
                    break;
                case '\r':
                    out.append("\\r", 2);
                    break;
                case '\t':
                    out.append("\\t", 2);
                    break;
                case '\b':
                    out.append("\\b", 2);
                    break;
                case '\f':
                    out.append("\\f", 2);
                    break;
                default:
                    append_u_escape(out, c);
            }
            continue;
        }
        std::uint32_t cp = 0;
        try {
            cp = decode(s, begin, end);
        } catch (...) {
            // Removes the opening quote as well, so a direct caller gets its string back as it
            // was.
            out.resize(start);
            throw;
        }
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out.push_back('"');
}

// Finite results contain a '.' or an 'e', so they can be told from integers: 1500 is written as
// 1500.0.
void write_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out.append("NaN", 3);
        return;
    }
    if (std::isinf(d)) {
        out.append(d < 0 ? "-Infinity" : "Infinity");
        return;
    }
    // Negative zero equals zero, so the sign has to come from signbit.
    if (d == 0) {
        out.append(std::signbit(d) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx.
    char buf[40];
    const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* s = buf;
    const char* const stop = result.ptr;
    if (*s == '-') {
        out.push_back('-');
        ++s;
    }
    // A double needs at most 17 significant digits to round-trip, so 20 places are enough.
    char digits[20];
    std::size_t n = 0;
    while (s < stop && *s != 'e') {
        if (*s != '.') {
            digits[n++] = *s;
        }
        ++s;
    }
    int exponent = 0;
    // from_chars does not accept a leading '+', so that sign is stepped over; a '-' is left for it
    // to read.
    std::from_chars(*(s + 1) == '+' ? s + 2 : s + 1, stop, exponent);

    char text[40];
    char* t = text;
    if (exponent >= -4 && exponent <= 15) {
        if (exponent < 0) {
            *t++ = '0';
            *t++ = '.';
            // One zero for each place between the point and the first digit: 1.5e-04 has exponent
            // -4, gets three zeros and becomes 0.00015.
            for (int k = -1; k > exponent; --k) {
                *t++ = '0';
            }
            std::memcpy(t, digits, n);
            t += n;
        } else {
            // Number of digits before the point. 1.25e+01 has digits 125 and whole = 2, giving
            // 12.5; 1.5e+03 has digits 15 and whole = 4, so two zeros are filled in and ".0"
            // follows.
            const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
            for (std::size_t k = 0; k < whole; ++k) {
                *t++ = k < n ? digits[k] : '0';
            }
            *t++ = '.';
            if (n > whole) {
                std::memcpy(t, digits + whole, n - whole);
                t += n - whole;
            } else {
                *t++ = '0';
            }
        }
    } else {
        *t++ = digits[0];
        if (n > 1) {
            *t++ = '.';
            std::memcpy(t, digits + 1, n - 1);
            t += n - 1;
        }
        *t++ = 'e';
        *t++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // Pads the exponent to at least two digits, so 0.000015 becomes 1.5e-05.
        if (magnitude < 10) {
            *t++ = '0';
        }
        t = std::to_chars(t, text + sizeof text, magnitude).ptr;
    }
    out.append(text, t);
}

// write_string takes back its own text alone; braces, separators and members written before the
// failing text are removed here.
void write(std::string& out, const Value& v, Style style) {
    const std::size_t size = out.size();
    try {
        Writer writer(out, style);
        writer.value(v);
    } catch (...) {
        out.resize(size);  // no half-written text is left behind
        throw;
    }
}

std::string to_text(const Value& v, Style style) {
    std::string out;
    write(out, v, style);
    return out;
}

// The pointers lead into o, so they hold only while o lives and its members stay in place. The
// comparison must match the one in Writer::object, since the block hash text takes its top-level
// order from here and nested objects from there.
std::vector<const Object::Member*> sorted_members(const Object& o) {
    std::vector<const Object::Member*> members;
    members.reserve(o.size());
    for (const auto& m : o) {
        members.push_back(&m);
    }
    std::sort(members.begin(), members.end(),
              [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
    return members;
}

}  // namespace vrax::json
