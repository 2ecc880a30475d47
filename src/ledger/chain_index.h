// The chain's derived indexes, in an SQLite database (WAL mode) beside the
// chain file: where each block lies in chain.json and in the compact copy,
// the work up to it, its hash, the signatures and addresses its payments
// carry, and the balances the whole chain gives.
//
// Everything here can be derived again from chain.json, and is: the ledger
// rebuilds the database when it is missing, of another version, or when its
// record of the chain file (size and tip hash) does not match the file. The
// index is never trusted over the file.
//
// Signatures and addresses are kept as 63-bit fingerprints (the first bytes
// of a SHA-256): a lookup gives the blocks that may hold a match, and the
// ledger confirms each by reading the block, so the rows stay small.
//
// Thread-safety: none; the ledger calls it under chain_lock only.
#pragma once

#include "json/value.h"
#include "ledger/work.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vrax::ledger {

// Where one block lies, and the work of the chain up to and including it.
struct BlockPlace {
    std::uint64_t offset = 0;          // of its text in chain.json
    std::uint64_t compact_offset = 0;  // of its text in the compact copy
    std::uint32_t size = 0;
    std::uint32_t compact_size = 0;
    Work work = 0;  // chain_work of the blocks 0..this one
};

// What the index says about the chain file it was built from.
struct IndexMeta {
    std::uint64_t length = 0;        // blocks
    std::uint64_t chain_size = 0;    // bytes of chain.json
    std::uint64_t compact_size = 0;  // bytes of the compact copy
    std::string tip_hash;            // the tip's "hash" member as file text ("" when none)
};

// A fingerprint of a text, for the signature and address tables.
std::int64_t fingerprint(std::string_view text);

class ChainIndex {
public:
    // Opens or creates the database. A file that is not a database, or of
    // another layout version, is deleted and made anew (empty). Throws
    // std::runtime_error naming the file when it cannot be opened.
    explicit ChainIndex(std::filesystem::path file);
    ~ChainIndex();
    ChainIndex(const ChainIndex&) = delete;
    ChainIndex& operator=(const ChainIndex&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The record of the chain file, or nullopt for an empty or unfinished index.
    std::optional<IndexMeta> meta();
    void set_meta(const IndexMeta& m);

    // A rebuild's settings: a large cache and no flushes (an interrupted
    // rebuild leaves no record of the chain file, so it is done again).
    void set_bulk(bool bulk);

    // Drops every row (before a rebuild, outside a transaction), by making the
    // file anew. Throws std::runtime_error when it cannot be made.
    void clear();

    // Every write runs inside one transaction; commit makes it visible and
    // (WAL) durable as far as the operating system has it.
    void begin();
    void commit();
    void rollback() noexcept;

    // irregular_index: the block's "index" member as file text when it is not
    // the integer equal to its height ("" for a missing member), else nullopt.
    void put_block(std::uint64_t height, const BlockPlace& place, const json::Value* hash,
                   const std::optional<std::string>& irregular_index);
    void delete_blocks_from(std::uint64_t height);
    void put_signature(std::int64_t key, std::uint64_t height, std::uint32_t position);
    void delete_signature(std::int64_t key, std::uint64_t height, std::uint32_t position);
    void put_address(std::int64_t key, std::uint64_t height, std::uint32_t position);
    void delete_address(std::int64_t key, std::uint64_t height, std::uint32_t position);
    void put_balance(const std::string& address, const json::Value& balance);
    void delete_balance(const std::string& address);

    // Reads, for loading the ledger's state.
    std::vector<BlockPlace> places();
    std::map<std::string, json::Value> balances();
    // (height, "index" member file text) of every irregular block.
    std::vector<std::pair<std::uint64_t, std::string>> irregular_indexes();

    // Lookups.
    std::optional<std::uint64_t> find_hash(std::string_view hash);
    // The "hash" member of the block at height when it is a text.
    std::optional<std::string> hash_at(std::uint64_t height);
    // (height, position) of the payments whose signature has this fingerprint.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> signature_places(std::int64_t key);
    // (height, position) of the transactions naming an address with this
    // fingerprint, newest first (height descending, then position ascending
    // within a block), strictly before (before_height, before_position) in
    // that order when given; at most `limit`.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> address_places(
        std::int64_t key, std::optional<std::pair<std::uint64_t, std::uint32_t>> before,
        std::size_t limit);

    class Statement;

private:
    void exec(const char* sql);
    void open();
    Statement prepared(int which, const char* sql);

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

}  // namespace vrax::ledger
