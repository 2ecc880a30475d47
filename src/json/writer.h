// The three JSON writers, one implementation:
//   canonical  members sorted by code point, ", " and ": ", ASCII only (block hashes)
//   file       as canonical but members in held order (the ledger's data files)
//   compact    members sorted, no white space, ASCII only (the node's answers)
// Texts escape ", \, \n, \r, \t, \b, \f as such and every other character
// below U+0020, U+007F and above U+007E as \uXXXX (surrogate pairs above
// U+FFFF). Doubles use the shortest round-trip digits, plain notation for
// decimal exponents -4..15 and "1e+16"-style otherwise; NaN and infinities as
// the words NaN, Infinity, -Infinity. Thread-safe: no shared state.
// A text or member name that is not WTF-8 (as held by values the reader built)
// makes the writers throw std::invalid_argument and leave `out` as it was.
#pragma once

#include "json/value.h"

#include <string>
#include <string_view>

namespace vrax::json {

enum class Style { Canonical, File, Compact };

// Appends the text of v in the given style to out.
void write(std::string& out, const Value& v, Style style);
std::string to_text(const Value& v, Style style);

// The canonical text of v: ASCII, no trailing newline.
inline std::string canonical_json(const Value& v) {
    return to_text(v, Style::Canonical);
}

// Appends a quoted, escaped text (input is WTF-8).
void write_string(std::string& out, std::string_view wtf8);
// Appends a double in the shortest round-trip form described above.
void write_double(std::string& out, double d);

// Members of an object in canonical order (ascending code points == bytes of WTF-8).
std::vector<const Object::Member*> sorted_members(const Object& o);

}  // namespace vrax::json
