// One window per data folder: a second vrax-wallet hands its payment link to
// the window already running on that folder through a local socket, instead
// of opening a window of its own.
//
// The socket belongs to whoever holds the data folder's lock
// (paths::DataDirLock), and only that process creates or removes it, so a
// socket left by a window that crashed is removed by the next one to take
// the lock. Its name comes from the folder's canonical path, so two folders
// never share one; it is readable and writable by its owner only, and lives
// in a folder of the user's own (0700), never loose in a shared temporary
// folder where another user could take the name first. Both ends check that
// the process at the other end runs as the same user (SO_PEERCRED) before a
// link passes.
//
// Thread-safety: GUI thread only (Qt's local sockets live on it).
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QLocalSocket;

namespace vrax::app {

// The folder that holds this user's window sockets: "vrax-wallet-{uid}" in
// $XDG_RUNTIME_DIR when that is a folder, else in the temporary folder
// ($TMPDIR or /tmp). Nothing is created.
QString window_socket_folder();

// The full path of the socket of the window on data_dir: in
// window_socket_folder(), named by the first 32 hex digits of the SHA-256 of
// the data folder's canonical path. Nothing is created.
QString window_socket_name(const std::filesystem::path& data_dir);

// Why `folder` may not hold a window socket of the user `uid`: not a folder
// (a symbolic link or a file in its place), owned by another user, or open to
// its group or others. nullopt when it is a private folder of uid.
std::optional<std::string> private_folder_problem(const QString& folder, uid_t uid);

// Creates `folder` (its parent must exist) owner-only when it is missing, and
// then checks it as private_folder_problem does for this process's user.
// False, with why in *error, when it cannot be used; an existing folder is
// never changed.
bool make_private_folder(const QString& folder, QString* error = nullptr);

// The user id of the process at the other end of a connected local socket
// (SO_PEERCRED), or nullopt when the system does not tell.
std::optional<uid_t> peer_user(const QLocalSocket& socket);

// How long a second process tries to hand over, in all.
inline constexpr std::chrono::milliseconds HANDOFF_TIME_LIMIT{800};

// Hands a payment link (nullopt: just "come to the front") to the window
// listening on `name`. True once the whole message is handed to a window's
// socket within `limit`; false when nothing listens there (no window, a
// stale socket, a vrax-node holding the folder), when the socket's folder is
// not a private folder of this user or the listener runs as another user
// (nothing is sent then), or time runs out. The running window reads it when
// its event loop next turns.
bool hand_over_to_window(const QString& name, const std::optional<std::string>& link,
                         std::chrono::milliseconds limit = HANDOFF_TIME_LIMIT);

// The running window's end of the socket. Each complete message becomes a
// call of the handler (GUI thread); messages that come before a handler is
// set wait for it. A connection may send one message of at most
// MAX_MESSAGE_BYTES within READ_TIME_LIMIT; anything else is dropped, and so
// is every connection from a process of another user, unread.
class WindowHandoffServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const std::optional<std::string>& link)>;

    static constexpr std::size_t MAX_HEADER_BYTES = 32;
    static constexpr std::chrono::milliseconds READ_TIME_LIMIT{2000};
    // Connections read at once; further ones are closed unread.
    static constexpr int MAX_CONNECTIONS = 8;

    explicit WindowHandoffServer(QObject* parent = nullptr);
    // Drops the connections still being read, unread.
    ~WindowHandoffServer() override;

    // Makes the socket's folder (make_private_folder), removes a socket left
    // at `name` (REQUIRES: the data folder's lock is held by this process)
    // and listens there, owner-only. False, with the reason in *error, when
    // the folder is not a private folder of this user or it cannot listen;
    // the window then works alone.
    bool listen(const QString& name, QString* error = nullptr);
    QString full_name() const { return server_.fullServerName(); }

    void set_handler(Handler handler);

private:
    void accept_pending();
    void deliver(const std::optional<std::string>& link);

    QLocalServer server_;
    Handler handler_;
    std::deque<std::optional<std::string>> waiting_;  // messages before a handler was set
    int open_connections_ = 0;
};

}  // namespace vrax::app
