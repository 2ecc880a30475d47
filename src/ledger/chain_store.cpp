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

std::function<void(StoreStep)>& step_hook() {
    static std::function<void(StoreStep)> hook;
    return hook;
}

void step(StoreStep s) {
    if (step_hook()) {
        step_hook()(s);
    }
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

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
            throw std::runtime_error("cannot read " + path.string() + ": it ends before byte " +
                                     std::to_string(offset + length));
        }
        out += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void flush(int fd, const fs::path& path) {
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

void flush_folder(const fs::path& file) {
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        fail("cannot open the folder of", file, errno);
    }
    const int rc = ::fsync(dir);
    const int error = errno;
    ::close(dir);
    if (rc != 0 && error != EINVAL && error != ENOTSUP) {
        fail("cannot flush the folder of", file, error);
    }
}

// The journal's layout: magic, then little-endian fields, then the digest of
// everything before it.
constexpr std::string_view kMagic = "VRAXJNL1";
enum : std::uint8_t { kMempoolUntouched = 0, kMempoolAbsent = 1, kMempoolPresent = 2 };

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
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(8);
    return true;
}

std::string digest(std::string_view bytes) {
    const auto d = crypto::sha256(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

struct Journal {
    std::uint64_t old_size = 0;
    std::uint64_t keep = 0;
    std::string saved;  // the old bytes [keep, old_size)
    std::uint8_t mempool_state = kMempoolUntouched;
    std::string mempool;  // kMempoolPresent: the old mempool file
};

std::string encode(const Journal& j) {
    std::string out(kMagic);
    put_u64(out, j.old_size);
    put_u64(out, j.keep);
    put_u64(out, j.saved.size());
    out += j.saved;
    out.push_back(static_cast<char>(j.mempool_state));
    put_u64(out, j.mempool.size());
    out += j.mempool;
    out += digest(out);
    return out;
}

std::optional<Journal> decode(std::string_view text) {
    constexpr std::size_t kDigest = 32;
    if (text.size() < kMagic.size() + kDigest || text.substr(0, kMagic.size()) != kMagic) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(0, text.size() - kDigest);
    if (digest(body) != text.substr(text.size() - kDigest)) {
        return std::nullopt;
    }
    std::string_view in = body.substr(kMagic.size());
    Journal j;
    std::uint64_t length = 0;
    if (!get_u64(in, j.old_size) || !get_u64(in, j.keep) || !get_u64(in, length) ||
        in.size() < length || j.keep > j.old_size || j.old_size - j.keep != length) {
        return std::nullopt;
    }
    j.saved = std::string(in.substr(0, length));
    in.remove_prefix(length);
    if (in.empty()) {
        return std::nullopt;
    }
    j.mempool_state = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    if (!get_u64(in, length) || in.size() != length || j.mempool_state > kMempoolPresent) {
        return std::nullopt;
    }
    j.mempool = std::string(in);
    return j;
}

int open_or_fail(const fs::path& path, int flags, const char* what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(what, path, errno);
    }
    return fd;
}

}  // namespace

void set_store_step_hook(std::function<void(StoreStep)> hook) {
    step_hook() = std::move(hook);
}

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
    reopen();
    recover();
}

ChainStore::~ChainStore() = default;

std::shared_ptr<const ChainStore::File> ChainStore::file() const {
    std::lock_guard lock(file_lock_);
    return file_;
}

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

std::string ChainStore::read(std::uint64_t offset, std::size_t length) const {
    const auto f = file();
    if (!f) {
        throw std::runtime_error("cannot read " + chain_file_.string() + ": it does not exist");
    }
    std::string out(length, '\0');
    read_at(f->fd, out.data(), length, offset, chain_file_);
    return out;
}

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
        write_at(f->fd, j->saved, j->keep, chain_file_);
        truncate_to(f->fd, j->old_size, chain_file_);
        flush(f->fd, chain_file_);
        if (j->mempool_state == kMempoolPresent) {
            json::replace_file_atomically(mempool_file_, j->mempool);
        } else if (j->mempool_state == kMempoolAbsent) {
            fs::remove(mempool_file_, ec);
            flush_folder(mempool_file_);
        }
        rolled_back_ = true;
    }
    const int jfd = open_or_fail(journal_file_, O_WRONLY, "cannot empty the journal");
    File journal(jfd);
    truncate_to(jfd, 0, journal_file_);
    flush(jfd, journal_file_);
}

void ChainStore::change(std::uint64_t keep, std::string_view tail, const std::string* mempool) {
    const auto f = file();
    if (!f) {
        throw std::runtime_error("cannot change " + chain_file_.string() + ": it does not exist");
    }
    const std::uint64_t old_size = file_size(f->fd, chain_file_);
    if (keep > old_size) {
        throw std::logic_error("ChainStore::change: keep beyond the end of the file");
    }

    Journal j;
    j.old_size = old_size;
    j.keep = keep;
    j.saved.resize(static_cast<std::size_t>(old_size - keep));
    read_at(f->fd, j.saved.data(), j.saved.size(), keep, chain_file_);
    if (mempool != nullptr) {
        std::error_code ec;
        if (fs::exists(mempool_file_, ec)) {
            j.mempool_state = kMempoolPresent;
            j.mempool = json::read_file(mempool_file_);
        } else {
            j.mempool_state = kMempoolAbsent;
        }
    }
    const std::string record = encode(j);

    std::error_code ec;
    const bool new_journal = !fs::exists(journal_file_, ec);
    File journal(open_or_fail(journal_file_, O_RDWR | O_CREAT, "cannot open the journal"));
    write_at(journal.fd, record, 0, journal_file_);
    truncate_to(journal.fd, record.size(), journal_file_);
    step(StoreStep::journal_written);
    flush(journal.fd, journal_file_);
    if (new_journal) {
        flush_folder(journal_file_);
    }
    step(StoreStep::journal_flushed);

    try {
        const std::size_t half = tail.size() / 2;
        write_at(f->fd, tail.substr(0, half), keep, chain_file_);
        step(StoreStep::chain_half_written);
        write_at(f->fd, tail.substr(half), keep + half, chain_file_);
        truncate_to(f->fd, keep + tail.size(), chain_file_);
        step(StoreStep::chain_written);
        flush(f->fd, chain_file_);
        step(StoreStep::chain_flushed);
        if (mempool != nullptr) {
            json::replace_file_atomically(mempool_file_, *mempool);
            step(StoreStep::mempool_replaced);
        }
    } catch (...) {
        // Put both files back now rather than at the next start; if that
        // fails too, the journal stays for the next open to play back.
        try {
            recover();
        } catch (...) {
        }
        throw;
    }
    truncate_to(journal.fd, 0, journal_file_);
    flush(journal.fd, journal_file_);
    step(StoreStep::journal_cleared);
}

void ChainStore::adopt_file(const fs::path& temp) {
    if (::rename(temp.c_str(), chain_file_.c_str()) != 0) {
        fail("cannot put in place", chain_file_, errno);
    }
    flush_folder(chain_file_);
    reopen();
}

void ChainStore::replace(std::string_view text) {
    json::replace_file_atomically(chain_file_, text);
    reopen();
}

}  // namespace vrax::ledger
