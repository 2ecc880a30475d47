// The desktop window driven through its handlers on the offscreen platform,
// against a real vrax-node process and small stub servers. Prompts and
// message boxes are answered by a scripted Prompter.
#include "app/vrax_app.h"
#include "app/logo.h"
#include "app/prompter.h"
#include "crypto/keys.h"
#include "crypto/wallet.h"
#include "e2e/node_process.h"
#include "json/reader.h"
#include "json/writer.h"
#include "miner/payment.h"
#include "miner/stats_format.h"
#include "miner/stub_node.h"
#include "support/temp_dir.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QtTest>

#include <unistd.h>

#include <deque>
#include <fstream>
#include <memory>
#include <thread>

using namespace vrax;
using app::MessageKind;

namespace {

const QString kPass = "twelve chars!";
const std::string kOtherKey = "00000000000000000000000000000000000000000000000000000000000000a7";

struct Box {
    MessageKind kind;
    QString title;
    QString text;
};

class ScriptedPrompter final : public app::Prompter {
public:
    std::deque<std::optional<QString>> answers;
    QStringList asked;  // titles of the prompts shown
    std::vector<Box> boxes;
    QString clipboard;
    QStringList urls;

    std::optional<QString> get_text(const QString& title, const QString&, bool masked) override {
        asked << title;
        if (!masked) {
            asked << "(not masked)";
        }
        if (answers.empty()) {
            return std::nullopt;
        }
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    void message(MessageKind kind, const QString& title, const QString& text) override {
        boxes.push_back({kind, title, text});
    }
    void set_clipboard(const QString& text) override { clipboard = text; }
    void open_url(const QString& url) override { urls << url; }
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One application with its own data folder, working folder and prompter.
struct Harness {
    vrax::testing::TempDir dir;
    ScriptedPrompter prompter;
    std::unique_ptr<app::VRAXApp> app;

    // wallet_text: the wallet file's content at start-up; none when empty.
    explicit Harness(const std::string& node_url, const std::filesystem::path& work = {},
                     const std::string& wallet_text = {}) {
        std::filesystem::create_directories(data_dir());
        if (!wallet_text.empty()) {
            std::ofstream(data_dir() / "wallet_gui.json", std::ios::binary) << wallet_text;
        }
        app::AppOptions options;
        options.data_dir = data_dir();
        options.work_dir = work.empty() ? dir.path() : work;
        options.prompter = &prompter;
        options.public_node_url = node_url;
        app = std::make_unique<app::VRAXApp>(options);
    }
    std::filesystem::path data_dir() const { return dir / "data"; }

    template <class T>
    T* field(const char* name) {
        T* w = app->root().findChild<T*>(name);
        if (w == nullptr) {
            throw std::runtime_error(std::string("no field ") + name);
        }
        return w;
    }
    QString text(const char* name) {
        if (auto* l = app->root().findChild<QLabel*>(name)) {
            return l->text();
        }
        if (auto* e = app->root().findChild<QLineEdit*>(name)) {
            return e->text();
        }
        if (auto* b = app->root().findChild<QPushButton*>(name)) {
            return b->text();
        }
        return field<QPlainTextEdit>(name)->toPlainText();
    }
    QColor color(const char* name) {
        return field<QWidget>(name)->palette().color(QPalette::WindowText);
    }
    // Runs the posted callbacks now waiting in the queue.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }
    QStringList log_lines() {
        settle();
        return text("mining_log_box").split('\n', Qt::SkipEmptyParts);
    }
    QWidget* popup(const QString& title) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == title) {
                return w;
            }
        }
        return nullptr;
    }
};

// The message after the "[HH:MM:SS] " stamp of an activity log line.
QString unstamped(const QString& line) {
    static const QRegularExpression stamp("^\\[\\d\\d:\\d\\d:\\d\\d\\] ");
    QRegularExpressionMatch m = stamp.match(line);
    return m.hasMatch() ? line.mid(m.capturedLength()) : QString("(no stamp) ") + line;
}

// Captures what the process writes to standard output.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        FILE* f = std::fopen(file_.c_str(), "w");
        ::dup2(fileno(f), 1);
        std::fclose(f);
    }
    std::string finish() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        return read_file(file_);
    }

private:
    vrax::testing::TempDir dir_;
    std::filesystem::path file_ = dir_ / "stdout.txt";
    int saved_ = -1;
};

json::Value get_json(e2e::NodeProcess& node, const std::string& path) {
    auto r = node.client().Get(path);
    if (!r || r->status != 200) {
        throw std::runtime_error("GET " + path + " failed");
    }
    return json::parse(r->body);
}

