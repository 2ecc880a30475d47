#include "paths/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw std::runtime_error("cannot create data folder " + dir.string() + ": " + ec.message());
    }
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
