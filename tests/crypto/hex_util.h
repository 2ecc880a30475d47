// Hex text to bytes for test vectors (REQUIRES: valid hex of even length).
#pragma once

#include "crypto/encoding.h"
#include "crypto/keys.h"

#include <cstdint>
#include <string_view>

namespace vrax::crypto::testing {

inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(hex_digit_value(hex[i]) << 4 | hex_digit_value(hex[i + 1])));
    }
    return out;
}

}  // namespace vrax::crypto::testing
