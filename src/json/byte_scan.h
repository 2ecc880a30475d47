// Eight-bytes-at-a-time tests that let the reader and the writers skip the
// plain runs of a text. Internal to the json library.
#pragma once

#include <cstdint>

namespace vrax::json::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// A word whose byte high bits mark every byte of x that is '"', '\\' or
// below 0x20. A borrow may also mark a byte above a marked one, so only
// "is any byte marked" is exact; that is all the callers ask.
inline std::uint64_t quote_backslash_or_control(std::uint64_t x) {
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
    const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
    const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
    return below_space | zero_quote | zero_backslash;
}

}  // namespace vrax::json::detail
