// One process per data folder: an exclusive lock that the operating system
// drops with the process, so a crash never leaves the folder locked.
//
// Thread-safety: a DataDirLock is a plain owner of one file descriptor; move
// it, don't share it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vrax::paths {

// The file inside the data folder that carries the lock. It stays in place
// between runs; only the lock on it comes and goes.
inline constexpr const char* LOCK_FILE_NAME = ".lock";

class DataDirLock {
public:
    // Locks `dir` (which must exist) for this process. nullopt when another
    // process holds the lock: *error then says so and names the folder. Also
    // nullopt, with the system's reason in *error, when the lock file cannot
    // be opened. Never blocks.
    static std::optional<DataDirLock> try_acquire(const std::filesystem::path& dir,
                                                  std::string* error = nullptr);

    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&& other) noexcept;
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    ~DataDirLock();  // releases the lock

    const std::filesystem::path& dir() const { return dir_; }

private:
    DataDirLock(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
    std::filesystem::path dir_;
    int fd_ = -1;
};

// The one line a program prints when the folder is taken:
// "the data folder DIR is in use by another VRAX program".
std::string data_dir_in_use_message(const std::filesystem::path& dir);

}  // namespace vrax::paths
