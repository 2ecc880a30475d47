// The desktop window driven through its handlers on the offscreen platform,
// against a real vrax-node process and small stub servers. Prompts and
// message boxes are answered by a scripted Prompter.
#include "harness.h"

using namespace vrax;
using namespace vrax::apptest;
using app::MessageKind;

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". All tests share one node, whose chain and mempool carry over from test to test, so
// they use fresh addresses or compare with the chain's present height instead of fixed block
// numbers.
class VRAXAppTest : public QObject {
    Q_OBJECT

    vrax::testing::TempDir node_dir_;
    // Declared after node_dir_, so even without cleanupTestCase() the process would be destroyed
    // before its folder.
    std::unique_ptr<testing::NodeProcess> node_;
    std::string node_url_;
    std::string stored_wallet_;  // a wallet file under kPass

private Q_SLOTS:
    // Runs once before the first test. The port is chosen by the system, so the URL is read only
    // after the node listens.
    void initTestCase() {
        std::filesystem::create_directories(node_dir_ / "data");
        std::filesystem::create_directories(node_dir_ / "pages");
        node_ = std::make_unique<testing::NodeProcess>(
            std::vector<std::string>{"--port", "0", "--data-dir", (node_dir_ / "data").string(),
                                     "--pages-dir", (node_dir_ / "pages").string()});
        node_->wait_listening();
        node_url_ = node_->url();
        // Made once and handed to each harness that starts with a wallet file, so those tests
        // share one address.
        stored_wallet_ = stored_wallet_text();
    }

    // Runs after the last test and stops the node while the application object still exists.
    void cleanupTestCase() { node_.reset(); }

