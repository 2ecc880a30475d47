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

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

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
// killed leaves its own (in its own folder).
void leave_stale_socket(const QString& path) {
    if (!app::make_private_folder(QFileInfo(path).path())) {
        throw std::runtime_error("cannot make the folder of " + path.toStdString());
    }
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

// A socket bound and listening at `path` (non-blocking), as a squatter's
// program would hold one; closed with the object.
class RawListener {
public:
    explicit RawListener(const QString& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = path.toLocal8Bit();
        std::memcpy(addr.sun_path, p.constData(), static_cast<std::size_t>(p.size()));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen at " + p.toStdString());
        }
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    // Whether anybody connected since.
    bool was_reached() const {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
            ::close(c);
            return true;
        }
        return false;
    }

private:
    int fd_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<QByteArray>& value)
        : name_(name),
          old_(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                               : std::nullopt) {
        value ? qputenv(name, *value) : qunsetenv(name);
    }
    ~ScopedEnv() { old_ ? qputenv(name_, *old_) : qunsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

// A user who is not us, for the tests that only root can run.
constexpr uid_t kOtherUser = 65534;

// The forked child's side of the tests with another user: raw system calls
// only, since the parent has threads.
void become(uid_t uid) {
    ::alarm(20);  // a child left waiting ends by itself
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        ::_exit(3);
    }
}

