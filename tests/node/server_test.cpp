#include "node/server.h"

#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Raw() { close(); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One response: head and, by its Content-Length, the body (none for HEAD).
    std::string response(bool head_request = false) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) {
                return head;
            }
            head += c;
        }
        std::size_t length = 0;
        auto at = head.find("Content-Length: ");
        if (at != std::string::npos) {
            length = std::stoul(head.substr(at + 16));
        }
        if (!head_request) {
            head += read_exactly(length);
        }
        return head;
    }
    std::string read_exactly(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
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
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string get_request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

NodeConfig pages_in(const std::filesystem::path& dir) {
    NodeConfig config;
    config.pages_dir = dir;
    return config;
}

class ServerTest : public ::testing::Test {
protected:
    void start(ServerConfig config = {}) {
        server_ = std::make_unique<NodeServer>(app_, config);
        port_ = server_->start("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
    }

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
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_NE(r.find("Content-Length: 3\r\n"), std::string::npos);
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
        Raw raw(port_);
        raw.send(c.request);
        std::string r = raw.response(c.request.rfind("HEAD", 0) == 0);
        EXPECT_EQ(r.rfind(c.status_line + "\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos) << r;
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
    raw.send(
        "POST /api/peers/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"url\r\n11\r\n\":\"http://c.d:2\"}\r\n0\r\n\r\n");
    EXPECT_EQ(raw.response().substr(0, 15), "HTTP/1.1 200 OK");
    raw.send(get_request("/api/peers"));
    std::string r = raw.response();
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "[\"http://a.b:1/x\",\"http://c.d:2\"]\n");
}

TEST_F(ServerTest, OversizedBodiesAre413) {
    ServerConfig config;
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
        raw.send(
            "POST /api/mine HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 2000\r\n\r\n" +
            std::string(2000, ' '));
        EXPECT_EQ(raw.response().rfind("HTTP/1.1 413 ", 0), 0u);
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
        for (int i = 0; i < 10; ++i) {
            request += "258\r\n" + std::string(600, ' ') + "\r\n";
        }
        raw.send(request);
        std::string r = raw.response();
        EXPECT_EQ(r.rfind("HTTP/1.1 413 ", 0), 0u) << r;
        EXPECT_TRUE(raw.closed_by_server());
    }
    EXPECT_EQ(bc_.chain_length(), 1u);
}

TEST_F(ServerTest, GetWithABodyIsAnsweredThenClosed) {
    start();
    Raw raw(port_);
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
    for (Raw* raw : {&a, &b}) {
        raw->send(get_request("/api/peers"));
        ASSERT_EQ(raw->response().substr(0, 15), "HTTP/1.1 200 OK");
    }
    // a is now the connection idle for longest.
    b.send(get_request("/api/mempool"));
    ASSERT_EQ(b.response().substr(0, 15), "HTTP/1.1 200 OK");

    Raw c(port_);
    c.send(get_request("/api/peers"));
    EXPECT_EQ(c.response().rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(a.closed_by_server());
    b.send(get_request("/api/mempool"));
    EXPECT_EQ(b.response().substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(server_->stats().closed_evicted, 1u);
    EXPECT_EQ(server_->stats().open, 2u);
}

TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosedByTheServer) {
    ServerConfig config;
    config.idle_timeout = std::chrono::milliseconds(300);
    start(config);
    Raw raw(port_);
    raw.send(get_request("/api/peers"));
    ASSERT_EQ(raw.response().substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(raw.closed_by_server());
}

TEST_F(ServerTest, TakenPortIsReportedAndStopIsIdempotent) {
    start();
    NodeServer second(app_);
    try {
        second.start("127.0.0.1", port_);
        FAIL() << "a second server bound the same port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port_)),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(server_->start("127.0.0.1", 0), std::logic_error);
    EXPECT_TRUE(server_->is_serving());
    server_->stop();
    server_->stop();
    EXPECT_FALSE(server_->is_serving());
    EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(ServerTest, UnknownHostIsReported) {
    NodeServer server(app_);
    EXPECT_THROW(server.start("no-such-host.invalid", 0), std::runtime_error);
}

}  // namespace
}  // namespace vrax::node
