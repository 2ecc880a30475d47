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

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogate
// code points (U+D800..U+DFFF), nothing beyond U+10FFFF.
bool is_utf8(std::string_view text) noexcept;

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), "=" padded, no line
// breaks.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Decodes Base64 as the common lenient decoders do: characters outside the
// alphabet (line breaks, spaces, ...) are skipped, and so is "=" except where
// it closes a group of two or three digits; the text ends at the first "="
// that closes one. Gives nullopt when a group stays unclosed (one lone digit,
// or two or three digits without their "="). The result is wiped when freed,
// since it often holds key material.
std::optional<SecureBytes> base64_decode(std::string_view text);

}  // namespace vrax::crypto
