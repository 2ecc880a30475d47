/*
 * Finds the logo file and turns it into a QImage of fixed size. find_logo chooses a path without
 * decoding it, so a broken first candidate is not skipped for a later one. load_scaled_logo starts
 * libvips itself, then brings the picture to four 8-bit bands, the layout Qt reads.
 */
#include "app/logo.h"

#include "paths/installation.h"

#include <vips/vips8>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace vrax::app {

bool init_image_library() {
    static std::once_flag once;
    static bool ready = false;
    // Concurrent callers wait here until the first finishes, so ready is set before it is read. A
    // failed start is remembered, not retried.
    std::call_once(once, [] { ready = VIPS_INIT("vrax-wallet") == 0; });
    return ready;
}

std::optional<std::filesystem::path> find_logo(const std::filesystem::path& work_dir) {
    return find_logo(paths::shared_file_folders(work_dir));
}

std::optional<std::filesystem::path> find_logo(const std::vector<std::filesystem::path>& folders) {
    // Folder by folder, so any candidate of the working folder beats the installed logo.
    for (const std::filesystem::path& dir : folders) {
        for (std::string_view name : LOGO_CANDIDATES) {
            if (auto file = paths::find_shared_file(name, {dir})) {
                return file;
            }
        }
    }
    return std::nullopt;
}

std::optional<QImage> load_scaled_logo(const std::filesystem::path& file) {
    if (!init_image_library()) {
        return std::nullopt;
    }
    try {
        vips::VImage in = vips::VImage::new_from_file(file.c_str());
        // Each axis has its own factor: a 500 x 400 picture gets 0.5 across and 0.25 down.
        const double hscale = static_cast<double>(LOGO_WIDTH) / in.width();
        const double vscale = static_cast<double>(LOGO_HEIGHT) / in.height();
        vips::VImage out = in.colourspace(VIPS_INTERPRETATION_sRGB)
                               .resize(hscale, vips::VImage::option()
                                                   ->set("vscale", vscale)
                                                   ->set("kernel", VIPS_KERNEL_LANCZOS3));
        // Rounding of the scale factors can leave a pixel too many or too few.
        if (out.width() != LOGO_WIDTH || out.height() != LOGO_HEIGHT) {
            // A 251-pixel row loses its last column; a 249-pixel row repeats it.
            out = out.embed(0, 0, LOGO_WIDTH, LOGO_HEIGHT,
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        if (!out.has_alpha()) {
            // Opaque alpha brings three sRGB bands to the four required below.
            out = out.bandjoin_const({255});
        }
        out = out.cast(VIPS_FORMAT_UCHAR);
        if (out.bands() != 4) {
            return std::nullopt;
        }
        std::size_t size = 0;
        void* pixels = out.write_to_memory(&size);
        // The caller owns this buffer, so the owner frees it on each return path.
        std::unique_ptr<void, void (*)(void*)> owner(pixels, g_free);
        // 250 x 100 x 4 gives 100,000 bytes; QImage would read past a shorter buffer.
        if (size != static_cast<std::size_t>(LOGO_WIDTH) * LOGO_HEIGHT * 4) {
            return std::nullopt;
        }
        QImage image(static_cast<const uchar*>(pixels), LOGO_WIDTH, LOGO_HEIGHT, LOGO_WIDTH * 4,
                     QImage::Format_RGBA8888);
        return image.copy();  // the pixels are freed when `owner` goes
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vrax::app
