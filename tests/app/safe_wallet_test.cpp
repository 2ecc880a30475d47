// No coins lost to a slip: Send refuses a recipient that is no address
// before anything is signed or posted; a payment whose answer was lost says
// it may have arrived and names the history entry to look for; a wallet
// whose file cannot be saved never replaces the open one; texts from outside
// are shown as plain text; an exported key leaves the clipboard by itself.
#include "harness.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace vrax;
using namespace vrax::apptest;
using app::MessageKind;
using namespace std::chrono_literals;

namespace {

const std::string kPayee =
    crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key());

// A node that reads one request and closes the connection without an
// answer: the payment may have arrived, the window cannot know.
class SilentCloser {
public:
    SilentCloser() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::string got;
            char buf[4096];
            // The headers and the body (well under one read after the headers).
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                got.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            std::this_thread::sleep_for(50ms);
            ::close(c);
        });
    }
    ~SilentCloser() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace

class SafeWalletTest : public QObject {
    Q_OBJECT

    std::string stored_wallet_;

    std::unique_ptr<Harness> open_wallet(const std::string& url) {
        auto h = std::make_unique<Harness>(url, std::filesystem::path(), stored_wallet_);
        h->prompter.answers = {kPass};
        h->app->load_wallet();
        h->idle();
        if (h->app->miner().address().empty()) {
            throw std::runtime_error("wallet did not open");
        }
        return h;
    }

private Q_SLOTS:
    void initTestCase() { stored_wallet_ = stored_wallet_text(); }

