#include "ledger/blockchain.h"

#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace vrax::ledger {

namespace fs = std::filesystem;

namespace {

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

json::Value read_json_file(const fs::path& path, const char* what) {
    std::string text = json::read_file(path);
    try {
        return json::parse(text);
    } catch (const json::ParseError& e) {
        throw LoadError(std::string(what) + " " + path.string() +
                        " is not valid JSON: " + e.what());
    }
}

// The chain file must hold the chain: anything else read as empty would be
// overwritten by the next save, and an empty chain can never be mined on.
json::Array read_chain_file(const fs::path& path) {
    json::Value v = read_json_file(path, "chain file");
    json::Array* blocks = v.if_array();
    if (blocks == nullptr || blocks->empty()) {
        throw LoadError("chain file " + path.string() + " does not hold a non-empty JSON array");
    }
    return std::move(*blocks);
}

// A mempool file that is JSON but no array is moved aside under a name with
// the time, so that the next save cannot destroy what it held; the mempool
// then starts empty.
json::Array read_mempool_file(const fs::path& path) {
    json::Value v = read_json_file(path, "mempool file");
    if (json::Array* a = v.if_array()) {
        return std::move(*a);
    }
    const std::string stamp = paths::utc_file_stamp();
    fs::path aside;
    std::error_code ec;
    for (int n = 0;; ++n) {
        aside = path;
        aside += std::string(".") + stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".not-array";
        if (!fs::exists(aside, ec)) {
            break;
        }
    }
    fs::rename(path, aside, ec);
    if (ec) {
        throw std::runtime_error(
            "mempool file " + path.string() +
            " does not hold a JSON array and cannot be moved aside: " + ec.message());
    }
    std::printf(
        "\u26a0\ufe0f mempool file %s does not hold a JSON array; kept as %s, the mempool "
        "starts empty\n",
        path.string().c_str(), aside.string().c_str());
    std::fflush(stdout);
    return {};
}

// balance += sign * amount, exactly for integers, in doubles once a double
// is involved.
void add_amount(json::Value& balance, const json::Value& amount, int sign) {
    if (balance.is_integer() && amount.is_integer()) {
        balance = sign > 0 ? balance.as_integer() + amount.as_integer()
                           : balance.as_integer() - amount.as_integer();
        return;
    }
    auto as_double = [](const json::Value& v) {
        return v.is_integer() ? v.as_integer().to_double() : v.as_double();
    };
    balance = as_double(balance) + sign * as_double(amount);
}

}  // namespace

Blockchain::Blockchain(fs::path data_dir, unsigned mining_threads)
    : chain_file_(data_dir / "chain.json"),
      mempool_file_(data_dir / "mempool.json"),
      mining_threads_(mining_threads == 0 ? 1 : mining_threads) {
    // No other thread can see the ledger yet, but the internal operations
    // expect the hold their callers take.
    std::lock_guard lock(chain_lock);
    load();
}

Block make_genesis_block(std::int64_t timestamp) {
    json::Object b;
    b.append_unique("index", 0);
    b.append_unique("timestamp", json::Integer(timestamp));
    b.append_unique("transactions", json::Array{});
    b.append_unique("previous_hash", std::string(64, '0'));
    b.append_unique("nonce", 0);
    b.append_unique("hash", std::string(64, '0'));
    b.append_unique("difficulty", std::string(DIFFICULTY_TARGET));
    return b;
}

bool is_genesis_block(const Block& block) {
    const json::Value* timestamp = block.find("timestamp");
    if (timestamp == nullptr || !timestamp->is_integer()) {
        return false;
    }
    // Equality ignores member order but not extra or missing members; it also
    // takes 0.0 for 0, which the integer checks below rule out.
    Block expected = make_genesis_block(0);
    expected.as_object().set("timestamp", *timestamp);
    return block == expected && block.find("index")->is_integer() &&
           block.find("nonce")->is_integer();
}

Block Blockchain::genesis_block() const {
    return make_genesis_block(now_seconds());
}

void Blockchain::load() {
    json::Array new_chain;
    std::error_code ec;
    if (fs::exists(chain_file_, ec)) {
        new_chain = read_chain_file(chain_file_);
    } else {
        new_chain.push_back(genesis_block());
        // Writes the mempool held now as well, so a mempool file left without
        // its chain is emptied before it is read below.
        std::swap(chain_, new_chain);
        try {
            save();
        } catch (...) {
            std::swap(chain_, new_chain);
            throw;
        }
        std::swap(chain_, new_chain);
    }
    std::optional<json::Array> new_mempool;
    if (fs::exists(mempool_file_, ec)) {
        new_mempool = read_mempool_file(mempool_file_);
    }

    const std::size_t old_length = chain_.size();
    const json::Value* old_tip = chain_.empty() ? nullptr : chain_.back().find("hash");
    const json::Value old_tip_hash = old_tip != nullptr ? *old_tip : json::Value();
    chain_ = std::move(new_chain);
    if (new_mempool) {
        mempool_ = std::move(*new_mempool);
    }
    update_balances();
    chain_signatures_.clear();
    for (const Block& block : chain_) {
        if (const json::Value* txs = block.find("transactions"); txs && txs->is_array()) {
            for (const json::Value& tx : txs->as_array()) {
                chain_signatures_.add(tx);
            }
        }
    }
    mempool_signatures_.clear();
    for (const Transaction& tx : mempool_) {
        mempool_signatures_.add(tx);
    }
    // A crash between the two renames of save leaves a mempool file that still
    // holds payments of the chain's last block.
    const bool any_unsigned = std::any_of(
        mempool_.begin(), mempool_.end(),
        [](const Transaction& tx) { return SignatureIndex::signature_of(tx) == nullptr; });
    json::Array unsigned_on_chain;
    if (any_unsigned) {
        for (const Block& block : chain_) {
            if (const json::Value* txs = block.find("transactions"); txs && txs->is_array()) {
                for (const json::Value& tx : txs->as_array()) {
                    if (SignatureIndex::signature_of(tx) == nullptr) {
                        unsigned_on_chain.push_back(tx);
                    }
                }
            }
        }
    }
    prune_mempool(unsigned_on_chain);
    // A reload that keeps the length and the tip (a sync that found nothing
    // new) must not cut short a search whose block would still be appended.
    const json::Value* new_tip = chain_.empty() ? nullptr : chain_.back().find("hash");
    if (chain_.size() != old_length ||
        !(new_tip != nullptr ? *new_tip == old_tip_hash : old_tip_hash.is_null())) {
        chain_changed();
    } else {
        chain_text_.reset();
        reindex();
    }
}

