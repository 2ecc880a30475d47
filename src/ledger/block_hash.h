// The block hash and the proof-of-work search over it.
#pragma once

#include "json/value.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::ledger {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes. Thread-safe.
Digest sha256(std::string_view bytes);
// 64 lowercase hex characters, most significant nibble first.
std::string to_hex(const Digest& d);

// SHA-256 of the canonical text of the block without its "hash" member, as 64
// lowercase hex characters. Any JSON value is accepted (a non-object is hashed
// whole). Thread-safe.
std::string block_hash(const json::Value& block);

// Whether the hex form of the digest begins with `zeros` "0" characters.
bool has_leading_zero_nibbles(const Digest& d, std::size_t zeros);

// The canonical text of a block split around its nonce's digits: the text is
// prefix + decimal(nonce) + suffix. Built once per search so that each try
// only rewrites the digits. REQUIRES: block is an object whose "nonce" is an
// integer; the "hash" member, if any, is left out as block_hash does.
struct NonceTemplate {
    std::string prefix;
    std::string suffix;
    static NonceTemplate from_block(const json::Value& block);
};

// Searches nonces from `first` upward for the lowest whose hash begins with
// `zeros` "0" hex digits, on `threads` threads (>= 1). Returns the nonce and
// its digest, or nullopt when `stop` returned true (polled every few thousand
// tries). The result is the same for every thread count. Thread-safe.
struct PowResult {
    std::uint64_t nonce;
    Digest digest;
};
template <typename StopFn>
std::optional<PowResult> search_nonce(const NonceTemplate& tpl, std::size_t zeros, unsigned threads,
                                      StopFn&& stop);

// Type-erased form used by the template above.
std::optional<PowResult> search_nonce_impl(const NonceTemplate& tpl, std::size_t zeros,
                                           unsigned threads, bool (*stop)(void*), void* ctx);

template <typename StopFn>
std::optional<PowResult> search_nonce(const NonceTemplate& tpl, std::size_t zeros, unsigned threads,
                                      StopFn&& stop) {
    using F = std::remove_reference_t<StopFn>;
    return search_nonce_impl(
        tpl, zeros, threads, [](void* c) { return static_cast<bool>((*static_cast<F*>(c))()); },
        const_cast<void*>(static_cast<const void*>(&stop)));
}

}  // namespace vrax::ledger