// Waits up to `ms` for something to read on fd.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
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
        // Core files allowed for the window, so that its own refusal shows.
        std::optional<vrax::testing::CoreFilesAllowed> cores(std::in_place);
        auto window = start_wallet(home.path(), {first_link});
        const bool cores_allowed = cores->allowed();
        cores.reset();
        QVERIFY(window->read_until("🔗 Payment link: " + payee_.toStdString() + ", 5 VRAX",
                                   std::chrono::seconds(60)));
        const QString name = app::window_socket_name(data);
        QVERIFY(window_listens(name));
        // The window may come to hold a decrypted key: no core file of it.
        if (cores_allowed) {
            QCOMPARE(vrax::testing::core_file_limit(window->pid()), std::string("0"));
        }
        // Its data folder was made owner-only.
        QCOMPARE(QFileInfo(QString::fromStdString(data.string())).permissions() &
                     (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
                 QFile::Permissions());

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

    // With no XDG_RUNTIME_DIR the socket still lives in a folder of the
    // user's own (0700) inside the temporary folder, never loose in it where
    // another user could take its name first; with one, inside that.
    void theSocketLivesInAFolderOfTheUsersOwn() {
        vrax::testing::TempDir data;
        vrax::testing::TempDir tmp;
        vrax::testing::TempDir runtime;
        for (const bool xdg : {false, true}) {
            ScopedEnv tmpdir("TMPDIR", QFile::encodeName(QString::fromStdString(tmp.path())));
            ScopedEnv runtime_dir("XDG_RUNTIME_DIR",
                                  xdg ? std::optional<QByteArray>(QFile::encodeName(
                                            QString::fromStdString(runtime.path())))
                                      : std::nullopt);
            const QString base = QString::fromStdString((xdg ? runtime : tmp).path());
            const QString name = app::window_socket_name(data.path());
            const QString folder = QFileInfo(name).path();
            QCOMPARE(folder, base + QString("/vrax-wallet-%1").arg(::geteuid()));
            app::WindowHandoffServer server;
            QString error;
            QVERIFY2(server.listen(name, &error), qPrintable(error));
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
            QVERIFY(S_ISDIR(st.st_mode));
            QCOMPARE(st.st_uid, ::geteuid());
            QCOMPARE(st.st_mode & 07777, mode_t{0700});
            // Nothing of ours lies loose in the shared folder.
            QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                     QStringList{QFileInfo(folder).fileName()});
            std::vector<std::optional<std::string>> received;
            server.set_handler(
                [&](const std::optional<std::string>& link) { received.push_back(link); });
            QVERIFY(app::hand_over_to_window(name, std::string("vrax:here")));
            QTRY_COMPARE(received.size(), std::size_t{1});
        }
    }

    // The socket's folder taken first by someone else, or left open: the
    // window does not listen there (nor removes what is there), and a second
    // program hands nothing over to whatever listens in it.
    void aSquattedSocketFolderIsRefused() {
        vrax::testing::TempDir data;
        struct Case {
            const char* what;
            std::function<void(const QString& folder)> squat;
            const char* reason;
        };
        std::vector<Case> cases = {
            {"a folder open to others",
             [](const QString& f) {
                 QVERIFY(QDir().mkdir(f));
                 QVERIFY(::chmod(QFile::encodeName(f).constData(), 0777) == 0);
             },
             "open to other users"},
            {"a folder open to the group",
             [](const QString& f) {
                 QVERIFY(QDir().mkdir(f));
                 QVERIFY(::chmod(QFile::encodeName(f).constData(), 0750) == 0);
             },
             "open to other users"},
            {"a symbolic link to a folder",
             [](const QString& f) {
                 const QString target = f + "-target";
                 QVERIFY(QDir().mkdir(target));
                 QVERIFY(::chmod(QFile::encodeName(target).constData(), 0700) == 0);
                 QVERIFY(QFile::link(target, f));
             },
             "not a folder"},
            {"a file", [](const QString& f) { QVERIFY(QFile(f).open(QIODevice::WriteOnly)); },
             "not a folder"},
        };
        if (::geteuid() == 0) {
            cases.push_back({"a folder of another user",
                             [](const QString& f) {
                                 QVERIFY(QDir().mkdir(f));
                                 QVERIFY(::chmod(QFile::encodeName(f).constData(), 0700) == 0);
                                 QVERIFY(::chown(QFile::encodeName(f).constData(), kOtherUser,
                                                 kOtherUser) == 0);
                             },
                             "belongs to user 65534"});
        } else {
            qInfo("a folder of another user: only root can make one; not tried");
        }
        for (const Case& c : cases) {
            vrax::testing::TempDir runtime;
            ScopedEnv runtime_dir("XDG_RUNTIME_DIR",
                                  QFile::encodeName(QString::fromStdString(runtime.path())));
            const QString name = app::window_socket_name(data.path());
            const QString folder = QFileInfo(name).path();
            c.squat(folder);
            // The squatter listens where the window's socket would be.
            std::optional<RawListener> squatter;
            if (QFileInfo(folder).isDir()) {
                squatter.emplace(name);
            }
            QVERIFY2(!app::hand_over_to_window(name, std::string("vrax:secret")), c.what);
            if (squatter) {
                QVERIFY2(!squatter->was_reached(), c.what);
            }
            app::WindowHandoffServer server;
            QString error;
            QVERIFY2(!server.listen(name, &error), c.what);
            QVERIFY2(error.contains(c.reason), qPrintable(error));
            QVERIFY2(error.contains(folder), qPrintable(error));
            if (squatter) {
                QVERIFY2(QFileInfo::exists(name), c.what);  // not removed, not replaced
                QVERIFY2(!squatter->was_reached(), c.what);
            }
        }
    }

    // A listener of another user at the very name, in our own folder (as a
    // slip of permissions could allow): the link is not handed over.
    void aListenerOfAnotherUserGetsNoLink() {
        if (::geteuid() != 0) {
            QSKIP("needs root, to run a process as another user");
        }
        vrax::testing::TempDir data;
        vrax::testing::TempDir runtime;
        vrax::testing::TempDir shared;
        QVERIFY(::chmod(shared.path().c_str(), 0777) == 0);
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR",
                              QFile::encodeName(QString::fromStdString(runtime.path())));
        const QString name = app::window_socket_name(data.path());
        QVERIFY(app::make_private_folder(QFileInfo(name).path()));
        const std::string bound = (shared / "s").string();
        int report[2];
        QVERIFY(::pipe(report) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            become(kOtherUser);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, bound.c_str(), bound.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 1) != 0) {
                ::_exit(4);
            }
            long total = 0;
            (void)!::write(report[1], &total, sizeof total);  // ready
            const int c = ::accept(fd, nullptr, nullptr);
            char buf[256];
            for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) {
                total += n;
            }
            (void)!::write(report[1], &total, sizeof total);
            ::_exit(0);
        }
        ::close(report[1]);
        long total = -1;
        QVERIFY(readable(report[0], 10000));
        QCOMPARE(::read(report[0], &total, sizeof total), ssize_t{sizeof total});
        QVERIFY(::rename(bound.c_str(), QFile::encodeName(name).constData()) == 0);

        QVERIFY(!app::hand_over_to_window(name, std::string("vrax:secret")));
        total = 0;
        if (readable(report[0], 3000)) {
            QCOMPARE(::read(report[0], &total, sizeof total), ssize_t{sizeof total});
        }
        QCOMPARE(total, 0L);  // connected perhaps, but not one byte sent
        ::close(report[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    // A process of another user that reaches the window's socket anyway (a
    // slip of permissions): its link is dropped unread; ours still arrive.
    void aConnectionFromAnotherUserIsDropped() {
        if (::geteuid() != 0) {
            QSKIP("needs root, to run a process as another user");
        }
        vrax::testing::TempDir data;
        vrax::testing::TempDir runtime;
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR",
                              QFile::encodeName(QString::fromStdString(runtime.path())));
        const QString name = app::window_socket_name(data.path());
        const QString folder = QFileInfo(name).path();
        app::WindowHandoffServer server;
        QVERIFY(server.listen(name));
        std::vector<std::optional<std::string>> received;
        server.set_handler(
            [&](const std::optional<std::string>& link) { received.push_back(link); });
        for (const auto& [path, mode] : {std::pair{QString::fromStdString(runtime.path()), 0711},
                                         std::pair{folder, 0711}, std::pair{name, 0666}}) {
            QVERIFY(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0);
        }
        const QByteArray path = QFile::encodeName(name);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            become(kOtherUser);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::_exit(5);
            }
            const char message[] = "LINK 11\nvrax:stolen";
            (void)!::write(fd, message, sizeof message - 1);
            ::close(fd);
            ::_exit(0);
        }
        int status = -1;
        bool reaped = false;  // QTRY looks once more after success
        QTRY_VERIFY_WITH_TIMEOUT(reaped || (reaped = ::waitpid(child, &status, WNOHANG) == child),
                                 10000);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);  // it did reach the socket
        QTest::qWait(300);
        QCOMPARE(received.size(), std::size_t{0});
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        QVERIFY(app::hand_over_to_window(name, std::string("vrax:ours")));
        QTRY_COMPARE(received.size(), std::size_t{1});
        QCOMPARE(received[0], std::optional<std::string>("vrax:ours"));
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
