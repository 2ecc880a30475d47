// QR codes for the Wallet tab's Receive section, made with libqrencode.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <QByteArray>
#include <QImage>

namespace vrax::app {

// Modules of white around every code, as scanners expect.
inline constexpr int QR_QUIET_ZONE = 4;

// The QR code of `text` (its bytes, 8-bit mode, error correction M) as an
// image of whole square pixels: module_pixels (>= 1) per module and a white
// quiet zone of QR_QUIET_ZONE modules, dark modules black on white whatever
// the theme. A null image when libqrencode refuses the text (too long).
QImage qr_code_image(const QByteArray& text, int module_pixels);

}  // namespace vrax::app
