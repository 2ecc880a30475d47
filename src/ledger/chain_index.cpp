/*
 * Keeps the chain's lookup tables in one SQLite database and reads them back for the ledger. The
 * constructor opens the file, or deletes it and starts afresh if that fails. From then on each
 * query method asks prepared() for its cached statement, binds parameters, steps through the rows
 * and resets the statement for its next use. The methods share one connection and one statement
 * cache, so a statement must be reset before it is bound again, and calls must not overlap. Writes
 * take effect together only when the caller puts them between begin() and commit().
 */
#include "ledger/chain_index.h"

#include "crypto/hash.h"
#include "json/reader.h"
#include "json/writer.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vrax::ledger {

namespace fs = std::filesystem;

namespace {

// Bumped whenever the tables change shape or meaning: an index of another
// version is rebuilt.
constexpr int kLayoutVersion = 1;

// WITHOUT ROWID stores rows in primary key order, so the rows of one fingerprint lie side by side.
// In addresses the height runs downwards, which lets address_places() read newest first without
// sorting. The value column of meta has no declared type because it holds both integers and the
// tip hash text. blocks_by_hash is not unique: two blocks may carry the same hash text.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blocks(
  height INTEGER PRIMARY KEY,
  hash TEXT,
  offset INTEGER NOT NULL, size INTEGER NOT NULL,
  compact_offset INTEGER NOT NULL, compact_size INTEGER NOT NULL,
  work INTEGER NOT NULL,
  irregular_index TEXT);
CREATE INDEX IF NOT EXISTS blocks_by_hash ON blocks(hash);
CREATE TABLE IF NOT EXISTS signatures(key INTEGER NOT NULL, height INTEGER NOT NULL,
  position INTEGER NOT NULL, PRIMARY KEY(key, height, position)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS addresses(key INTEGER NOT NULL, height INTEGER NOT NULL,
  position INTEGER NOT NULL, PRIMARY KEY(key, height DESC, position)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS balances(address TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
)sql";

// Slots in statements_. A slot must go with a single SQL text, since prepared() looks at the text
// only when the slot is empty. kCount stays last, as it sizes the vector.
enum Which {
    kGetMeta,
    kSetMeta,
    kPutBlock,
    kDeleteBlocks,
    kPutSig,
    kDeleteSig,
    kPutAddr,
    kDeleteAddr,
    kPutBalance,
    kDeleteBalance,
    kPlaces,
    kBalances,
    kIrregular,
    kFindHash,
    kHashAt,
    kSigPlaces,
    kAddrPlaces,
    kAddrPlacesBefore,
    kCount
};

}  // namespace

// Reads the first 8 digest bytes as a big-endian number and drops its lowest bit: a digest
// starting 80 00 00 00 00 00 00 00 gives 2^63, then 2^62 after the shift. The results are stored
// as keys, so a change here makes existing rows unfindable unless kLayoutVersion is raised too.
std::int64_t fingerprint(std::string_view text) {
    const crypto::Sha256Digest d = crypto::sha256(text);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | d[static_cast<std::size_t>(i)];
    }
    return static_cast<std::int64_t>(v >> 1);  // 63 bits: never negative
}

// A borrowed handle: ChainIndex owns the sqlite3_stmt and finalizes it. Copies share the same
// statement with its bindings and cursor. Parameters count from 1, columns from 0, as in SQLite.
class ChainIndex::Statement {
public:
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    Statement& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Statement& bind(int i, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer need not
        // outlive the call.
        check(sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_null(int i) {
        check(sqlite3_bind_null(s_, i));
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            // The message is copied before the reset, because SQLite may overwrite its buffer on
            // the next call.
            const std::string why = sqlite3_errmsg(sqlite3_db_handle(s_));
            sqlite3_reset(s_);
            throw std::runtime_error("chain index: " + why);
        }
        return false;
    }
    // For statements that give no rows to read. The reset lets the same Statement be bound again
    // straight away, as set_meta() does; if step() throws, it has already reset the statement.
    void run() {
        step();
        reset();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
    bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        // The text must be fetched before its length: the fetch may convert the value, and the
        // byte count then refers to the converted form. NULL becomes an empty string, so callers
        // that need the difference ask is_null() first.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
                 : std::string();
    }
    void reset() {
        // SQLite refuses to bind a statement that has been stepped and not reset. Clearing the
        // bindings as well keeps a value from leaking into the next use.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            throw std::runtime_error(std::string("chain index: ") +
                                     sqlite3_errmsg(sqlite3_db_handle(s_)));
        }
    }
    sqlite3_stmt* s_;
};

