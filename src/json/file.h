// Whole-file reading and crash-safe whole-file replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::json {

// Reads the whole file. Throws std::runtime_error naming the path on failure.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that a crash at any moment leaves either
// the old or the new content: writes a temporary file in the same folder,
// flushes it to disk, renames it over `path`, then flushes the folder. The new
// file gets `mode` (default 0644, before the umask). Throws std::runtime_error
// naming the path and the system error; on failure `path` is unchanged and the
// temporary file is removed. Safe to call concurrently for different paths.
// One exception: when only the last step (flushing the folder) fails, the new
// content is already in place but may not survive a power cut; that is thrown
// too, with "replaced, but" in the message.
void replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                             std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace vrax::json
