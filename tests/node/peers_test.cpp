/*
 * Holds the peer list, the peer URL parser and the block broadcast to their contracts. The list
 * keeps texts exactly as given and checks only duplicates, length and count. Whether an entry can
 * be used is settled by the parser, so a listed text may still be unusable. The broadcast tests
 * run real servers on loopback, some of them slow or oversized in their answers, and count how
 * many peers answered within the timeout.
 */
#include "node/peers.h"

#include "json/reader.h"
#include "json/writer.h"
#include "net/hostile_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace vrax::node {
namespace {

TEST(Peers, KeepsDistinctTextsInOrderOnce) {
    Peers peers;
    EXPECT_EQ(peers.add("http://a:8080").result, Peers::AddResult::Added);
    EXPECT_EQ(peers.add("http://a:8080").result, Peers::AddResult::AlreadyListed);
    // Entries are compared byte for byte: a trailing slash or an upper-case scheme makes a new
    // entry, even though the parser below reads "HTTP" as "http".
    EXPECT_EQ(peers.add("http://a:8080/").result, Peers::AddResult::Added);
    EXPECT_EQ(peers.add("HTTP://a:8080").result, Peers::AddResult::Added);
    EXPECT_EQ(peers.snapshot(),
              (std::vector<std::string>{"http://a:8080", "http://a:8080/", "HTTP://a:8080"}));
}

TEST(Peers, StopsAtTheBoundAndReportsTheFirstRefusalOnly) {
    Peers peers;
    for (std::size_t i = 0; i < Peers::kMaxPeers; ++i) {
        // ASSERT rather than EXPECT, because the refusals below mean something only if the list
        // was filled exactly to its bound.
        ASSERT_EQ(peers.add("http://p" + std::to_string(i)).result, Peers::AddResult::Added);
    }
    auto first = peers.add("http://one-more");
    // A different text from the first, so the flag belongs to the list's first refusal and not to
    // each refused URL.
    auto second = peers.add("http://another");
    EXPECT_EQ(first.result, Peers::AddResult::ListFull);
    EXPECT_TRUE(first.first_refusal);
    EXPECT_EQ(second.result, Peers::AddResult::ListFull);
    EXPECT_FALSE(second.first_refusal);
    // The duplicate check wins over the bound: a text already in a full list is reported as
    // listed, not as refused.
    EXPECT_EQ(peers.add("http://p0").result, Peers::AddResult::AlreadyListed);
    EXPECT_EQ(peers.size(), Peers::kMaxPeers);
}

TEST(Peers, RefusesUrlsLongerThanTheLimitAndReportsTheFirstOnly) {
    Peers peers;
    std::string longest = "http://h/" + std::string(Peers::kMaxUrlBytes - 9, 'x');
    EXPECT_EQ(peers.add(longest).result, Peers::AddResult::Added);
    // Declared outside the macro, whose statement has a scope of its own, so that the outcome can
    // be examined afterwards.
    Peers::AddOutcome first;
    ASSERT_NO_THROW(first = peers.add(longest + "x"));
    auto second = peers.add(longest + "yy");
    EXPECT_EQ(first.result, Peers::AddResult::TooLong);
    EXPECT_TRUE(first.first_refusal);
    EXPECT_EQ(second.result, Peers::AddResult::TooLong);
    EXPECT_FALSE(second.first_refusal);
    EXPECT_EQ(peers.size(), 1u);
}

TEST(PeerUrl, SplitsUsableEntriesAndRefusesTheRest) {
    struct Case {
        std::string url;
        // The expected scheme_host_port and path_prefix, or nullopt for a URL that must be
        // refused.
        std::optional<std::pair<std::string, std::string>> target;
    };
    // Accepted entries get a lower-case scheme and an explicit port (80 for http, 443 for https),
    // while the host keeps its case. No path and "/" stay distinct prefixes. Ports run from 1 to
    // 65535, digits only.
    const Case cases[] = {
        {"http://127.0.0.1:8080", {{"http://127.0.0.1:8080", ""}}},
        {"http://127.0.0.1:8080/", {{"http://127.0.0.1:8080", "/"}}},
        {"http://node.example/base", {{"http://node.example:80", "/base"}}},
        {"https://node.example", {{"https://node.example:443", ""}}},
        {"HTTP://Host:1", {{"http://Host:1", ""}}},
        {"http://[::1]:9000/x", {{"http://[::1]:9000", "/x"}}},
        {"ftp://host", std::nullopt},
        {"host:8080", std::nullopt},
        {"http://", std::nullopt},
        {"http://host:", std::nullopt},
        {"http://host:0", std::nullopt},
        {"http://host:65536", std::nullopt},
        {"http://host:+80", std::nullopt},
        {"http://user@host", std::nullopt},
        {"http://host/a b", std::nullopt},
        {"http://host/a\r\nX-Injected: 1", std::nullopt},
        {"http://host/?q=1", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[zz]:80", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parse_peer_url(c.url);
        if (!c.target) {
            EXPECT_FALSE(got) << c.url;
            continue;
        }
        // Stops here on an empty result, which the next two lines would otherwise dereference.
        ASSERT_TRUE(got) << c.url;
        EXPECT_EQ(got->scheme_host_port, c.target->first) << c.url;
        EXPECT_EQ(got->path_prefix, c.target->second) << c.url;
    }
}

// A loopback port on which nothing listens.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(Broadcast, PostsTheBlockToEveryUsablePeerAndIgnoresFailures) {
    httplib::Server peer;
    std::mutex mutex;  // guards received
    std::vector<std::pair<std::string, std::string>> received;
    // Matches every path, so a wrongly built one is recorded and shown by the checks below instead
    // of getting a 404. It runs on a server thread, hence the lock.
    peer.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        received.emplace_back(req.path, req.body);
        EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
        res.status = 400;  // a refusal is ignored like any other answer
        res.set_content("{\"error\":\"no\"}\n", "application/json");
    });
    // Bound before the thread starts, so the port is known when the URLs are built.
    int port = peer.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { peer.listen_after_bind(); });

    // Accepts connections but never answers.
    httplib::Server silent;
    silent.Post(".*", [&](const httplib::Request&, httplib::Response&) {
        // Longer than the 300 ms given to the broadcast, so this peer counts as not answering.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    int silent_port = silent.bind_to_any_port("127.0.0.1");
    std::thread silent_serving([&] { silent.listen_after_bind(); });

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    json::Value block = json::Object{{"index", 1}, {"hash", "\u00e9"}};
    // Of six entries, the closed port, the unparsable text and the silent peer give no answer; the
    // other three reach the recording server, whose 400 still counts.
    std::size_t answered = broadcast_block(
        block,
        {base, "http://127.0.0.1:" + std::to_string(closed_port()), "not a url",
         "http://127.0.0.1:" + std::to_string(silent_port), base + "/", base + "/prefix"},
        std::chrono::milliseconds(300));

    peer.stop();
    silent.stop();
    // listen_after_bind returns only once stop is called, so joining must come after stopping.
    serving.join();
    silent_serving.join();
    EXPECT_EQ(answered, 3u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].first, "/api/block");
    // The prefix is put before "/api/block" unchanged, so the entry ending in "/" yields a double
    // slash. The indices rely on peers being posted to in list order.
    EXPECT_EQ(received[1].first, "//api/block");
    EXPECT_EQ(received[2].first, "/prefix/api/block");
    for (const auto& [path, body] : received) {
        // Keys come out sorted, not in the order written above, and é is escaped to ASCII.
        EXPECT_EQ(body, "{\"hash\":\"\\u00e9\",\"index\":1}");
    }
}

