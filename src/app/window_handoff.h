// One window per data folder: a second vrax-wallet hands its payment link to
// the window already running on that folder through a local socket, instead
// of opening a window of its own.
//
// The socket belongs to whoever holds the data folder's lock
// (paths::DataDirLock), and only that process creates or removes it, so a
// socket left by a window that crashed is removed by the next one to take
// the lock. Its name comes from the folder's canonical path, so two folders
// never share one; it is readable and writable by its owner only.
//
// Thread-safety: GUI thread only (Qt's local sockets live on it).
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vrax::app {

// The full path of the socket of the window on data_dir: in
// $XDG_RUNTIME_DIR when that is a folder, else the temporary folder, named
// "vrax-wallet-{uid}-{32 hex digits of SHA-256 of the canonical path}".
QString window_socket_name(const std::filesystem::path& data_dir);

// How long a second process tries to hand over, in all.
inline constexpr std::chrono::milliseconds HANDOFF_TIME_LIMIT{800};

// Hands a payment link (nullopt: just "come to the front") to the window
// listening on `name`. True once the whole message is handed to a window's
// socket within `limit`; false when nothing listens there (no window, a
// stale socket, a vrax-node holding the folder) or time runs out. The
// running window reads it when its event loop next turns.
bool hand_over_to_window(const QString& name, const std::optional<std::string>& link,
                         std::chrono::milliseconds limit = HANDOFF_TIME_LIMIT);

// The running window's end of the socket. Each complete message becomes a
// call of the handler (GUI thread); messages that come before a handler is
// set wait for it. A connection may send one message of at most
// MAX_MESSAGE_BYTES within READ_TIME_LIMIT; anything else is dropped.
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

    // Removes a socket left at `name` (REQUIRES: the data folder's lock is
    // held by this process) and listens there, owner-only. False, with the
    // reason in *error, when it cannot listen; the window then works alone.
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
