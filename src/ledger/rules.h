// The acceptance rules of one transaction or one block, shared by the ledger's
// own checks (against its tip) and the check of a whole downloaded chain.
//
// Pure functions of their arguments: thread-safe as long as no verifier is
// shared between threads; never throw except bad_alloc.
#pragma once

#include "crypto/ecdsa_recover.h"
#include "json/value.h"

#include <cstddef>
#include <string>

namespace vrax::ledger::rules {

// Rules 1 to 3 of an outside transaction: not a coinbase, text sender,
// recipient and signature, an integer amount above 0 and an integer
// timestamp, and a signature that verifies for the sender. Empty when they
// pass, else the reason ("has a signature that does not verify for its sender").
// Signatures go through `verifier` when given (same answers, faster for
// senders it has seen), else through crypto::verify_signature.
std::string transaction_fault(const json::Value& tx, crypto::SignatureVerifier* verifier = nullptr);

// Rules 1 to 7 of a block that is to follow `previous` (null when there is no
// block before it) at position `index`: member types, height, link, proof of
// work, difficulty, coinbase, and at most MAX_BLOCK_TRANSACTIONS payments each
// passing transaction_fault. Repeated signatures are not looked at. Empty when
// they pass, else a short reason naming the first rule that fails.
std::string block_fault(const json::Value& block, const json::Value* previous, std::size_t index,
                        crypto::SignatureVerifier* verifier = nullptr);

}  // namespace vrax::ledger::rules