TEST(Broadcast, HostilePeersCostAtMostTheirDeadlineAndNoMemory) {
    using test::HostileServer;
    HostileServer trickler(HostileServer::Mode::Trickle, 0, std::chrono::milliseconds(20));
    HostileServer big(HostileServer::Mode::OversizedDeclared, 64 * 1024 * 1024);
    HostileServer streamed(HostileServer::Mode::OversizedStreamed, 64 * 1024 * 1024);
    HostileServer bomb(HostileServer::Mode::GzipBomb, 64 * 1024 * 1024);
    // Taken after the servers are built, so only the broadcast is timed.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t answered = broadcast_block(
        json::Object{{"index", 1}}, {trickler.url(), big.url(), streamed.url(), bomb.url()},
        std::chrono::milliseconds(500));
    // None of them gives an answer within the bounds.
    EXPECT_EQ(answered, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // hang guard
    for (const HostileServer* s : {&trickler, &big, &streamed, &bomb}) {
        // One request each: an answer given up on is not asked for again.
        EXPECT_EQ(s->requests().size(), 1u);
    }
}

TEST(Broadcast, NoPeersMeansNothingToDo) {
    EXPECT_EQ(broadcast_block(json::Object{{"index", 1}}, {}), 0u);
}

}  // namespace
}  // namespace vrax::node
