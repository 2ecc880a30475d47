// What a node tells its peers about its chain (tip, locator, pages of blocks),
// and the reorganisation onto a branch with more work.
#include "ledger/blockchain.h"

#include "json/writer.h"
#include "ledger/rules.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>
#include <unistd.h>

namespace vrax::ledger {

namespace {

// The fallback text lets the reorganisation message be printed even for a tip without a string
// hash.
std::string hash_text(const Block& block) {
    const json::Value* h = block.find("hash");
    return h != nullptr && h->is_string() ? h->as_string() : std::string("(none)");
}

}  // namespace

// Length, hash and work are read under one lock, so they describe the same chain even while
// another thread waits to replace it. On an empty chain the hash and work keep their defaults,
// since there is no last element to read.
ChainTip Blockchain::tip() const {
    std::lock_guard lock(chain_lock);
    ChainTip t;
    t.length = length();
    if (t.length > 0) {
        if (const json::Value* h = tip_block().find("hash")) {
            t.hash = *h;
        }
        t.work = places_.back().work;
    }
    return t;
}

// Lists hashes from the tip down to the genesis block, one by one at first and then with doubling
// gaps, so the list stays short on a long chain. With 30 blocks it takes 29 down to 20, which
// makes ten hashes; the step then grows to 2, 4, 8 and 16, giving 18, 14, 6 and finally 0.
std::vector<std::string> Blockchain::locator() const {
    std::lock_guard lock(chain_lock);
    std::vector<std::string> hashes;
    if (length() == 0) {
        return hashes;
    }
    // recent_ holds the last blocks of the chain, so its first element is block length() -
    // recent_.size(), and older hashes come from index_. A block without a usable hash adds
    // nothing, so the ten tested below are hashes gathered, not positions visited.
    auto add = [&](std::size_t i) {
        const std::size_t first_recent = length() - recent_.size();
        if (i >= first_recent) {
            const json::Value* h = recent_[i - first_recent].find("hash");
            if (h != nullptr && h->is_string()) {
                hashes.push_back(h->as_string());
            }
        } else if (auto h = index_->hash_at(i)) {
            hashes.push_back(std::move(*h));
        }
    };
    std::size_t step = 1;
    for (std::size_t i = length() - 1; i > 0;) {
        add(i);
        if (hashes.size() >= 10) {
            step *= 2;
        }
        // Positions are unsigned, so the comparison keeps the subtraction from wrapping. Reaching
        // 0 ends the loop, which leaves the genesis block to the single add(0) after it.
        i = i > step ? i - step : 0;
    }
    add(0);
    return hashes;
}

std::optional<std::size_t> Blockchain::find_block(std::string_view hash) const {
    std::lock_guard lock(chain_lock);
    auto at = index_->find_hash(hash);
    // A position at or past the current length counts as not found, so callers get only positions
    // that exist in the chain.
    if (!at || *at >= length()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*at);
}

std::optional<std::string> Blockchain::hash_at(std::size_t index) const {
    std::lock_guard lock(chain_lock);
    if (index >= length()) {
        return std::nullopt;
    }
    const std::size_t first_recent = length() - recent_.size();
    if (index >= first_recent) {
        const json::Value* h = recent_[index - first_recent].find("hash");
        if (h == nullptr || !h->is_string()) {
            return std::nullopt;
        }
        return h->as_string();
    }
    return index_->hash_at(index);
}

// The span includes the block at index itself and runs to the tip. places_ holds running totals,
// so with totals 0, 5 and 9 for blocks 0 to 2, index 2 gives 9 - 5 = 4 and index 1 gives 9 - 0 =
// 9.
Work Blockchain::work_above(std::size_t index) const {
    std::lock_guard lock(chain_lock);
    if (index >= length()) {
        return 0;
    }
    // The work up to a block counts from block 1; the genesis block adds none
    // to chain_work but does to a span that starts with it.
    const Work below = index == 0 ? 0 : places_[index - 1].work;
    Work above = places_.back().work - below;
    if (index == 0) {
        above = add_work(above, block_work(read_block(0)));
    }
    return above;
}

std::optional<Block> Blockchain::block_at(std::size_t index) const {
    std::lock_guard lock(chain_lock);
    if (index >= length()) {
        return std::nullopt;
    }
    return read_block(index);
}

// Compares the branch with the chain as it stands now, then swaps it in, all under one lock so
// that the chain cannot move between the tests and the change. The early returns come before
// change_chain, so a branch that is turned down leaves chain and mempool as they were.
BranchVerdict Blockchain::adopt_branch(const CheckedBranch& branch) {
    using Outcome = BranchVerdict::Outcome;
    BranchVerdict verdict;
    const json::Array& blocks = branch.blocks();
    const std::size_t fork = branch.first_index();

    std::lock_guard lock(chain_lock);
    // A fork equal to length() is accepted: the branch then extends the tip and takes nothing off.
    // A fork of 0 would replace the genesis block and has no block below it to compare.
    if (fork == 0 || fork > length() || blocks.empty()) {
        verdict.reason = "the branch starts at block " + std::to_string(fork) +
                         ", beyond the chain of " + std::to_string(length()) + " blocks";
        return verdict;
    }
    const Block below_block = read_block(fork - 1);
    const json::Value* below = below_block.find("hash");
    // The branch was checked on top of one particular block, before this lock was taken. Matching
    // that block's hash shows the earlier check still applies at this position.
    if (below == nullptr || !below->is_string() || below->as_string() != branch.previous_hash()) {
        verdict.reason = "block " + std::to_string(fork - 1) + " is no longer the one it follows";
        return verdict;
    }
    // The difference of two running totals is the work of blocks fork up to the tip. Totals of 30
    // at the tip and 22 at fork - 1 give 8; when fork equals length() both are the same entry and
    // the result is 0.
    verdict.own_work = places_.back().work - places_[fork - 1].work;
    verdict.branch_work = branch.work();
    if (!prefer_branch(verdict.branch_work, verdict.own_work)) {
        verdict.outcome = Outcome::less_work;
        verdict.reason = "the branch carries work " + std::to_string(verdict.branch_work) +
                         ", not more than the " + std::to_string(verdict.own_work) +
                         " of the blocks it would take off";
        return verdict;
    }

    // No payment of the branch may be on the chain below the fork, unless
    // older nodes mined it there and the branch buries it as check_branch
    // would.
    const std::size_t last = blocks.size() - 1;
    std::vector<std::size_t> repeats = branch.repeat_blocks();
    std::size_t below_fork_repeats = 0;
    std::unordered_set<std::string> branch_keys;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (const json::Value& tx : blocks[i].find("transactions")->as_array()) {
            const std::string* sig = SignatureIndex::signature_of(tx);
            if (sig == nullptr) {
                continue;
            }
            std::string key = signature_key(*sig);
            // A later copy within the branch is check_branch's repeat.
            if (!branch_keys.contains(key) && chain_signature_count(key, fork) > 0) {
                // The same burial test as in check_branch. If the depth were 3 and the branch had
                // ten blocks, last would be 9: a repeat in block 6 passes, as 6 + 3 = 9, and one
                // in block 7 is refused.
                if (i + kBuriedRepeatDepth > last) {
                    // Repeats found in this loop were appended after those the branch brought
                    // along, so the list may be out of order, and passing_prefix does a binary
                    // search that needs it ascending.
                    std::sort(repeats.begin(), repeats.end());
                    verdict.outcome = Outcome::refused;
                    verdict.refused_block = i;
                    verdict.passing = passing_prefix(repeats, i);
                    verdict.reason = "block " + std::to_string(fork + i) +
                                     ": a transaction's signature is already on the chain";
                    return verdict;
                }
                repeats.push_back(i);
                ++below_fork_repeats;
            }
            branch_keys.insert(std::move(key));
        }
    }

