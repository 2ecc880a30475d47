// The block hash and the proof-of-work search over it.
#pragma once

#include "crypto/sha256x/sha256x.h"
#include "json/value.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The result of a search: the nonce and the digest of its text.
struct PowResult {
    std::uint64_t nonce;
    Digest digest;
};

// Nonces run from 0 (or SearchOptions::first) to this, the largest that 64
// bits hold (20 digits); a search that gets past it without success ends as
// a stopped one does.
inline constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

struct SearchOptions {
    unsigned threads = 1;     // >= 1
    std::uint64_t first = 0;  // the first nonce tried
    // How SHA-256 is computed; none: the process's default
    // (crypto::sha256x::default_path). The result is the same on every path.
    std::optional<crypto::sha256x::Path> path;
};

// Searches nonces upward for the lowest whose hash begins with `zeros` "0"
// hex digits. Returns the nonce and its digest (computed by OpenSSL), or
// nullopt when `stop` returned true (polled every 16,384 tries per thread) or
// no nonce up to kMaxNonce succeeded. The result is the same for every thread
// count and path. Throws std::invalid_argument when this CPU cannot run the
// path, std::runtime_error when the path's nonce fails under OpenSSL (a CPU
// fault the self-test missed). Thread-safe.
template <typename StopFn>
std::optional<PowResult> search_nonce(const NonceTemplate& tpl, std::size_t zeros,
                                      const SearchOptions& options, StopFn&& stop);
// The same on `threads` threads from nonce 0 on the default path.
template <typename StopFn>
std::optional<PowResult> search_nonce(const NonceTemplate& tpl, std::size_t zeros, unsigned threads,
                                      StopFn&& stop) {
    SearchOptions options;
    options.threads = threads;
    return search_nonce(tpl, zeros, options, std::forward<StopFn>(stop));
}

// Type-erased form used by the templates.
std::optional<PowResult> search_nonce_impl(const NonceTemplate& tpl, std::size_t zeros,
                                           const SearchOptions& options, bool (*stop)(void*),
                                           void* ctx);

template <typename StopFn>
std::optional<PowResult> search_nonce(const NonceTemplate& tpl, std::size_t zeros,
                                      const SearchOptions& options, StopFn&& stop) {
    using F = std::remove_reference_t<StopFn>;
    return search_nonce_impl(
        tpl, zeros, options, [](void* c) { return static_cast<bool>((*static_cast<F*>(c))()); },
        const_cast<void*>(static_cast<const void*>(&stop)));
}

}  // namespace vrax::ledger
