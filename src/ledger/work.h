// The work a block proves, and the rule that picks between two branches.
//
// Pure functions: thread-safe, never throw.
#pragma once

#include "json/value.h"

#include <cstdint>
#include <limits>
#include <span>

namespace vrax::ledger {

// Expected number of hashes behind a block. The difficulty is chosen by
// whoever mined the block, so only this, never a chain's length, says which
// chain cost more to make.
using Work = std::uint64_t;

// 16 to the power n for a block whose "difficulty" is a text of n "0"
// characters, 2 <= n <= 8 (the only difficulties a block may carry); 0 for
// any other value, which no checked block has.
Work block_work(const json::Value& block);

// The sum of block_work over `blocks`, stopping at the largest Work instead
// of wrapping (out of reach: 2^32 blocks of the hardest difficulty).
Work total_work(std::span<const json::Value> blocks);

// A chain's work: the sum over its blocks after the genesis block.
inline Work chain_work(std::span<const json::Value> chain) {
    return chain.empty() ? 0 : total_work(chain.subspan(1));
}

// Adds without wrapping.
inline Work add_work(Work a, Work b) {
    return a > std::numeric_limits<Work>::max() - b ? std::numeric_limits<Work>::max() : a + b;
}

// The fork choice: a branch takes the place of the blocks above the fork
// point only when it carries more work than they do; equal work keeps the
// blocks one has.
constexpr bool prefer_branch(Work branch, Work own) {
    return branch > own;
}

}  // namespace vrax::ledger