    // The same check as vrax-cli send: a recipient that is no address is
    // refused with its reason and nothing is posted; an address is posted.
    void sendRefusesARecipientThatIsNoAddress_data() {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<bool>("posted");
        const QString good = QString::fromStdString(kPayee);
        QString changed = good;
        changed[changed.size() - 1] = changed.back() == 'z' ? 'y' : 'z';
        QTest::newRow("a name") << "1Friend" << false;
        QTest::newRow("last character cut") << good.chopped(1) << false;
        QTest::newRow("last character changed") << changed << false;
        QTest::newRow("not Base58") << "1" + QString(33, '0') << false;
        QTest::newRow("HTML") << "<a href='x'>1Friend</a>" << false;
        QTest::newRow("an address") << good << true;
    }
    void sendRefusesARecipientThatIsNoAddress() {
        QFETCH(QString, recipient);
        QFETCH(bool, posted);
        std::atomic<int> posts{0};
        client::test::StubNode node([&](httplib::Server& s) {
            s.Post("/api/transaction", [&](const httplib::Request&, httplib::Response& res) {
                ++posts;
                res.set_content("{\"status\":\"ok\",\"txid\":\"unknown\"}\n", "application/json");
            });
            s.Get(R"(/api/balance/.*)", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"balance\":1}\n", "application/json");
            });
            s.Get("/api/chain", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("[]\n", "application/json");
            });
        });
        auto h = open_wallet(node.url());
        h->field<QLineEdit>("send_recipient")->setText(recipient);
        h->field<QLineEdit>("send_amount")->setText("3");
        h->app->send_coins();
        h->idle();
        QCOMPARE(posts.load(), posted ? 1 : 0);
        if (posted) {
            QCOMPARE(h->prompter.boxes.size(), std::size_t{0});
            return;
        }
        QCOMPARE(h->prompter.boxes.size(), std::size_t{1});
        QCOMPARE(h->prompter.boxes[0].title, QString("Error"));
        QCOMPARE(h->prompter.boxes[0].text,
                 QString::fromStdString(*client::refuse_non_address(recipient.toStdString())));
        QVERIFY(h->popup("Sending Transaction") == nullptr);
        QCOMPARE(h->text("send_recipient"), recipient);
        QCOMPARE(h->text("send_amount"), QString("3"));
    }

    // An answer lost after the payment was sent: the box says it may have
    // arrived and shows the history line to look for; the form keeps its
    // values (nothing says the node took it) and Send is enabled again.
    void aLostAnswerSaysThePaymentMayHaveArrived() {
        SilentCloser node;
        auto h = open_wallet(client::test::unreachable_url());
        h->app->set_node_url(node.url());
        h->field<QLineEdit>("send_recipient")->setText(QString::fromStdString(kPayee));
        h->field<QLineEdit>("send_amount")->setText("3");
        h->app->send_coins();
        h->idle();
        QCOMPARE(node.requests(), 1);
        QCOMPARE(h->prompter.boxes.size(), std::size_t{1});
        const QString text = h->prompter.boxes[0].text;
        QVERIFY2(text.startsWith("Network error: "), qPrintable(text));
        QVERIFY2(text.contains("may have reached the node"), qPrintable(text));
        QVERIFY2(text.endsWith(QString::fromStdString("\n  ⬅️ Sent 3 VRAX to " + kPayee)),
                 qPrintable(text));
        QVERIFY(h->popup("Sending Transaction") == nullptr);
        QCOMPARE(h->text("send_recipient"), QString::fromStdString(kPayee));
        QVERIFY(h->field<QWidget>("send_btn")->isEnabled());
    }

    // A wallet file that cannot be written: create and import show what
    // failed, and the open wallet (key, address, miner, QR code, the record)
    // stays as it was.
    void aFailedSaveKeepsTheOpenWallet_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("create") << "create";
        QTest::newRow("import") << "import";
    }
    void aFailedSaveKeepsTheOpenWallet() {
        QFETCH(QString, action);
        auto h = open_wallet(client::test::unreachable_url());
        const std::string address = h->app->miner().address();
        const auto key = h->app->miner().sk();
        const std::string record = json::to_text(h->app->wallet_data(), json::Style::Compact);
        const QString qr = h->field<QLabel>("recv_qr")->accessibleDescription();
        // A folder where the file must go: no write can replace it, not even root's.
        const auto file = h->app->wallet_file();
        std::filesystem::remove(file);
        std::filesystem::create_directories(file / "in the way");
        if (action == "create") {
            h->prompter.answers = {kPass};
            h->app->create_wallet();
        } else {
            h->prompter.answers = {QString::fromStdString(kOtherKey), kPass};
            h->app->import_private_key();
        }
        h->idle();
        QCOMPARE(h->prompter.boxes.size(), std::size_t{1});
        const QString text = h->prompter.boxes[0].text;
        QVERIFY2(text.startsWith("Could not save the wallet file " +
                                 QString::fromStdString(file.string())),
                 qPrintable(text));
        QVERIFY2(!text.contains("Invalid private key"), qPrintable(text));
        QCOMPARE(h->app->miner().address(), address);
        QVERIFY(key && h->app->miner().sk());
        QCOMPARE(h->app->miner().sk()->to_hex(), key->to_hex());
        QCOMPARE(json::to_text(h->app->wallet_data(), json::Style::Compact), record);
        QCOMPARE(h->text("wallet_addr_entry"), QString::fromStdString(address));
        QCOMPARE(h->text("recv_addr"), QString::fromStdString(address));
        QCOMPARE(h->field<QLabel>("recv_qr")->accessibleDescription(), qr);
        QVERIFY(h->field<QWidget>("wallet_actions")->isEnabled());
    }

    // Every label of the window and its pop-ups shows plain text, so that an
    // answer that looks like HTML is never shown as a link.
    void everyLabelShowsPlainText() {
        client::test::StubNode node([](httplib::Server& s) {
            s.Post("/api/transaction", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"status\":\"ok\"}\n", "application/json");
            });
            s.Get(R"(/api/balance/.*)", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"balance\":1}\n", "application/json");
            });
        });
        auto h = open_wallet(node.url());
        h->field<QLineEdit>("send_recipient")->setText(QString::fromStdString(kPayee));
        h->field<QLineEdit>("send_amount")->setText("3");
        h->app->send_coins();
        h->idle();
        QVERIFY(h->popup("Transaction Sent") != nullptr);
        int labels = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            for (QLabel* label : top->findChildren<QLabel*>()) {
                ++labels;
                QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
            }
        }
        QVERIFY(labels > 40);
    }

    // The Qt prompter's boxes and questions show their text as plain text.
    void theQtPrompterShowsPlainText() {
        QWidget parent;
        app::QtPrompter prompter(&parent);
        const QString html = "<a href='http://example.invalid'>re-import your key</a>";
        Qt::TextFormat seen = Qt::RichText;
        QString shown;
        auto answer = [&](QMessageBox::StandardButton button) {
            QTimer::singleShot(0, [&, button] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                QVERIFY(box != nullptr);
                seen = box->textFormat();
                shown = box->text();
                box->button(button)->click();
            });
        };
        answer(QMessageBox::Ok);
        prompter.message(MessageKind::Error, "Error", "Transaction failed: " + html);
        QCOMPARE(seen, Qt::PlainText);
        QCOMPARE(shown, "Transaction failed: " + html);
        seen = Qt::RichText;
        answer(QMessageBox::Yes);
        QVERIFY(prompter.confirm("Payment Link", html));
        QCOMPARE(seen, Qt::PlainText);
    }

    // An exported key goes to the clipboard marked as a secret and leaves
    // it after the given time, unless something else was copied since.
    void aSecretLeavesTheClipboard() {
        QWidget parent;
        app::QtPrompter prompter(&parent);
        QClipboard* clipboard = QGuiApplication::clipboard();
        prompter.set_secret_clipboard("00ab secret", 300ms);
        const QMimeData* data = clipboard->mimeData();
        QVERIFY(data != nullptr);
        QCOMPARE(data->text(), QString("00ab secret"));
        QCOMPARE(data->data(app::PASSWORD_MANAGER_HINT), QByteArray("secret"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard->text(), QString(), 5000);

        prompter.set_secret_clipboard("00cd secret", 300ms);
        clipboard->setText("copied later");
        QTest::qWait(600);
        QCOMPARE(clipboard->text(), QString("copied later"));
    }
};

QTEST_MAIN(SafeWalletTest)
#include "safe_wallet_test.moc"
