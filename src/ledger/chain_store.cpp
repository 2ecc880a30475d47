/*
 * Changes the chain file in place, with a journal that lets an interrupted change be undone or
 * finished. change() records the old tail and a digest of the new one, flushes that record, and
 * only then writes to the chain file; recover() reads the record at the next open, or at once when
 * a write fails, and decides which way to go. The descriptor is shared through a counted File, so
 * readers keep a valid one while reopen() swaps in another. Replacing the whole file goes through
 * close_journal() first, since a journal describes one particular file.
 */
#include "ledger/chain_store.h"

#include "json/file.h"
#include "crypto/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vrax::ledger {

namespace fs = std::filesystem;

namespace {

// One hook for the whole process, shared by all stores and read without a lock, so it should be
// set while no change is running.
std::function<void(StoreStep)>& step_hook() {
    static std::function<void(StoreStep)> hook;
    return hook;
}

// Marks a point between two stages of change(). A hook that throws while the chain file is being
// written takes the same path as a failed write.
void step(StoreStep s) {
    if (step_hook()) {
        step_hook()(s);
    }
}

// Takes the error number as an argument, so that a caller can save errno before another call
// changes it.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// Loops because pwrite may write less than asked: if 60 of 100 bytes go to offset 40, the other 40
// follow at offset 100. The descriptor's own position is neither used nor moved.
void write_at(int fd, std::string_view bytes, std::uint64_t offset, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

// Fills the whole range or throws; there is no short result.
void read_at(int fd, char* out, std::size_t length, std::uint64_t offset, const fs::path& path) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read", path, errno);
        }
        if (n == 0) {
            // offset grows as length shrinks, so their sum still names the end of the range first
            // asked for.
            throw std::runtime_error("cannot read " + path.string() + ": it ends before byte " +
                                     std::to_string(offset + length));
        }
        out += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void flush(int fd, const fs::path& path) {
    // fdatasync also writes the metadata needed to read the data back, such as a changed file
    // size.
    if (::fdatasync(fd) != 0) {
        fail("cannot flush", path, errno);
    }
}

void truncate_to(int fd, std::uint64_t size, const fs::path& path) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        fail("cannot cut back", path, errno);
    }
}

std::uint64_t file_size(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail("cannot read the size of", path, errno);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Creating, renaming or removing a file changes its folder, and that change survives a power cut
// only once the folder itself is flushed.
void flush_folder(const fs::path& file) {
    // A bare file name has no parent path; its folder is the current one.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        fail("cannot open the folder of", file, errno);
    }
    const int rc = ::fsync(dir);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(dir);
    // Some file systems do not support flushing a folder and answer with one of these two errors,
    // which is tolerated.
    if (rc != 0 && error != EINVAL && error != ENOTSUP) {
        fail("cannot flush the folder of", file, error);
    }
}

// The journal's layout: magic, then little-endian fields, then the digest of
// everything before it.
constexpr std::string_view kMagic = "VRAXJNL1";
// These numbers are written to disk, so they must keep their meaning. kMempoolPresent must stay
// the highest, because decode() rejects anything above it. Untouched makes recover() leave the
// mempool file alone.
enum : std::uint8_t { kMempoolUntouched = 0, kMempoolAbsent = 1, kMempoolPresent = 2 };

// Lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

