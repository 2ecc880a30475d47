/*
 * Runs the HTTP client's request function against real loopback servers and checks both the answer
 * and the reported kind of failure. An ordinary httplib server covers success, while HostileServer
 * provides answers that are too slow, too large or compressed. The error texts are compared word
 * for word, so rewording them in the client breaks these tests. The canceller test runs its
 * request in a second thread and uses the server's request log to know when to cancel.
 */
#include "net/http_client.h"

#include "net/hostile_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace vrax::net {
namespace {

using test::HostileServer;
using Clock = std::chrono::steady_clock;

// Throws on a bad address, so a typo in a test shows up as itself and not as a failed request.
BaseUrl base_of(const std::string& url) {
    auto base = parse_base_url(url);
    if (!base) {
        throw std::runtime_error("bad test URL " + url);
    }
    return *base;
}

// A loopback port on which nothing listens.
std::string closed_url() {
    int port = 0;
    {
        // Borrows a port the system considers free, then gives it up when the server is destroyed
        // at the end of this block.
        HostileServer probe(HostileServer::Mode::Trickle, 0);
        port = probe.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
}

TEST(BoundedRequest, GivesStatusAndBodyOfAnOrdinaryAnswer) {
    httplib::Server server;
    server.Post("/base/api/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 400;
        res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    // stop() below needs a running server to end; called too early, it could leave join() waiting.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The base path is put before the route, so this reaches "/base/api/echo". Status 400 still
    // counts as an answer, not as a failure.
    auto out = request(base_of("http://127.0.0.1:" + std::to_string(port) + "/base"), "/api/echo",
                       "{\"a\":1}", {std::chrono::seconds(5)});
    // Stopped and joined before the first ASSERT, since returning early with a joinable thread
    // would terminate the process.
    server.stop();
    t.join();
    ASSERT_TRUE(out.answer) << out.error;
    EXPECT_EQ(out.answer->status, 400);
    EXPECT_EQ(out.answer->body, "application/json|{\"a\":1}");
    EXPECT_EQ(out.failure, Failure::None);
}

TEST(BoundedRequest, OneDeadlineCoversAnAnswerTrickledByteByByte) {
    // Every byte comes well within any per-read limit; only a deadline for the
    // whole exchange ends this.
    HostileServer trickler(HostileServer::Mode::Trickle, 0, std::chrono::milliseconds(20));
    const auto start = Clock::now();
    // The full answer would take 4085 * 20 ms, about 81 s, so the 700 ms deadline falls while the
    // headers are still arriving.
    auto out = request(base_of(trickler.url()), "/api/block", "{}",
                       {std::chrono::milliseconds(700), kMaxStatusAnswerBytes});
    const auto took = Clock::now() - start;
    EXPECT_FALSE(out.answer);
    EXPECT_EQ(out.failure, Failure::Deadline);
    EXPECT_EQ(out.error, "no answer within 0.7 s");
    EXPECT_EQ(describe_failure(trickler.url(), out),
              "no answer from " + trickler.url() + " within 0.7 s");
    EXPECT_LT(took, std::chrono::seconds(20));  // hang guard
}

TEST(BoundedRequest, FailsBeyondTheAnswerCap) {
    // A declared size can be judged from the header; a streamed one shows itself only as the bytes
    // are counted. Both have to end in the same failure.
    for (auto mode :
         {HostileServer::Mode::OversizedDeclared, HostileServer::Mode::OversizedStreamed}) {
        HostileServer big(mode, 16 * 1024 * 1024);
        auto out = request(base_of(big.url()), "/api/balance/x", std::nullopt,
                           {std::chrono::seconds(20), 64 * 1024});
        EXPECT_FALSE(out.answer);
        EXPECT_EQ(out.failure, Failure::TooLarge);
        EXPECT_EQ(out.error, "answer larger than 65536 bytes");
    }
}

TEST(BoundedRequest, NeverAsksForNorUnpacksACompressedAnswer) {
    HostileServer bomb(HostileServer::Mode::GzipBomb, 64 * 1024 * 1024);
    // If the packed body exceeded the cap, the request could fail for its size and prove nothing
    // about compression.
    ASSERT_LT(bomb.bomb_bytes(), kMaxAnswerBytes);  // small on the wire, under the cap
    auto out = request(base_of(bomb.url()), "/api/mine", "{}", {std::chrono::seconds(20)});
    EXPECT_FALSE(out.answer);
    EXPECT_EQ(out.failure, Failure::Compressed);
    auto requests = bomb.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Matches exact letter case, which works because the server logs the head unchanged.
    EXPECT_NE(requests[0].find("Accept-Encoding: identity"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].find("gzip"), std::string::npos) << requests[0];
}

TEST(BoundedRequest, NamesARefusedConnection) {
    const std::string url = closed_url();
    auto out = request(base_of(url), "/api/chain", std::nullopt, {std::chrono::seconds(5)});
    EXPECT_FALSE(out.answer);
    EXPECT_EQ(out.failure, Failure::Connect);
    EXPECT_EQ(describe_failure(url, out), "cannot connect to " + url + ": connection refused");
}

TEST(RequestCanceller, StopsARequestInFlightAndRefusesLaterOnes) {
    // At 200 ms per byte the answer needs over 13 minutes, and the 60 s limit is far off too, so
    // cancelling is what ends the request.
    HostileServer trickler(HostileServer::Mode::Trickle, 0, std::chrono::milliseconds(200));
    RequestCanceller canceller;
    // Written by the client thread and read after join(), so it needs no lock.
    HttpOutcome out;
    std::thread client([&] {
        out = request(base_of(trickler.url()), "/api/mine", "{}", {std::chrono::seconds(60)},
                      &canceller);
    });
    // Cancelling before the request has reached the server would not test one in flight.
    while (trickler.requests().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    canceller.cancel_all();
    client.join();
    EXPECT_EQ(out.failure, Failure::Cancelled);
    auto later =
        request(base_of(trickler.url()), "/api/mine", "{}", {std::chrono::seconds(5)}, &canceller);
    EXPECT_EQ(later.failure, Failure::Cancelled);
    // Still one entry: the later request was refused without its head reaching the server.
    EXPECT_EQ(trickler.requests().size(), 1u);
}

}  // namespace
}  // namespace vrax::net
