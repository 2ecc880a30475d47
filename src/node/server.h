// The HTTP server of a NodeApp: an event loop on Boost.Asio with Boost.Beast's
// request parser.
//
// One or two I/O threads hold every connection. A connection that sends
// nothing costs a socket and a few hundred bytes, never a thread: deadlines
// cover the whole request head, the whole body, an idle keep-alive
// connection and a client that stops reading its answer, and beyond
// `max_connections` the connection idle for longest is closed first. Routes
// that answer at once (balances, the chain, the pages) run on the I/O thread
// that read the request; routes that may wait or work long (payments and
// blocks with their signature checks and file writes, peers, the explorer)
// run on a bounded pool of workers, and mining requests on a pool of their
// own, so that neither delays a read. A full pool answers 503 at once.
//
// A server listening on a loopback address answers only requests whose Host
// names a loopback address ("localhost", 127.0.0.0/8, ::1) or one of
// `allowed_hosts`; other requests get 403, so that a web page cannot drive a
// node on its visitor's machine through a name that resolves there (DNS
// rebinding). A server on another address answers every Host unless
// `allowed_hosts` names some.
//
// Thread-safety: start()/stop() may be called from any thread; stop() is
// idempotent. stats() may be read at any time from any thread.
#pragma once

#include "node/node_app.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrax::node {

struct ServerConfig {
    // The request head must arrive whole within this time of its first byte.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
    // The body must arrive whole within this time of the end of the head.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
    // A connection that has sent nothing (since it opened or since its last
    // answer) is closed after this time.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
    // A connection whose answer makes no progress for this long (a client
    // that stopped reading) is closed.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    // Open connections at most; a new one beyond closes the one idle for
    // longest (answers owed by a worker are never cut).
    std::size_t max_connections = 10000;
    // Host names (without port) a request may name besides the loopback
    // names; on a server that does not listen on loopback, any name is
    // allowed while this is empty.
    std::vector<std::string> allowed_hosts;
    // Requests answered on one connection before it is closed.
    std::size_t keep_alive_max_count = 100000;
    std::size_t max_body_bytes = kMaxBodyBytes;
    // An oversized body up to this size is read and dropped before the 413,
    // so that clients still writing it get to read the answer; beyond it the
    // connection is closed at once.
    std::size_t max_drain_bytes = 16 * 1024 * 1024;
    // Request bodies held in memory at once, over all connections; a body
    // that does not fit is answered 503 and its connection closed.
    std::size_t max_body_memory = 256 * 1024 * 1024;
    // Threads holding the connections: 1 or 2 are plenty (0: 2, or 1 on a
    // single core).
    unsigned io_threads = 0;
    // Workers for the routes that may wait, and requests that may queue for
    // them; a further request is answered 503.
    std::size_t work_threads = 4;
    std::size_t work_queue = 64;
    // Workers for the explorer page, which is built over the whole chain.
    std::size_t render_threads = 1;
    std::size_t render_queue = 8;
    // Mining requests in progress: the one that searches and those that
    // wait for it (the app's default max_mining_waiting, 8, plus one); a
    // further one is answered 503 at once.
    std::size_t mining_threads = 9;
};

// Counters since start(); every closing the server decides is counted here
// and logged nowhere.
struct ServerStats {
    std::uint64_t open = 0;      // connections open now
    std::uint64_t accepted = 0;  // connections accepted in all
    std::uint64_t requests = 0;  // requests answered
    // Connections closed by the server:
    std::uint64_t closed_idle = 0;            // idle beyond idle_timeout
    std::uint64_t closed_head_deadline = 0;   // head not whole within head_timeout
    std::uint64_t closed_body_deadline = 0;   // body not whole within body_timeout
    std::uint64_t closed_write_deadline = 0;  // answer not read within write_timeout
    std::uint64_t closed_evicted = 0;         // idle for longest when one more came
    std::uint64_t refused_connections = 0;    // over the cap with none to close, or out of files
    // Requests refused without running their route:
    std::uint64_t busy = 0;            // 503: a full pool or no memory left for the body
    std::uint64_t forbidden_host = 0;  // 403: a Host the server does not answer
    std::uint64_t bad_requests = 0;    // 4xx for a request that could not be read
};

class NodeServer {
public:
    // Serves `app` (a NodeApp, or a stand-in), which must outlive the server.
    explicit NodeServer(RequestHandler& app, ServerConfig config = {});
    ~NodeServer();  // stop()

    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    // Binds host:port (port 0: a free port chosen by the system) and starts
    // serving on threads of the server's own. Returns the port listened on.
    // Throws std::runtime_error naming host, port and the reason when the
    // address cannot be bound (port taken, unknown host), std::logic_error
    // when called again.
    int start(const std::string& host, int port);

    // Stops accepting, closes connections that wait for a request, lets the
    // requests in progress finish and their answers go out, then ends every
    // thread of the server.
    void stop();

    // True from a successful start() until stop().
    bool is_serving() const;

    // Connections open at this moment.
    std::size_t open_connections() const;

    ServerStats stats() const;

    class Impl;  // defined in server.cpp alone

private:
    std::unique_ptr<Impl> impl_;
};

// The counters as the JSON object the app's "/api/server" route answers.
json::Value stats_json(const ServerStats& stats);

// Raises the process's soft limit of open files toward `wanted` (up to the
// hard limit), so that many connections can be held. Returns the limit now
// in force.
std::size_t raise_open_file_limit(std::size_t wanted);

}  // namespace vrax::node
