#include "ledger/chain_check.h"

#include "ledger/blockchain.h"
#include "ledger/rules.h"
#include "ledger/signature_index.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vrax::ledger {

std::string ChainCheck::failure() const {
    return ok ? std::string() : "block " + std::to_string(bad_block) + ": " + reason;
}

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Lowers `target` to `value` unless it is already lower.
void lower_to(std::atomic<std::size_t>& target, std::size_t value) {
    std::size_t seen = target.load(std::memory_order_relaxed);
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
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

    // Each block is checked against the one before it alone, so blocks can be
    // checked in any order on any thread; the lowest failing position wins.
    // A block above a failure already found is skipped, never one below it, so
    // the lowest failure is always checked and the answer does not depend on
    // the thread count or on scheduling.
    const std::size_t n = blocks.size();
    std::vector<std::string> faults(n);
    std::vector<std::vector<std::string>> keys(n);  // signature keys, block by block
    std::atomic<std::size_t> next{1};
    std::atomic<std::size_t> first_bad{kNone};
    auto work = [&] {
        // Most chains have few senders, each signing many payments.
        crypto::SignatureVerifier verifier;
        constexpr std::size_t kBatch = 8;
        for (;;) {
            const std::size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (begin >= n) {
                return;
            }
            for (std::size_t i = begin; i < std::min(n, begin + kBatch); ++i) {
                if (i > first_bad.load(std::memory_order_relaxed)) {
                    return;
                }
                faults[i] = rules::block_fault(blocks[i], &blocks[i - 1], i, &verifier);
                if (!faults[i].empty()) {
                    lower_to(first_bad, i);
                    continue;
                }
                for (const json::Value& tx : blocks[i].find("transactions")->as_array()) {
                    if (const std::string* sig = SignatureIndex::signature_of(tx)) {
                        keys[i].push_back(signature_key(*sig));
                    }
                }
            }
        }
    };
    unsigned count = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    count = static_cast<unsigned>(std::min<std::size_t>(count, n - 1));
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < count; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads give the same answer
        }
    }
    work();
    helpers.clear();  // joins

    if (const std::size_t bad = first_bad.load(); bad != kNone) {
        return fail(bad, faults[bad]);
    }
    std::unordered_set<std::string> seen;
    for (std::size_t i = 1; i < n; ++i) {
        for (std::string& key : keys[i]) {
            if (!seen.insert(std::move(key)).second) {
                ++result.repeated_signatures;
                if (!result.first_repeat_block) {
                    result.first_repeat_block = i;
                }
            }
        }
    }
    return result;
}

}  // namespace vrax::ledger
