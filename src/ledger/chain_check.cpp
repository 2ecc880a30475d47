/*
 * Checks runs of blocks in three settings: a whole chain at once, a chain handed over in pieces,
 * and a branch that follows a known block. All three pass their blocks to check_range, which
 * applies the block rules on several threads and collects signature keys per block. Repeated
 * signatures are looked for afterwards on the calling thread, in block order, so the result does
 * not depend on thread timing. A chain merely counts its repeats, while a branch fails on one too
 * near its end. A branch that passes becomes a CheckedBranch, which front can shorten under the
 * same burial rule.
 */
#include "ledger/chain_check.h"

#include "ledger/blockchain.h"
#include "ledger/chain_index.h"
#include "ledger/rules.h"
#include "ledger/signature_index.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vrax::ledger {

std::string ChainCheck::failure() const {
    return ok ? std::string() : "block " + std::to_string(bad_block) + ": " + reason;
}

namespace {

// The largest value serves both as "no failure" and as the starting point for lower_to, since a
// real position is lower than it.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Lowers `target` to `value` unless it is already lower.
void lower_to(std::atomic<std::size_t>& target, std::size_t value) {
    std::size_t seen = target.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into seen, so the loop tests again whether value
    // is still lower. It stops when the exchange succeeds or another thread has stored something
    // as low.
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Checks blocks[i] on top of blocks[i - 1] (blocks[0] on top of *before)
// at position first_index + i, on `threads` threads. Returns the lowest
// failing i, or kNone, with its reason in faults; keys[i] gets the signature
// keys of every block below that.
//
// Each block is checked against the one before it alone, so blocks can be
// checked in any order on any thread; the lowest failing position wins. A
// block above a failure already found is skipped, never one below it, so the
// lowest failure is always checked and the answer does not depend on the
// thread count or on scheduling.
std::size_t check_range(std::span<const json::Value> blocks, const json::Value* before,
                        std::size_t first_index, unsigned threads, std::vector<std::string>& faults,
                        std::vector<std::vector<std::string>>& keys) {
    const std::size_t n = blocks.size();
    // Both vectors get their full size before a thread starts. Threads then write only to the
    // slots of positions they claimed, so no lock is needed and nothing is reallocated under them.
    faults.assign(n, {});
    keys.assign(n, {});
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_bad{kNone};
    auto work = [&] {
        // Most chains have few senders, each signing many payments.
        crypto::SignatureVerifier verifier;
        constexpr std::size_t kBatch = 8;
        for (;;) {
            // The atomic add hands each batch to one thread. With 20 blocks the batches are 0 to
            // 7, 8 to 15 and 16 to 19, and a thread that draws 24 or more finds nothing left.
            const std::size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (begin >= n) {
                return;
            }
            for (std::size_t i = begin; i < std::min(n, begin + kBatch); ++i) {
                // Returning, not just skipping, is enough because next only grows: whatever this
                // thread could claim later lies higher still. Lower positions not yet checked are
                // already claimed by other threads.
                if (i > first_bad.load(std::memory_order_relaxed)) {
                    return;
                }
                faults[i] = rules::block_fault(blocks[i], i == 0 ? before : &blocks[i - 1],
                                               first_index + i, &verifier);
                if (!faults[i].empty()) {
                    lower_to(first_bad, i);
                    continue;
                }
                // The transactions are read without a null test, which relies on block_fault
                // having accepted the block just before.
                for (const json::Value& tx : blocks[i].find("transactions")->as_array()) {
                    if (const std::string* sig = SignatureIndex::signature_of(tx)) {
                        keys[i].push_back(signature_key(*sig));
                    }
                }
            }
        }
    };
    // A thread count of 0 means one per hardware thread, and hardware_concurrency may itself
    // return 0, hence the floor of 1. The next line avoids having more threads than blocks.
    unsigned count = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    count = static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(n, 1)));
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < count; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads give the same answer
        }
    }
    work();
    // The helpers refer to local variables of this function, so they must end before it returns.
    // Joining also makes their writes to faults, keys and first_bad visible here, which the
    // relaxed atomic operations alone would not.
    helpers.clear();  // joins
    return first_bad.load();
}

}  // namespace

