// Hex and Base64 texts of byte strings.
//
// All functions are thread-safe and keep no state.
#pragma once

#include "crypto/secure.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrax::crypto {

// Lowercase hex digits of the bytes, two per byte.
std::string to_hex(const std::uint8_t* data, std::size_t size);

// Value of one hex digit of either case, or -1 for any other character.
int hex_digit_value(char c) noexcept;

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), "=" padded, no line
// breaks.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Decodes Base64 leniently about layout: characters outside the alphabet and
// "=" (line breaks, spaces, ...) are skipped. Strict about content: the
// remaining digits must form whole padded groups of four, with "=" only at the
// end (at most two), and never one lone digit in the last group. Gives nullopt
// when the text cannot be decoded. The result is wiped when freed, since it
// often holds key material.
std::optional<SecureBytes> base64_decode(std::string_view text);

}  // namespace vrax::crypto
