// A reusable SHA-256 hasher on OpenSSL's EVP interface.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vrax::ledger {

// Holds one fetched digest and one context, so the hot loop of the
// proof-of-work search pays no per-hash fetch or allocation. Not thread-safe:
// one per thread. Throws std::runtime_error when OpenSSL cannot provide SHA-256.
class Sha256 {
public:
    Sha256();
    std::array<std::uint8_t, 32> hash(const void* data, std::size_t size);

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

}  // namespace vrax::ledger
