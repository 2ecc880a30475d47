// The check of a whole chain downloaded from another node, before it may
// replace the local one.
//
// Thread-safe: check_chain reads only its argument, which must not change
// while it runs.
#pragma once

#include "json/value.h"
#include "ledger/work.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace vrax::ledger {

// A branch block whose signature repeats (within the branch or against the
// chain below the fork) is taken only this many blocks below the branch's
// end, as older nodes mined such blocks: a replay then needs this many blocks
// of more work than the network's.
inline constexpr std::size_t kBuriedRepeatDepth = 100;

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

// check_chain for a chain too long to hold, fed batch after batch in chain
// order: the same verdict as check_chain on all the blocks fed (repeated
// signatures are counted by a 63-bit fingerprint of each). Keeps only the
// last block and the fingerprints. One thread at a time.
class ChainChecker {
public:
    explicit ChainChecker(unsigned threads = 0) : threads_(threads) {}
    // Checks the next blocks; the first fed must begin with the genesis
    // block. False once a block has failed (result() names it); later calls
    // then check nothing and give false.
    bool check(std::span<const json::Value> blocks);
    // The verdict so far; an empty chain fails.
    ChainCheck result() const;
    std::size_t checked() const { return count_; }

private:
    unsigned threads_;
    ChainCheck result_;
    std::size_t count_ = 0;
    json::Value last_;
    std::unordered_set<std::int64_t> seen_;
};

struct BranchCheck;

// Blocks that passed check_branch: consecutive blocks from first_index() on,
// the first linked to a block whose hash is previous_hash(). Only
// check_branch (and front() of one) makes one, so the ledger can take it
// without checking every signature again under its lock.
class CheckedBranch {
public:
    const json::Array& blocks() const { return blocks_; }
    std::size_t first_index() const { return first_index_; }
    const std::string& previous_hash() const { return previous_hash_; }
    Work work() const { return work_; }
    // Transactions whose signature appeared earlier in the branch, all in
    // blocks at least kBuriedRepeatDepth below its end; and the positions
    // (0 = blocks()[0]) of those blocks, ascending, a block once per repeat.
    std::size_t repeated_signatures() const { return repeat_blocks_.size(); }
    const std::vector<std::size_t>& repeat_blocks() const { return repeat_blocks_; }

    // The first `count` blocks (1 to blocks().size()), when they pass
    // check_branch on their own: every repeat among them still lies
    // kBuriedRepeatDepth below their end. Consumes the branch.
    std::optional<CheckedBranch> front(std::size_t count) &&;
    // The blocks, moved out. Consumes the branch.
    json::Array take_blocks() && { return std::move(blocks_); }

private:
    friend struct BranchCheck;
    friend BranchCheck check_branch(json::Array blocks, std::size_t first_index,
                                    const json::Value& before, unsigned threads);
    CheckedBranch() = default;
    json::Array blocks_;
    std::size_t first_index_ = 0;
    std::string previous_hash_;
    Work work_ = 0;
    std::vector<std::size_t> repeat_blocks_;
};

struct BranchCheck {
    std::optional<CheckedBranch> branch;  // set when every block passed
    ChainCheck failure;                   // otherwise: bad_block counts from the
                                          // branch's first block (0 = blocks[0])
    // When it failed: the blocks given, back to the caller; and whether the
    // fault is a signature repeated less than kBuriedRepeatDepth below the
    // end (more blocks may bury it), then how many leading blocks would pass
    // on their own (fewer than bad_block + 1).
    json::Array blocks;
    bool shallow_repeat = false;
    std::size_t passing = 0;
};

// Checks blocks meant to follow `before` (the block at first_index - 1) with
// the rules a peer block must pass, each on top of the blocks before it:
// every rule of a single block, and no signature twice within the branch,
// except in blocks at least kBuriedRepeatDepth below the branch's last block,
// where repeats are counted as check_chain counts them (two in one block
// too). Whether a signature is already on the chain below the fork is the
// ledger's to check when it takes the branch. Signatures are verified on
// `threads` threads (0: one per core), with the same verdict for every count.
// An empty branch fails. Never throws except bad_alloc.
BranchCheck check_branch(json::Array blocks, std::size_t first_index, const json::Value& before,
                         unsigned threads = 0);

// The largest p <= limit such that blocks [0, p) pass the rule of repeated
// signatures on their own, given the positions of the blocks holding a
// repeat (ascending, a position once per repeat): every one below p lies at
// least kBuriedRepeatDepth below block p - 1. 0 when no block passes.
std::size_t passing_prefix(const std::vector<std::size_t>& repeat_blocks, std::size_t limit);

}  // namespace vrax::ledger
