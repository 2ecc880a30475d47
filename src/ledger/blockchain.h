// The ledger: chain, mempool and balances, kept in two JSON files.
//
// Thread-safety: every public operation is safe to call concurrently. Two
// locks, always taken in this order:
//   mine_lock   one mine_block at a time, held for its whole run
//   chain_lock  chain_, mempool_, balances_, next_difficulty_, the signature
//               index, the cached chain text and both files; held briefly,
//               never during the proof-of-work search
#pragma once

#include "json/value.h"
#include "ledger/chain_check.h"
#include "ledger/signature_index.h"
#include "ledger/work.h"
#include "paths/data_dir.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrax::ledger {

using Block = json::Value;
using Transaction = json::Value;

inline constexpr int BLOCK_REWARD = 50;
inline constexpr std::string_view DIFFICULTY_TARGET = "0000";
inline constexpr int ADJUSTMENT_INTERVAL = 10;
inline constexpr int DESIRED_BLOCK_TIME = 600;
inline constexpr std::string_view MIN_DIFFICULTY = "00";
inline constexpr std::string_view MAX_DIFFICULTY = "00000000";
inline constexpr std::size_t MAX_BLOCK_TRANSACTIONS = 10;  // after the coinbase

// The genesis block every new chain starts with, made at `timestamp`: only the
// time differs between nodes, so every node's genesis has the same hash.
Block make_genesis_block(std::int64_t timestamp);

// Whether `block` is a genesis block in that fixed form (any integer
// timestamp, the same seven members in any order, nothing else).
bool is_genesis_block(const Block& block);

// Thrown by the constructor and replace_chain when a file is not valid JSON
// (the message names the file and the position) or when the chain file does
// not hold a non-empty array (the message names the file).
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The outcome of append_peer_block: accepted, or refused with a short reason.
struct BlockVerdict {
    bool accepted = false;
    std::string reason;
};

// Where the chain ends, and what it cost.
struct ChainTip {
    std::size_t length = 0;  // number of blocks, the genesis block included
    json::Value hash;        // the last block's "hash" member; null when it has none
    Work work = 0;           // chain_work of the whole chain
};

// What the proof-of-work searches of a ledger did lately: the nonces they
// hashed and the seconds they took, summed over the last few searches.
struct SearchRate {
    std::uint64_t searches = 0;  // searches counted (0: nothing measured yet)
    std::uint64_t tries = 0;     // nonces hashed
    double seconds = 0;          // wall-clock time of those searches
};

// The outcome of adopt_branch.
struct BranchVerdict {
    enum class Outcome {
        adopted,    // the branch is the chain now
        less_work,  // not more work than the blocks it would take off: kept own
        stale,      // the branch no longer follows a block of the chain
        refused,    // a signature the chain below the fork already carries
    };
    Outcome outcome = Outcome::stale;
    std::string reason;           // for refused and stale: why
    std::size_t depth = 0;        // blocks taken off (adopted; 0 for an extension)
    std::size_t added = 0;        // blocks put on (adopted)
    std::size_t resurrected = 0;  // payments of taken-off blocks back in the mempool
    Work own_work = 0;            // of the blocks above the fork point
    Work branch_work = 0;
};

class Blockchain {
public:
    // Loads (or creates) chain.json and mempool.json in data_dir, which must
    // exist. Throws LoadError for a file that is not JSON or a chain file that
    // is not a non-empty array (files left as they are), and std::runtime_error
    // when a file cannot be read, written or moved. A mempool file that is
    // JSON but no array is moved aside (one line on standard output says
    // where) and the mempool starts empty.
    // mining_threads >= 1 threads search the proof of work; the found block is
    // the same for every count.
    explicit Blockchain(std::filesystem::path data_dir = paths::DATA_DIR(),
                        unsigned mining_threads = 1);

    Blockchain(const Blockchain&) = delete;
    Blockchain& operator=(const Blockchain&) = delete;

    const std::filesystem::path& chain_file() const { return chain_file_; }
    const std::filesystem::path& mempool_file() const { return mempool_file_; }

    // Checks the transaction (check_transaction) and appends it to the
    // mempool, saving both files. False when refused (nothing changes).
    // Throws std::runtime_error when saving fails (the append stays in memory).
    bool add_transaction(const Transaction& tx);

    // The address's balance: an integer (a double only if the chain holds
    // double amounts); the integer 0 for an address never seen.
    json::Value get_balance(const std::string& address) const;

    json::Array get_chain() const;
    json::Array get_mempool() const;
    std::size_t chain_length() const;

    // The chain as compact JSON text (the /api/chain answer without its final
    // line feed); shared and rebuilt lazily after each change.
    std::shared_ptr<const std::string> chain_compact_text() const;

    // Whether a block of the chain has an "index" equal (JSON equality) to
    // `index`; a missing "index" counts as null.
    bool has_block_with_index(const json::Value& index) const;

