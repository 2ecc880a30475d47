// The ledger: chain, mempool and balances, kept in two JSON files.
//
// The chain lives on disk (ChainStore: chain.json appended to and cut back
// in place, crash-safe through a rollback journal) with derived indexes in
// "index/" beside it (ChainIndex, SQLite; and a compact copy of the chain
// for "/api/chain"). In memory the ledger keeps what its rules need, which
// follows the state and not the history: the balances, each block's place in
// the files and the work up to it, the last blocks (retarget, tip, routes),
// and the mempool. Older blocks are read from chain.json when asked for.
//
// Durability: when a changing call returns, its change is on disk (flushed):
// a crash at any moment leaves chain.json and mempool.json both as before or
// both as after a change, never torn. The indexes follow the chain file and
// are rebuilt from it at the next start whenever they do not match it.
//
// Thread-safety: every public operation is safe to call concurrently. Two
// locks, always taken in this order:
//   mine_lock   one mine_block at a time, held for its whole run
//   chain_lock  the in-memory state, the mempool, balances, next_difficulty_,
//               the files and the indexes; held briefly, never during the
//               proof-of-work search
#pragma once

#include "json/value.h"
#include "ledger/chain_check.h"
#include "ledger/chain_index.h"
#include "ledger/chain_store.h"
#include "ledger/signature_index.h"
#include "ledger/work.h"
#include "paths/data_dir.h"

#include <atomic>
#include <deque>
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
        refused,    // a signature the chain below the fork already carries, in a
                    // block less than kBuriedRepeatDepth below the branch's end
    };
    Outcome outcome = Outcome::stale;
    std::string reason;           // for refused and stale: why
    std::size_t depth = 0;        // blocks taken off (adopted; 0 for an extension)
    std::size_t added = 0;        // blocks put on (adopted)
    std::size_t resurrected = 0;  // payments of taken-off blocks back in the mempool
    json::Array returned;         // those payments, in chain order (to relay them)
    Work own_work = 0;            // of the blocks above the fork point
    Work branch_work = 0;
    // Adopted: signatures repeated in buried blocks (the branch's own and
    // those already below the fork), taken as older nodes mined them.
    std::size_t repeated_signatures = 0;
    // Refused: the refused block (0 = the branch's first), and how many
    // blocks before it would be taken on their own (CheckedBranch::front).
    std::size_t refused_block = 0;
    std::size_t passing = 0;
};

// Bounds of the mempool: anyone can sign payments and nothing else limits
// them. A payment beyond either is refused (MempoolFull) and changes nothing.
inline constexpr std::size_t kMaxMempoolTransactions = 5000;
inline constexpr std::size_t kMaxMempoolBytes = 4 * 1024 * 1024;  // of the file's text

// The outcome of add_transaction beyond accepted/refused.
enum class TxVerdict { accepted, refused, mempool_full };

// A consistent view of the "/api/chain" text (the chain as one compact JSON
// array, without the answer's final line feed) as it was when taken, read
// from disk piece by piece: memory does not grow with the chain, and nothing
// is copied per answer. Blocks appended later do not show. When a
// reorganisation cuts the chain back below what the view holds, the view can
// no longer be had and read() gives nothing (the server then cuts the
// connection, so a client sees a short answer, never a mixed chain).
// One thread at a time per view; views are independent of each other.
class ChainSnapshot {
public:
    struct Shared;
    ChainSnapshot(std::shared_ptr<Shared> shared, std::shared_ptr<const int> fd,
                  std::uint64_t body_size, std::uint64_t epoch);
    std::size_t size() const { return static_cast<std::size_t>(body_size_) + 1; }
    // Up to `max` bytes from `offset` (< size()); empty when they can no
    // longer be had. The view stays valid until the next call.
    std::string_view read(std::size_t offset, std::size_t max);

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const int> fd_;  // the compact copy as it was when taken
    std::uint64_t body_size_;  // the compact copy's bytes before its closing "]"
    std::uint64_t epoch_;
    std::string buffer_;
};

// One entry of an address's history: a transaction that the address sent or
// received, with its block.
struct HistoryEntry {
    json::Value block;      // the block's "index" member (null when missing)
    json::Value time;       // the block's "timestamp" member (null when missing)
    Transaction tx;         // as held
    std::uint64_t height;   // the block's place in the chain
    std::uint32_t position; // the transaction's place in the block
};

// Where a page of history ends: the entry after which the next page starts.
using HistoryCursor = std::pair<std::uint64_t, std::uint32_t>;

struct HistoryPage {
    std::vector<HistoryEntry> entries;  // newest block first, block order within a block
    std::optional<HistoryCursor> next;  // set when more entries may follow
};

// A whole chain written block by block to a file beside chain.json, to be
// put in its place at once (Blockchain::adopt_staged): a chain taken over
// from another node is never held in memory. The file is removed when the
// staged chain is dropped without being adopted. One thread at a time.
class StagedChain {
public:
    ~StagedChain();
    StagedChain(const StagedChain&) = delete;
    StagedChain& operator=(const StagedChain&) = delete;

