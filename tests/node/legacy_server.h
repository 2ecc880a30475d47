// The node's former HTTP server (cpp-httplib, one thread per connection),
// kept only for the differential test that holds the event-loop server to
// its answers.
//
// Every connection gets a thread of its own, so long requests (a proof-of-work
// search, a request waiting for it, a broadcast to slow peers) and idle
// keep-alive connections never keep other requests from being answered. The
// number of connections is capped: beyond `max_connections` a new connection
// gets 503 and is closed, and beyond that plus `max_overflow` the acceptor
// waits for a connection to end. Request bodies above `max_body_bytes` get 413
// without being stored.
//
// Thread-safety: start()/stop() may be called from any thread; stop() is
// idempotent and waits until every connection thread has ended.
#pragma once

#include "node/node_app.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vrax::node {

struct LegacyServerConfig {
    std::size_t max_connections = 512;
    std::size_t max_overflow = 64;  // connections being told 503 at once
    std::chrono::seconds keep_alive_timeout{5};
    std::size_t keep_alive_max_count = 100000;
    std::chrono::seconds read_timeout{5};
    std::chrono::seconds write_timeout{5};
    std::size_t max_body_bytes = kMaxBodyBytes;
    // An oversized body up to this size is read and dropped before the 413,
    // so that clients still writing it get to read the answer; beyond it the
    // connection is closed at once.
    std::size_t max_drain_bytes = 16 * 1024 * 1024;
};

class LegacyServer {
public:
    explicit LegacyServer(NodeApp& app, LegacyServerConfig config = {});
    ~LegacyServer();  // stop()

    LegacyServer(const LegacyServer&) = delete;
    LegacyServer& operator=(const LegacyServer&) = delete;

    // Binds host:port (port 0: a free port chosen by the system) and starts
    // serving on a thread of the server's own. Returns the port listened on.
    // Throws std::runtime_error naming host, port and the reason when the
    // address cannot be bound (port taken, unknown host). Call once.
    int start(const std::string& host, int port);

    // Stops accepting, ends idle connections, and waits for the requests in
    // progress to finish.
    void stop();

    // True from a successful start() until the serving thread has ended.
    bool is_serving() const;

    // Connections with a thread at this moment (503 answers included).
    std::size_t open_connections() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vrax::node
