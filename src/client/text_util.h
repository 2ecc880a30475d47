// Small text helpers shared by the miner, the payment checks and the CLI.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrax::client {

// Number of characters (UTF-8 code points; a stray byte counts as one).
std::size_t utf8_length(std::string_view text);

// The first n characters of text (the whole text when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// text without white space (ASCII and Unicode spaces) at both ends.
std::string_view trim(std::string_view text);

// text made safe to print on a terminal: control characters other than tab
// (escape sequences, bare carriage returns, line ends) and the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) become
// "\xNN" per byte, so text from a node or a file cannot rewrite or reorder
// what the user sees.
std::string printable(std::string_view text);

}  // namespace vrax::client
