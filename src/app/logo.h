// The Dashboard's logo: the first existing candidate file of the working
// folder (else of the installed data folder), scaled to exactly LOGO_WIDTH x LOGO_HEIGHT with
// Lanczos resampling.
//
// Thread-safety: may run on any thread once libvips is initialised.
#pragma once

#include <QImage>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vrax::app {

inline constexpr int LOGO_WIDTH = 250;
inline constexpr int LOGO_HEIGHT = 100;
inline constexpr std::array<std::string_view, 3> LOGO_CANDIDATES = {"morvane.png", "image (1).jpg",
                                                                    "vrax.png"};

// Initialises libvips once per process; later calls do nothing. False when
// libvips cannot start (the logo then falls back to text).
bool init_image_library();

// The first candidate that is a file in work_dir, whether readable or not;
// failing that, the first in the installed data folder.
std::optional<std::filesystem::path> find_logo(const std::filesystem::path& work_dir);

// The same over the given folders: every candidate of a folder before the next folder.
std::optional<std::filesystem::path> find_logo(const std::vector<std::filesystem::path>& folders);

// The image scaled to LOGO_WIDTH x LOGO_HEIGHT (proportions not kept);
// nullopt when it cannot be read or decoded.
std::optional<QImage> load_scaled_logo(const std::filesystem::path& file);

}  // namespace vrax::app
