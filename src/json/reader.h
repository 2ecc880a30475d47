// JSON reader for the ledger's value model.
//
// Accepts exactly RFC 8259 JSON text in UTF-8 plus the words NaN, Infinity and
// -Infinity; refuses a byte-order mark, bytes that are not UTF-8, nesting
// deeper than kMaxDepth and integers longer than kMaxIntegerDigits. Never
// crashes or recurses without bound on hostile input. Thread-safe: no shared
// state.
#pragma once

#include "json/value.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vrax::json {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 1000;

// Integer literals with more digits than this are refused: converting a
// big integer to and from decimal takes quadratic time, so one literal of a
// million digits in a posted block would hold the ledger for seconds. No
// ledger value comes near this size.
inline constexpr std::size_t kMaxIntegerDigits = 4300;

// A refusal: what is wrong and where (byte offset, 1-based line and column).
class ParseError : public std::runtime_error {
public:
    ParseError(const std::string& message, std::size_t offset, std::size_t line,
               std::size_t column);
    std::size_t offset() const { return offset_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    // The bare message, without the position.
    const std::string& message() const { return message_; }

private:
    std::string message_;
    std::size_t offset_, line_, column_;
};

// Reads one JSON text (white space around it allowed). Throws ParseError.
Value parse(std::string_view text);

// As parse, but gives nullopt on a refusal and fills *error when given.
std::optional<Value> try_parse(std::string_view text, std::string* error = nullptr);

}  // namespace vrax::json
