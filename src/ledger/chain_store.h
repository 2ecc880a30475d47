// The chain file on disk: appended to and cut back in place, never rewritten
// whole, with a rollback journal that makes every change all or nothing.
//
// chain.json is one line, "[" + the blocks joined by ", " + "]", each block
// written by the file writer (json::Style::File). A change cuts the file back
// to `keep` bytes and writes a tail after them: an appended block replaces the
// closing "]" with ", " + block + "]", and a reorganisation cuts back to the
// end of the fork block and writes the branch the same way, so the bytes are
// always those that writing the whole chain would give.
//
// Crash safety (the technique of SQLite's rollback journal): before the chain
// file is touched, "chain.json-journal" receives the old length, the bytes
// about to be cut or overwritten and, when the change also replaces the
// mempool file, that file's old and new content, with the new length, a
// digest of the new bytes and a digest over all of it; it is flushed first.
// Then the chain file is written and flushed, which is the moment the change
// is complete and durable, and the mempool file replaced. Opening the store
// reads a complete journal: when the chain file holds the change's new bytes
// the change completed, and the journal completes the mempool file; else the
// old chain bytes and the old mempool file are put back. An incomplete
// journal is ignored (the chain file was not touched yet). So a crash at any
// moment leaves both files old or both new, at two flushes per change. The
// journal is emptied at every open and at close_journal().
//
// Thread-safety: read() may run on any thread at any time (it reads what the
// file holds at that moment; callers that need a consistent view arrange it,
// see Blockchain). change() and replace() need external synchronization
// (the ledger's chain_lock); they must not run concurrently with each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::ledger {

// The steps of a change, for tests that stop a writer at each one.
enum class StoreStep {
    journal_written,  // the journal's bytes are written, not yet flushed
    journal_flushed,
    chain_half_written,  // half of the chain file's new tail is written
    chain_written,       // the whole tail is written, the file cut, not flushed
    chain_flushed,     // the change is complete and durable
    mempool_replaced,  // the mempool file follows (not flushed: the journal covers it)
};

// Called at each step when set; a test's hook ends the process there. Not for
// production use; not synchronised (set it before any change runs).
void set_store_step_hook(std::function<void(StoreStep)> hook);

class ChainStore {
public:
    // Opens the store for chain_file (which need not exist yet; its folder
    // must) and plays back a journal left by a change that did not complete.
    // Throws std::runtime_error naming the file when the playback fails.
    ChainStore(std::filesystem::path chain_file, std::filesystem::path mempool_file);
    ~ChainStore();
    ChainStore(const ChainStore&) = delete;
    ChainStore& operator=(const ChainStore&) = delete;

    const std::filesystem::path& chain_file() const { return chain_file_; }
    const std::filesystem::path& journal_file() const { return journal_file_; }
    // Whether the last open or the constructor found and played back a journal.
    bool rolled_back() const { return rolled_back_; }

    bool exists() const;
    // The chain file's size in bytes (0 when it does not exist).
    std::uint64_t size() const;

    // `length` bytes from `offset`. Throws std::runtime_error when the file
    // holds fewer or cannot be read. Safe from any thread.
    std::string read(std::uint64_t offset, std::size_t length) const;

    // One all-or-nothing change: cut the file back to `keep` bytes (<= size())
    // and write `tail` after them; when `mempool` is given, the mempool file
    // is replaced by it in the same step. Durable when it returns. Throws
    // std::runtime_error on failure, after putting both files back as they
    // were (or, if even that fails, leaving the journal for the next open).
    void change(std::uint64_t keep, std::string_view tail, const std::string* mempool = nullptr);

    // Replaces the whole chain file with `text` (atomically: a crash leaves
    // the old or the new file). Throws std::runtime_error.
    void replace(std::string_view text);

    // Flushes both files and empties the journal (a clean close), so that a
    // chain file changed by hand afterwards is never taken for an
    // interrupted change. Throws std::runtime_error.
    void close_journal();

    // Puts the complete, flushed file `temp` (in the same folder) in place of
    // the chain file by renaming it. Throws std::runtime_error.
    void adopt_file(const std::filesystem::path& temp);

    // Plays back a journal, if one is complete; empties it either way. Called
    // by the constructor; for tests.
    void recover();

private:
    struct File;
    // The open chain file (null while there is none), or nullptr.
    std::shared_ptr<const File> file() const;
    // Opens the chain file anew, after it was created or replaced.
    void reopen();

    std::filesystem::path chain_file_;
    std::filesystem::path mempool_file_;
    std::filesystem::path journal_file_;
    mutable std::mutex file_lock_;  // guards file_ (the pointer, not the file)
    // Readers keep their own reference, so a read that races a replace reads
    // one whole file or the other.
    std::shared_ptr<const File> file_;
    bool rolled_back_ = false;
};

}  // namespace vrax::ledger