ChainCheck check_chain(const json::Array& blocks, unsigned threads) {
    ChainCheck result;
    auto fail = [&](std::size_t at, std::string reason) {
        result.ok = false;
        result.bad_block = at;
        result.reason = std::move(reason);
        return result;
    };
    if (blocks.empty()) {
        return fail(0, "the chain holds no block");
    }
    if (!is_genesis_block(blocks.front())) {
        return fail(0, "not the genesis block");
    }

    std::vector<std::string> faults;
    std::vector<std::vector<std::string>> keys;
    // The genesis block has no block before it and is compared separately, so the span starts at
    // block 1 and position i in it is block i + 1. For a chain of one block the span is empty and
    // check_range finds no fault.
    const std::span<const json::Value> above(blocks.data() + 1, blocks.size() - 1);
    if (const std::size_t bad = check_range(above, &blocks.front(), 1, threads, faults, keys);
        bad != kNone) {
        return fail(bad + 1, faults[bad]);
    }
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::string& key : keys[i]) {
            if (!seen.insert(std::move(key)).second) {
                ++result.repeated_signatures;
                if (!result.first_repeat_block) {
                    result.first_repeat_block = i + 1;
                }
            }
        }
    }
    return result;
}

// Pieces must arrive in chain order, because last_, count_ and seen_ carry the state from one call
// to the next. After pieces of 1000 and 500 blocks count_ is 1500, the second piece having been
// checked from position 1000 on top of the stored last_. Once a piece fails, later calls return
// false without looking at their blocks.
bool ChainChecker::check(std::span<const json::Value> blocks) {
    if (!result_.ok) {
        return false;
    }
    if (blocks.empty()) {
        return true;
    }
    auto fail = [&](std::size_t at, std::string reason) {
        result_.ok = false;
        result_.bad_block = at;
        result_.reason = std::move(reason);
        return false;
    };
    if (count_ == 0) {
        if (!is_genesis_block(blocks.front())) {
            return fail(0, "not the genesis block");
        }
        last_ = blocks.front();
        blocks = blocks.subspan(1);
        count_ = 1;
    }
    std::vector<std::string> faults;
    std::vector<std::vector<std::string>> keys;
    if (const std::size_t bad = check_range(blocks, &last_, count_, threads_, faults, keys);
        bad != kNone) {
        return fail(count_ + bad, faults[bad]);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (const std::string& key : keys[i]) {
            // seen_ keeps fingerprint(key), not the key, so two signatures count as a repeat when
            // their fingerprints agree.
            if (!seen_.insert(fingerprint(key)).second) {
                ++result_.repeated_signatures;
                if (!result_.first_repeat_block) {
                    result_.first_repeat_block = count_ + i;
                }
            }
        }
    }
    // The span is empty here when the piece held only the genesis block, which last_ already
    // stores. Otherwise the last block is copied, so the caller need not keep the piece for the
    // next call.
    if (!blocks.empty()) {
        last_ = blocks.back();
    }
    count_ += blocks.size();
    return true;
}

ChainCheck ChainChecker::result() const {
    // A checker that was given no block reports the same failure as check_chain does for an empty
    // chain, instead of its initial ok.
    if (result_.ok && count_ == 0) {
        ChainCheck empty;
        empty.ok = false;
        empty.reason = "the chain holds no block";
        return empty;
    }
    return result_;
}

// Finds the longest run of leading blocks, at most limit, in which the repeats are buried deeply
// enough; repeat_blocks must be ascending. If the depth were 3, repeats at 2 and 8 with limit 10
// go like this: keeping block 8 needs 12 blocks, more than 10, so the run must end before it;
// block 2 needs 6, and 8 are available, so the result is 8.
std::size_t passing_prefix(const std::vector<std::size_t>& repeat_blocks, std::size_t limit) {
    const auto below = static_cast<std::size_t>(
        std::lower_bound(repeat_blocks.begin(), repeat_blocks.end(), limit) -
        repeat_blocks.begin());
    // Blocks [0, p) with p in (repeat_blocks[j - 1], end] hold the repeats
    // up to j - 1, the highest being the one to bury.
    for (std::size_t j = below; j > 0; --j) {
        const std::size_t end = j == below ? limit : repeat_blocks[j];
        if (repeat_blocks[j - 1] + kBuriedRepeatDepth + 1 <= end) {
            return end;
        }
    }
    // Without repeats below the limit the whole run passes. Otherwise not even the first repeat
    // can be buried, so the run stops just before it, which may leave 0 blocks.
    return below == 0 ? limit : repeat_blocks[0];
}

