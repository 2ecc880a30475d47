// One window per data folder: the claim a starting vrax-wallet makes on its
// folder (in-process, with its boxes read through the Prompter) and the
// hand-off of a payment link between real vrax-wallet processes on the
// offscreen platform, a socket left by a killed window included.
#include "app/desktop.h"
#include "app/window_handoff.h"
#include "client/payment_link.h"
#include "harness.h"
#include "paths/data_dir_lock.h"
#include "support/process.h"

#include <QElapsedTimer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <sstream>

using namespace vrax;
using namespace vrax::apptest;
using app::MessageKind;

namespace {

std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        files[e.path().filename().string()] = read_file(e.path());
    }
    return files;
}

// Leaves a socket file at `path` with nobody listening, as a window that was
// killed leaves its own.
void leave_stale_socket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = path.toLocal8Bit();
    std::memcpy(addr.sun_path, p.constData(), static_cast<std::size_t>(p.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + p.toStdString());
    }
    ::close(fd);
}

// True once something accepts connections on the socket.
bool window_listens(const QString& name) {
    QLocalSocket probe;
    probe.connectToServer(name);
    const bool ok = probe.waitForConnected(200);
    probe.abort();
    return ok;
}

// A vrax-wallet with its own home (and so its own ~/VRAX).
std::unique_ptr<vrax::testing::Process> start_wallet(const std::filesystem::path& home,
                                                     const std::vector<std::string>& args) {
    const char* saved = std::getenv("HOME");
    const std::string old = saved != nullptr ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    auto p = std::make_unique<vrax::testing::Process>(VRAX_WALLET_BIN, args);
    ::setenv("HOME", old.c_str(), 1);
    return p;
}

}  // namespace

class SingleWindowTest : public QObject {
    Q_OBJECT

    QString payee_;

private Q_SLOTS:
    void initTestCase() {
        payee_ = QString::fromStdString(
            crypto::address_from_vk(crypto::PrivateKey::from_hex(kOtherKey).public_key()));
    }

    void aFreeFolderIsClaimed() {
        vrax::testing::TempDir dir;
        ScriptedPrompter prompter;
        std::ostringstream err;
        app::FolderClaim claim = app::claim_data_folder(
            dir.path(), app::window_socket_name(dir.path()), std::nullopt, prompter, err,
            app::HANDOFF_TIME_LIMIT);
        QVERIFY(claim.lock.has_value());
        QVERIFY(!paths::DataDirLock::try_acquire(dir.path()));
        QCOMPARE(prompter.boxes.size(), std::size_t{0});
        QCOMPARE(err.str(), std::string());
    }

    // A folder held by a program with no window (as vrax-node holds it): one
    // line, the same text in an error box, status 1, nothing changed.
    void aFolderInUseByAnotherProgramIsRefused() {
        vrax::testing::TempDir dir;
        std::ofstream(dir / "chain.json") << "[]";
        auto held = paths::DataDirLock::try_acquire(dir.path());
        QVERIFY(held);
        const auto before = snapshot(dir.path());
        ScriptedPrompter prompter;
        std::ostringstream err;
        app::FolderClaim claim = app::claim_data_folder(
            dir.path(), app::window_socket_name(dir.path()), "vrax:" + payee_.toStdString(),
            prompter, err, app::HANDOFF_TIME_LIMIT);
        QVERIFY(!claim.lock);
        QCOMPARE(claim.exit_status, 1);
        const std::string message = paths::data_dir_in_use_message(dir.path());
        QCOMPARE(err.str(), "vrax-wallet: " + message + "\n");
        QCOMPARE(prompter.boxes.size(), std::size_t{1});
        QCOMPARE(prompter.boxes[0].kind, MessageKind::Error);
        QCOMPARE(prompter.boxes[0].title, QString("Error"));
        QCOMPARE(prompter.boxes[0].text, QString::fromStdString(message));
        QVERIFY(snapshot(dir.path()) == before);
    }