void mine_for(e2e::NodeProcess& node, const std::string& address) {
    auto r =
        node.client().Post("/api/mine", "{\"address\":\"" + address + "\"}", "application/json");
    if (!r || r->status != 200) {
        throw std::runtime_error("mining failed");
    }
}

}  // namespace

class VRAXAppTest : public QObject {
    Q_OBJECT

    vrax::testing::TempDir node_dir_;
    std::unique_ptr<e2e::NodeProcess> node_;
    std::string node_url_;
    std::string stored_wallet_;  // a wallet file under kPass

private Q_SLOTS:
    void initTestCase() {
        std::filesystem::create_directories(node_dir_ / "data");
        std::filesystem::create_directories(node_dir_ / "pages");
        node_ = std::make_unique<e2e::NodeProcess>(
            std::vector<std::string>{"--port", "0", "--data-dir", (node_dir_ / "data").string(),
                                     "--pages-dir", (node_dir_ / "pages").string()});
        node_->wait_listening();
        node_url_ = node_->url();
        miner::VRAX_Miner m;
        vrax::testing::TempDir d;
        miner::WalletService s(d / "wallet_gui.json");
        QVERIFY(s.create(m, kPass.toStdString()).ok());
        stored_wallet_ = read_file(d / "wallet_gui.json");
    }

    void cleanupTestCase() { node_.reset(); }