    // The mempool as it will be: the payments of the blocks taken off, in
    // chain order, each when it passes what a posted payment must pass
    // against the new chain and the mempool rebuilt so far; then the waiting
    // payments the branch does not carry.
    const std::size_t old_length = length();
    // The old length, the old tip's hash and the blocks to be removed must be read before
    // change_chain, because afterwards these positions belong to the branch.
    const std::string old_tip = hash_text(tip_block());
    std::vector<Block> taken_off;
    for (std::size_t h = fork; h < old_length; ++h) {
        taken_off.push_back(read_block(h));
    }
    json::Array carried;
    for (const Block& block : blocks) {
        for (const json::Value& tx : block.find("transactions")->as_array()) {
            carried.push_back(tx);
        }
    }
    // Signatures found only in blocks at or above the fork on the old chain do not count here,
    // since those blocks are about to go. Counting them would keep their own payments from
    // returning.
    auto on_new_chain = [&](const std::string& key) {
        return branch_keys.count(key) != 0 || chain_signature_count(key, fork) > 0;
    };
    json::Array rebuilt;
    SignatureIndex rebuilt_signatures;
    std::map<std::string, std::size_t> not_returned;  // reason -> count
    for (const Block& block : taken_off) {
        const json::Value* txs = block.find("transactions");
        if (txs == nullptr || !txs->is_array()) {
            continue;
        }
        for (const json::Value& tx : txs->as_array()) {
            const json::Value* sender = tx.find("sender");
            if (sender != nullptr && sender->is_string() && sender->as_string() == "coinbase") {
                continue;  // a block's reward, no payment
            }
            // This test has to come first: the signature lookup after it uses the result without a
            // null test and relies on the payment having passed.
            if (!rules::transaction_fault(tx).empty()) {
                ++not_returned["fails the payment rules"];
                continue;
            }
            const std::string key = signature_key(tx.find("signature")->as_string());
            if (on_new_chain(key)) {
                ++not_returned["on the new chain"];
                continue;
            }
            if (rebuilt_signatures.contains_key(key)) {
                ++not_returned["its signature already waits"];
                continue;
            }
            // Adding the signature at once lets later payments be compared with it. Returned
            // payments go in before waiting ones, so when both carry the same signature the
            // returned one stays.
            rebuilt_signatures.add(tx);
            rebuilt.push_back(tx);
            verdict.returned.push_back(tx);
        }
    }
    // Waiting payments are tested only for being carried already, not against the payment rules
    // again. One without a signature has no key to look up, so it is compared by value with the
    // branch's transactions. Those left out here are not counted in not_returned.
    for (const Transaction& tx : mempool_) {
        if (const std::string* sig = SignatureIndex::signature_of(tx)) {
            const std::string key = signature_key(*sig);
            if (on_new_chain(key) || rebuilt_signatures.contains_key(key)) {
                continue;
            }
        } else if (std::any_of(carried.begin(), carried.end(),
                               [&](const json::Value& c) { return json::same_value(tx, c); })) {
            continue;
        }
        rebuilt_signatures.add(tx);
        rebuilt.push_back(tx);
    }

