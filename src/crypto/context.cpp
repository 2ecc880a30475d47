/*
 * Keeps one libsecp256k1 context in a function-local static: the first call builds and blinds it,
 * and later calls return the same pointer.
 */
#include "crypto/context.h"

#include "crypto/hash.h"
#include "crypto/secure.h"

#include <array>
#include <memory>
#include <stdexcept>

namespace vrax::crypto {

namespace {

struct ContextDeleter {
    void operator()(secp256k1_context* ctx) const noexcept { secp256k1_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<secp256k1_context, ContextDeleter>;

ContextPtr make_randomized_context() {
    ContextPtr ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
    if (!ctx) {
        throw std::runtime_error("cannot create the secp256k1 context");
    }
    std::array<std::uint8_t, 32> seed;
    // Set up before the seed is filled, so the guard's scope covers the throwing paths as well as
    // the return.
    CleanseGuard wipe(seed);
    secure_random(seed.data(), seed.size());
    if (secp256k1_context_randomize(ctx.get(), seed.data()) != 1) {
        throw std::runtime_error("cannot randomise the secp256k1 context");
    }
    return ctx;
}

}  // namespace

const secp256k1_context* secp_context() {
    // If the initialiser throws, the static stays uninitialised and the next call tries again.
    static const ContextPtr ctx = make_randomized_context();
    return ctx.get();
}

}  // namespace vrax::crypto
