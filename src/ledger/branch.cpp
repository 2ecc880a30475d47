// What a node tells its peers about its chain (tip, locator, pages of blocks),
// and the reorganisation onto a branch with more work.
#include "ledger/blockchain.h"

#include "json/writer.h"
#include "ledger/rules.h"

#include <cstdio>
#include <map>

namespace vrax::ledger {

namespace {

std::string hash_text(const Block& block) {
    const json::Value* h = block.find("hash");
    return h != nullptr && h->is_string() ? h->as_string() : std::string("(none)");
}

}  // namespace

ChainTip Blockchain::tip() const {
    std::lock_guard lock(chain_lock);
    ChainTip t;
    t.length = chain_.size();
    if (!chain_.empty()) {
        if (const json::Value* h = chain_.back().find("hash")) {
            t.hash = *h;
        }
    }
    t.work = work_;
    return t;
}

std::vector<std::string> Blockchain::locator() const {
    std::lock_guard lock(chain_lock);
    std::vector<std::string> hashes;
    if (chain_.empty()) {
        return hashes;
    }
    auto add = [&](std::size_t i) {
        if (const json::Value* h = chain_[i].find("hash"); h != nullptr && h->is_string()) {
            hashes.push_back(h->as_string());
        }
    };
    std::size_t step = 1;
    for (std::size_t i = chain_.size() - 1; i > 0;) {
        add(i);
        if (hashes.size() >= 10) {
            step *= 2;
        }
        i = i > step ? i - step : 0;
    }
    add(0);
    return hashes;
}

std::optional<std::size_t> Blockchain::find_block(std::string_view hash) const {
    std::lock_guard lock(chain_lock);
    auto it = hash_index_.find(std::string(hash));
    if (it == hash_index_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> Blockchain::hash_at(std::size_t index) const {
    std::lock_guard lock(chain_lock);
    if (index >= chain_.size()) {
        return std::nullopt;
    }
    const json::Value* h = chain_[index].find("hash");
    if (h == nullptr || !h->is_string()) {
        return std::nullopt;
    }
    return h->as_string();
}

Work Blockchain::work_above(std::size_t index) const {
    std::lock_guard lock(chain_lock);
    if (index >= chain_.size()) {
        return 0;
    }
    return total_work(std::span<const json::Value>(chain_.data() + index, chain_.size() - index));
}

std::optional<Block> Blockchain::block_at(std::size_t index) const {
    std::lock_guard lock(chain_lock);
    if (index >= chain_.size()) {
        return std::nullopt;
    }
    return chain_[index];
}

std::string Blockchain::blocks_text(std::size_t from, std::size_t max_blocks,
                                    std::size_t max_bytes) const {
    std::lock_guard lock(chain_lock);
    std::string out = "[";
    for (std::size_t i = from, n = 0; i < chain_.size() && n < max_blocks; ++i, ++n) {
        if (n > 0) {
            if (out.size() >= max_bytes) {
                break;
            }
            out += ',';
        }
        json::write(out, chain_[i], json::Style::Compact);
    }
    out += ']';
    return out;
}

BranchVerdict Blockchain::adopt_branch(const CheckedBranch& branch) {
    using Outcome = BranchVerdict::Outcome;
    BranchVerdict verdict;
    const json::Array& blocks = branch.blocks();
    const std::size_t fork = branch.first_index();

    std::lock_guard lock(chain_lock);
    if (fork == 0 || fork > chain_.size() || blocks.empty()) {
        verdict.reason = "the branch starts at block " + std::to_string(fork) +
                         ", beyond the chain of " + std::to_string(chain_.size()) + " blocks";
        return verdict;
    }
    const json::Value* below = chain_[fork - 1].find("hash");
    if (below == nullptr || !below->is_string() || below->as_string() != branch.previous_hash()) {
        verdict.reason = "block " + std::to_string(fork - 1) + " is no longer the one it follows";
        return verdict;
    }
    const std::span<const json::Value> above(chain_.data() + fork, chain_.size() - fork);
    verdict.own_work = total_work(above);
    verdict.branch_work = branch.work();
    if (!prefer_branch(verdict.branch_work, verdict.own_work)) {
        verdict.outcome = Outcome::less_work;
        verdict.reason = "the branch carries work " + std::to_string(verdict.branch_work) +
                         ", not more than the " + std::to_string(verdict.own_work) +
                         " of the blocks it would take off";
        return verdict;
    }

    // No payment of the branch may be on the chain below the fork: the
    // chain's signatures minus those of the blocks that would go.
    SignatureIndex going;
    for (const Block& block : above) {
        if (const json::Value* txs = block.find("transactions"); txs && txs->is_array()) {
            for (const json::Value& tx : txs->as_array()) {
                going.add(tx);
            }
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (const json::Value& tx : blocks[i].find("transactions")->as_array()) {
            const std::string* sig = SignatureIndex::signature_of(tx);
            if (sig == nullptr) {
                continue;
            }
            const std::string key = signature_key(*sig);
            if (chain_signatures_.count_key(key) > going.count_key(key)) {
                verdict.outcome = Outcome::refused;
                verdict.reason = "block " + std::to_string(fork + i) +
                                 ": a transaction's signature is already on the chain";
                return verdict;
            }
        }
    }

    // Take the blocks above the fork off and put the branch on.
    const std::size_t old_length = chain_.size();
    const std::string old_tip = hash_text(chain_.back());
    json::Array taken_off(
        std::make_move_iterator(chain_.begin() + static_cast<std::ptrdiff_t>(fork)),
        std::make_move_iterator(chain_.end()));
    chain_.resize(fork);
    chain_.insert(chain_.end(), blocks.begin(), blocks.end());
    json::Array carried;
    for (const Block& block : taken_off) {
        for (const json::Value& tx : block.find("transactions")->as_array()) {
            chain_signatures_.remove(tx);
        }
    }
    for (const Block& block : blocks) {
        for (const json::Value& tx : block.find("transactions")->as_array()) {
            chain_signatures_.add(tx);
            carried.push_back(tx);
        }
    }
    chain_changed();
    update_balances();

    // Payments of the blocks taken off wait again, in chain order and ahead
    // of the mempool, when they still could be mined on the new chain.
    json::Array back;
    std::map<std::string, json::Integer> debited;  // by earlier payments taken back
    for (const Block& block : taken_off) {
        const json::Value* txs = block.find("transactions");
        if (txs == nullptr || !txs->is_array()) {
            continue;
        }
        for (const json::Value& tx : txs->as_array()) {
            const std::string* sig = SignatureIndex::signature_of(tx);
            if (sig == nullptr || chain_signatures_.contains(*sig) ||
                mempool_signatures_.contains(*sig) || !rules::transaction_fault(tx).empty()) {
                continue;
            }
            const std::string& sender = tx.find("sender")->as_string();
            const json::Integer& amount = tx.find("amount")->as_integer();
            auto balance = balances_.find(sender);
            if (balance == balances_.end() || !balance->second.is_integer()) {
                continue;
            }
            json::Integer& spent = debited[sender];
            if (balance->second.as_integer() - spent < amount) {
                continue;
            }
            spent = spent + amount;
            mempool_signatures_.add(tx);
            back.push_back(tx);
        }
    }
    verdict.resurrected = back.size();
    verdict.returned = back;
    back.insert(back.end(), std::make_move_iterator(mempool_.begin()),
                std::make_move_iterator(mempool_.end()));
    mempool_ = std::move(back);
    prune_mempool(carried);

    verdict.outcome = Outcome::adopted;
    verdict.depth = old_length - fork;
    verdict.added = blocks.size();
    save();
    if (verdict.depth > 0) {
        std::printf("\U0001f500 Reorganisation of depth %zu: old tip #%zu %s, new tip #%zu %s\n",
                    verdict.depth, old_length - 1, old_tip.c_str(), chain_.size() - 1,
                    hash_text(chain_.back()).c_str());
        std::fflush(stdout);
    }
    return verdict;
}

}  // namespace vrax::ledger
