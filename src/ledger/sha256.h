// The reusable SHA-256 hasher of the crypto library, under the ledger's name.
#pragma once

#include "crypto/hash.h"

namespace vrax::ledger {

// One per thread; see crypto::Sha256Hasher.
using Sha256 = crypto::Sha256Hasher;

}  // namespace vrax::ledger
