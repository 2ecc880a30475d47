// What the programs know about their own installation: their release and the
// folders holding the files shipped with them (pages, logo, icon).
//
// A file in the working folder always comes first, so a page or logo placed
// there overrides the installed one. Never throws; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vrax::paths {

// The release of the programs, such as "0.1.0".
std::string_view version();

// The folders searched for a shipped file, in order and without repeats:
// work_dir, the installed data folder found from the running executable
// (its bin/ folder's sibling share/vrax), and the data folder of the
// configured install prefix.
std::vector<std::filesystem::path> shared_file_folders(const std::filesystem::path& work_dir);

// The first folders[i] / name that is a regular file (readable or not);
// nullopt when none is, or when name is empty or more than a plain file name.
std::optional<std::filesystem::path> find_shared_file(
    std::string_view name, const std::vector<std::filesystem::path>& folders);

// find_shared_file over shared_file_folders of the current working folder.
std::optional<std::filesystem::path> find_shared_file(std::string_view name);

}  // namespace vrax::paths
