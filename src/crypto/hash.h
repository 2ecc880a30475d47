// Digests and secure random bytes from OpenSSL libcrypto.
//
// All functions are thread-safe and keep no state of their own; a
// Sha256Hasher belongs to one thread.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vrax::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Ripemd160Digest = std::array<std::uint8_t, 20>;

// One-shot digests. Throw std::runtime_error only if libcrypto cannot provide
// the algorithm (never for SHA-256 and SHA-1).
Sha256Digest sha256(const std::uint8_t* data, std::size_t size);
Sha256Digest sha256(std::string_view text);
Sha1Digest sha1(const std::uint8_t* data, std::size_t size);
Sha1Digest sha1(std::string_view text);
Ripemd160Digest ripemd160(const std::uint8_t* data, std::size_t size);

// SHA-256 with one fetched digest and one reused context, for loops that
// hash many texts (no per-hash fetch or allocation). Not thread-safe: one per
// thread. The constructor throws std::runtime_error when OpenSSL provides no
// SHA-256, hash() when hashing fails.
class Sha256Hasher {
public:
    Sha256Hasher();
    Sha256Digest hash(const void* data, std::size_t size);

private:
    struct MdFree {
        void operator()(EVP_MD* md) const { EVP_MD_free(md); }
    };
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD, MdFree> md_;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// Fills out[0, size) from the operating system's cryptographically secure
// random source (RAND_bytes). Throws std::runtime_error when it cannot.
void secure_random(std::uint8_t* out, std::size_t size);

}  // namespace vrax::crypto