    // Checks the texts of a window nobody has touched, and that opening it neither contacts the
    // node nor shows a box.
    void startsDisconnectedOnTheDashboardWithoutAnyRequest() {
        // Atomic because the stub counts on its server's threads while the test reads on the GUI
        // thread. It is declared before the stub, which refers to it.
        std::atomic<int> requests{0};
        client::test::StubNode stub([&](httplib::Server& s) {
            // This hook sees a request before a route is looked up, so calls to unknown paths
            // count as well. Unhandled then lets normal routing go on.
            s.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
                ++requests;
                return httplib::Server::HandlerResponse::Unhandled;
            });
        });
        // The window gets the address of a server that does answer, so that an unwanted request
        // would be counted.
        Harness h(stub.url());
        QCOMPARE(h.app->root().windowTitle(), QString::fromUtf8("⛏️ VRAX-PRO Wallet & Miner"));
        QCOMPARE(h.app->root().size(), QSize(950, 850));
        QCOMPARE(h.app->root().minimumSize(), QSize(850, 750));
        auto* tabs = h.field<QTabWidget>("tab_view");
        QStringList captions;
        for (int i = 0; i < tabs->count(); ++i) {
            captions << tabs->tabText(i);
        }
        QCOMPARE(captions,
                 QStringList({"Dashboard", "Wallet", "Mining", "Transactions", "Settings"}));
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(h.text("status_label"), QString::fromUtf8("⚪ Disconnected"));
        QCOMPARE(h.color("status_label"), QColor("gray"));
        QCOMPARE(h.text("dash_status"), QString("Disconnected"));
        QCOMPARE(h.text("dash_peers"), QString("Peers: --"));
        // The explorer address is built from the configured URL alone, so it shows while still
        // disconnected.
        QCOMPARE(h.text("explorer_url_label"), QString::fromStdString(stub.url() + "/explorer"));
        QCOMPARE(h.text("wallet_addr_entry"), QString("(not loaded)"));
        QCOMPARE(h.text("wallet_balance"), QString("--"));
        QCOMPARE(h.text("recv_addr"), QString("(no wallet)"));
        QCOMPARE(h.text("tx_list"), QString("Load or create a wallet to see transactions.\n"));
        QCOMPARE(h.text("mine_uptime"), QString("00:00:00"));
        h.app->root().show();
        QTest::qWait(300);  // timers and posted callbacks get their turn
        QCOMPARE(requests.load(), 0);
        QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
    }

    void logWritesStandardOutputAndTheActivityLog() {
        Harness h(node_url_);
        // Capturing starts once the window is built, so the text holds the one line logged below.
        StdoutCapture capture;
        h.app->log("Wallet loaded");
        const std::string out = capture.finish();
        // Anchored at both ends: a stamp such as "[09:05:07] ", the message and a line break, with
        // nothing before or after.
        QVERIFY2(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] Wallet loaded\\n$")
                     .match(QString::fromStdString(out))
                     .hasMatch(),
                 out.c_str());
        const QStringList lines = h.log_lines();
        // The window starts with a hint line in the log, so a single message makes two lines.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QString::fromUtf8("⏳ Start mining to see activity..."));
        QCOMPARE(unstamped(lines[1]), QString("Wallet loaded"));
        QVERIFY(h.field<QPlainTextEdit>("mining_log_box")->isReadOnly());
    }

    // Lines from the GUI thread must go through the same queue as those from other threads. If
    // they were written directly, all the "gui" lines would stand before the "thread" ones.
    void linesFromAnotherThreadAndTheGuiThreadKeepPostingOrder() {
        Harness h(node_url_);
        QStringList expected;
        for (int round = 0; round < 50; ++round) {
            const QString from_thread = QString("thread %1").arg(round);
            std::thread t([&] { h.app->add_mining_log(from_thread); });
            // Joining before the GUI thread posts fixes the order: "thread 0", "gui 0", "thread 1"
            // and so on, 100 lines in all.
            t.join();
            const QString from_gui = QString("gui %1").arg(round);
            h.app->add_mining_log(from_gui);
            expected << from_thread << from_gui;
        }
        // Nothing shows before the GUI thread turns its event loop.
        QCOMPARE(h.text("mining_log_box").count('\n'), 1);
        QStringList got;
        // Reading through log_lines() brings the queued lines into the box, which held none of
        // them just before. mid(1) skips the hint line.
        for (const QString& line : h.log_lines().mid(1)) {
            got << unstamped(line);
        }
        QCOMPARE(got, expected);
    }

    void uptimeText_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("shown");
        QTest::newRow("start") << 0.0 << "00:00:00";
        // The sum is 11045.9 seconds: 3 hours leave 245.9, 4 minutes leave 5.9, and the fraction
        // is dropped, not rounded up to 06.
        QTest::newRow("3h 4m 5.9s") << (3 * 3600 + 4 * 60 + 5.9) << "03:04:05";
        // 360000 / 3600 is 100: hours do not wrap into days, and the field grows past two digits.
        QTest::newRow("100 hours") << 360000.0 << "100:00:00";
    }
    void uptimeText() {
        QFETCH(double, seconds);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(client::format_uptime(seconds)), shown);
    }

    // Each widget carries two texts: its accessible description is the field's own name, and its
    // accessible name is what a screen reader speaks. A field that is added or renamed needs both.
    void everyFieldIsNamedAndReadableByScreenReaders() {
        Harness h(node_url_);
        // field -> what a screen reader must read for it
        const std::vector<std::pair<const char*, QString>> fields = {
            {"status_label", QString::fromUtf8("⚪ Disconnected")},
            {"dash_status", "Disconnected"},
            {"dash_blocks", "Block Height: --"},
            {"dash_balance", "Balance: --"},
            {"dash_peers", "Peers: --"},
            {"reminder_label",
             "Create or load a wallet in the 'Wallet' tab before you start mining."},
            {"wallet_status_indicator", QString::fromUtf8("⚪ No wallet loaded")},
            {"explorer_url_label", QString::fromStdString(node_url_ + "/explorer")},
            {"wallet_addr_entry", "Address:"},
            {"copy_btn", QString::fromUtf8("📋 Copy")},
            {"wallet_balance", "--"},
            {"send_recipient", "Recipient:"},
            {"send_amount", "Amount:"},
            {"recv_addr", "(no wallet)"},
            {"mine_blocks", "0"},
            {"mine_hashrate", "0 H/s"},
            {"mine_uptime", "00:00:00"},
            {"mine_last_hash", "--"},
            {"mine_btn", QString::fromUtf8("▶ Start Mining")},
            {"mining_log_box", QString::fromUtf8("⛏️ Mining Activity Log")},
            {"tx_list", "Transaction History"},
            {"node_entry", "Node URL:"},
            {"settings_status", QString::fromUtf8("⚪ Not tested")},
            {"local_node_switch", "Run Local Node"},
            {"local_node_status", QString::fromUtf8("⚪ Inactive")},
        };
        // Labels and buttons are read by their own text, such as "--", while entries and boxes are
        // read by a caption, such as "Amount:", because their content alone would not say what
        // they are for.
        for (const auto& [name, spoken] : fields) {
            QWidget* w = h.field<QWidget>(name);
            QCOMPARE(w->accessibleDescription(), QString(name));
            // Qt gives null for an object it has no accessible interface for, so the pointer is
            // checked before it is used.
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            QVERIFY2(a != nullptr, name);
            QCOMPARE(a->text(QAccessible::Name), spoken);
            QVERIFY2(!a->text(QAccessible::Name).isEmpty(), name);
        }
        // Every button is read by its text.
        for (QPushButton* b : h.app->root().findChildren<QPushButton*>()) {
            // Covers the buttons that are not in the list above, without a row for each.
            QCOMPARE(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name), b->text());
        }
    }

    void logo_data() {
        // "name:colour:width:height" ("quad": red, green, blue and white
        // quarters), or "name:damaged"
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("colours");  // expected quarters, as in "quad"
        QTest::newRow("none") << QStringList() << false << "";
        // The first file found decides. When it cannot be decoded the window falls back to text,
        // although a readable vrax.png lies beside it.
        QTest::newRow("damaged first candidate wins")
            << QStringList({"morvane.png:damaged", "vrax.png:blue:60:60"}) << false << "";
        // Both files are readable, so the colour tells which was taken: red means the jpeg, blue
        // would mean vrax.png.
        QTest::newRow("jpeg before the second png")
            << QStringList({"image (1).jpg:red:80:40", "vrax.png:blue:60:60"}) << true << "red";
        // The aspect ratio is not kept. Each quarter of 250x250 becomes 125x50, and all four
        // colours must survive, so nothing is cropped.
        QTest::newRow("500x500 squeezed to 250x100")
            << QStringList({"vrax.png:quad:500:500"}) << true << "quad";
    }
    // Writes the row's files to an empty folder, opens a window that works there and looks at the
    // logo, or at the text that takes its place.
    void logo() {
        QFETCH(QStringList, files);
        QFETCH(bool, shown);
        QFETCH(QString, colours);
        const QColor quad[] = {Qt::red, Qt::green, Qt::blue, Qt::white};
        vrax::testing::TempDir work;
        for (const QString& file : files) {
            const QStringList p = file.split(':');
            const QString path = QString::fromStdString((work / p[0].toStdString()).string());
            if (p[1] == "damaged") {
                // The file begins with a genuine PNG signature and goes on with rubbish, so it is
                // recognised as a PNG and then fails to decode.
                std::ofstream(path.toStdString(), std::ios::binary) << "\x89PNG\r\n\x1a\nbroken";
                continue;
            }
            const int w = p[2].toInt();
            const int h = p[3].toInt();
            QImage img(w, h, QImage::Format_RGB32);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    // The lower half adds 2 and the right half adds 1. In a 500x500 image, pixel
                    // (400, 100) gives 1, green, and (100, 400) gives 2, blue.
                    const int q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
                    img.setPixelColor(x, y, p[1] == "quad" ? quad[q] : QColor(p[1]));
                }
            }
            // Qt picks the format by the suffix, so "image (1).jpg" really is a jpeg.
            QVERIFY(img.save(path));
        }
        // The window looks for its logo while it is built, so the files have to be there first.
        Harness h(node_url_, work.path());
        auto* logo = h.app->root().findChild<QLabel*>("logo_img");
        auto* text = h.app->root().findChild<QLabel*>("logo_text");
        // Exactly one of the two widgets exists: the picture, or the text that replaces it.
        QCOMPARE(logo != nullptr, shown);
        QCOMPARE(text == nullptr, shown);
        if (!shown) {
            QCOMPARE(text->text(), QString("MORVANE"));
            QCOMPARE(h.field<QLabel>("logo_subtitle")->text(), QString("VRAX Wallet & Miner"));
            return;
        }
        const QImage image = logo->pixmap().toImage();
        // The logo has this size whatever the source, here both 80x40 and 500x500.
        QCOMPARE(image.size(), QSize(250, 100));
        // One point near the middle of each quarter, away from the edges where scaling blends
        // neighbouring colours, in the same order as quad.
        const QPoint samples[] = {{60, 25}, {190, 25}, {60, 75}, {190, 75}};
        for (int q = 0; q < 4; ++q) {
            const QColor want = colours == "quad" ? quad[q] : QColor(colours);
            const QColor got = image.pixelColor(samples[q]);
            // Jpeg compression and scaling may shift a colour a little, so each channel may be off
            // by up to 7.
            QVERIFY2(qAbs(got.red() - want.red()) < 8 && qAbs(got.green() - want.green()) < 8 &&
                         qAbs(got.blue() - want.blue()) < 8,
                     qPrintable(QString("quarter %1: %2").arg(q).arg(got.name())));
        }
    }

    // A wallet file that does not parse may still be of worth to its owner, so the window must
    // neither rewrite it nor warn again at each attempt.
    void anUnreadableWalletFileIsLeftAloneAndLoggedOnce() {
        Harness h(node_url_, {}, "{not json");
        const QStringList lines = h.log_lines();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(unstamped(lines[1]).startsWith(QString::fromUtf8("⚠️ ")),
                 qPrintable(lines[1]));
        // For the window such a file counts as no stored wallet, which is an empty object.
        QVERIFY(h.app->wallet_data().as_object().empty());
        h.prompter.answers = {kPass};
        // Trying to load is the likely moment for a second warning or a rewrite; the file and the
        // log must both stay as they were.
        h.app->load_wallet();
        h.idle();
        QCOMPARE(read_file(h.app->wallet_file()), std::string("{not json"));
        QCOMPARE(h.log_lines().size(), 2);
    }

    void iconIsTakenFromTheWorkingFolderWhenReadable() {
        vrax::testing::TempDir work;
        // The icon belongs to the application, not to one window, so one set by an earlier test
        // would make the last check pass by itself.
        QApplication::setWindowIcon(QIcon());
        {
            std::ofstream(work / "vrax.ico", std::ios::binary) << "not an icon";
            Harness h(node_url_, work.path());
            // An icon that cannot be read is passed over without troubling the user.
            QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
        }
        QImage img(32, 32, QImage::Format_ARGB32);
        img.fill(Qt::red);
        QVERIFY(img.save(QString::fromStdString((work / "vrax.ico").string()), "ICO"));
        // The icon is looked up when a window is built, so the repaired file needs a new one.
        Harness h(node_url_, work.path());
        QVERIFY(!QApplication::windowIcon().availableSizes().isEmpty());
    }

    // Follows one wallet from creation through a second application to the export, and checks at
    // each step that it is the same address.
    void createLoadAndExportThroughTheDialogs() {
        std::string address;
        {
            Harness h(node_url_);
            // A single answer is enough: creation asks once, without a second prompt to confirm
            // the passphrase. The list of prompts below proves it.
            h.prompter.answers = {kPass};
            h.app->create_wallet();
            h.idle();
            QCOMPARE(h.prompter.asked, QStringList({"Create Wallet"}));
            QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
            const json::Value stored = json::parse(read_file(h.app->wallet_file()));
            // The file holds the address and one member more. Anything else written beside them,
            // such as a key in the clear, would fail here.
            QCOMPARE(stored.as_object().size(), std::size_t{2});
            address = stored.find("address")->as_string();
            const QString a = QString::fromStdString(address);
            QCOMPARE(h.text("wallet_addr_entry"), a);
            QCOMPARE(h.text("recv_addr"), a);
            // Creating a wallet also asks the node, so the balance, the connection and the history
            // are filled in without a refresh.
            QCOMPARE(h.text("wallet_balance"), QString("0 VRAX"));
            QCOMPARE(h.text("status_label"), QString::fromUtf8("🟢 Connected"));
            QCOMPARE(h.text("wallet_status_indicator"), QString::fromUtf8("✅ Wallet loaded"));
            QCOMPARE(h.text("tx_list"), QString("No transactions found for this address."));
            QCOMPARE(unstamped(h.log_lines().last()), "Wallet created: " + a);
            QCOMPARE(h.app->miner().node_url(), node_url_);

            // A new application over the stored file: load, then export.
            auto fresh = std::make_unique<Harness>(node_url_, std::filesystem::path(),
                                                   read_file(h.app->wallet_file()));
            fresh->prompter.answers = {kPass};
            fresh->app->load_wallet();
            fresh->idle();
            QCOMPARE(fresh->prompter.boxes.size(), std::size_t{0});
            QCOMPARE(fresh->text("wallet_addr_entry"), a);
            QCOMPARE(unstamped(fresh->log_lines().last()), "Wallet loaded: " + a);

            // The wallet is already open, yet export asks for the passphrase again.
            fresh->prompter.answers = {kPass};
            fresh->app->export_private_key();
            fresh->idle();
            QWidget* popup = fresh->popup("Private Key");
            QVERIFY(popup != nullptr);
            QCOMPARE(popup->size(), QSize(500, 200));
            QVERIFY(!popup->isModal());
            auto* box = popup->findChild<QPlainTextEdit*>("private_key_box");
            const QString hex = box->toPlainText();
            // A 32-byte key shown as 64 lowercase hex digits.
            QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(hex).hasMatch());
            QVERIFY(box->isReadOnly());
            // The address is derived anew from the shown digits, which proves that they are this
            // wallet's key and not merely well formed.
            const std::string derived = crypto::address_from_vk(
                crypto::PrivateKey::from_hex(hex.toStdString()).public_key());
            QCOMPARE(derived, address);
            popup->findChild<QPushButton*>("copy_key_btn")->click();
            QCOMPARE(fresh->prompter.clipboard, hex);
            // The copy has to be marked as secret when it is handed to the clipboard.
            QVERIFY(fresh->prompter.clipboard_secret);
            QCOMPARE(fresh->prompter.boxes.size(), std::size_t{1});
            QCOMPARE(fresh->prompter.boxes[0].title, QString("Copied"));
            QCOMPARE(fresh->prompter.boxes[0].text, QString("Private key copied to clipboard!"));
            // Nothing of the key stays in a widget once the pop-up is gone.
            QPointer<QPlainTextEdit> watch(box);
            // Closing must destroy the pop-up, not just hide it, or the key would stay in its text
            // box. The watch turns null once the box is deleted, which may need a turn of the
            // event loop, hence the retrying check.
            popup->close();
            QTRY_VERIFY(watch.isNull());
            for (QPlainTextEdit* e : fresh->app->root().findChildren<QPlainTextEdit*>()) {
                QVERIFY(!e->toPlainText().contains(hex));
            }
            // The activity log is searched by name too, since logging the key would be the easiest
            // way to leak it.
            QVERIFY(!fresh->text("mining_log_box").contains(hex));
        }
    }

    // Every refusal of the Wallet tab, with its box; none of them changes the
    // wallet file, the open wallet or leaves a pop-up open.
    void walletRefusals_data() {
        QTest::addColumn<QString>("setup");  // none, stored, open
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("node");  // real, rejecting, down
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("kind");  // -1: no box
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");  // a trailing "*" matches any ending

        // The kinds are stored as int so that -1 can stand for no box.
        const int error = int(MessageKind::Error);
        const int warning = int(MessageKind::Warning);
        const int info = int(MessageKind::Information);
        const QString short_pass = "Passphrase must be at least 12 characters";
        const QStringList none;
        // The two texts put in the form before the action: recipient, then amount.
        const QStringList no_entries{"", ""};
        QTest::newRow("copy without wallet")
            << "none"
            << "copy" << none << "real" << no_entries << warning << "Warning"
            << "No wallet loaded to copy.";
        // Cancelling the passphrase of a new wallet is treated as one that is too short and gets a
        // box, unlike a cancelled load, import or export, which ends silently.
        QTest::newRow("create cancelled") << "none"
                                          << "create" << QStringList{"<cancel>"} << "real"
                                          << no_entries << error << "Error" << short_pass;
        // One character below the limit of 12. The setup has a wallet file, so the row also shows
        // that a refused creation does not overwrite it.
        QTest::newRow("create 11 characters") << "stored"
                                              << "create" << QStringList{"elevenchars"} << "real"
                                              << no_entries << error << "Error" << short_pass;
        QTest::newRow("load without file")
            << "none"
            << "load" << none << "real" << no_entries << info << "Info"
            << "No wallet file found. Create a wallet first.";
        QTest::newRow("load cancelled")
            << "stored"
            << "load" << QStringList{"<cancel>"} << "real" << no_entries << -1 << ""
            << "";
        // This passphrase has 13 characters and so meets the length rule: it is turned down
        // because it does not open the wallet.
        QTest::newRow("load wrong passphrase")
            << "stored"
            << "load" << QStringList{"twelve chars?"} << "real" << no_entries << error << "Error"
            << "Wrong passphrase or corrupted wallet";
        // The import rows start with an open wallet, which must stay in use when the import comes
        // to nothing.
        QTest::newRow("import cancelled")
            << "open"
            << "import" << QStringList{"<cancel>"} << "real" << no_entries << -1 << ""
            << "";
        // Import asks for the key first and the passphrase second. "abcd" is valid hex but only 2
        // bytes long, and the passphrase is a good one, so the key alone is at fault.
        QTest::newRow("import invalid key")
            << "open"
            << "import" << QStringList{"abcd", kPass} << "real" << no_entries << error << "Error"
            << "Invalid private key: *";
        // The reverse case: the key is good and the second answer too short.
        QTest::newRow("import short passphrase")
            << "open"
            << "import" << QStringList{QString::fromStdString(kOtherKey), "short"} << "real"
            << no_entries << error << "Error" << short_pass;
        // A wallet file on disk is not enough: until it is loaded there is no key to export, and
        // no prompt is needed to say so.
        QTest::newRow("export without key")
            << "stored"
            << "export" << none << "real" << no_entries << warning << "Warning"
            << "No wallet loaded.";
        QTest::newRow("export cancelled")
            << "open"
            << "export" << QStringList{"<cancel>"} << "real" << no_entries << -1 << ""
            << "";
        QTest::newRow("export wrong passphrase")
            << "open"
            << "export" << QStringList{"twelve chars?"} << "real" << no_entries << error << "Error"
            << "Decryption failed: *";
        // Two spaces count as an empty recipient. There is no wallet either, so the row also fixes
        // the order of the checks: the form comes before the wallet.
        QTest::newRow("send empty recipient, no wallet")
            << "none"
            << "send" << none << "real" << QStringList{"  ", "5"} << error << "Error"
            << "Enter recipient and amount";
        // Amounts are whole coins, so a fraction is refused as no number instead of being rounded
        // to 2 or 3.
        QTest::newRow("send fraction")
            << "none"
            << "send" << none << "real" << QStringList{"1Someone", "2.5"} << error << "Error"
            << "Amount must be a number";
        QTest::newRow("send zero")
            << "none"
            << "send" << none << "real" << QStringList{"1Someone", "0"} << error << "Error"
            << "Amount must be positive";
        QTest::newRow("send negative")
            << "none"
            << "send" << none << "real" << QStringList{"1Someone", "-3"} << error << "Error"
            << "Amount must be positive";
        // The form passes here, which lets the check reach the wallet: stored, but not opened.
        QTest::newRow("send without key")
            << "stored"
            << "send" << none << "real" << QStringList{"1Someone", "5"} << error << "Error"
            << "Wallet not loaded or no private key";
        // The last two rows need a real address, or they would stop at the address check and never
        // reach the node.
        const QString payee = QString::fromStdString(
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key()));
        QTest::newRow("send to no address")
            << "open"
            << "send" << none << "real" << QStringList{"1Someone", "5"} << error << "Error"
            << "'1Someone' is not an address (Base58Check with version byte 0)";
        // The node's answer is put in the box as it came, down to its line break.
        QTest::newRow("send rejected")
            << "open"
            << "send" << none << "rejecting" << QStringList{payee, "5"} << error << "Error"
            << "Transaction failed: {\"error\":\"Transaction rejected\"}\n";
        // The rest of the text depends on the network error, so only its beginning is fixed.
        QTest::newRow("send with node down")
            << "open"
            << "send" << none << "down" << QStringList{payee, "5"} << error << "Error"
            << "Network error: *";
    }
    // Brings the window into the row's state, notes what must not change, runs one action and then
    // checks the box and everything that was noted.
    void walletRefusals() {
        QFETCH(QString, setup);
        QFETCH(QString, action);
        QFETCH(QStringList, answers);
        QFETCH(QString, node);
        QFETCH(QStringList, entries);
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);

        // Started for every row, though only those with "rejecting" send to it. It knows the one
        // route a payment needs.
        client::test::StubNode rejecting([](httplib::Server& s) {
            s.Post("/api/transaction", [](const httplib::Request&, httplib::Response& res) {
                res.status = 400;
                res.set_content("{\"error\":\"Transaction rejected\"}\n", "application/json");
            });
        });
        const std::string url = node == "real"        ? node_url_
                                : node == "rejecting" ? rejecting.url()
                                                      : client::test::unreachable_url();
        Harness h(url, {}, setup == "none" ? std::string() : stored_wallet_);
        // Opening the wallet uses up its own answer and must show no box, so that the boxes
        // counted later come from the action alone.
        if (setup == "open") {
            h.prompter.answers = {kPass};
            h.app->load_wallet();
            h.idle();
            QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
        }
        // Forgets the prompt shown while opening the wallet, so that the list holds just the
        // action's own.
        h.prompter.asked.clear();
        // The snapshots are taken after the setup and before the action; all three are compared
        // again at the end.
        const std::string file_before = read_file(h.app->wallet_file());
        const std::string address_before = h.app->miner().address();
        const QString shown_before = h.text("wallet_addr_entry");
        h.field<QLineEdit>("send_recipient")->setText(entries[0]);
        h.field<QLineEdit>("send_amount")->setText(entries[1]);
        // Queued only now, so that opening the wallet cannot take an answer meant for the action.
        for (const QString& a : answers) {
            h.prompter.answers.push_back(answer(a));
        }

        // Copying has finished when the call returns; the other actions are followed by idle(), so
        // that the box is there before it is checked. A name not listed falls through to send.
        if (action == "copy") {
            h.app->copy_address();
        } else if (action == "create") {
            h.app->create_wallet();
            h.idle();
        } else if (action == "load") {
            h.app->load_wallet();
            h.idle();
        } else if (action == "import") {
            h.app->import_private_key();
            h.idle();
        } else if (action == "export") {
            h.app->export_private_key();
            h.idle();
        } else {
            h.app->send_coins();
            h.idle();
        }

        if (kind < 0) {
            QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
        } else {
            QCOMPARE(h.prompter.boxes.size(), std::size_t{1});
            const Box& box = h.prompter.boxes[0];
            QCOMPARE(int(box.kind), kind);
            QCOMPARE(box.title, title);
            if (text.endsWith('*')) {
                // "Network error: *" has 16 characters, 15 of them fixed. The box must begin with
                // those 15 and be longer than 16, so a bare prefix without a reason fails.
                QVERIFY2(box.text.startsWith(text.chopped(1)) && box.text.size() > text.size(),
                         qPrintable(box.text));
            } else {
                QCOMPARE(box.text, text);
            }
        }
        if (action == "load" && setup == "none") {
            QVERIFY(h.prompter.asked.isEmpty());  // the box comes before any prompt
        }
        QCOMPARE(read_file(h.app->wallet_file()), file_before);
        QCOMPARE(h.app->miner().address(), address_before);
        QCOMPARE(h.text("wallet_addr_entry"), shown_before);
        // No refusal may put anything on the clipboard, least of all an export.
        QCOMPARE(h.prompter.clipboard, QString());
        // Gives a pop-up that is just closing the time to go, so that only one really left open is
        // found.
        h.settle();
        for (const char* popup : {"Private Key", "Sending Transaction", "Transaction Sent"}) {
            QVERIFY2(h.popup(popup) == nullptr, popup);
        }
        // A refused send keeps the form exactly as typed, even the two spaces, so that the user
        // can correct it. Only an accepted payment empties it.
        QCOMPARE(h.text("send_recipient"), entries[0]);
        QCOMPARE(h.text("send_amount"), entries[1]);
    }

    // Follows a payment from the form to the node's mempool and checks the signature there, so
    // that the window's own messages are not the sole proof.
    void sendPostsASignedTransactionTheNodeAccepts() {
        Harness h(node_url_, {}, stored_wallet_);
        h.prompter.answers = {kPass};
        h.app->load_wallet();
        h.idle();
        const std::string sender = h.app->miner().address();
        const std::string recipient =
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key());
        // Spaces around a pasted address are trimmed before the address is checked.
        h.field<QLineEdit>("send_recipient")
            ->setText(QString::fromStdString("  " + recipient + " "));
        // Leading zeros must vanish everywhere: the pop-up, the log, the transaction and the text
        // that is signed all say 7.
        h.field<QLineEdit>("send_amount")->setText("007");
        h.app->send_coins();
        h.idle();

        QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
        // The pop-up that shows the sending has to be gone by the time the one with the result is
        // up.
        QVERIFY(h.popup("Sending Transaction") == nullptr);
        QWidget* sent = h.popup("Transaction Sent");
        QVERIFY(sent != nullptr);
        QCOMPARE(sent->size(), QSize(420, 200));
        QStringList labels;
        for (QLabel* l : sent->findChildren<QLabel*>()) {
            labels << l->text();
        }
        QVERIFY(labels.contains("Amount: 7 VRAX"));
        QVERIFY(labels.contains(QString::fromStdString("To: " + recipient)));
        // The log shortens the recipient to its first 20 characters; the pop-up shows it in full.
        QCOMPARE(unstamped(h.log_lines().last()),
                 QString::fromStdString("✅ Sent 7 VRAX to " + recipient.substr(0, 20) + "..."));
        // Taken: the form is emptied, so that it is not sent twice.
        QCOMPARE(h.text("send_recipient"), QString());
        QCOMPARE(h.text("send_amount"), QString());
        sent->findChild<QPushButton*>()->click();
        QTRY_VERIFY(h.popup("Transaction Sent") == nullptr);

        // Asks the node itself, not the window, for what it has taken in.
        const json::Value mempool = get_json(*node_, "/api/mempool");
        const json::Value* tx = nullptr;
        // The mempool is shared with other tests, so the payment is found by its sender. The
        // pointer refers into mempool, which has to live as long as it is used.
        for (const json::Value& t : mempool.as_array()) {
            if (t.find("sender")->as_string() == sender) {
                tx = &t;
            }
        }
        QVERIFY(tx != nullptr);
        QCOMPARE(tx->find("recipient")->as_string(), recipient);
        // The amount must arrive as a JSON integer, not as text.
        QCOMPARE(tx->find("amount")->as_integer().to_string(), std::string("7"));
        // The node lists the transaction without a txid member.
        QVERIFY(tx->find("txid") == nullptr);
        // The signed text is rebuilt from the listed fields and the time stamp the window chose.
        // Signing "007" instead of "7" would fail the check below.
        const std::string message = crypto::signing_message(
            sender, recipient, "7", tx->find("timestamp")->as_integer().to_string());
        QVERIFY(crypto::verify_signature(sender, message, tx->find("signature")->as_string()));
        // The counter-check: one more digit at the end has to break the signature, which shows
        // that the check above does not accept just anything.
        QVERIFY(
            !crypto::verify_signature(sender, message + "0", tx->find("signature")->as_string()));

        // The copy button confirms, then turns back after 1.5 s.
        h.app->copy_address();
        QCOMPARE(h.prompter.clipboard, QString::fromStdString(sender));
        QCOMPARE(h.text("copy_btn"), QString::fromUtf8("✅ Copied!"));
        // Waits up to 5 s for a change due after 1.5 s, so that a slow machine does not fail the
        // test.
        QTRY_COMPARE_WITH_TIMEOUT(h.text("copy_btn"), QString::fromUtf8("📋 Copy"), 5000);
        QCOMPARE(h.field<QWidget>("copy_btn")->palette().color(QPalette::Button), QColor("gray"));
    }

    // Builds a history with all three kinds of entry and compares the whole text, so that order,
    // wording and blank lines are fixed together.
    void historyListsMinedSentAndReceivedNewestFirst() {
        Harness h(node_url_);
        h.prompter.answers = {kPass};
        h.app->create_wallet();
        h.idle();
        const std::string me = h.app->miner().address();
        const std::string other =
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key());
        // Two blocks of 50 give the new wallet 100 VRAX, enough for the payment of 5.
        mine_for(*node_, me);
        mine_for(*node_, me);
        // Posted before the window's own payment, which decides their order in the block: received
        // first, sent second.
        post_payment(*node_, kOtherKey, me, 3);
        h.field<QLineEdit>("send_recipient")->setText(QString::fromStdString(other));
        h.field<QLineEdit>("send_amount")->setText("5");
        h.app->send_coins();
        h.idle();
        QCOMPARE(h.prompter.boxes.size(), std::size_t{0});

        // Waiting in the mempool: not listed yet.
        h.app->refresh_transactions();
        h.idle();
        // The two mined blocks are listed, while the two payments, which are in no block yet, are
        // not.
        QCOMPARE(h.text("tx_list").count("[Block "), 2);

        // This third block takes in both waiting payments along with its own coinbase.
        mine_for(*node_, me);
        h.app->refresh_transactions();
        h.idle();
        const json::Value chain = get_json(*node_, "/api/chain");
        // The newest index is one below the number of blocks. It is read from the node because
        // other tests have mined on the same chain.
        const auto top = static_cast<long long>(chain.as_array().size()) - 1;
        // An entry is a header, a line of text and a blank line. Five entries make 15 lines, and
        // splitting at the last line break adds an empty one, 16 in all.
        const QStringList lines = h.text("tx_list").split('\n');
        // Times are not known in advance, so the headers are patterns. Blocks stand newest first,
        // but the entries within a block keep the block's own order.
        const QString date("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
        const QString a = QString::fromStdString(me);
        const QString b = QString::fromStdString(other);
        const QStringList expected = {QString("\\[Block %1\\] %2").arg(top).arg(date),
                                      "  ⛏️ Coinbase 50 VRAX → " + a,
                                      "",
                                      QString("\\[Block %1\\] %2").arg(top).arg(date),
                                      "  ➡️ Received 3 VRAX from " + b,
                                      "",
                                      QString("\\[Block %1\\] %2").arg(top).arg(date),
                                      "  ⬅️ Sent 5 VRAX to " + b,
                                      "",
                                      QString("\\[Block %1\\] %2").arg(top - 1).arg(date),
                                      "  ⛏️ Coinbase 50 VRAX → " + a,
                                      "",
                                      QString("\\[Block %1\\] %2").arg(top - 2).arg(date),
                                      "  ⛏️ Coinbase 50 VRAX → " + a,
                                      "",
                                      ""};
        // Compared first, because the loop below uses one index for both lists.
        QCOMPARE(lines.size(), expected.size());
        for (int i = 0; i < lines.size(); ++i) {
            // The escaped bracket marks the expected lines that are patterns; the others are
            // compared as plain text.
            const bool header = expected[i].startsWith("\\[");
            const bool same =
                header ? QRegularExpression("^" + expected[i] + "$").match(lines[i]).hasMatch()
                       : lines[i] == expected[i];
            QVERIFY2(same, qPrintable(QString("line %1: %2").arg(i).arg(lines[i])));
        }
    }

    void historyTexts_data() {
        QTest::addColumn<QString>("mode");  // chain, 404, down, no-wallet
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("requests");
        // A time of 0 is shown as missing, not as a date in 1970.
        QTest::newRow("timestamp 0") << "chain"
                                     << "[Block 0] N/A\n  ⛏️ Coinbase 50 VRAX → 1Me\n\n"
                                     << 1;
        QTest::newRow("status 404") << "404"
                                    << "Failed to fetch chain." << 1;
        QTest::newRow("not JSON") << "html"
                                  << "Error: *" << 1;
        // The number of requests counts calls to the stub, which the window does not know in this
        // row, so it is 0.
        QTest::newRow("node down") << "down"
                                   << "Error: *" << 0;
        // Without an address there is nothing to search for, so the chain is not even fetched.
        QTest::newRow("no wallet") << "no-wallet"
                                   << "No wallet loaded." << 0;
    }
    // Gives the window one kind of answer from the node and checks the exact text of the history,
    // and that the chain was asked for no more than once.
    void historyTexts() {
        QFETCH(QString, mode);
        QFETCH(QString, shown);
        QFETCH(int, requests);
        std::atomic<int> count{0};
        client::test::StubNode stub([&](httplib::Server& s) {
            s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
                ++count;
                if (mode == "404") {
                    res.status = 404;
                } else if (mode == "html") {
                    res.set_content("<html>", "text/html");
                } else {
                    res.set_content(R"([{"index":0,"timestamp":0,"transactions":[)"
                                    R"({"sender":"coinbase","recipient":"1Me","amount":50}]}])",
                                    "application/json");
                }
            });
        });
        Harness h(mode == "down" ? client::test::unreachable_url() : stub.url());
        if (mode != "no-wallet") {
            // An address alone is enough for the history; neither a wallet file nor a key is
            // needed.
            h.app->miner().set_address("1Me");
        }
        // The box is filled beforehand, so the checks also prove that old text is replaced in each
        // case, errors included.
        h.field<QPlainTextEdit>("tx_list")->setPlainText("typed by the user");
        h.app->refresh_transactions();
        h.idle();
        const QString text = h.text("tx_list");
        if (shown.endsWith('*')) {
            QVERIFY2(text.startsWith(shown.chopped(1)) && text.size() > shown.size(),
                     qPrintable(text));
        } else {
            QCOMPARE(text, shown);
        }
        QCOMPARE(count.load(), requests);
    }

    void dashboardRefresh_data() {
        QTest::addColumn<QString>("mode");  // no-wallet, real, 500, html, down
        QTest::addColumn<QString>("header");
        QTest::addColumn<QColor>("header_colour");
        QTest::addColumn<QString>("dash_status");
        QTest::addColumn<QString>("dash_balance");
        QTest::addColumn<bool>("explorer_moved");
        const QString before = QString::fromUtf8("⚪ Disconnected");
        // Without a wallet the header changes but the Dashboard's own status keeps its first text.
        QTest::newRow("no wallet")
            << "no-wallet" << QString::fromUtf8("⚪ No wallet") << QColor("gray") << "Disconnected"
            << "Balance: (no wallet)" << false;
        QTest::newRow("connected")
            << "real" << QString::fromUtf8("🟢 Connected") << QColor("green")
            << QString::fromUtf8("🟢 Connected") << "Balance: 0 VRAX" << true;
        // The chain and the balance are asked for separately: the failed chain leaves the status
        // untouched, while the balance of 7 still arrives.
        QTest::newRow("status 500 changes nothing")
            << "500" << before << QColor("gray") << "Disconnected"
            << "Balance: 7 VRAX" << false;
        // A long chain is still a good answer and must not be cut off or taken for an error.
        QTest::newRow("chain over 1 MB")
            << "big" << QString::fromUtf8("🟢 Connected") << QColor("green")
            << QString::fromUtf8("🟢 Connected") << "Balance: 7 VRAX" << true;
        // A reply that does not parse counts as disconnected, unlike status 500, although the
        // balance comes through here too.
        QTest::newRow("not JSON") << "html" << QString::fromUtf8("🔴 Disconnected") << QColor("red")
                                  << QString::fromUtf8("🔴 Disconnected") << "Balance: 7 VRAX"
                                  << false;
        QTest::newRow("node down") << "down" << QString::fromUtf8("🔴 Disconnected") << QColor("red")
                                   << QString::fromUtf8("🔴 Disconnected") << "Balance: --" << false;
    }
    // Points a window at one kind of node, refreshes once and checks what changed and what kept
    // its first value.
    void dashboardRefresh() {
        QFETCH(QString, mode);
        QFETCH(QString, header);
        QFETCH(QColor, header_colour);
        QFETCH(QString, dash_status);
        QFETCH(QString, dash_balance);
        QFETCH(bool, explorer_moved);
        std::atomic<int> count{0};
        client::test::StubNode stub([&](httplib::Server& s) {
            s.Get("/api/chain", [&](const httplib::Request&, httplib::Response& res) {
                ++count;
                if (mode == "big") {
                    std::string chain = "[";
                    for (int i = 0; i < 20000; ++i) {
                        // A block takes about 107 bytes, so 20000 of them make roughly 2.1
                        // million, well over 1 MB. The comma is left out before the first one.
                        chain += (i ? ",{\"index\":" : "{\"index\":") + std::to_string(i) +
                                 ",\"transactions\":[],\"hash\":\"" + std::string(64, '0') + "\"}";
                    }
                    res.set_content(chain + "]", "application/json");
                } else if (mode == "500") {
                    res.status = 500;
                    res.set_content("{\"error\":\"boom\"}\n", "application/json");
                } else {
                    res.set_content("<html>", "text/html");
                }
            });
            // The pattern accepts any address, as the test makes up a new one in each row.
            s.Get(R"(/api/balance/.*)", [&](const httplib::Request&, httplib::Response& res) {
                ++count;
                res.set_content("{\"balance\":7}\n", "application/json");
            });
        });
        // The window starts with another URL than the one it refreshes from, so the explorer label
        // shows whether the refresh moved it.
        const std::string first_url = "http://127.0.0.1:9";
        Harness h(first_url);
        const std::string url = mode == "real"   ? node_url_
                                : mode == "down" ? client::test::unreachable_url()
                                                 : stub.url();
        // The window and its miner each keep a node URL, so both are changed.
        h.app->set_node_url(url);
        h.app->miner().set_node(url);
        // A brand new address has received nothing on the shared chain, which is why the real node
        // reports 0 VRAX.
        const std::string address = crypto::address_from_vk(crypto::generate_keypair().second);
        if (mode != "no-wallet") {
            h.app->miner().set_address(address);
        }
        h.app->refresh_dashboard();
        h.idle();

        QCOMPARE(h.text("status_label"), header);
        QCOMPARE(h.color("status_label"), header_colour);
        QCOMPARE(h.text("dash_status"), dash_status);
        QCOMPARE(h.text("dash_balance"), dash_balance);
        QCOMPARE(h.text("dash_peers"), QString("Peers: --"));
        // The label follows the new URL only after the chain was read successfully; until then it
        // keeps the old one.
        QCOMPARE(h.text("explorer_url_label"),
                 QString::fromStdString((explorer_moved ? url : first_url) + "/explorer"));
        const QColor frame = h.field<QWidget>("reminder_frame")->palette().color(QPalette::Window);
        if (mode == "no-wallet") {
            QCOMPARE(h.text("wallet_status_indicator"), QString::fromUtf8("🔴 No wallet loaded"));
            QCOMPARE(h.color("wallet_status_indicator"), QColor("red"));
            QCOMPARE(frame, QColor("#2a1f1f"));
            // Without a wallet a refresh sends nothing at all, neither for the chain nor for a
            // balance.
            QCOMPARE(count.load(), 0);
        } else {
            QCOMPARE(h.text("wallet_status_indicator"), QString::fromUtf8("✅ Wallet loaded"));
            QCOMPARE(h.color("wallet_status_indicator"), QColor("green"));
            QCOMPARE(h.text("reminder_label"),
                     QString("Wallet is ready. You can now mine and send transactions."));
            QCOMPARE(frame, QColor("#1f2a1f"));
        }
        if (mode == "real") {
            // Height here means the number of blocks, not the last index: indexes 0 to 19999 are
            // shown as 20000. The shared chain has no fixed length, so it is read from the node.
            const auto height = get_json(*node_, "/api/chain").as_array().size();
            QCOMPARE(h.text("dash_blocks"), QString("Block Height: %1").arg(height));
        } else if (mode == "big") {
            QCOMPARE(h.text("dash_blocks"), QString("Block Height: 20000"));
        } else {
            QCOMPARE(h.text("dash_blocks"), QString("Block Height: --"));
        }
    }

    // The button opens the URL set last, while the label still shows the first one, as no refresh
    // has succeeded in between.
    void explorerButtonUsesTheCurrentNode() {
        Harness h(node_url_);
        h.app->set_node_url("http://127.0.0.1:9");
        h.app->open_explorer();
        QCOMPARE(h.prompter.urls, QStringList({"http://127.0.0.1:9/explorer"}));
        QCOMPARE(h.text("explorer_url_label"), QString::fromStdString(node_url_ + "/explorer"));
        QCOMPARE(unstamped(h.log_lines().last()),
                 QString::fromUtf8("🌐 Opened block explorer: http://127.0.0.1:9/explorer"));
    }
};

// Expands to a main() that creates the application and runs the slots. The class lives in a source
// file, so the moc output included below is needed to link it.
QTEST_MAIN(VRAXAppTest)
#include "vrax_app_test.moc"
