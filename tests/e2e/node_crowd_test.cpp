// A real vrax-node facing a crowd of slow clients and web pages that name
// hosts of their own: slow clients cost sockets, not threads, and are closed
// at their deadline while honest requests are answered; a page's Host is
// refused on loopback unless the node was given its name.
#include "json/reader.h"
#include "support/eventually.h"
#include "support/node_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace vrax::e2e {
namespace {

namespace nt = vrax::testing;

class Socket {
public:
    explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_;
    bool connected_ = false;
};

long threads_of(const nt::NodeProcess& node) {
    std::ifstream in("/proc/" + std::to_string(node.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stol(line.substr(8));
        }
    }
    return -1;
}

json::Value server_counts(const nt::NodeProcess& node) {
    auto r = node.client().Get("/api/server");
    return r && r->status == 200 ? json::parse(r->body) : json::Value();
}

// A counter of /api/server: `name` in `group`, or at the top without a group; -1 when absent.
std::int64_t count(const json::Value& counts, const char* group, const char* name = nullptr) {
    const json::Value* v = counts.find(group);
    if (v != nullptr && name != nullptr) {
        v = v->find(name);
    }
    return v != nullptr && v->is_integer() ? *v->as_integer().to_int64() : -1;
}

TEST(NodeCrowd, SlowClientsCostSocketsNotThreadsAndEndAtTheHeadDeadline) {
    nt::TempDir dir;
    auto node = nt::start_node(dir / "d", {"--head-timeout", "2"});
    const long threads_before = threads_of(*node);
    std::vector<std::unique_ptr<Socket>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<Socket>(node->port()));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("GET /api/mempool HTTP/1.1\r\nX-Slow: "));
    }
    EXPECT_TRUE(nt::eventually([&] { return count(server_counts(*node), "open") >= 300; },
                               std::chrono::seconds(30)));
    // An honest client is answered while all of them hold their heads open,
    // and the node has not started a thread for them (a catch-up worker may
    // have started meanwhile).
    auto r = node->client().Get("/api/mempool");
    ASSERT_TRUE(r) << nt::body_of(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[]\n");
    EXPECT_LT(threads_of(*node), threads_before + 5);
    // Their heads never end: each is closed at its deadline, and counted.
    EXPECT_TRUE(nt::eventually(
        [&] { return count(server_counts(*node), "closed", "head_deadline") == 300; },
        std::chrono::seconds(30)));
}

TEST(NodeCrowd, ANodeOnLoopbackAnswersOnlyItsOwnNamesAndTheNamesItIsGiven) {
    nt::TempDir dir;
    auto node = nt::start_node(dir / "d", {"--allowed-host", "node.example"});
    auto cli = node->client();
    const std::string port = std::to_string(node->port());
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},      {"localhost:" + port, 200},
        {"node.example:" + port, 200},   {"NODE.EXAMPLE", 200},
        {"evil.example:" + port, 403},   {"node.example.evil.example", 403},
        {"127.0.0.1.evil.example", 403},
    };
    for (const Case& c : cases) {
        auto r = cli.Get("/api/peers", {{"Host", c.host}});
        ASSERT_TRUE(r) << c.host;
        EXPECT_EQ(r->status, c.status) << c.host;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
    // A page cannot make the node mine for it, nor add a peer.
    auto mine = cli.Post("/api/mine", {{"Host", "evil.example"}}, "{\"address\":\"1Page\"}",
                         "application/json");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 403);
    EXPECT_EQ(mine->body.rfind("{\"error\":\"Host not allowed", 0), 0u) << mine->body;
    auto peer = cli.Post("/api/peers/add", {{"Host", "evil.example"}},
                         "{\"url\":\"http://evil.example:8080\"}", "application/json");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->status, 403);
    EXPECT_EQ(cli.Get("/api/peers")->body, "[]\n");
    EXPECT_EQ(json::parse(cli.Get("/api/chain")->body).as_array().size(), 1u);
}

}  // namespace
}  // namespace vrax::e2e
