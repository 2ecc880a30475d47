/*
 * Computes digests and random bytes through libcrypto. The text overloads pass their bytes to the
 * pointer versions, RIPEMD-160 is looked up by name with a second provider to fall back on, and a
 * failure that libcrypto reports to a checked call becomes a std::runtime_error.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <stdexcept>

namespace vrax::crypto {

Sha256Digest sha256(const std::uint8_t* data, std::size_t size) {
    Sha256Digest out;
    SHA256(data, size, out.data());
    return out;
}

Sha256Digest sha256(std::string_view text) {
    return sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Sha256Hasher::Sha256Hasher()
    : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    // Both members already own their pointers here, so the throw frees whichever one was obtained.
    if (!md_ || !ctx_) {
        throw std::runtime_error("OpenSSL provides no SHA-256");
    }
}

Sha256Digest Sha256Hasher::hash(const void* data, std::size_t size) {
    Sha256Digest out{};
    // Init starts a new digest on each call, so the reused context carries nothing over from the
    // previous input, even if that hash failed midway.
    if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_.get(), data, size) != 1 ||
        EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

Sha1Digest sha1(const std::uint8_t* data, std::size_t size) {
    Sha1Digest out;
    SHA1(data, size, out.data());
    return out;
}

Sha1Digest sha1(std::string_view text) {
    return sha1(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Ripemd160Digest ripemd160(const std::uint8_t* data, std::size_t size) {
    Ripemd160Digest out;
    std::size_t out_size = 0;
    // OpenSSL 3.0.7 and later serve RIPEMD-160 from the default provider;
    // older 3.0 releases only from the legacy one, which is then loaded once
    // into the default library context (OpenSSL keeps it until it cleans up).
    if (EVP_Q_digest(nullptr, "RIPEMD160", nullptr, data, size, out.data(), &out_size) == 1 &&
        out_size == out.size()) {
        return out;
    }
    // The 1 keeps the fallback providers enabled; without it, loading "legacy" explicitly can stop
    // the default provider from loading by itself.
    if (OSSL_PROVIDER_try_load(nullptr, "legacy", 1) != nullptr &&
        EVP_Q_digest(nullptr, "RIPEMD160", nullptr, data, size, out.data(), &out_size) == 1 &&
        out_size == out.size()) {
        return out;
    }
    throw std::runtime_error("RIPEMD-160 is not available from libcrypto");
}

void secure_random(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        // RAND_bytes takes its count as an int, so larger requests are split: INT_MAX + 10 bytes
        // take two rounds, INT_MAX and then 10. A size of 0 never enters the loop.
        const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(out, chunk) != 1) {
            throw std::runtime_error("the secure random source failed");
        }
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace vrax::crypto
