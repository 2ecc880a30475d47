#include "paths/installation.h"

#include <algorithm>
#include <system_error>

namespace vrax::paths {

namespace fs = std::filesystem;

std::string_view version() {
    return VRAX_VERSION;
}

std::vector<fs::path> shared_file_folders(const fs::path& work_dir) {
    std::vector<fs::path> folders{work_dir};
    auto add = [&folders](fs::path dir) {
        dir = dir.lexically_normal();
        if (std::find(folders.begin(), folders.end(), dir) == folders.end()) {
            folders.push_back(std::move(dir));
        }
    };
    // Relative to the executable, so an installation moved to another prefix
    // (or unpacked from a package into a staging folder) still finds its files.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.is_absolute()) {
        add(exe.parent_path() / VRAX_BINDIR_TO_SHARED);
    }
    add(fs::path(VRAX_INSTALL_SHARED_DIR));
    return folders;
}

std::optional<fs::path> find_shared_file(std::string_view name,
                                         const std::vector<fs::path>& folders) {
    const fs::path file_name(name);
    // Only a plain name: a path would let the caller's input step out of the folders.
    if (name.empty() || file_name != file_name.filename() || name == "." || name == "..") {
        return std::nullopt;
    }
    for (const fs::path& dir : folders) {
        fs::path candidate = dir / file_name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_shared_file(std::string_view name) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return find_shared_file(name, shared_file_folders(ec ? fs::path(".") : here));
}

}  // namespace vrax::paths
