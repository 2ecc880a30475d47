#include "paths/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vrax::paths {

std::string data_dir_in_use_message(const std::filesystem::path& dir) {
    return "the data folder " + dir.string() + " is in use by another VRAX program";
}

std::optional<DataDirLock> DataDirLock::try_acquire(const std::filesystem::path& dir,
                                                    std::string* error) {
    const std::filesystem::path file = dir / LOCK_FILE_NAME;
    // flock, not a pid file: the lock belongs to the open file description and
    // goes with the process however it ends. O_CLOEXEC keeps programs started
    // from here from inheriting it.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error != nullptr) {
            *error = "cannot open " + file.string() + ": " + std::strerror(errno);
        }
        return std::nullopt;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const int err = errno;
        ::close(fd);
        if (error != nullptr) {
            *error = err == EWOULDBLOCK
                         ? data_dir_in_use_message(dir)
                         : "cannot lock " + file.string() + ": " + std::strerror(err);
        }
        return std::nullopt;
    }
    return DataDirLock(dir, fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept
    : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        dir_ = std::move(other.dir_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the last descriptor releases the flock
    }
}

}  // namespace vrax::paths
