#include "app/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace vrax::app {

QImage qr_code_image(const QByteArray& text, int module_pixels) {
    if (module_pixels < 1) {
        module_pixels = 1;
    }
    // QRcode_encodeData takes the bytes as they are: no case folding, and a
    // NUL byte would not cut the text short.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) {
        return {};
    }
    const int modules = code->width + 2 * QR_QUIET_ZONE;
    const int side = modules * module_pixels;
    QImage image(side, side, QImage::Format_Mono);
    image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    image.fill(0);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte: the module is dark.
            if ((code->data[y * code->width + x] & 1) == 0) {
                continue;
            }
            const int left = (x + QR_QUIET_ZONE) * module_pixels;
            const int top = (y + QR_QUIET_ZONE) * module_pixels;
            for (int dy = 0; dy < module_pixels; ++dy) {
                for (int dx = 0; dx < module_pixels; ++dx) {
                    image.setPixel(left + dx, top + dy, 1);
                }
            }
        }
    }
    return image;
}

}  // namespace vrax::app