    // Writes the block after the ones before it. Throws std::runtime_error
    // when the file cannot be written.
    void add(const Block& block);
    std::size_t blocks() const { return blocks_; }
    // chain_work of the blocks added.
    Work work() const { return work_; }

private:
    friend class Blockchain;
    explicit StagedChain(std::filesystem::path file);
    void flush_buffer();
    // Closes the array and flushes the file to disk.
    void finish();

    std::filesystem::path file_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t written_ = 0;
    std::size_t blocks_ = 0;
    Work work_ = 0;
    bool finished_ = false;
};

class Blockchain {
public:
    // Loads (or creates) chain.json and mempool.json in data_dir, which must
    // exist, and the indexes in data_dir/index (rebuilt from chain.json when
    // missing, of another version, or not matching the file's size and tip).
    // A rollback journal left by an interrupted change is played back first.
    // Throws LoadError for a file that is not JSON, a chain file that is not a
    // non-empty array, or a chain file torn at its end with no journal to
    // explain it (the message names the file and the byte offset; nothing is
    // cut back), and std::runtime_error when a file cannot be read, written or
    // moved. A mempool file that is JSON but no array is moved aside (one line
    // on standard output says where) and the mempool starts empty.
    // mining_threads >= 1 threads search the proof of work; the found block is
    // the same for every count.
    explicit Blockchain(std::filesystem::path data_dir = paths::DATA_DIR(),
                        unsigned mining_threads = 1);
    ~Blockchain();

    Blockchain(const Blockchain&) = delete;
    Blockchain& operator=(const Blockchain&) = delete;

    const std::filesystem::path& chain_file() const { return chain_file_; }
    const std::filesystem::path& mempool_file() const { return mempool_file_; }
    const std::filesystem::path& index_dir() const { return index_dir_; }

    // Checks the transaction (check_transaction) and appends it to the
    // mempool, replacing the mempool file (the chain file is not touched).
    // False when refused or when the mempool is full (nothing changes).
    // Throws std::runtime_error when saving fails (the append stays in memory).
    bool add_transaction(const Transaction& tx);
    // As add_transaction, telling a full mempool apart from a refusal.
    TxVerdict submit_transaction(const Transaction& tx);

    // The address's balance: an integer (a double only if the chain holds
    // double amounts); the integer 0 for an address never seen.
    json::Value get_balance(const std::string& address) const;

    // The whole chain, read from disk: costs the chain's size in memory.
    // For tests and small tools; routes stream (chain_snapshot, blocks_text).
    json::Array get_chain() const;
    json::Array get_mempool() const;
    std::size_t chain_length() const;

    // The view that "/api/chain" streams; cheap to take.
    ChainSnapshot chain_snapshot() const;

    // The chain as compact JSON text (the /api/chain answer without its final
    // line feed), read whole from the compact copy: for tests and small chains.
    std::shared_ptr<const std::string> chain_compact_text() const;

    // Whether a block of the chain has an "index" equal (JSON equality) to
    // `index`; a missing "index" counts as null. Answered from memory.
    bool has_block_with_index(const json::Value& index) const;

    // Writes blocks to the chain file (whole, atomically) and loads both files
    // anew; next_difficulty stays. Throws LoadError for an empty array (nothing
    // written) and LoadError/std::runtime_error from the load.
    void replace_chain(const json::Array& blocks);

    // A new, empty staged chain in the data folder; see StagedChain.
    std::unique_ptr<StagedChain> stage_chain() const;

    // Puts the staged chain in place of chain.json (one rename: a crash
    // leaves the old or the new file) and loads the ledger anew from it, as
    // replace_chain does. Throws LoadError for an empty staged chain or a
    // mempool file that cannot be read (nothing changes then), and
    // std::runtime_error when the file cannot be put in place.
    void adopt_staged(StagedChain& staged);

    // Builds, searches and appends a block paying BLOCK_REWARD to address.
    // nullopt when the chain is empty or the tip moved during the search.
    // Throws std::runtime_error when saving fails (nothing changes).
    std::optional<Block> mine_block(const std::string& address);

    // check_block, then append, prune the mempool, update balances, save.
    // Throws std::runtime_error when saving fails (nothing changes).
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

    // A copy of the block at `index` (read from disk unless recent), or
    // nullopt beyond the tip.
    std::optional<Block> block_at(std::size_t index) const;

    // Compact JSON text of the array of blocks from `from` on: at most
    // max_blocks, and no more once max_bytes are reached, but at least one
    // block whenever from < length. "[]" from the length on. Read from the
    // compact copy: only the blocks it answers.
    std::string blocks_text(std::size_t from, std::size_t max_blocks, std::size_t max_bytes) const;

    // One page of the transactions that `address` sent or received (sender or
    // recipient exactly that text), newest block first and in block order
    // within a block, from the address index: at most `limit`, after `after`
    // when given. Reads only the blocks it answers.
    HistoryPage history(const std::string& address, std::optional<HistoryCursor> after,
                        std::size_t limit) const;

    // Every block's "timestamp" member when it is an integer that fits 64
    // bits, else nullopt; in chain order. For the explorer's display order.
    std::vector<std::optional<std::int64_t>> block_times() const;