    // Writes blocks to the chain file and loads both files anew; next_difficulty
    // stays. Throws LoadError for an empty array (nothing written) and
    // LoadError/std::runtime_error from the load; on a load failure the ledger
    // keeps what it held.
    void replace_chain(const json::Array& blocks);

    // Builds, searches and appends a block paying BLOCK_REWARD to address.
    // nullopt when the chain is empty or the tip moved during the search.
    // Throws std::runtime_error when saving fails (the block stays appended).
    std::optional<Block> mine_block(const std::string& address);

    // check_block, then append, prune the mempool, recompute balances, save.
    // Throws std::runtime_error when saving fails (the block stays appended).
    BlockVerdict append_peer_block(const Block& block);

    // The tip, its hash and the work of the whole chain.
    ChainTip tip() const;

    // Hashes of blocks to tell a peer where this chain stands: the last ten
    // blocks, then exponentially sparser, ending with the genesis block's;
    // newest first. Blocks whose "hash" is not a text are left out.
    std::vector<std::string> locator() const;

    // The position of the block whose "hash" is this text (the lowest, should
    // a chain written elsewhere hold two), or nullopt.
    std::optional<std::size_t> find_block(std::string_view hash) const;

    // The "hash" text of the block at `index`; nullopt beyond the tip or when
    // that block's hash is no text.
    std::optional<std::string> hash_at(std::size_t index) const;

    // The work of the blocks from `index` on (0 from the length on).
    Work work_above(std::size_t index) const;

    // A copy of the block at `index`, or nullopt beyond the tip.
    std::optional<Block> block_at(std::size_t index) const;

    // Compact JSON text of the array of blocks from `from` on: at most
    // max_blocks, and no more once max_bytes are reached, but at least one
    // block whenever from < length. "[]" from the length on.
    std::string blocks_text(std::size_t from, std::size_t max_blocks, std::size_t max_bytes) const;

    // Puts the checked branch in place of the blocks above its fork point
    // when it carries more work than they do (prefer_branch), and no
    // signature of it is already on the chain below the fork. The blocks taken
    // off give their payments back to the mempool, first, as far as each still
    // passes the payment rules on the new chain and its sender's balance there
    // covers it (after the ones taken back before it); payments the branch
    // carries leave the mempool. Balances follow, both files are replaced, a
    // search in progress ends, and a reorganisation (depth > 0) prints one line
    // on standard output. Anything but adopted changes nothing. Throws
    // std::runtime_error when saving fails (the new chain stays in memory).
    BranchVerdict adopt_branch(const CheckedBranch& branch);

    // Makes the search in progress, and every later mine_block, end without a
    // block: for a program that is closing while a search may run for long.
    // Safe from any thread; cannot be undone.
    void stop_searches();

    // The tries and seconds of the last kRecentSearches searches that ran
    // (found a nonce or were stopped). Safe from any thread.
    SearchRate search_rate() const;
    static constexpr std::size_t kRecentSearches = 10;

    // The difficulty set by the last retarget for the next mined block, if any.
    std::optional<std::string> next_difficulty() const;

    // The acceptance rules alone, against the ledger as it is now (they take
    // chain_lock). add_transaction and append_peer_block apply the same rules
    // within the hold that also makes their change.
    bool check_transaction(const Transaction& tx) const;
    BlockVerdict check_block(const Block& block) const;

private:
    // Internal operations: run inside a hold of chain_lock (or construction).
    void load();
    void save();
    Block genesis_block() const;
    void update_balances();
    bool check_transaction_held(const Transaction& tx) const;
    BlockVerdict check_block_held(const Block& block) const;
    void _adjust_difficulty();
    // Drops every mempool entry whose signature the chain carries (same
    // signature rule) and every unsigned entry equal to one of `carried`.
    void prune_mempool(const json::Array& carried);
    void chain_changed();
    // Rebuilds hash_index_ and work_ from chain_.
    void reindex();

    std::filesystem::path chain_file_;
    std::filesystem::path mempool_file_;
    unsigned mining_threads_;

    mutable std::mutex mine_lock;   // one mine_block at a time
    mutable std::mutex chain_lock;  // everything below, and both files

    json::Array chain_;
    json::Array mempool_;
    std::map<std::string, json::Value> balances_;  // Integer, or Double
    std::optional<std::string> next_difficulty_;
    SignatureIndex chain_signatures_;
    SignatureIndex mempool_signatures_;
    mutable std::shared_ptr<const std::string> chain_text_;  // cache, null when stale
    std::unordered_map<std::string, std::size_t> hash_index_;  // block "hash" text -> position
    Work work_ = 0;                                            // chain_work(chain_)
    // Bumped by every change of the chain's length or tip hash; the search
    // polls it to stop early.
    std::atomic<std::uint64_t> chain_generation_{0};
    std::atomic<bool> searches_stopped_{false};  // set once by stop_searches
    // Taken alone and briefly, after a search and by search_rate().
    mutable std::mutex search_rate_mutex;                           // guards recent_searches_
    std::deque<std::pair<std::uint64_t, double>> recent_searches_;  // tries, seconds
};

}  // namespace vrax::ledger