    // The chain file and the mempool file change in one crash-safe step.
    change_chain(fork, blocks, &rebuilt);
    set_mempool(std::move(rebuilt));

    verdict.outcome = Outcome::adopted;
    verdict.repeated_signatures = branch.repeated_signatures() + below_fork_repeats;
    // With an old length of 100, a fork at 97 and five branch blocks, depth is 3 for blocks 97 to
    // 99, added is 5 and the new tip is block 101.
    verdict.depth = old_length - fork;
    verdict.added = blocks.size();
    verdict.resurrected = verdict.returned.size();
    if (verdict.depth > 0) {
        // The retarget pending was worked out on blocks that are gone; the
        // next mined block takes the difficulty of the new tip.
        next_difficulty_.reset();
        std::string dropped;
        std::size_t dropped_count = 0;
        // The map is ordered by reason, so the text has a stable order, for example "2 fails the
        // payment rules, 1 on the new chain".
        for (const auto& [reason, count] : not_returned) {
            dropped += (dropped.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
            dropped_count += count;
        }
        std::printf(
            "\U0001f500 Reorganisation of depth %zu: old tip #%zu %s, new tip #%zu %s; %zu "
            "payment(s) back in the mempool, %zu not returned%s\n",
            verdict.depth, old_length - 1, old_tip.c_str(), length() - 1,
            hash_text(tip_block()).c_str(), verdict.resurrected, dropped_count,
            dropped.empty() ? "" : (" (" + dropped + ")").c_str());
        std::fflush(stdout);
    }
    return verdict;
}

}  // namespace vrax::ledger