    // The window holding the folder takes the link; the second claim ends
    // with status 0 and shows nothing.
    void aLinkIsHandedToTheWindowOnTheFolder() {
        vrax::testing::TempDir dir;
        auto held = paths::DataDirLock::try_acquire(dir.path());
        QVERIFY(held);
        const QString name = app::window_socket_name(dir.path());
        leave_stale_socket(name);  // a crashed window's, replaced by listen()
        QVERIFY(!app::hand_over_to_window(name, std::string("vrax:x")));
        app::WindowHandoffServer server;
        QVERIFY(server.listen(name));
        QCOMPARE(server.full_name(), name);
        QCOMPARE(QFileInfo(name).permissions() & (QFile::ReadGroup | QFile::WriteGroup |
                                                  QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());
        std::vector<std::optional<std::string>> received;
        server.set_handler([&](const std::optional<std::string>& link) { received.push_back(link); });

        ScriptedPrompter prompter;
        std::ostringstream err;
        const std::string link = "vrax:" + payee_.toStdString() + "?amount=5";
        app::FolderClaim claim = app::claim_data_folder(dir.path(), name, link, prompter, err,
                                                        app::HANDOFF_TIME_LIMIT);
        QVERIFY(!claim.lock);
        QCOMPARE(claim.exit_status, 0);
        QCOMPARE(prompter.boxes.size(), std::size_t{0});
        QCOMPARE(err.str(), std::string());
        claim = app::claim_data_folder(dir.path(), name, std::nullopt, prompter, err,
                                       app::HANDOFF_TIME_LIMIT);
        QCOMPARE(claim.exit_status, 0);
        QTRY_COMPARE(received.size(), std::size_t{2});
        QCOMPARE(received[0], std::optional<std::string>(link));
        QCOMPARE(received[1], std::optional<std::string>());
    }

    // What a connection may send is bounded: a link one byte over the longest
    // taken still arrives (and is refused by the parser as too long); a
    // header that lies, or a writer that stops half-way, delivers nothing.
    void theSocketReadsBoundedMessagesOnly() {
        vrax::testing::TempDir dir;
        const QString name = app::window_socket_name(dir.path());
        app::WindowHandoffServer server;
        QVERIFY(server.listen(name));
        std::vector<std::optional<std::string>> received;
        server.set_handler([&](const std::optional<std::string>& link) { received.push_back(link); });

        const std::string huge(100000, 'x');
        QVERIFY(app::hand_over_to_window(name, huge));
        QTRY_COMPARE(received.size(), std::size_t{1});
        QCOMPARE(received[0]->size(), client::MAX_PAYMENT_LINK_BYTES + 1);

        for (const QByteArray& raw : {QByteArray("LINK 99999999\n") + QByteArray(5000, 'x'),
                                      QByteArray("HELLO\n"), QByteArray(100, 'L'),
                                      QByteArray("LINK 10\nvrax:")}) {
            QLocalSocket s;
            s.connectToServer(name);
            QVERIFY(s.waitForConnected(1000));
            s.write(raw);
            QVERIFY(s.waitForBytesWritten(1000));
            s.disconnectFromServer();
        }
        QTest::qWait(300);
        QCOMPARE(received.size(), std::size_t{1});
        // A connection that sends nothing is dropped after the read limit and
        // keeps nobody out meanwhile.
        QLocalSocket idle;
        idle.connectToServer(name);
        QVERIFY(idle.waitForConnected(1000));
        QVERIFY(app::hand_over_to_window(name, std::string("vrax:after")));
        QTRY_COMPARE(received.size(), std::size_t{2});
        QCOMPARE(received[1], std::optional<std::string>("vrax:after"));
        QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QLocalSocket::UnconnectedState, 5000);
    }

    // Real processes: a window started with a link fills its form; a second
    // vrax-wallet on the same folder hands its link over and ends with 0; a
    // window killed outright leaves its socket, which never blocks the next.
    void aSecondProgramHandsItsLinkToTheRunningWindow() {
        vrax::testing::TempDir home;
        const std::filesystem::path data = home / "VRAX";
        const std::string first_link = "vrax:" + payee_.toStdString() + "?amount=5";
        auto window = start_wallet(home.path(), {first_link});
        QVERIFY(window->read_until("🔗 Payment link: " + payee_.toStdString() + ", 5 VRAX",
                                   std::chrono::seconds(60)));
        const QString name = app::window_socket_name(data);
        QVERIFY(window_listens(name));

        QElapsedTimer clock;
        clock.start();
        // The same payment as the form holds (another would first be asked
        // about, in a box nobody answers here).
        auto second =
            start_wallet(home.path(), {"vrax:" + payee_.toStdString() + "?amount=5&label=Second"});
        QCOMPARE(second->finish(std::chrono::seconds(30)), 0);
        const qint64 took = clock.elapsed();
        qInfo("the second vrax-wallet ended after %lld ms", took);
        QVERIFY2(took < 10000, qPrintable(QString::number(took)));  // a hang guard
        QCOMPARE(QString::fromStdString(second->out()), QString());
        QVERIFY(window->read_until(
            "🔗 Payment link: " + payee_.toStdString() + ", 5 VRAX; label \"Second\"",
            std::chrono::seconds(30)));

        // Killed: the socket stays behind, and nothing answers on it.
        window->signal(SIGKILL);
        window->finish(std::chrono::seconds(30));
        QVERIFY(QFileInfo::exists(name));
        QVERIFY(!window_listens(name));

        auto next = start_wallet(home.path(), {});
        QTRY_VERIFY_WITH_TIMEOUT(window_listens(name), 60000);
        auto third = start_wallet(home.path(), {"vrax:" + payee_.toStdString() + "?amount=3"});
        QCOMPARE(third->finish(std::chrono::seconds(30)), 0);
        QVERIFY(next->read_until("🔗 Payment link: " + payee_.toStdString() + ", 3 VRAX",
                                 std::chrono::seconds(30)));
        next->signal(SIGKILL);
        next->finish(std::chrono::seconds(30));
    }

    // A command line the program cannot use is refused before any window.
    void aBadCommandLineIsAUsageError() {
        vrax::testing::TempDir home;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--bogus"}, {"vrax:a", "vrax:b"}}) {
            auto p = start_wallet(home.path(), args);
            QCOMPARE(p->finish(std::chrono::seconds(30)), 2);
            QVERIFY2(QString::fromStdString(p->err()).contains("(see 'vrax-wallet --help')"),
                     p->err().c_str());
            QVERIFY(!std::filesystem::exists(home / "VRAX"));
        }
    }
};

QTEST_MAIN(SingleWindowTest)
#include "single_window_test.moc"
