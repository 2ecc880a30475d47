// The check of a whole chain downloaded from another node, before it may
// replace the local one.
//
// Thread-safe: check_chain reads only its argument, which must not change
// while it runs.
#pragma once

#include "json/value.h"

#include <cstddef>
#include <optional>
#include <string>

namespace vrax::ledger {

struct ChainCheck {
    bool ok = true;
    std::size_t bad_block = 0;  // when !ok: position of the first block that fails
    std::string reason;         // when !ok: why, e.g. "bad signature"
    // Transactions whose signature (same-signature rule) appeared earlier in
    // the chain. Older nodes mined such blocks, so they do not fail the check;
    // the caller reports them once.
    std::size_t repeated_signatures = 0;
    std::optional<std::size_t> first_repeat_block;

    // "block {bad_block}: {reason}"; empty when ok.
    std::string failure() const;
};

// Checks that blocks[0] is a genesis block (is_genesis_block) and that every
// later block passes the rules a peer block must pass on top of the blocks
// before it, except that a signature may repeat. On failure names the lowest
// position that fails, with the reason of its first failing rule. Signatures
// are verified on `threads` threads (0: one per core); the result is the same
// for every count. Never throws except bad_alloc.
ChainCheck check_chain(const json::Array& blocks, unsigned threads = 0);

}  // namespace vrax::ledger
