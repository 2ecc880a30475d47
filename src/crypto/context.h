// The one libsecp256k1 context that the whole process shares.
#pragma once

#include <secp256k1.h>

namespace vrax::crypto {

// The shared context, created and randomised (side-channel blinding) on first
// use; the initialisation is thread-safe. Callers only read it, which
// libsecp256k1 allows from any number of threads at once. Throws
// std::runtime_error if the context cannot be made or randomised.
const secp256k1_context* secp_context();

}  // namespace vrax::crypto