    void startsDisconnectedOnTheDashboardWithoutAnyRequest() {
        std::atomic<int> requests{0};
        miner::test::StubNode stub([&](httplib::Server& s) {
            s.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
                ++requests;
                return httplib::Server::HandlerResponse::Unhandled;
            });
        });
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
        StdoutCapture capture;
        h.app->log("Wallet loaded");
        const std::string out = capture.finish();
        QVERIFY2(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] Wallet loaded\\n$")
                     .match(QString::fromStdString(out))
                     .hasMatch(),
                 out.c_str());
        const QStringList lines = h.log_lines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QString::fromUtf8("⏳ Start mining to see activity..."));
        QCOMPARE(unstamped(lines[1]), QString("Wallet loaded"));
        QVERIFY(h.field<QPlainTextEdit>("mining_log_box")->isReadOnly());
    }

    void linesFromAnotherThreadAndTheGuiThreadKeepPostingOrder() {
        Harness h(node_url_);
        QStringList expected;
        for (int round = 0; round < 50; ++round) {
            const QString from_thread = QString("thread %1").arg(round);
            std::thread t([&] { h.app->add_mining_log(from_thread); });
            t.join();
            const QString from_gui = QString("gui %1").arg(round);
            h.app->add_mining_log(from_gui);
            expected << from_thread << from_gui;
        }
        // Nothing shows before the GUI thread turns its event loop.
        QCOMPARE(h.text("mining_log_box").count('\n'), 1);
        QStringList got;
        for (const QString& line : h.log_lines().mid(1)) {
            got << unstamped(line);
        }
        QCOMPARE(got, expected);
    }

    void uptimeText_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("shown");
        QTest::newRow("start") << 0.0 << "00:00:00";
        QTest::newRow("3h 4m 5.9s") << (3 * 3600 + 4 * 60 + 5.9) << "03:04:05";
        QTest::newRow("100 hours") << 360000.0 << "100:00:00";
    }
    void uptimeText() {
        QFETCH(double, seconds);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(miner::format_uptime(seconds)), shown);
    }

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
            {"mine_uptime", "00:00:00"},
            {"mining_log_box", QString::fromUtf8("⛏️ Mining Activity Log")},
            {"tx_list", "Transaction History"},
        };
        for (const auto& [name, spoken] : fields) {
            QWidget* w = h.field<QWidget>(name);
            QCOMPARE(w->accessibleDescription(), QString(name));
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            QVERIFY2(a != nullptr, name);
            QCOMPARE(a->text(QAccessible::Name), spoken);
            QVERIFY2(!a->text(QAccessible::Name).isEmpty(), name);
        }
        // Every button is read by its text.
        for (QPushButton* b : h.app->root().findChildren<QPushButton*>()) {
            QCOMPARE(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name), b->text());
        }
    }

    void logo_data() {
        QTest::addColumn<QStringList>("files");  // "name:colour:width:height", or "name:damaged"
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("none") << QStringList() << false << QColor();
        QTest::newRow("damaged first candidate wins")
            << QStringList({"morvane.png:damaged", "vrax.png:blue:60:60"}) << false << QColor();
        QTest::newRow("jpeg before the second png")
            << QStringList({"image (1).jpg:red:80:40", "vrax.png:blue:60:60"}) << true
            << QColor(Qt::red);
        QTest::newRow("500x500 squeezed")
            << QStringList({"vrax.png:blue:500:500"}) << true << QColor(Qt::blue);
    }
    void logo() {
        QFETCH(QStringList, files);
        QFETCH(bool, shown);
        QFETCH(QColor, colour);
        vrax::testing::TempDir work;
        for (const QString& spec : files) {
            const QStringList p = spec.split(':');
            const QString path = QString::fromStdString((work / p[0].toStdString()).string());
            if (p[1] == "damaged") {
                std::ofstream(path.toStdString(), std::ios::binary) << "\x89PNG\r\n\x1a\nbroken";
                continue;
            }
            QImage img(p[2].toInt(), p[3].toInt(), QImage::Format_RGB32);
            img.fill(QColor(p[1]));
            QVERIFY(img.save(path));
        }
        Harness h(node_url_, work.path());
        auto* logo = h.app->root().findChild<QLabel*>("logo_img");
        auto* text = h.app->root().findChild<QLabel*>("logo_text");
        QCOMPARE(logo != nullptr, shown);
        QCOMPARE(text == nullptr, shown);
        if (!shown) {
            QCOMPARE(text->text(), QString("MORVANE"));
            QCOMPARE(h.field<QLabel>("logo_subtitle")->text(), QString("VRAX Wallet & Miner"));
            return;
        }
        const QImage image = logo->pixmap().toImage();
        QCOMPARE(image.size(), QSize(250, 100));
        const QColor centre = image.pixelColor(125, 50);
        QVERIFY2(qAbs(centre.red() - colour.red()) < 8 && qAbs(centre.blue() - colour.blue()) < 8,
                 qPrintable(centre.name()));
    }

    void createLoadAndExportThroughTheDialogs() {
        std::string address;
        {
            Harness h(node_url_);
            h.prompter.answers = {kPass};
            h.app->create_wallet();
            QCOMPARE(h.prompter.asked, QStringList({"Create Wallet"}));
            QCOMPARE(h.prompter.boxes.size(), std::size_t{0});
            const json::Value stored = json::parse(read_file(h.app->wallet_file()));
            QCOMPARE(stored.as_object().size(), std::size_t{2});
            address = stored.find("address")->as_string();
            const QString a = QString::fromStdString(address);
            QCOMPARE(h.text("wallet_addr_entry"), a);
            QCOMPARE(h.text("recv_addr"), a);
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
            QCOMPARE(fresh->prompter.boxes.size(), std::size_t{0});
            QCOMPARE(fresh->text("wallet_addr_entry"), a);
            QCOMPARE(unstamped(fresh->log_lines().last()), "Wallet loaded: " + a);

            fresh->prompter.answers = {kPass};
            fresh->app->export_private_key();
            QWidget* popup = fresh->popup("Private Key");
            QVERIFY(popup != nullptr);
            QCOMPARE(popup->size(), QSize(500, 200));
            QVERIFY(!popup->isModal());
            auto* box = popup->findChild<QPlainTextEdit*>("private_key_box");
            const QString hex = box->toPlainText();
            QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(hex).hasMatch());
            QVERIFY(box->isReadOnly());
            const std::string derived = crypto::address_from_vk(
                crypto::PrivateKey::from_hex(hex.toStdString()).public_key());
            QCOMPARE(derived, address);
            popup->findChild<QPushButton*>("copy_key_btn")->click();
            QCOMPARE(fresh->prompter.clipboard, hex);
            QCOMPARE(fresh->prompter.boxes.size(), std::size_t{1});
            QCOMPARE(fresh->prompter.boxes[0].title, QString("Copied"));
            QCOMPARE(fresh->prompter.boxes[0].text, QString("Private key copied to clipboard!"));
            // Nothing of the key stays in a widget once the pop-up is gone.
            QPointer<QPlainTextEdit> watch(box);
            popup->close();
            QTRY_VERIFY(watch.isNull());
            for (QPlainTextEdit* e : fresh->app->root().findChildren<QPlainTextEdit*>()) {
                QVERIFY(!e->toPlainText().contains(hex));
            }
            QVERIFY(!fresh->text("mining_log_box").contains(hex));
        }
    }
};

QTEST_MAIN(VRAXAppTest)
#include "vrax_app_test.moc"
