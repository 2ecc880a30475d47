#include "app/window_handoff.h"

#include "client/payment_link.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace vrax::app {
namespace {

// A message: "LINK {n}\n" and the n bytes of the link; n = 0 carries none.
constexpr std::string_view HEADER_WORD = "LINK ";
// A link one byte past the limit still tells the window that it was too long.
constexpr std::size_t MAX_LINK_SENT = client::MAX_PAYMENT_LINK_BYTES + 1;

std::optional<std::size_t> parse_header(const QByteArray& line) {
    const std::string_view text(line.constData(), static_cast<std::size_t>(line.size()));
    if (!text.starts_with(HEADER_WORD)) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(HEADER_WORD.size());
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        n > MAX_LINK_SENT) {
        return std::nullopt;
    }
    return n;
}

}  // namespace

QString window_socket_folder() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QFileInfo(base).isDir()) {
        base = QDir::tempPath();
    }
    return base + QString("/vrax-wallet-%1").arg(::geteuid());
}

std::optional<std::string> private_folder_problem(const QString& folder, uid_t uid) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    // lstat: a symbolic link put in the folder's place is refused, wherever it points.
    if (::lstat(path.constData(), &st) != 0) {
        return std::string(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::string("it is not a folder");
    }
    if (st.st_uid != uid) {
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to " +
               std::to_string(uid);
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("it is open to other users (mode ") + mode + ", not 0700)";
    }
    return std::nullopt;
}

bool make_private_folder(const QString& folder, QString* error) {
    const QByteArray path = QFile::encodeName(folder);
    // Made 0700 at once, so there is no moment when another user may enter;
    // one that exists already is checked as it is, never changed.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        if (error != nullptr) {
            *error = QString("cannot create the socket folder %1: %2")
                         .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return false;
    }
    if (auto problem = private_folder_problem(folder, ::geteuid())) {
        if (error != nullptr) {
            *error = QString("refusing the socket folder %1: %2")
                         .arg(folder, QString::fromStdString(*problem));
        }
        return false;
    }
    return true;
}

std::optional<uid_t> peer_user(const QLocalSocket& socket) {
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0) {
        return std::nullopt;
    }
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
        size != sizeof cred) {
        return std::nullopt;
    }
    return cred.uid;
}

QString window_socket_name(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec) {
        canonical = std::filesystem::absolute(data_dir, ec);
    }
    const std::string path = canonical.string();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray(path.data(), static_cast<qsizetype>(path.size())),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    return window_socket_folder() + "/" + QString::fromLatin1(digest);
}

bool hand_over_to_window(const QString& name, const std::optional<std::string>& link,
                         std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    auto left = [&] { return std::max<int>(1, static_cast<int>(limit.count() - clock.elapsed())); };
    // A folder that is not this user's own may hold anybody's socket.
    if (private_folder_problem(QFileInfo(name).path(), ::geteuid())) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::WriteOnly);
    if (!socket.waitForConnected(left())) {
        return false;
    }
    // The listener must be a program of this user: a link handed to anyone
    // else could be answered with a payment to them.
    if (peer_user(socket) != std::optional<uid_t>(::geteuid())) {
        socket.abort();
        return false;
    }
    const std::string body = link ? link->substr(0, MAX_LINK_SENT) : std::string();
    QByteArray message = QByteArray::fromStdString(std::string(HEADER_WORD)) +
                         QByteArray::number(static_cast<qulonglong>(body.size())) + "\n" +
                         QByteArray::fromStdString(body);
    if (socket.write(message) != message.size()) {
        return false;
    }
    while (socket.bytesToWrite() > 0) {
        if (clock.elapsed() >= limit.count() || !socket.waitForBytesWritten(left())) {
            return false;
        }
    }
    socket.disconnectFromServer();
    return true;
}

WindowHandoffServer::WindowHandoffServer(QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &WindowHandoffServer::accept_pending);
}

WindowHandoffServer::~WindowHandoffServer() {
    // Their handlers count on this object; they go first, without a word.
    for (QLocalSocket* socket : server_.findChildren<QLocalSocket*>()) {
        socket->disconnect();
        delete socket;
    }
}

bool WindowHandoffServer::listen(const QString& name, QString* error) {
    if (!make_private_folder(QFileInfo(name).path(), error)) {
        return false;
    }
    // Safe only because the caller holds the folder's lock: a window that
    // still listened here would hold it too. (With socket options set, Qt
    // also renames its new socket over the name.)
    QLocalServer::removeServer(name);
    if (!server_.listen(name)) {
        if (error != nullptr) {
            *error = server_.errorString();
        }
        return false;
    }
    return true;
}

void WindowHandoffServer::set_handler(Handler handler) {
    handler_ = std::move(handler);
    while (handler_ && !waiting_.empty()) {
        std::optional<std::string> link = std::move(waiting_.front());
        waiting_.pop_front();
        handler_(link);
    }
}

void WindowHandoffServer::deliver(const std::optional<std::string>& link) {
    if (handler_) {
        handler_(link);
    } else {
        waiting_.push_back(link);
    }
}

void WindowHandoffServer::accept_pending() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Only this user's own programs hand links over.
        if (open_connections_ >= MAX_CONNECTIONS ||
            peer_user(*socket) != std::optional<uid_t>(::geteuid())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++open_connections_;
        // What this connection has read: the header line, then the link.
        struct Reading {
            QByteArray header;
            std::optional<std::size_t> expected;
            QByteArray link;
            bool done = false;
        };
        auto reading = std::make_shared<Reading>();
        auto finish = [this, socket, reading] {
            if (reading->done) {
                return;
            }
            reading->done = true;
            --open_connections_;
            socket->abort();
            socket->deleteLater();
        };
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, finish);
        timer->start(READ_TIME_LIMIT);
        auto read = [this, socket, reading, finish] {
            if (reading->done) {
                return;
            }
            while (!reading->expected) {
                char c = 0;
                if (!socket->getChar(&c)) {
                    return;  // more to come
                }
                if (c == '\n') {
                    reading->expected = parse_header(reading->header);
                    if (!reading->expected) {
                        finish();
                        return;
                    }
                    break;
                }
                reading->header.append(c);
                if (static_cast<std::size_t>(reading->header.size()) > MAX_HEADER_BYTES) {
                    finish();
                    return;
                }
            }
            const std::size_t want = *reading->expected;
            const qint64 missing = static_cast<qint64>(want) - reading->link.size();
            if (missing > 0) {
                reading->link.append(socket->read(missing));
            }
            if (static_cast<std::size_t>(reading->link.size()) < want) {
                return;
            }
            std::optional<std::string> link;
            if (want > 0) {
                link = reading->link.toStdString();
            }
            finish();
            deliver(link);
        };
        connect(socket, &QLocalSocket::readyRead, socket, read);
        // A writer that hung up early: what it sent is still in the buffer.
        connect(socket, &QLocalSocket::disconnected, socket, [read, finish] {
            read();
            finish();
        });
        read();
    }
}

}  // namespace vrax::app
