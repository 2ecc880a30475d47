#include "paths/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace vrax::paths {

namespace fs = std::filesystem;

fs::path DATA_DIR() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
            home = pw->pw_dir;
        }
    }
    return fs::path(home != nullptr ? home : ".") / "VRAX";
}

void ensure_data_dir(const fs::path& dir) {
    const auto fail = [&dir](const std::string& why) {
        throw std::runtime_error("cannot create data folder " + dir.string() + ": " + why);
    };
    // Each missing folder from the top down, made 0700 at once (mkdir, never
    // a wider mode changed afterwards, so nobody can open it in between).
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        if (part.empty() || part == partial.root_path() || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) == 0) {
            // The umask may have narrowed 0700 (never widened it); make it exact.
            if (::chmod(partial.c_str(), 0700) != 0) {
                fail(std::strerror(errno));
            }
        } else if (errno != EEXIST) {
            fail(partial == dir ? std::strerror(errno)
                                : partial.string() + ": " + std::strerror(errno));
        }
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw std::runtime_error("data folder " + dir.string() + " is not a folder");
    }
}

std::string utc_file_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stamp;
}

}  // namespace vrax::paths