    // Puts the checked branch in place of the blocks above its fork point
    // when it carries more work than they do (prefer_branch), and no
    // signature of it is already on the chain below the fork, except in
    // blocks kBuriedRepeatDepth or more below its end. The payments of
    // the blocks taken off come back to the mempool, first and in chain order,
    // each exactly when it passes the rules a posted payment must pass
    // (check_transaction) against the new chain and the mempool as rebuilt so
    // far; no balance is looked at. Payments the branch carries leave the
    // mempool. Balances follow; the chain file and the mempool file change in
    // one crash-safe step; a search in progress ends; next_difficulty is
    // dropped (the next block takes the new tip's); a reorganisation (depth >
    // 0) prints one line on standard output that counts the payments not
    // returned, by reason. Anything but adopted changes nothing. Throws
    // std::runtime_error when saving fails (nothing changes).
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

    // Whether the last start rebuilt the indexes from chain.json (missing,
    // other version, not matching), and whether it played back a journal.
    bool reindexed_at_start() const { return reindexed_at_start_; }
    bool rolled_back_at_start() const { return rolled_back_at_start_; }

private:

    // Internal operations: run inside a hold of chain_lock (or construction).
    void load();
    // Loads the state from the indexes when they match the chain file; false
    // when they do not (or cannot be read).
    bool open_indexes();
    // Rebuilds every index and the compact copy from chain.json (rewriting
    // the chain file in its own form first when it is not); loads the state.
    void rebuild_indexes();
    // Takes the mempool (`read`, or the file's when it exists; else the one
    // held stays) and drops what the chain carries.
    void load_mempool(std::optional<json::Array> read = std::nullopt);
    void save_mempool();
    // Puts `mempool` in place in memory, with its signatures and size.
    void set_mempool(json::Array mempool);
    // The mempool without the entries a block that carries `carried` takes:
    // those with a signature among carried's, and unsigned entries equal to
    // one of them. Sets *changed when anything goes.
    json::Array mempool_after(const json::Array& carried, bool* changed) const;
    // Whether a change of the chain must write the mempool file: when the
    // mempool changed, or when the file does not exist yet.
    bool mempool_file_due(bool changed) const;
    Block genesis_block() const;
    bool check_transaction_held(const Transaction& tx) const;
    BlockVerdict check_block_held(const Block& block) const;
    void _adjust_difficulty();
    // Drops every mempool entry whose signature the chain carries (same
    // signature rule) and every unsigned entry equal to one of `carried`.
    // True when anything was dropped.
    bool prune_mempool(const json::Array& carried);
    // Takes the blocks above `fork` off and puts `blocks` on, with the mempool
    // file replaced in the same step when `mempool` is given; then the
    // indexes and the in-memory state follow. Throws when the change cannot
    // be made (nothing changed then).
    void change_chain(std::size_t fork, const json::Array& blocks,
                      const json::Array* mempool = nullptr);
    // The block at height h, from memory or disk.
    Block read_block(std::size_t h) const;
    // How many payments on the chain carry the signature with this key
    // (signature_key); `below` limits the count to blocks under that height.
    std::size_t chain_signature_count(const std::string& key,
                                      std::size_t below = SIZE_MAX) const;
    const Block& tip_block() const { return recent_.back(); }
    std::size_t length() const { return places_.size(); }

    std::filesystem::path chain_file_;
    std::filesystem::path mempool_file_;
    std::filesystem::path index_dir_;
    unsigned mining_threads_;

    mutable std::mutex mine_lock;   // one mine_block at a time
    mutable std::mutex chain_lock;  // everything below, the files and the indexes

    std::unique_ptr<ChainStore> store_;
    std::unique_ptr<ChainIndex> index_;
    std::shared_ptr<ChainSnapshot::Shared> compact_;  // the compact copy, shared with snapshots
    std::vector<BlockPlace> places_;    // one per block
    std::deque<Block> recent_;          // the last blocks, the tip last
    // Blocks whose "index" is not the integer equal to their height (only a
    // chain written elsewhere has them), with that member (null when missing).
    std::vector<std::pair<std::size_t, json::Value>> irregular_;
    json::Array mempool_;
    std::size_t mempool_bytes_ = 0;  // of the mempool file's text
    std::map<std::string, json::Value> balances_;  // Integer, or Double
    std::optional<std::string> next_difficulty_;
    SignatureIndex mempool_signatures_;
    // chain_compact_text's last text of a small chain, and the chain
    // generation it was read at.
    mutable std::shared_ptr<const std::string> small_text_;
    mutable std::uint64_t small_text_generation_ = 0;
    bool reindexed_at_start_ = false;
    bool rolled_back_at_start_ = false;
    // Bumped by every change of the chain's length or tip hash; the search
    // polls it to stop early.
    std::atomic<std::uint64_t> chain_generation_{0};
    std::atomic<bool> searches_stopped_{false};  // set once by stop_searches
    // Taken alone and briefly, after a search and by search_rate().
    mutable std::mutex search_rate_mutex;                           // guards recent_searches_
    std::deque<std::pair<std::uint64_t, double>> recent_searches_;  // tries, seconds
};

}  // namespace vrax::ledger
