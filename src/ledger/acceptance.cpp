// Acceptance rules for what reaches the ledger from outside: transactions
// posted by wallets and blocks posted by peers.
#include "ledger/blockchain.h"

#include "crypto/keys.h"
#include "ledger/block_hash.h"
#include "ledger/rules.h"

#include <unordered_set>

namespace vrax::ledger {

namespace {

const json::Value* member(const json::Value& v, std::string_view name) {
    return v.find(name);
}

// Once this has returned true, the member can be dereferenced and read with as_string without a
// null test; the fault functions below rely on that.
bool is_string_member(const json::Value& v, std::string_view name) {
    const json::Value* m = member(v, name);
    return m != nullptr && m->is_string();
}

bool is_integer_member(const json::Value& v, std::string_view name) {
    const json::Value* m = member(v, name);
    return m != nullptr && m->is_integer();
}

// An empty text also has no character other than '0', so it is the length bound that turns it
// away.
bool is_zero_run(const std::string& s) {
    return s.size() >= MIN_DIFFICULTY.size() && s.size() <= MAX_DIFFICULTY.size() &&
           s.find_first_not_of('0') == std::string::npos;
}

}  // namespace

namespace rules {

// Gives an empty string for a good payment, otherwise a phrase without a subject, which
// block_fault_impl puts after "transaction 2 ". The shape check must come first, because the lines
// after it dereference members without testing them. A null verifier means the plain
// crypto::verify_signature is used.
std::string transaction_fault(const json::Value& tx, crypto::SignatureVerifier* verifier) {
    if (std::string fault = transaction_shape_fault(tx); !fault.empty()) {
        return fault;
    }
    const std::string& sender = member(tx, "sender")->as_string();
    std::string message =
        crypto::signing_message(sender, member(tx, "recipient")->as_string(),
                                member(tx, "amount")->as_integer().to_string(),
                                member(tx, "timestamp")->as_integer().to_string());
    const std::string& signature = member(tx, "signature")->as_string();
    if (!(verifier != nullptr ? verifier->verify(sender, message, signature)
                              : crypto::verify_signature(sender, message, signature))) {
        return "has a signature that does not verify for its sender";
    }
    return {};
}

std::string transaction_shape_fault(const json::Value& tx) {
    if (!tx.is_object()) {
        return "is not an object";
    }
    // Tested before the required texts, so a coinbase is reported as one even when it has no
    // signature. As block_fault_impl sends the transactions after the first through here, this
    // also keeps a second coinbase out of a block.
    if (const json::Value* s = member(tx, "sender");
        s && s->is_string() && s->as_string() == "coinbase") {
        return "is a coinbase";
    }
    if (!is_string_member(tx, "sender") || !is_string_member(tx, "recipient") ||
        !is_string_member(tx, "signature")) {
        return "needs text sender, recipient and signature";
    }
    // The type test has to stay on the left: it guards the as_integer call. Zero is refused along
    // with negative amounts.
    if (!is_integer_member(tx, "amount") || member(tx, "amount")->as_integer().sign() <= 0) {
        return "needs an integer amount above 0";
    }
    if (!is_integer_member(tx, "timestamp")) {
        return "needs an integer timestamp";
    }
    return {};
}

namespace {

// Returns the first broken rule as text, or an empty string. The order matters: step 1 establishes
// the member types that later steps dereference unchecked, and the signatures, checked one by one,
// come last. index is the height the block must have, and previous is the block it must link to.
std::string block_fault_impl(const json::Value& block, const json::Value* previous,
                             std::size_t index, crypto::SignatureVerifier* verifier,
                             bool verify_signatures) {
    // 1. Shape.
    if (!block.is_object()) {
        return "block is not an object";
    }
    for (const char* name : {"index", "timestamp", "nonce"}) {
        if (!is_integer_member(block, name)) {
            return std::string(name) + " must be an integer";
        }
    }
    for (const char* name : {"previous_hash", "difficulty", "hash"}) {
        if (!is_string_member(block, name)) {
            return std::string(name) + " must be a text";
        }
    }
    const json::Value* txs_value = member(block, "transactions");
    if (txs_value == nullptr || !txs_value->is_array()) {
        return "transactions must be an array of objects";
    }
    const json::Array& txs = txs_value->as_array();
    for (const json::Value& tx : txs) {
        if (!tx.is_object()) {
            return "transactions must be an array of objects";
        }
    }

    // 2. Height.
    if (member(block, "index")->as_integer() != json::Integer(static_cast<std::int64_t>(index))) {
        return "index does not follow the chain (expected " + std::to_string(index) + ")";
    }
    // 3. Link.
    const json::Value* tip_hash = previous == nullptr ? nullptr : previous->find("hash");
    // A null tip_hash covers both a missing previous block and one without a hash, so without a
    // previous block nothing gets past this step.
    if (tip_hash == nullptr || !(*tip_hash == *member(block, "previous_hash"))) {
        return "previous_hash does not match the tip";
    }
    // 4. Proof of work.
    const std::string& hash = member(block, "hash")->as_string();
    const std::string& difficulty = member(block, "difficulty")->as_string();
    // Recomputed from the block with its "hash" member left out, so a change to another member
    // shows up here.
    if (hash != block_hash(block)) {
        return "hash does not match the block's content";
    }
    // An empty difficulty would pass this prefix test, as zero characters are compared; step 5
    // refuses it by its length.
    if (hash.compare(0, difficulty.size(), difficulty) != 0) {
        return "hash does not begin with the difficulty";
    }
    // 5. Difficulty.
    if (!is_zero_run(difficulty)) {
        return "difficulty must be 2 to 8 zeros";
    }
    // 6. Coinbase.
    const json::Value* reward = txs.empty() ? nullptr : member(txs.front(), "amount");
    // Both pointers are null for an empty list, which is therefore refused here. The coinbase
    // needs a recipient and the exact reward, but no signature is asked of it.
    const json::Value* first_sender = txs.empty() ? nullptr : member(txs.front(), "sender");
    if (first_sender == nullptr || !first_sender->is_string() ||
        first_sender->as_string() != "coinbase" || !is_string_member(txs.front(), "recipient") ||
        reward == nullptr || !reward->is_integer() ||
        reward->as_integer() != json::Integer(BLOCK_REWARD)) {
        return "first transaction must be a coinbase of " + std::to_string(BLOCK_REWARD);
    }
    // 7. Payments.
    if (txs.size() - 1 > MAX_BLOCK_TRANSACTIONS) {
        return "more than " + std::to_string(MAX_BLOCK_TRANSACTIONS) +
               " transactions after the coinbase";
    }
    // Starts after the coinbase at 0, so the number in the message is the position in the array.
    for (std::size_t i = 1; i < txs.size(); ++i) {
        std::string fault = verify_signatures ? transaction_fault(txs[i], verifier)
                                              : transaction_shape_fault(txs[i]);
        if (!fault.empty()) {
            return "transaction " + std::to_string(i) + " " + fault;
        }
    }
    return {};
}

}  // namespace

std::string block_fault(const json::Value& block, const json::Value* previous, std::size_t index,
                        crypto::SignatureVerifier* verifier) {
    return block_fault_impl(block, previous, index, verifier, true);
}

// Applies the same rules as block_fault except that payment signatures are checked for presence
// and type, not verified. An empty result therefore does not show that the senders signed.
std::string block_fault_unsigned(const json::Value& block, const json::Value* previous,
                                 std::size_t index) {
    return block_fault_impl(block, previous, index, nullptr, false);
}

// Covers the hash and difficulty rules alone and says nothing of height, link or transactions. The
// cheap prefix comparison runs first, so a block that fails it is not hashed.
bool proves_work(const json::Value& block) {
    const json::Value* hash = member(block, "hash");
    const json::Value* difficulty = member(block, "difficulty");
    if (hash == nullptr || difficulty == nullptr || !hash->is_string() ||
        !difficulty->is_string() || !is_zero_run(difficulty->as_string())) {
        return false;
    }
    const std::string& h = hash->as_string();
    return h.compare(0, difficulty->as_string().size(), difficulty->as_string()) == 0 &&
           h == block_hash(block);
}

}  // namespace rules

// The caller must hold chain_lock, so that the mempool and the chain are looked up in the same
// state. A payment is refused when its signature key is already in either one.
bool Blockchain::check_transaction_held(const Transaction& tx) const {
    if (!rules::transaction_fault(tx).empty()) {
        return false;
    }
    const std::string& sig = member(tx, "signature")->as_string();
    std::string key = signature_key(sig);
    return !mempool_signatures_.contains_key(key) && chain_signature_count(key) == 0;
}

BlockVerdict Blockchain::check_block_held(const Block& block) const {
    auto refuse = [](std::string reason) { return BlockVerdict{false, std::move(reason)}; };

    // The chain length doubles as the index expected of the next block, since indexes count from
    // 0. tip_block is not called on an empty chain.
    if (std::string fault =
            rules::block_fault(block, length() == 0 ? nullptr : &tip_block(), length());
        !fault.empty()) {
        return refuse(std::move(fault));
    }
    const json::Array& txs = member(block, "transactions")->as_array();
    // 8. Signatures not repeated, within the block or against the chain.
    std::unordered_set<std::string> seen;
    // Transactions without a signature are skipped. The mempool is not consulted, unlike in
    // check_transaction_held, so a payment still waiting there does not block its own block.
    for (const json::Value& tx : txs) {
        const std::string* sig = SignatureIndex::signature_of(tx);
        if (sig == nullptr) {
            continue;
        }
        std::string key = signature_key(*sig);
        if (!seen.insert(key).second) {
            return refuse("two transactions carry the same signature");
        }
        if (chain_signature_count(key) > 0) {
            return refuse("a transaction's signature is already on the chain");
        }
    }
    return {true, {}};
}

bool Blockchain::check_transaction(const Transaction& tx) const {
    std::lock_guard lock(chain_lock);
    return check_transaction_held(tx);
}

// The verdict holds for the chain as it was under the lock; the chain may have moved on once this
// returns, so append_peer_block makes its own check.
BlockVerdict Blockchain::check_block(const Block& block) const {
    std::lock_guard lock(chain_lock);
    return check_block_held(block);
}

// Checks and appends under one lock, so the tip the block was checked against is still the tip
// when it is added. A refused block changes nothing.
BlockVerdict Blockchain::append_peer_block(const Block& block) {
    std::lock_guard lock(chain_lock);
    BlockVerdict verdict = check_block_held(block);
    if (!verdict.accepted) {
        return verdict;
    }
    const json::Array& txs = block.find("transactions")->as_array();
    bool changed = false;
    json::Array kept = mempool_after(txs, &changed);
    // kept may be passed by pointer here, so it must not be moved from until the next line. If
    // this call throws, set_mempool is not reached.
    change_chain(length(), json::Array{block}, mempool_file_due(changed) ? &kept : nullptr);
    set_mempool(std::move(kept));
    return verdict;
}

}  // namespace vrax::ledger
