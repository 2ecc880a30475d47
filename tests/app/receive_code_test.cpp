// The Wallet tab's receiving QR code, read back from the rendered widget by
// an independent decoder (zbar): it holds the open wallet's payment link,
// follows the address and stays dark on white in the dark theme.
#include "harness.h"

#include "client/payment_link.h"

#include <zbar.h>

#include <QPixmap>

#include <set>

using namespace vrax;
using namespace vrax::apptest;

namespace {

// Every QR code zbar finds in the image, as text.
QStringList decode_qr(const QImage& picture) {
    using namespace zbar;
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    const int w = gray.width();
    const int h = gray.height();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        std::memcpy(&pixels[static_cast<std::size_t>(y) * w], gray.constScanLine(y),
                    static_cast<std::size_t>(w));
    }
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(w), static_cast<unsigned>(h));
    zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
    QStringList found;
    if (zbar_scan_image(scanner, image) > 0) {
        for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s != nullptr;
             s = zbar_symbol_next(s)) {
            found << QString::fromUtf8(zbar_symbol_get_data(s),
                                       static_cast<qsizetype>(zbar_symbol_get_data_length(s)));
        }
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return found;
}

// The error correction level written in a code's first copy of its format
// information (ISO/IEC 18004): 0 M, 1 L, 2 H, 3 Q. `dark(x, y)` reads module
// (column x, row y) of the symbol, quiet zone excluded.
int error_correction_level(const std::function<bool(int, int)>& dark) {
    int bits = 0;
    auto put = [&](int i, bool on) { bits |= (on ? 1 : 0) << i; };
    for (int i = 0; i <= 5; ++i) {
        put(i, dark(8, i));
    }
    put(6, dark(8, 7));
    put(7, dark(8, 8));
    put(8, dark(7, 8));
    for (int i = 9; i < 15; ++i) {
        put(i, dark(14 - i, 8));
    }
    return ((bits ^ 0x5412) >> 13) & 3;
}

}  // namespace

class ReceiveCodeTest : public QObject {
    Q_OBJECT

    vrax::testing::TempDir node_dir_;
    std::unique_ptr<testing::NodeProcess> node_;

private Q_SLOTS:
    void initTestCase() {
        node_ = testing::start_node(node_dir_ / "data");
    }
    void cleanupTestCase() { node_.reset(); }

    void noWalletNoCode() {
        Harness h(node_->url());
        auto* code = h.field<QLabel>("recv_qr");
        QVERIFY(code->isHidden());
        QVERIFY(code->pixmap().isNull());
        QCOMPARE(code->accessibleDescription(), QString());
    }

    // Several wallets imported one after the other: each time the code on
    // screen reads back as the new address's link.
    void theCodeReadsBackAsTheWalletsLink() {
        Harness h(node_->url());
        h.app->root().show();
        auto* tabs = h.field<QTabWidget>("tab_view");
        tabs->setCurrentIndex(1);
        QCOMPARE(tabs->tabText(1), QString("Wallet"));
        const char* keys[] = {
            "0000000000000000000000000000000000000000000000000000000000000001",
            "00000000000000000000000000000000000000000000000000000000000000a7",
            "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
        };
        std::set<QString> links;
        for (const char* key : keys) {
            h.prompter.answers = {QString(key), kPass};
            h.app->import_private_key();
            h.idle();
            const QString address = QString::fromStdString(h.app->miner().address());
            QCOMPARE(h.text("recv_addr"), address);
            const QString link = "vrax:" + address;
            auto* code = h.field<QLabel>("recv_qr");
            QVERIFY(code->isVisible());
            QCOMPARE(code->accessibleDescription(), link);
            QCOMPARE(QAccessible::queryAccessibleInterface(code)->text(QAccessible::Description),
                     link);
            const QImage shown = code->grab().toImage();
            QCOMPARE(decode_qr(shown), QStringList{link});
            links.insert(link);

            // Whole pixels per module, a white quiet zone of 4 modules, and
            // nothing but black and white although the theme is dark.
            const QImage pixels = code->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(pixels.width(), pixels.height());
            QCOMPARE(pixels.width() % 4, 0);
            const int modules = pixels.width() / 4;
            QVERIFY2(modules >= 21 + 8 && (modules - 8 - 21) % 4 == 0, qPrintable(QString::number(modules)));
            std::set<QRgb> colours;
            for (int y = 0; y < pixels.height(); ++y) {
                for (int x = 0; x < pixels.width(); ++x) {
                    const QRgb c = pixels.pixel(x, y) & 0xFFFFFF;
                    colours.insert(c);
                    const bool in_zone = x < 16 || y < 16 || x >= pixels.width() - 16 ||
                                         y >= pixels.height() - 16;
                    if (in_zone && c != 0xFFFFFF) {
                        QFAIL(qPrintable(QString("dark pixel in the quiet zone at %1,%2").arg(x).arg(y)));
                    }
                }
            }
            QCOMPARE(colours, (std::set<QRgb>{0x000000, 0xFFFFFF}));
            const auto module_dark = [&](int x, int y) {
                return (pixels.pixel((x + 4) * 4 + 1, (y + 4) * 4 + 1) & 0xFFFFFF) == 0;
            };
            QCOMPARE(error_correction_level(module_dark), 0);  // M
            // A module is a square of one colour: the top-left module of the
            // finder pattern is dark, and so are all its 4x4 pixels.
            for (int dy = 0; dy < 4; ++dy) {
                for (int dx = 0; dx < 4; ++dx) {
                    QCOMPARE(pixels.pixel(16 + dx, 16 + dy) & 0xFFFFFF, QRgb(0));
                }
            }
        }
        QCOMPARE(links.size(), std::size_t{3});
    }
};

QTEST_MAIN(ReceiveCodeTest)
#include "receive_code_test.moc"