// Resets the statement when the scope ends, whatever happens.
struct Resetting {
    // Declare it after the Statement it guards, so that it is destroyed first. A SELECT left
    // unreset would keep its read transaction open and make the next bind fail.
    explicit Resetting(ChainIndex::Statement& s) : s(s) {}
    ~Resetting() { s.reset(); }
    ChainIndex::Statement& s;
};

ChainIndex::ChainIndex(fs::path file) : file_(std::move(file)) {
    try {
        open();
    } catch (const std::exception&) {
        // Derived data only: a damaged or foreign file is made anew.
        for (sqlite3_stmt* s : statements_) {
            // Finalizing a null slot does nothing, so slots that were not yet prepared need no
            // test. Statements must go first: sqlite3_close refuses to close a connection that
            // still has any.
            sqlite3_finalize(s);
        }
        statements_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
        std::error_code ec;
        // The side files go with the database, since a leftover log or journal belongs to the old
        // content and must not meet the new file. Errors land in ec and are ignored: a file that
        // is not there is the usual case.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            fs::remove(file_.string() + suffix, ec);
        }
        // A second failure is not caught and reaches the caller.
        open();
    }
}

ChainIndex::~ChainIndex() {
    for (sqlite3_stmt* s : statements_) {
        sqlite3_finalize(s);
    }
    sqlite3_close(db_);
}

// Runs one or more statements separated by semicolons and stops at the first that fails. The error
// text is allocated by SQLite, so it is copied and then freed before the throw.
void ChainIndex::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string why = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("chain index " + file_.string() + ": " + why);
    }
}