bool get_u64(std::string_view& in, std::uint64_t& v) {
    if (in.size() < 8) {
        return false;
    }
    v = 0;
    for (int i = 0; i < 8; ++i) {
        // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set
        // all the higher bits.
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(8);
    return true;
}

std::string digest(std::string_view bytes) {
    const auto d = crypto::sha256(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// What a change is about to do, written and flushed before the chain file
// is touched: enough to undo it (the old bytes and the old mempool file) and
// to tell whether it completed (the new length and a digest of the new tail),
// so that its completion needs no further write.
struct Journal {
    // The size the chain file is cut back to when the change is undone.
    std::uint64_t old_size = 0;
    // Bytes before this offset are not touched by the change.
    std::uint64_t keep = 0;
    std::string context;  // the bytes just before `keep` (up to 64): the file it belongs to
    std::string saved;    // the old bytes [keep, old_size)
    // The old and new states form a pair: recover() applies the old one when it undoes the change
    // and the new one when it finds the change complete.
    std::uint8_t old_mempool_state = kMempoolUntouched;
    std::string old_mempool;  // kMempoolPresent: the old mempool file
    std::uint64_t new_size = 0;
    std::string new_tail_digest;  // of the bytes [keep, new_size) once written
    std::uint8_t new_mempool_state = kMempoolUntouched;
    std::string new_mempool;
};

// The length goes first, so the text may hold any bytes.
void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out += text;
}

bool get_text(std::string_view& in, std::string& text) {
    std::uint64_t length = 0;
    // The length is compared with what is left before any bytes are taken, so a wrong length gives
    // false rather than a read past the end.
    if (!get_u64(in, length) || in.size() < length) {
        return false;
    }
    text = std::string(in.substr(0, length));
    in.remove_prefix(length);
    return true;
}

bool get_byte(std::string_view& in, std::uint8_t& b) {
    if (in.empty()) {
        return false;
    }
    b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return true;
}

// decode() must read the fields in this same order. The digest covers the magic and every field,
// and is computed before it is appended.
std::string encode(const Journal& j) {
    std::string out(kMagic);
    put_u64(out, j.old_size);
    put_u64(out, j.keep);
    put_text(out, j.context);
    put_text(out, j.saved);
    out.push_back(static_cast<char>(j.old_mempool_state));
    put_text(out, j.old_mempool);
    put_u64(out, j.new_size);
    put_text(out, j.new_tail_digest);
    out.push_back(static_cast<char>(j.new_mempool_state));
    put_text(out, j.new_mempool);
    out += digest(out);
    return out;
}

std::optional<Journal> decode(std::string_view text) {
    constexpr std::size_t kDigest = 32;
    if (text.size() < kMagic.size() + kDigest || text.substr(0, kMagic.size()) != kMagic) {
        return std::nullopt;
    }
    // The last 32 bytes are the digest, so a record that was cut short or followed by other bytes
    // fails the comparison.
    const std::string_view body = text.substr(0, text.size() - kDigest);
    if (digest(body) != text.substr(text.size() - kDigest)) {
        return std::nullopt;
    }
    std::string_view in = body.substr(kMagic.size());
    Journal j;
    // The tests run from left to right, which reads the fields in order and stops at the first
    // that fails. keep is checked against old_size before the subtraction, which could otherwise
    // wrap: with old_size 1000 and keep 900, saved must hold exactly 100 bytes. Bytes left over
    // are refused too.
    if (!get_u64(in, j.old_size) || !get_u64(in, j.keep) || !get_text(in, j.context) ||
        !get_text(in, j.saved) || !get_byte(in, j.old_mempool_state) ||
        !get_text(in, j.old_mempool) || !get_u64(in, j.new_size) ||
        !get_text(in, j.new_tail_digest) || !get_byte(in, j.new_mempool_state) ||
        !get_text(in, j.new_mempool) || !in.empty() || j.keep > j.old_size ||
        j.old_size - j.keep != j.saved.size() || j.context.size() > j.keep ||
        j.old_mempool_state > kMempoolPresent || j.new_mempool_state > kMempoolPresent) {
        return std::nullopt;
    }
    return j;
}

// Replaces the mempool file with `content` (temporary file and rename: a
// crash leaves the old or the new file) without flushing: the journal that
// covers the change this belongs to restores or completes it after a crash.
void replace_unflushed(const fs::path& path, std::string_view content) {
    // Placed next to the target, since rename only works within one file system.
    const fs::path temp = path.string() + ".journal-step.tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot write", temp, errno);
    }
    try {
        write_at(fd, content, 0, temp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        fail("cannot replace", path, errno);
    }
}

// The mode 0644 matters only when flags contain O_CREAT.
int open_or_fail(const fs::path& path, int flags, const char* what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(what, path, errno);
    }
    return fd;
}

}  // namespace

// An empty function turns the hook off.
void set_store_step_hook(std::function<void(StoreStep)> hook) {
    step_hook() = std::move(hook);
}

