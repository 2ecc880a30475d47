// Signature verification by public-key recovery (SEC 1 version 2.0, 4.1.6),
// on a digest that the caller has already computed. verify_signature runs it
// on SHA-1 digests; tests also run it on other digests.
//
// All functions are thread-safe (they only read the shared context).
#pragma once

#include "crypto/keys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrax::crypto {

// A message digest as a 32-byte big-endian number (shorter digests are filled
// with zero bytes on the left; a value >= n counts modulo n, as in ECDSA).
using Digest32 = std::array<std::uint8_t, 32>;
// r then s, 32 bytes big-endian each.
using SignatureBytes = std::array<std::uint8_t, 64>;

// SHA-1 of the message's bytes as a Digest32: 12 zero bytes, then the digest.
Digest32 sha1_digest32(std::string_view message);

// The bytes of a signature text: exactly 128 characters, each "0"-"9" or
// "a"-"f". Gives nullopt for anything else. Does not check the range of r, s.
std::optional<SignatureBytes> parse_signature_hex(std::string_view text) noexcept;

// The public keys Q = r^-1 (s R - e G) for every point R whose x-coordinate is
// r + j n (j = 0, and j = 1 while r + n < p) with either parity of y, in the
// order j = 0 even, j = 0 odd, j = 1 even, j = 1 odd; points without a y and
// the point at infinity are left out. Empty when r or s is 0 or >= n. Each
// key verifies (r, s) over e by construction. Never throws except bad_alloc.
std::vector<PublicKey> recover_public_keys(const Digest32& e, const SignatureBytes& sig);

// True when a recovered key both verifies (r, s) over e by the plain ECDSA
// rule (any s in [1, n-1], high or low) and has the address `sender`. False
// for every malformed signature text. Never throws.
bool verify_recovered(std::string_view sender, const Digest32& e,
                      std::string_view signature) noexcept;

// verify_signature for many signatures in a row: remembers the public key of
// each sender it has confirmed, so that a later signature by the same sender
// costs one ECDSA verification instead of key recovery and a verification.
// The answers are exactly verify_signature's. Not thread-safe: one per thread.
class SignatureVerifier {
public:
    bool verify(std::string_view sender, std::string_view message,
                std::string_view signature) noexcept;

private:
    std::unordered_map<std::string, std::array<std::uint8_t, 64>> signers_;  // address -> key
};

}  // namespace vrax::crypto
