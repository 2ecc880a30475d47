/*
 * Runs NodeServer on a loopback or any-address port and talks to it over plain sockets, so the
 * tests compare the bytes, the status counters and the moment a connection ends. The first fixture
 * serves a real NodeApp over a ledger in a temporary folder; the second serves a scripted handler
 * whose answers can block, stream or break off. A test sets its limits in a ServerConfig, starts
 * the server, sends hand-written requests and reads one response at a time, since the next
 * response follows on the same stream. Handlers blocked in the scripted app must be released
 * before the server can finish stopping.
 */
#include "node/server.h"

#include "support/eventually.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vrax::node {
namespace {

// A raw loopback connection, to see exactly what the server writes and when
// it closes. Every read gives up after 10 seconds.
class Raw {
public:
    explicit Raw(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Without this timeout a server that neither answers nor closes would hang the test. With
        // it recv returns -1 after 10 seconds, which the readers below treat as the end of the
        // data.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // A client whose receive buffer holds little, set before it connects.
    Raw(int port, int receive_buffer) {
        // The buffer size goes in before connect because TCP settles its window scaling in the
        // handshake. A small window makes the server's writes stall early.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Raw() { close(); }
    // The object owns the descriptor, so a copy would close it twice, perhaps hitting a number
    // already reused by another socket.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // May be called again: fd_ becomes -1 after the first close, so the destructor has nothing
    // left to do.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the whole test program. The ASSERT leaves only this function; the calling
    // test is marked failed but goes on.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One response: head and, by its Content-Length, the body (none for HEAD).
    std::string response(bool head_request = false) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            // One byte at a time, so that reading stops right at the blank line and takes nothing
            // of the body or of the next response.
            if (::recv(fd_, &c, 1, 0) != 1) {
                return head;
            }
            head += c;
        }
        std::size_t length = 0;
        auto at = head.find("Content-Length: ");
        if (at != std::string::npos) {
            // The name, colon and space make 16 characters, and stoul stops at the carriage return
            // after the digits. A head without this field counts as having an empty body.
            length = std::stoul(head.substr(at + 16));
        }
        // A HEAD response may state a length yet carries no body. Reading one would wait out the
        // timeout or swallow the next response.
        if (!head_request) {
            head += read_exactly(length);
        }
        return head;
    }
    // Returns fewer than n bytes when the connection ends, fails or times out first, so callers
    // can tell a cut from a whole body by the size.
    std::string read_exactly(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            // recv may deliver any part of what was asked for, so the loop continues at the offset
            // reached so far.
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // True when the server has closed the connection (and not merely gone quiet).
    bool closed_by_server() {
        char c;
        // Zero from recv means an orderly end of the stream. A timeout or a reset gives -1 and an
        // unread byte gives 1, both of which count as not closed; read the whole response first,
        // since a byte found here is consumed.
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// HTTP/1.1 keeps the connection open by default, so several of these can follow each other on one
// Raw.
std::string get_request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

NodeConfig pages_in(const std::filesystem::path& dir) {
    NodeConfig config;
    config.pages_dir = dir;
    return config;
}

// The leading colons matter: inside vrax, a plain testing would find vrax::testing instead of
// gtest's namespace.
class ServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests can run side by side. The port actually
    // bound comes back from start() and is what the clients connect to.
    void start(ServerConfig config = {}) {
        server_ = std::make_unique<NodeServer>(app_, config);
        port_ = server_->start("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
    }

    // Declaration order is also lifetime order: members are destroyed from the bottom up, so the
    // server goes before the app it calls, the app before the ledger and peers, and the folder
    // last.
    vrax::testing::TempDir dir_;
    ledger::Blockchain bc_{dir_.path(), 1};
    Peers peers_;
    NodeApp app_{bc_, peers_, pages_in(dir_.path())};
    std::unique_ptr<NodeServer> server_;
    int port_ = 0;
};

TEST_F(ServerTest, AnswersManyRequestsOnOneKeepAliveConnection) {
    start();
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    for (int i = 0; i < 3; ++i) {
        raw.send(get_request("/api/peers"));
        std::string r = raw.response();
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the rest.
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_NE(r.find("Content-Length: 3\r\n"), std::string::npos);
        // The last 7 bytes are the 4 that end the head and the 3 of the body, an empty JSON list
        // and a line feed, which agrees with the Content-Length of 3.
        EXPECT_EQ(r.substr(r.size() - 7), "\r\n\r\n[]\n");
    }
}

TEST_F(ServerTest, ChainAnswerIsTheLedgersTextAndALineFeed) {
    start();
    Raw raw(port_);
    raw.send(get_request("/api/chain"));
    std::string r = raw.response();
    const std::string body = *bc_.chain_compact_text() + "\n";
    EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), body);
    // A second request on the same connection shows that the stated length was right: a surplus
    // byte of the chain would turn up in front of this status line.
    raw.send(get_request("/api/mempool"));
    EXPECT_EQ(raw.response().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, HeadAndUnknownMethodsGetJsonErrors) {
    start();
    struct Case {
        std::string request;
        std::string status_line;
        std::string body;
    };
    // The rows also fix the order of the checks: a known method on an unknown path gives 404, not
    // 405, while a word that is no known method gives 400 even on a path that exists.
    const Case cases[] = {
        {"HEAD /api/chain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         ""},
        {"PUT /api/chain HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 405 Method Not Allowed", "{\"error\":\"Method not allowed\"}\n"},
        {"OPTIONS /api/mine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "{\"error\":\"Method not allowed\"}\n"},
        {"DELETE /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found",
         "{\"error\":\"Not found\"}\n"},
        {"FOO /api/chain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "{\"error\":\"Bad request\"}\n"},
    };
    for (const Case& c : cases) {
        // A new connection for each row, so that a case which ends its connection cannot disturb
        // the next one.
        Raw raw(port_);
        raw.send(c.request);
        std::string r = raw.response(c.request.rfind("HEAD", 0) == 0);
        EXPECT_EQ(r.rfind(c.status_line + "\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos) << r;
        // A HEAD answer has no body to compare, so its row checks the Allow field instead.
        if (c.request.rfind("HEAD", 0) != 0) {
            EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.body) << c.request;
        } else {
            EXPECT_NE(r.find("Allow: GET\r\n"), std::string::npos) << r;
        }
    }
}

TEST_F(ServerTest, PostBodyIsReadAndTheConnectionStaysUsable) {
    start();
    Raw raw(port_);
    const std::string body = "{\"url\":\"http://a.b:1/x\"}";
    raw.send(
        "POST /api/peers/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(raw.response().substr(0, 15), "HTTP/1.1 200 OK");
    // Chunk sizes are hexadecimal: 5 covers the first five characters, up to the end of url, and
    // 11 means the 17 that complete the object. The split falls inside a JSON string, so the
    // server must join the chunks before parsing.
    raw.send(
        "POST /api/peers/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"url\r\n11\r\n\":\"http://c.d:2\"}\r\n0\r\n\r\n");
    EXPECT_EQ(raw.response().substr(0, 15), "HTTP/1.1 200 OK");
    // The list shows both addresses in the order they were added, so both bodies were read in full
    // and nothing of them was left to be taken for this request.
    raw.send(get_request("/api/peers"));
    std::string r = raw.response();
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "[\"http://a.b:1/x\",\"http://c.d:2\"]\n");
}

TEST_F(ServerTest, OversizedBodiesAre413) {
    ServerConfig config;
    // Two limits give three outcomes: up to 1024 bytes a body is accepted, between that and 4096
    // it is read and refused, and beyond 4096 the connection is given up.
    config.max_body_bytes = 1024;
    config.max_drain_bytes = 4096;
    start(config);
    {
        // Declared beyond what is worth reading: answered before a byte of
        // the body is sent, and the connection closed.
        Raw raw(port_);
        raw.send(
            "POST /api/mine HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 100000000\r\n\r\n");
        std::string r = raw.response();
        EXPECT_EQ(r.rfind("HTTP/1.1 413 ", 0), 0u) << r;
        EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "{\"error\":\"Request body too large\"}\n");
        EXPECT_TRUE(raw.closed_by_server());
    }
    {
        // Somewhat too large, with a length or in chunks: read, dropped and
        // refused, and the connection goes on.
        Raw raw(port_);
        std::string chunk(600, ' ');
        // 2000 lies between the two limits. The server has to read these bytes to find where the
        // next request begins.
        raw.send(
            "POST /api/mine HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 2000\r\n\r\n" +
            std::string(2000, ' '));
        EXPECT_EQ(raw.response().rfind("HTTP/1.1 413 ", 0), 0u);
        // 258 is hexadecimal for 600, so the two chunks make 1200 bytes. Neither exceeds 1024
        // alone; only the running total does.
        raw.send(
            "POST /api/mine HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n258\r\n" +
            chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
        EXPECT_EQ(raw.response().rfind("HTTP/1.1 413 ", 0), 0u);
        raw.send(get_request("/api/peers"));
        EXPECT_EQ(raw.response().rfind("HTTP/1.1 200 OK", 0), 0u);
    }
    {
        // Chunks beyond what is worth reading: refused and closed.
        Raw raw(port_);
        std::string request =
            "POST /api/mine HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Ten chunks of 600 make 6000 bytes, past the 4096 the server will drain. No closing zero
        // chunk is sent, so the refusal cannot depend on seeing the end of the body.
        for (int i = 0; i < 10; ++i) {
            request += "258\r\n" + std::string(600, ' ') + "\r\n";
        }
        raw.send(request);
        std::string r = raw.response();
        EXPECT_EQ(r.rfind("HTTP/1.1 413 ", 0), 0u) << r;
        EXPECT_TRUE(raw.closed_by_server());
    }
    // The chain still has its single starting block, so none of the refused requests got as far as
    // mining.
    EXPECT_EQ(bc_.chain_length(), 1u);
}

TEST_F(ServerTest, GetWithABodyIsAnsweredThenClosed) {
    start();
    Raw raw(port_);
    // The four body bytes look like the start of another request. If the server kept the
    // connection and ignored the length, it would read them as one.
    raw.send("GET /api/peers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nGET ");
    std::string r = raw.response();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(raw.closed_by_server());
}

TEST_F(ServerTest, BeyondTheCapTheConnectionIdleForLongestIsClosed) {
    ServerConfig config;
    config.max_connections = 2;
    config.io_threads = 1;
    config.idle_timeout = std::chrono::seconds(30);
    start(config);
    Raw a(port_), b(port_);
    // Each answer is awaited before the next request goes out, which fixes the order in which the
    // two connections were last active.
    for (Raw* raw : {&a, &b}) {
        raw->send(get_request("/api/peers"));
        ASSERT_EQ(raw->response().substr(0, 15), "HTTP/1.1 200 OK");
    }
    // a is now the connection idle for longest.
    b.send(get_request("/api/mempool"));
    ASSERT_EQ(b.response().substr(0, 15), "HTTP/1.1 200 OK");

    // This third connection exceeds the cap of 2, so the server closes a to make room. The 30
    // second idle timeout is longer than the 10 second read timeout, so an idle close cannot pass
    // for the eviction.
    Raw c(port_);
    c.send(get_request("/api/peers"));
    EXPECT_EQ(c.response().rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(a.closed_by_server());
    b.send(get_request("/api/mempool"));
    EXPECT_EQ(b.response().substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(server_->stats().closed_evicted, 1u);
    // Three were accepted and one evicted, which leaves b and c.
    EXPECT_EQ(server_->stats().open, 2u);
}

TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosedByTheServer) {
    ServerConfig config;
    config.idle_timeout = std::chrono::milliseconds(300);
    start(config);
    Raw raw(port_);
    raw.send(get_request("/api/peers"));
    ASSERT_EQ(raw.response().substr(0, 15), "HTTP/1.1 200 OK");
    // The 300 ms idle limit runs out well within the client's 10 second read timeout, so a close
    // is seen here rather than a timeout.
    EXPECT_TRUE(raw.closed_by_server());
    Raw silent(port_);  // a connection that never sends a thing
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_EQ(server_->stats().closed_idle, 2u);
}

TEST_F(ServerTest, StatusRouteShowsTheCounters) {
    start();
    Raw raw(port_);
    raw.send(get_request("/api/server"));
    std::string r = raw.response();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r;
    // The whole body is compared, so a new, renamed or reordered counter needs a change here too.
    // The requests count is still 0 while this first one is being answered.
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4),
              "{\"accepted\":1,\"closed\":{\"body_deadline\":0,\"evicted\":0,"
              "\"head_deadline\":0,\"idle\":0,\"write_deadline\":0},\"open\":1,"
              "\"refused\":{\"bad_request\":0,\"busy\":0,\"connections\":0,"
              "\"forbidden_host\":0},\"requests\":0}\n");
    server_->stop();
    // Asked directly, without a socket, since the server has stopped. The app outlives the server
    // and must then answer with an empty object instead of reaching for its counters.
    EXPECT_EQ(app_.dispatch(Request{"GET", "/api/server", "", std::nullopt}).body, "{}\n");
}

TEST_F(ServerTest, TakenPortIsReportedAndStopIsIdempotent) {
    start();
    NodeServer second(app_);
    try {
        // The port is held by the running server, so this must throw. The message has to name
        // address and port, which is what an operator needs to find the conflict.
        second.start("127.0.0.1", port_);
        FAIL() << "a second server bound the same port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port_)),
                  std::string::npos)
            << e.what();
    }
    // Starting a running server again is a caller's error, hence logic_error instead of
    // runtime_error, and it must leave the server serving.
    EXPECT_THROW(server_->start("127.0.0.1", 0), std::logic_error);
    EXPECT_TRUE(server_->is_serving());
    server_->stop();
    server_->stop();
    EXPECT_FALSE(server_->is_serving());
    EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(ServerTest, UnknownHostIsReported) {
    NodeServer server(app_);
    // The invalid top-level domain is reserved and never resolves, so the test does not depend on
    // the network it runs in.
    EXPECT_THROW(server.start("no-such-host.invalid", 0), std::runtime_error);
}

TEST_F(ServerTest, AServerOnAnyAddressAnswersEveryHostUnlessNamesAreGiven) {
    // The Host field names neither the bound address nor loopback. With no names configured it is
    // accepted; once allowed_hosts has an entry, a name outside the list gets 403 and the
    // connection is closed.
    const std::string foreign = "GET /api/peers HTTP/1.1\r\nHost: node.example:8080\r\n\r\n";
    {
        NodeServer server(app_);
        Raw raw(server.start("0.0.0.0", 0));
        raw.send(foreign);
        EXPECT_EQ(raw.response().rfind("HTTP/1.1 200 OK", 0), 0u);
    }
    ServerConfig config;
    config.allowed_hosts = {"other.example"};
    NodeServer server(app_, config);
    Raw raw(server.start("0.0.0.0", 0));
    raw.send(foreign);
    EXPECT_EQ(raw.response().rfind("HTTP/1.1 403 Forbidden", 0), 0u);
    EXPECT_TRUE(raw.closed_by_server());
    EXPECT_EQ(server.stats().forbidden_host, 1u);
}

// A stand-in app: a quick route, routes that wait (on the work pool, the
// mining pool) until the test lets them go, a head that streams in small
// pieces and may break off, and a large answer.
class StandIn : public RequestHandler {
public:
    // The cost decides where the server runs a request: waits goes to the work pool and mines to
    // the mining pool, while quick routes are answered even when both are full.
    RouteCost cost_of(std::string_view, std::string_view path) const override {
        if (path == "/wait") {
            return RouteCost::waits;
        }
        if (path == "/mine") {
            return RouteCost::mines;
        }
        return RouteCost::quick;
    }

    Answer dispatch(const Request& request) override {
        Answer a;
        a.content_type = "text/plain";
        if (request.path == "/wait" || request.path == "/mine") {
            std::unique_lock lock(mutex_);
            // Counted and announced before blocking, so a test can wait until a worker really is
            // inside the handler. The count never goes down: it is the number of arrivals, not of
            // requests blocked now.
            ++waiting_;
            changed_.notify_all();
            // The predicate covers wakeups meant for wait_for_waiting, which shares this condition
            // variable. Once released_ is set it stays set, so later requests pass straight
            // through.
            changed_.wait(lock, [&] { return released_; });
            a.body = std::string(request.path.substr(1)) + "\n";
        } else if (request.path == "/stream" || request.path == "/broken") {
            // Both routes announce 100 bytes, but the broken one runs dry at 50. With the line
            // feed in body, the promised length is 101 either way.
            a.head = std::make_shared<Pieces>(100, request.path == "/broken" ? 50 : 100);
            a.body = "\n";
        } else if (request.path == "/big") {
            a.body.assign(8 * 1024 * 1024, 'x');
        } else {
            a.body = "quick\n";
        }
        return a;
    }

    void set_server_status(std::function<json::Value()>) override {}

    // Waits, bounded, until `n` requests wait.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // `size` bytes of letters, handed out at most 7 at a time, none from `stop` on.
    class Pieces : public AnswerBody {
    public:
        Pieces(std::size_t size, std::size_t stop) : size_(size), stop_(stop) {}
        std::size_t size() const override { return size_; }
        std::string_view next(std::size_t offset) override {
            // An empty piece before size() is reached is how the body tells the server that it has
            // broken off.
            if (offset >= stop_) {
                return {};
            }
            piece_.clear();
            // The piece ends at stop_ even if fewer than 7 bytes remain: with a stop of 50, the
            // offsets run 0, 7, up to 49, and the last piece is one byte.
            for (std::size_t i = offset; i < std::min(offset + 7, stop_); ++i) {
                piece_ += static_cast<char>('a' + i % 26);
            }
            ++calls;
            return piece_;
        }
        // Uses the same letter for each position as next(), so a lost, repeated or misplaced piece
        // shows up as a difference.
        static std::string text(std::size_t size) {
            std::string out;
            for (std::size_t i = 0; i < size; ++i) {
                out += static_cast<char>('a' + i % 26);
            }
            return out;
        }
        std::atomic<int> calls{0};

    private:
        std::size_t size_, stop_;
        std::string piece_;  // valid until the next call
    };

private:
    std::mutex mutex_;  // guards waiting_ and released_
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

std::string post_request(const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
}

// Expects a response whose head is complete.
std::string body_of(const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

class StandInServerTest : public ::testing::Test {
protected:
    ~StandInServerTest() override {
        // Runs before the members are destroyed, and so also when a failed ASSERT left a test
        // early.
        app_.release();  // a worker left waiting would hold stop() up
    }
    int start(ServerConfig config) {
        server_ = std::make_unique<NodeServer>(app_, config);
        return server_->start("127.0.0.1", 0);
    }
    StandIn app_;
    std::unique_ptr<NodeServer> server_;
};

TEST_F(StandInServerTest, AHeadMustArriveWholeWithinItsDeadlineHoweverItTrickles) {
    ServerConfig config;
    config.head_timeout = std::chrono::milliseconds(300);
    const int port = start(config);
    Raw raw(port);
    raw.send("GET /quick HTTP/1.1\r\n");
    bool closed = false;
    // One byte every 20 ms keeps the connection busy but never ends the head.
    for (int i = 0; i < 500 && !closed; ++i) {
        // Uses the bare call because a failed send is the expected outcome here. 500 rounds of 20
        // ms bound the loop at about 10 seconds, far beyond the 300 ms deadline.
        closed = ::send(raw.fd(), "x", 1, MSG_NOSIGNAL) != 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Writing to a closed connection can end in a reset, after which recv reports an error rather
    // than an end. A failed send therefore counts as closed too.
    EXPECT_TRUE(closed || raw.closed_by_server());
    EXPECT_TRUE(vrax::testing::eventually(
        [&] { return server_->stats().closed_head_deadline == 1; }));
}

TEST_F(StandInServerTest, ABodyMustArriveWithinItsDeadline) {
    ServerConfig config;
    config.body_timeout = std::chrono::milliseconds(300);
    const int port = start(config);
    Raw raw(port);
    // Promises 10 bytes and sends 2, so the head is complete and only the body deadline can apply.
    raw.send("POST /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{}");
    EXPECT_TRUE(raw.closed_by_server());
    EXPECT_EQ(server_->stats().closed_body_deadline, 1u);
}

TEST_F(StandInServerTest, AClientThatStopsReadingItsAnswerIsClosed) {
    ServerConfig config;
    config.write_timeout = std::chrono::milliseconds(300);
    const int port = start(config);
    // With a 4096 byte receive buffer and no reads, the 8 MiB answer cannot fit in the sockets'
    // buffers, and the server's writing comes to a halt.
    Raw raw(port, 4096);
    raw.send(get_request("/big"));  // 8 MiB, never read
    // Counted as it closes: both hold once it has.
    EXPECT_TRUE(vrax::testing::eventually([&] {
        const ServerStats s = server_->stats();
        return s.closed_write_deadline == 1 && s.open == 0;
    }));
}

TEST_F(StandInServerTest, AStreamedHeadGoesOutPieceByPieceAndABreakCutsTheConnection) {
    ServerConfig config;
    config.idle_timeout = std::chrono::seconds(60);  // only the break may end it
    const int port = start(config);
    Raw raw(port);
    raw.send(get_request("/stream"));
    std::string r = raw.response();
    EXPECT_NE(r.find("Content-Length: 101\r\n"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), StandIn::Pieces::text(100) + "\n");
    raw.send(get_request("/quick"));
    EXPECT_EQ(body_of(raw.response()), "quick\n");

    // The bytes stop after 50 of 101: the client gets those and an end.
    raw.send(get_request("/broken"));
    std::string head;
    // Head and body are read apart here so that the exact number of body bytes before the break
    // can be checked. The ASSERT in the loop ends it if the connection closes during the head.
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string c = raw.read_exactly(1);
        ASSERT_EQ(c.size(), 1u);
        head += c;
    }
    EXPECT_NE(head.find("Content-Length: 101\r\n"), std::string::npos);
    EXPECT_EQ(raw.read_exactly(101), StandIn::Pieces::text(50));
    EXPECT_TRUE(raw.closed_by_server());
}

TEST_F(StandInServerTest, QuickRoutesAnswerWhileEveryWorkerWaitsAndAFullPoolAnswers503AtOnce) {
    ServerConfig config;
    // One running and one queued request fill the work pool, and one request occupies the mining
    // pool.
    config.work_threads = 1;
    config.work_queue = 1;
    config.mining_threads = 1;
    const int port = start(config);
    Raw running(port), queued(port), mining(port);
    running.send(post_request("/wait"));
    // Makes sure the first request has left the queue and holds the only thread, so that the next
    // one takes the queue's single place.
    ASSERT_TRUE(app_.wait_for_waiting(1));
    queued.send(post_request("/wait"));
    mining.send(post_request("/mine"));
    ASSERT_TRUE(app_.wait_for_waiting(2));

    // The work pool is full: told at once, and the connection goes on.
    Raw refused(port);
    refused.send(post_request("/wait"));
    std::string r = refused.response();
    EXPECT_EQ(r.rfind("HTTP/1.1 503 ", 0), 0u) << r;
    EXPECT_EQ(body_of(r), "{\"error\":\"Server busy; try again later\"}\n");
    refused.send(post_request("/mine"));
    r = refused.response();
    EXPECT_EQ(body_of(r), "{\"error\":\"Too many mining requests waiting; try again later\"}\n");
    refused.send(get_request("/quick"));
    EXPECT_EQ(body_of(refused.response()), "quick\n");
    // One refusal from each pool; the quick request in between the refusals and this check adds
    // nothing.
    EXPECT_EQ(server_->stats().busy, 2u);

    app_.release();
    EXPECT_EQ(body_of(running.response()), "wait\n");
    EXPECT_EQ(body_of(queued.response()), "wait\n");
    EXPECT_EQ(body_of(mining.response()), "mine\n");
}

TEST_F(StandInServerTest, StopLetsTheAnswerInProgressGoOutThenCloses) {
    const int port = start({});
    Raw working(port), idle(port);
    working.send(post_request("/wait"));
    ASSERT_TRUE(app_.wait_for_waiting(1));
    idle.send(get_request("/quick"));
    ASSERT_EQ(body_of(idle.response()), "quick\n");
    // stop() waits for the answer in progress, so it needs its own thread while the test releases
    // that answer. The checks up to the join are EXPECTs because an early return would destroy a
    // joinable thread and end the process.
    std::thread stopper([&] { server_->stop(); });
    // The idle connection closes while the other is still blocked, so stopping does not hold back
    // connections with nothing to finish.
    EXPECT_TRUE(idle.closed_by_server());
    app_.release();
    std::string r = working.response();
    EXPECT_EQ(body_of(r), "wait\n");
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(working.closed_by_server());
    stopper.join();
    EXPECT_FALSE(server_->is_serving());
}

}  // namespace
}  // namespace vrax::node