// Owns the descriptor and closes it when the last holder lets go. It cannot be copied, as two
// owners would close the same number twice.
struct ChainStore::File {
    int fd = -1;
    explicit File(int f) : fd(f) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

ChainStore::ChainStore(fs::path chain_file, fs::path mempool_file)
    : chain_file_(std::move(chain_file)),
      mempool_file_(std::move(mempool_file)),
      journal_file_(chain_file_.string() + "-journal") {
    // recover() works on the descriptor that reopen() sets, so the order matters.
    reopen();
    recover();
}

ChainStore::~ChainStore() = default;

// Hands out a counted copy under the lock. The caller's descriptor stays open even if reopen()
// swaps file_ a moment later.
std::shared_ptr<const ChainStore::File> ChainStore::file() const {
    std::lock_guard lock(file_lock_);
    return file_;
}

// A chain file that does not exist is no error and leaves file_ null; any other failure throws and
// keeps the old descriptor. The lock is held only for the swap, not while opening.
void ChainStore::reopen() {
    std::shared_ptr<const File> opened;
    const int fd = ::open(chain_file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        opened = std::make_shared<const File>(fd);
    } else if (errno != ENOENT) {
        fail("cannot open", chain_file_, errno);
    }
    std::lock_guard lock(file_lock_);
    file_ = std::move(opened);
}

bool ChainStore::exists() const {
    return file() != nullptr;
}

std::uint64_t ChainStore::size() const {
    const auto f = file();
    return f ? file_size(f->fd, chain_file_) : 0;
}

// Works on the file that was open when the call began. If the chain file is replaced meanwhile,
// the read still sees the old content rather than a mixture.
std::string ChainStore::read(std::uint64_t offset, std::size_t length) const {
    const auto f = file();
    if (!f) {
        throw std::runtime_error("cannot read " + chain_file_.string() + ": it does not exist");
    }
    std::string out(length, '\0');
    read_at(f->fd, out.data(), length, offset, chain_file_);
    return out;
}

// Say keep is 900, the old size 1000 and the new tail 300 bytes, so new_size is 1200. A stop after
// the first half leaves 1050 bytes: that is not 1200, so the 100 saved bytes go back to offset 900
// and the file is cut to 1000. At 1200 bytes with a matching digest, the change stands and only
// the mempool file is brought up to date.
void ChainStore::recover() {
    std::error_code ec;
    if (!fs::exists(journal_file_, ec)) {
        return;
    }
    const std::string text = json::read_file(journal_file_);
    if (text.empty()) {
        return;
    }
    // An incomplete journal means the change never reached the chain file:
    // the journal is flushed before the first byte of it is touched.
    if (const std::optional<Journal> j = decode(text)) {
        const auto f = file();
        if (!f) {
            throw std::runtime_error("the journal " + journal_file_.string() +
                                     " belongs to a chain file that is missing: " +
                                     chain_file_.string());
        }
        const std::uint64_t size = file_size(f->fd, chain_file_);
        std::string context(j->context.size(), '\0');
        // The size is tested first, so the read of the context stays inside the file; the comma
        // then runs that read before the comparison. Bytes that differ mean the journal belongs to
        // other content, and playing it back would damage the file.
        if (size < j->keep ||
            (read_at(f->fd, context.data(), context.size(), j->keep - context.size(), chain_file_),
             context != j->context)) {
            throw std::runtime_error(
                "the journal " + journal_file_.string() + " does not match " +
                chain_file_.string() +
                " (changed since the change it records was interrupted?); nothing was done: "
                "move one of the two aside");
        }
        bool completed = false;
        // The size alone proves nothing when a tail is replaced by one of equal length, hence the
        // digest of the bytes themselves.
        if (size == j->new_size) {
            std::string tail(static_cast<std::size_t>(j->new_size - j->keep), '\0');
            read_at(f->fd, tail.data(), tail.size(), j->keep, chain_file_);
            completed = digest(tail) == j->new_tail_digest;
        }
        // A completed change may not have replaced the mempool file yet; an
        // incomplete one is undone, the mempool file with it.
        const std::uint8_t state = completed ? j->new_mempool_state : j->old_mempool_state;
        const std::string& mempool = completed ? j->new_mempool : j->old_mempool;
        if (!completed) {
            write_at(f->fd, j->saved, j->keep, chain_file_);
            truncate_to(f->fd, j->old_size, chain_file_);
            // The restored bytes must be on disk before the journal, their only other copy, is
            // emptied below.
            flush(f->fd, chain_file_);
            rolled_back_ = true;
        }
        if (state == kMempoolPresent) {
            std::string now;
            if (fs::exists(mempool_file_, ec)) {
                now = json::read_file(mempool_file_);
            }
            // An unchanged file is not rewritten. The second test covers a wanted text that is
            // empty while the file is missing: both strings are then equal, yet the file must
            // still be created.
            if (now != mempool || !fs::exists(mempool_file_, ec)) {
                json::replace_file_atomically(mempool_file_, mempool);
            }
        } else if (state == kMempoolAbsent && fs::exists(mempool_file_, ec)) {
            fs::remove(mempool_file_, ec);
            flush_folder(mempool_file_);
        }
    }
    // Comes last, so that a stop anywhere above leaves the journal whole and the next call repeats
    // the work. The file is emptied rather than removed, which spares the next change() a folder
    // flush.
    const int jfd = open_or_fail(journal_file_, O_WRONLY, "cannot empty the journal");
    File journal(jfd);
    truncate_to(jfd, 0, journal_file_);
    flush(jfd, journal_file_);
}

// Replaces everything from keep onwards by tail, and the mempool file too when mempool is not
// null. With keep equal to the file size it is a plain append and no old bytes are saved. After
// success the journal stays filled, so it still covers the mempool file, which is replaced without
// a flush.
void ChainStore::change(std::uint64_t keep, std::string_view tail, const std::string* mempool) {
    const auto f = file();
    if (!f) {
        throw std::runtime_error("cannot change " + chain_file_.string() + ": it does not exist");
    }
    const std::uint64_t old_size = file_size(f->fd, chain_file_);
    // Stops before anything is written. The bound also keeps old_size - keep below from wrapping.
    if (keep > old_size || keep == 0) {
        throw std::logic_error("ChainStore::change: keep outside the file");
    }

    Journal j;
    j.old_size = old_size;
    j.keep = keep;
    j.context.resize(static_cast<std::size_t>(std::min<std::uint64_t>(keep, 64)));
    read_at(f->fd, j.context.data(), j.context.size(), keep - j.context.size(), chain_file_);
    j.saved.resize(static_cast<std::size_t>(old_size - keep));
    read_at(f->fd, j.saved.data(), j.saved.size(), keep, chain_file_);
    j.new_size = keep + tail.size();
    j.new_tail_digest = digest(tail);
    if (mempool != nullptr) {
        std::error_code ec;
        if (fs::exists(mempool_file_, ec)) {
            j.old_mempool_state = kMempoolPresent;
            j.old_mempool = json::read_file(mempool_file_);
        } else {
            j.old_mempool_state = kMempoolAbsent;
        }
        j.new_mempool_state = kMempoolPresent;
        j.new_mempool = *mempool;
    }
    const std::string record = encode(j);

    std::error_code ec;
    // Must be asked before the open below, which creates the file.
    const bool new_journal = !fs::exists(journal_file_, ec);
    File journal(open_or_fail(journal_file_, O_RDWR | O_CREAT, "cannot open the journal"));
    write_at(journal.fd, record, 0, journal_file_);
    // An earlier, longer record would leave its end behind this one, and decode() would then look
    // for the digest in the wrong place.
    truncate_to(journal.fd, record.size(), journal_file_);
    step(StoreStep::journal_written);
    // The chain file must not be touched before this returns: otherwise a power cut could leave
    // changed bytes there and no record to undo them.
    flush(journal.fd, journal_file_);
    if (new_journal) {
        flush_folder(journal_file_);
    }
    step(StoreStep::journal_flushed);

    try {
        // Two writes instead of one give the hook a point at which the new tail is only partly in
        // the file.
        const std::size_t half = tail.size() / 2;
        write_at(f->fd, tail.substr(0, half), keep, chain_file_);
        step(StoreStep::chain_half_written);
        write_at(f->fd, tail.substr(half), keep + half, chain_file_);
        // Matters when the new tail is shorter than the old: with keep 900, an old size of 1000
        // and a tail of 40 bytes, 60 old bytes would remain after offset 940.
        truncate_to(f->fd, keep + tail.size(), chain_file_);
        step(StoreStep::chain_written);
        // The change is complete once the chain file holds it: the journal
        // then completes the mempool file too, should a crash come first.
        flush(f->fd, chain_file_);
        step(StoreStep::chain_flushed);
    } catch (...) {
        // Put both files back now rather than at the next start; if that
        // fails too, the journal stays for the next open to play back.
        try {
            recover();
        } catch (...) {
        }
        // Passes on the error that stopped the write, not one from the attempt to recover.
        throw;
    }
    // Done only after the chain file is flushed. A failure here does not undo the chain change;
    // the journal still holds the new mempool text for the next recover().
    if (mempool != nullptr) {
        replace_unflushed(mempool_file_, *mempool);
        step(StoreStep::mempool_replaced);
    }
}

// Does not play the journal back but discards it, so the change it records must already be
// finished. A missing journal means there is nothing to do.
void ChainStore::close_journal() {
    std::error_code ec;
    if (!fs::exists(journal_file_, ec)) {
        return;
    }
    // The files are flushed first: an empty journal must mean nothing to do.
    if (const auto f = file()) {
        flush(f->fd, chain_file_);
    }
    if (fs::exists(mempool_file_, ec)) {
        const int m = ::open(mempool_file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (m >= 0) {
            ::fsync(m);
            ::close(m);
        }
        // The mempool file was put in place by a rename, which lasts only once its folder is
        // flushed.
        flush_folder(mempool_file_);
    }
    const int jfd = open_or_fail(journal_file_, O_WRONLY, "cannot empty the journal");
    File journal(jfd);
    truncate_to(jfd, 0, journal_file_);
    flush(jfd, journal_file_);
}

// temp must lie on the same file system and already be flushed, since only the rename is made
// durable here.
void ChainStore::adopt_file(const fs::path& temp) {
    close_journal();  // it describes the file being replaced
    if (::rename(temp.c_str(), chain_file_.c_str()) != 0) {
        fail("cannot put in place", chain_file_, errno);
    }
    flush_folder(chain_file_);
    // The descriptor held until now still refers to the replaced file, so without this step later
    // reads and changes would go to the old content.
    reopen();
}

// Also serves to create the first chain file: reopen() then finds it, and exists() becomes true.
void ChainStore::replace(std::string_view text) {
    close_journal();
    json::replace_file_atomically(chain_file_, text);
    reopen();
}

}  // namespace vrax::ledger