void ChainIndex::open() {
    // Gives every slot a null entry, also after the constructor emptied the vector or clear()
    // closed the old connection.
    statements_.assign(kCount, nullptr);
    // NOMUTEX switches off SQLite's own locking of the connection, which leaves it to the caller
    // to keep threads apart. Even a failed open usually sets db_, and the error message is read
    // from it.
    if (sqlite3_open_v2(file_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open the chain index " + file_.string() + ": " +
                                 (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    // WAL: a commit is one append to the log, flushed only at checkpoints
    // (synchronous=NORMAL). A power cut may lose the last commits; the index
    // then no longer matches the chain file and is rebuilt from it.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8000;");
    int version = 0;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            version = sqlite3_column_int(s, 0);
        }
        sqlite3_finalize(s);
    }
    if (version != kLayoutVersion) {
        exec(
            "DROP TABLE IF EXISTS meta; DROP TABLE IF EXISTS blocks; DROP TABLE IF EXISTS "
            "signatures; DROP TABLE IF EXISTS addresses; DROP TABLE IF EXISTS balances;");
        exec(kSchema);
        // Written last: if the process stops between the drop and this line, the file still shows
        // the old version and the next open starts over.
        exec(("PRAGMA user_version=" + std::to_string(kLayoutVersion)).c_str());
    }
    exec(kSchema);
}

// The text in sql counts only on the first call for a slot; later calls return the cached
// statement whatever they pass. A Statement obtained before clear() must not be used after it, as
// clear() finalizes the handle beneath it.
ChainIndex::Statement ChainIndex::prepared(int which, const char* sql) {
    // Statements are prepared once and kept.
    if (statements_[static_cast<std::size_t>(which)] == nullptr) {
        if (sqlite3_prepare_v2(db_, sql, -1, &statements_[static_cast<std::size_t>(which)],
                               nullptr) != SQLITE_OK) {
            throw std::runtime_error("chain index: " + std::string(sqlite3_errmsg(db_)));
        }
    }
    return Statement(statements_[static_cast<std::size_t>(which)]);
}

// The rows may come in any order and unknown keys are skipped. As key is the primary key, each
// name counts once, so found reaches 4 only when the whole record is there.
std::optional<IndexMeta> ChainIndex::meta() {
    Statement s = prepared(kGetMeta, "SELECT key, value FROM meta");
    Resetting r(s);
    IndexMeta m;
    int found = 0;
    while (s.step()) {
        const std::string key = s.text(0);
        if (key == "length") {
            m.length = static_cast<std::uint64_t>(s.integer(1));
            ++found;
        } else if (key == "chain_size") {
            m.chain_size = static_cast<std::uint64_t>(s.integer(1));
            ++found;
        } else if (key == "compact_size") {
            m.compact_size = static_cast<std::uint64_t>(s.integer(1));
            ++found;
        } else if (key == "tip_hash") {
            m.tip_hash = s.text(1);
            ++found;
        }
    }
    if (found != 4) {
        return std::nullopt;
    }
    return m;
}

// Four separate inserts. They replace the old record as a unit only inside the caller's
// transaction; otherwise a stop halfway could leave a mix of old and new values.
void ChainIndex::set_meta(const IndexMeta& m) {
    Statement s = prepared(kSetMeta, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    s.bind(1, "length").bind(2, static_cast<std::int64_t>(m.length)).run();
    s.bind(1, "chain_size").bind(2, static_cast<std::int64_t>(m.chain_size)).run();
    s.bind(1, "compact_size").bind(2, static_cast<std::int64_t>(m.compact_size)).run();
    s.bind(1, "tip_hash").bind(2, m.tip_hash).run();
}

// A negative cache_size is in KiB, so bulk mode allows 128 MiB against about 8 MB normally. Call
// it outside a transaction, where SQLite refuses to change synchronous, and after clear(), because
// open() puts the normal settings back.
void ChainIndex::set_bulk(bool bulk) {
    exec(bulk ? "PRAGMA synchronous=OFF; PRAGMA cache_size=-131072;"
              : "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8000;");
}

void ChainIndex::clear() {
    // A new file rather than deleted rows: faster for millions of rows, and
    // sound even when an interrupted rebuild left the old one damaged.
    for (sqlite3_stmt*& s : statements_) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    sqlite3_close(db_);
    // Cleared so that the destructor cannot close the same connection twice should something throw
    // before open() sets it again.
    db_ = nullptr;
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(file_.string() + suffix, ec);
    }
    open();
}

// Transactions do not nest: a second BEGIN before commit() or rollback() fails and throws.
void ChainIndex::begin() {
    exec("BEGIN");
}

void ChainIndex::commit() {
    exec("COMMIT");
}

// The result is dropped on purpose of noexcept: with no transaction open SQLite merely reports an
// error, so this may be called while another failure is being handled.
void ChainIndex::rollback() noexcept {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Replaces the row already at this height, if any. Unsigned values are cast to SQLite's signed
// 64-bit integers, and places() casts them back.
void ChainIndex::put_block(std::uint64_t height, const BlockPlace& place, const json::Value* hash,
                           const std::optional<std::string>& irregular_index) {
    Statement s = prepared(kPutBlock,
                            "INSERT OR REPLACE INTO blocks(height, hash, offset, size, "
                            "compact_offset, compact_size, work, irregular_index) "
                            "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, static_cast<std::int64_t>(height));
    // A missing or non-text hash is stored as NULL, which no comparison in find_hash() matches and
    // which hash_at() reports as nullopt.
    if (hash != nullptr && hash->is_string()) {
        s.bind(2, hash->as_string());
    } else {
        s.bind_null(2);
    }
    s.bind(3, static_cast<std::int64_t>(place.offset));
    s.bind(4, static_cast<std::int64_t>(place.size));
    s.bind(5, static_cast<std::int64_t>(place.compact_offset));
    s.bind(6, static_cast<std::int64_t>(place.compact_size));
    s.bind(7, static_cast<std::int64_t>(place.work));
    // A given text is stored as text even when it is empty, so the IS NOT NULL test in
    // irregular_indexes() still finds the block.
    if (irregular_index) {
        s.bind(8, *irregular_index);
    } else {
        s.bind_null(8);
    }
    s.run();
}

// Removes the given height too, but only from blocks. Signature and address rows of those blocks
// have to be deleted one by one with their keys.
void ChainIndex::delete_blocks_from(std::uint64_t height) {
    prepared(kDeleteBlocks, "DELETE FROM blocks WHERE height >= ?")
        .bind(1, static_cast<std::int64_t>(height))
        .run();
}

// All three columns form the primary key, so putting the same place twice leaves one row and
// raises no error.
void ChainIndex::put_signature(std::int64_t key, std::uint64_t height, std::uint32_t position) {
    prepared(kPutSig, "INSERT OR IGNORE INTO signatures(key, height, position) VALUES(?, ?, ?)")
        .bind(1, key)
        .bind(2, static_cast<std::int64_t>(height))
        .bind(3, position)
        .run();
}

// Needs the full place, not just the key: other payments may share the fingerprint, and their rows
// must stay.
void ChainIndex::delete_signature(std::int64_t key, std::uint64_t height, std::uint32_t position) {
    prepared(kDeleteSig, "DELETE FROM signatures WHERE key = ? AND height = ? AND position = ?")
        .bind(1, key)
        .bind(2, static_cast<std::int64_t>(height))
        .bind(3, position)
        .run();
}

void ChainIndex::put_address(std::int64_t key, std::uint64_t height, std::uint32_t position) {
    prepared(kPutAddr, "INSERT OR IGNORE INTO addresses(key, height, position) VALUES(?, ?, ?)")
        .bind(1, key)
        .bind(2, static_cast<std::int64_t>(height))
        .bind(3, position)
        .run();
}

void ChainIndex::delete_address(std::int64_t key, std::uint64_t height, std::uint32_t position) {
    prepared(kDeleteAddr, "DELETE FROM addresses WHERE key = ? AND height = ? AND position = ?")
        .bind(1, key)
        .bind(2, static_cast<std::int64_t>(height))
        .bind(3, position)
        .run();
}

// Stored as JSON text, which balances() parses again.
void ChainIndex::put_balance(const std::string& address, const json::Value& balance) {
    prepared(kPutBalance, "INSERT OR REPLACE INTO balances(address, value) VALUES(?, ?)")
        .bind(1, address)
        .bind(2, json::to_text(balance, json::Style::File))
        .run();
}

void ChainIndex::delete_balance(const std::string& address) {
    prepared(kDeleteBalance, "DELETE FROM balances WHERE address = ?").bind(1, address).run();
}

// The heights are not returned, so an entry's position equals its height only while the rows run
// from 0 without a gap.
std::vector<BlockPlace> ChainIndex::places() {
    Statement s = prepared(kPlaces,
                            "SELECT offset, size, compact_offset, compact_size, work FROM blocks "
                            "ORDER BY height");
    Resetting r(s);
    std::vector<BlockPlace> out;
    while (s.step()) {
        BlockPlace p;
        p.offset = static_cast<std::uint64_t>(s.integer(0));
        p.size = static_cast<std::uint32_t>(s.integer(1));
        p.compact_offset = static_cast<std::uint64_t>(s.integer(2));
        p.compact_size = static_cast<std::uint32_t>(s.integer(3));
        p.work = static_cast<Work>(s.integer(4));
        out.push_back(p);
    }
    return out;
}

std::map<std::string, json::Value> ChainIndex::balances() {
    Statement s = prepared(kBalances, "SELECT address, value FROM balances");
    Resetting r(s);
    std::map<std::string, json::Value> out;
    while (s.step()) {
        out.emplace(s.text(0), json::parse(s.text(1)));
    }
    return out;
}

std::vector<std::pair<std::uint64_t, std::string>> ChainIndex::irregular_indexes() {
    Statement s = prepared(
        kIrregular,
        "SELECT height, irregular_index FROM blocks WHERE irregular_index IS NOT NULL ORDER BY "
        "height");
    Resetting r(s);
    std::vector<std::pair<std::uint64_t, std::string>> out;
    while (s.step()) {
        out.emplace_back(static_cast<std::uint64_t>(s.integer(0)), s.text(1));
    }
    return out;
}

// When several blocks carry the same hash, the lowest height wins.
std::optional<std::uint64_t> ChainIndex::find_hash(std::string_view hash) {
    Statement s =
        prepared(kFindHash, "SELECT height FROM blocks WHERE hash = ? ORDER BY height LIMIT 1");
    Resetting r(s);
    s.bind(1, hash);
    if (!s.step()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(s.integer(0));
}

std::optional<std::string> ChainIndex::hash_at(std::uint64_t height) {
    Statement s = prepared(kHashAt, "SELECT hash FROM blocks WHERE height = ?");
    Resetting r(s);
    s.bind(1, static_cast<std::int64_t>(height));
    // A height without a row and a row without a text hash both give nullopt.
    if (!s.step() || s.is_null(0)) {
        return std::nullopt;
    }
    return s.text(0);
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> ChainIndex::signature_places(
    std::int64_t key) {
    // No order is asked for, so callers must not rely on one.
    Statement s = prepared(kSigPlaces, "SELECT height, position FROM signatures WHERE key = ?");
    Resetting r(s);
    s.bind(1, key);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    while (s.step()) {
        out.emplace_back(static_cast<std::uint64_t>(s.integer(0)),
                         static_cast<std::uint32_t>(s.integer(1)));
    }
    return out;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> ChainIndex::address_places(
    std::int64_t key, std::optional<std::pair<std::uint64_t, std::uint32_t>> before,
    std::size_t limit) {
    // The position test points the other way from the height test because positions ascend within
    // a block. With before = (50, 3) and rows (50, 2), (50, 3), (50, 7), (49, 0), the result is
    // (50, 7), (49, 0). Passing the last place of one page as before thus gives the next page
    // without overlap.
    Statement s =
        before ? prepared(kAddrPlacesBefore,
                          "SELECT height, position FROM addresses WHERE key = ? AND (height < ? OR "
                          "(height = ? AND position > ?)) ORDER BY height DESC, position ASC "
                          "LIMIT ?")
               : prepared(kAddrPlaces,
                          "SELECT height, position FROM addresses WHERE key = ? ORDER BY height "
                          "DESC, position ASC LIMIT ?");
    Resetting r(s);
    s.bind(1, key);
    // The limit is the last parameter: number 2 in the short query, number 5 when before takes up
    // 2 to 4.
    int next = 2;
    if (before) {
        s.bind(2, static_cast<std::int64_t>(before->first));
        s.bind(3, static_cast<std::int64_t>(before->first));
        s.bind(4, before->second);
        next = 5;
    }
    s.bind(next, static_cast<std::int64_t>(limit));
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    while (s.step()) {
        out.emplace_back(static_cast<std::uint64_t>(s.integer(0)),
                         static_cast<std::uint32_t>(s.integer(1)));
    }
    return out;
}

}  // namespace vrax::ledger
