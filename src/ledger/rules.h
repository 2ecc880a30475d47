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

// Rules 1 and 2 alone: everything transaction_fault checks but the signature.
std::string transaction_shape_fault(const json::Value& tx);

// Rules 1 to 7 of a block that is to follow `previous` (null when there is no
// block before it) at position `index`: member types, height, link, proof of
// work, difficulty, coinbase, and at most MAX_BLOCK_TRANSACTIONS payments each
// passing transaction_fault. Repeated signatures are not looked at. Empty when
// they pass, else a short reason naming the first rule that fails.
std::string block_fault(const json::Value& block, const json::Value* previous, std::size_t index,
                        crypto::SignatureVerifier* verifier = nullptr);

// block_fault without verifying the payments' signatures (their shape is
// still checked): the quick first look at a block while a download is in
// progress, before every signature is verified on all cores.
std::string block_fault_unsigned(const json::Value& block, const json::Value* previous,
                                 std::size_t index);

// Whether the block's "hash" is its block_hash and begins with its
// "difficulty" of 2 to 8 zeros: a block someone did work for.
bool proves_work(const json::Value& block);

}  // namespace vrax::ledger::rules
