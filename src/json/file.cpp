#include "json/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vrax::json {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// Closes a descriptor when it goes out of scope unless released first.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the result, as close can reveal a failed write.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> pick;
    const std::uint64_t r = pick(device);
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    std::uint64_t v = r;
    for (int k = 0; k < 12; ++k) {
        suffix.push_back(kDigits[v % 36]);
        v /= 36;
    }
    return suffix;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        fail("cannot open", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fail("cannot read", path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        fail("cannot read", path, EISDIR);
    }
    std::string content;
    if (info.st_size > 0) {
        content.reserve(static_cast<std::size_t>(info.st_size));
    }
    // Read to the end rather than trusting the size: the file may change or be special.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read", path, errno);
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                             std::optional<std::filesystem::perms> mode) {
    if (path.filename().empty()) {
        throw std::runtime_error("cannot replace " + path.string() + ": not a file name");
    }
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const auto create_mode =
        static_cast<mode_t>(mode ? static_cast<unsigned>(*mode) & 07777 : 0644);

    // A unique name per call, so that concurrent writers never share a temporary file.
    std::filesystem::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
        temp = folder / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) +
                         "." + random_suffix());
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (raw_fd < 0 && errno != EEXIST) {
            fail("cannot create a temporary file for", path, errno);
        }
    }
    if (raw_fd < 0) {
        fail("cannot create a temporary file for", path, EEXIST);
    }
    Descriptor fd(raw_fd);
    const auto abandon = [&](const char* what, int error) {
        fd.close();
        ::unlink(temp.c_str());
        fail(what, path, error);
    };
    // The umask may have narrowed the creation mode; an explicit mode is applied exactly.
    if (mode && ::fchmod(fd.get(), create_mode) != 0) {
        abandon("cannot set the mode of", errno);
    }
    if (!write_all(fd.get(), content)) {
        abandon("cannot write", errno);
    }
    if (::fsync(fd.get()) != 0) {
        abandon("cannot flush", errno);
    }
    if (fd.close() != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("cannot write", path, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("cannot replace", path, error);
    }
    // The rename lives in the folder: flush the folder so that it survives a power cut.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        fail("replaced, but cannot open the folder to flush it for", path, errno);
    }
    // Some file systems cannot flush a folder; that is no failure of the write.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        fail("replaced, but cannot flush the folder of", path, errno);
    }
}

}  // namespace vrax::json
