// secp256k1 keys, addresses, Base58 and payment signatures.
//
// All functions are thread-safe: they share one randomised libsecp256k1
// context that is only read after it is made.
#pragma once

#include "crypto/secure.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrax::crypto {

using Bytes = std::vector<std::uint8_t>;

// The alphabet of Base58: digit value = position.
inline constexpr std::string_view BASE58_ALPH =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Thrown when a key cannot be made from the given bytes or text.
class KeyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class PublicKey;

// A secp256k1 scalar d with 1 <= d <= n - 1. Its bytes live in secret storage
// (crypto/secure.h: locked out of swap once the program asked for that) and
// are wiped on destruction; a copy has bytes of its own.
class PrivateKey {
public:
    // From the 32-byte big-endian raw form. Throws KeyError on another length,
    // on 0 and on values >= n.
    static PrivateKey from_raw(const std::uint8_t* data, std::size_t size);
    static PrivateKey from_raw(const Bytes& raw) { return from_raw(raw.data(), raw.size()); }
    // From the hex form: digits of either case, ASCII white space allowed before
    // any two-digit pair and at the end. Throws KeyError with the reason.
    static PrivateKey from_hex(std::string_view hex);

    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    ~PrivateKey();

    const std::array<std::uint8_t, 32>& raw() const { return *d_; }
    // 64 lowercase hex digits.
    std::string to_hex() const;
    PublicKey public_key() const;

private:
    PrivateKey() = default;
    SecureBox<std::array<std::uint8_t, 32>> d_;
};

// A point on secp256k1; raw form is x || y, 32 bytes each, big-endian, no prefix.
class PublicKey {
public:
    // Throws KeyError when the 64 bytes are not a point on the curve.
    static PublicKey from_raw(const std::uint8_t* data, std::size_t size);
    const std::array<std::uint8_t, 64>& raw() const { return xy_; }
    friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
    friend class PrivateKey;
    PublicKey() = default;
    std::array<std::uint8_t, 64> xy_{};
};

// A new key pair from the operating system's secure random source.
std::pair<PrivateKey, PublicKey> generate_keypair();

// Base58Check (version 0) of RIPEMD-160(SHA-256(raw public key)).
std::string address_from_vk(const PublicKey& vk);

// Plain Base58 of the bytes, one "1" per leading zero byte; no checksum.
std::string base58_encode(const std::uint8_t* data, std::size_t size);
inline std::string base58_encode(const Bytes& b) {
    return base58_encode(b.data(), b.size());
}

// The bytes of a Base58 text, one zero byte per leading "1"; nullopt when a
// character is not in BASE58_ALPH. Quadratic in the length: bound the input.
std::optional<Bytes> base58_decode(std::string_view text);

// Whether text is an address: the Base58 form of 25 bytes whose first byte is
// the version 0 and whose last four are the checksum of the first 21.
bool is_address(std::string_view text);

// The text a payment's signature covers: sender, recipient, amount, timestamp
// joined with nothing between them. Amount and timestamp are decimal integers
// (given as their decimal text so that amounts beyond 64 bits work too).
std::string signing_message(std::string_view sender, std::string_view recipient,
                            std::string_view amount_decimal, std::string_view timestamp_decimal);
std::string signing_message(std::string_view sender, std::string_view recipient,
                            std::int64_t amount, std::int64_t timestamp);

// ECDSA over SHA-1(message) with a fresh random nonce; s anywhere in [1, n-1].
// 128 lowercase hex digits (r || s). Throws std::invalid_argument when the
// message is not well-formed UTF-8 (such as a text holding a lone surrogate).
std::string sign_message(const PrivateKey& sk, std::string_view message);

// True when a key recovered from the signature (SEC 1 4.1.6) verifies it over
// SHA-1(message) and has the address `sender`. Never throws; false for every
// malformed input, a message that is not well-formed UTF-8 included.
bool verify_signature(std::string_view sender, std::string_view message,
                      std::string_view signature) noexcept;

}  // namespace vrax::crypto