void Blockchain::save() {
    json::replace_file_atomically(chain_file_, json::to_text(chain_, json::Style::File));
    json::replace_file_atomically(mempool_file_, json::to_text(mempool_, json::Style::File));
}

void Blockchain::update_balances() {
    balances_.clear();
    for (const Block& block : chain_) {
        const json::Value* txs = block.find("transactions");
        if (txs == nullptr || !txs->is_array()) {
            continue;
        }
        for (const json::Value& tx : txs->as_array()) {
            // Only well-formed transactions count; a chain taken over whole or
            // written elsewhere may hold others, which are skipped.
            const json::Value* sender = tx.find("sender");
            const json::Value* recipient = tx.find("recipient");
            const json::Value* amount = tx.find("amount");
            if (sender == nullptr || recipient == nullptr || amount == nullptr ||
                !sender->is_string() || !recipient->is_string() || !amount->is_number()) {
                continue;
            }
            if (sender->as_string() != "coinbase") {
                add_amount(balances_.try_emplace(sender->as_string(), 0).first->second, *amount,
                           -1);
            }
            add_amount(balances_.try_emplace(recipient->as_string(), 0).first->second, *amount, +1);
        }
    }
}

void Blockchain::chain_changed() {
    chain_text_.reset();
    reindex();
    chain_generation_.fetch_add(1, std::memory_order_release);
}

void Blockchain::reindex() {
    hash_index_.clear();
    hash_index_.reserve(chain_.size());
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (const json::Value* h = chain_[i].find("hash"); h != nullptr && h->is_string()) {
            hash_index_.try_emplace(h->as_string(), i);
        }
    }
    work_ = chain_work(chain_);
}

bool Blockchain::add_transaction(const Transaction& tx) {
    std::lock_guard lock(chain_lock);
    if (!check_transaction_held(tx)) {
        return false;
    }
    mempool_.push_back(tx);
    mempool_signatures_.add(tx);
    save();
    return true;
}

json::Value Blockchain::get_balance(const std::string& address) const {
    std::lock_guard lock(chain_lock);
    auto it = balances_.find(address);
    return it != balances_.end() ? it->second : json::Value(0);
}

json::Array Blockchain::get_chain() const {
    std::lock_guard lock(chain_lock);
    return chain_;
}

json::Array Blockchain::get_mempool() const {
    std::lock_guard lock(chain_lock);
    return mempool_;
}

std::size_t Blockchain::chain_length() const {
    std::lock_guard lock(chain_lock);
    return chain_.size();
}

std::shared_ptr<const std::string> Blockchain::chain_compact_text() const {
    std::lock_guard lock(chain_lock);
    if (!chain_text_) {
        chain_text_ =
            std::make_shared<const std::string>(json::to_text(chain_, json::Style::Compact));
    }
    return chain_text_;
}

bool Blockchain::has_block_with_index(const json::Value& index) const {
    static const json::Value kNull;
    std::lock_guard lock(chain_lock);
    for (const Block& block : chain_) {
        const json::Value* i = block.find("index");
        if ((i != nullptr ? *i : kNull) == index) {
            return true;
        }
    }
    return false;
}

void Blockchain::replace_chain(const json::Array& blocks) {
    if (blocks.empty()) {
        // load would refuse the file written, and the chain file would be lost.
        throw LoadError("a chain to take over needs at least one block");
    }
    std::lock_guard lock(chain_lock);
    json::replace_file_atomically(chain_file_, json::to_text(blocks, json::Style::File));
    load();
}

std::optional<std::string> Blockchain::next_difficulty() const {
    std::lock_guard lock(chain_lock);
    return next_difficulty_;
}

void Blockchain::prune_mempool(const json::Array& carried) {
    json::Array kept;
    kept.reserve(mempool_.size());
    for (Transaction& tx : mempool_) {
        // A signed entry goes once the chain carries its signature in any
        // form (extra members, mirrored s): mining it again would debit the
        // sender twice and make a block every peer refuses. Equality, with
        // NaN equal to itself, covers the entries without a signature.
        bool gone = false;
        if (const std::string* sig = SignatureIndex::signature_of(tx)) {
            gone = chain_signatures_.contains(*sig);
        } else {
            gone = std::any_of(carried.begin(), carried.end(),
                               [&](const json::Value& c) { return json::same_value(tx, c); });
        }
        if (gone) {
            mempool_signatures_.remove(tx);
        } else {
            kept.push_back(std::move(tx));
        }
    }
    mempool_ = std::move(kept);
}

}  // namespace vrax::ledger