// Uses up the branch it is called on, but the refusals come before anything is moved out of it. A
// count above 0 from passing_prefix for this branch meets the burial test below.
std::optional<CheckedBranch> CheckedBranch::front(std::size_t count) && {
    if (count == 0 || count > blocks_.size()) {
        return std::nullopt;
    }
    std::vector<std::size_t> repeats;
    for (std::size_t at : repeat_blocks_) {
        if (at < count) {
            if (at + kBuriedRepeatDepth > count - 1) {
                return std::nullopt;
            }
            repeats.push_back(at);
        }
    }
    CheckedBranch branch;
    blocks_.resize(count);
    // The work is summed after the cut and before the move, so it covers exactly the blocks that
    // are kept.
    branch.work_ = total_work(blocks_);
    branch.blocks_ = std::move(blocks_);
    branch.first_index_ = first_index_;
    branch.previous_hash_ = std::move(previous_hash_);
    branch.repeat_blocks_ = std::move(repeats);
    return branch;
}

// On failure the blocks are handed back in result.blocks; on success they move into the branch.
// Unlike in check_chain, bad_block is a position within the branch, so the caller adds first_index
// to get the chain position.
BranchCheck check_branch(json::Array blocks, std::size_t first_index, const json::Value& before,
                         unsigned threads) {
    BranchCheck result;
    auto fail = [&](std::size_t at, std::string reason) {
        result.failure.ok = false;
        result.failure.bad_block = at;
        result.failure.reason = std::move(reason);
        result.blocks = std::move(blocks);
        return std::move(result);
    };
    if (blocks.empty()) {
        return fail(0, "the branch holds no block");
    }
    const json::Value* before_hash = before.find("hash");
    if (first_index == 0 || before_hash == nullptr || !before_hash->is_string()) {
        return fail(0, "the branch does not follow a block of this chain");
    }
    std::vector<std::string> faults;
    std::vector<std::vector<std::string>> keys;
    if (const std::size_t bad = check_range(blocks, &before, first_index, threads, faults, keys);
        bad != kNone) {
        return fail(bad, faults[bad]);
    }
    // A repeat is tolerated where check_chain tolerates it, but only deep
    // enough below the end; the first one nearer the end fails.
    const std::size_t last = blocks.size() - 1;
    std::vector<std::size_t> repeats;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The per-block set only serves to tell a repeat inside one block from a repeat of an
        // earlier block, which get different reasons. The key is copied into it first because the
        // insert into seen moves it away.
        std::unordered_set<std::string> in_block;
        for (std::string& key : keys[i]) {
            const char* why = nullptr;
            if (!in_block.insert(key).second) {
                why = "two transactions carry the same signature";
            } else if (!seen.insert(std::move(key)).second) {
                why = "a transaction's signature is already on the branch";
            }
            if (why == nullptr) {
                continue;
            }
            if (i + kBuriedRepeatDepth > last) {
                result.shallow_repeat = true;
                // repeats is ascending because i only rises, as passing_prefix requires. It holds
                // just the repeats already accepted as buried in the full branch, which may be too
                // shallow once the branch is cut at i.
                result.passing = passing_prefix(repeats, i);
                return fail(i, why);
            }
            repeats.push_back(i);
        }
    }
    CheckedBranch branch;
    branch.work_ = total_work(blocks);
    branch.blocks_ = std::move(blocks);
    branch.first_index_ = first_index;
    branch.previous_hash_ = before_hash->as_string();
    branch.repeat_blocks_ = std::move(repeats);
    result.branch = std::move(branch);
    return result;
}

}  // namespace vrax::ledger
