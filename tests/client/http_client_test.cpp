/*
 * Exercises the HTTP layer that talks to a node: splitting a base URL, escaping a path segment,
 * sending GET and POST requests, and cancelling them. Requests run against a stub server inside
 * the test process. An outcome holds either an answer or an error text, and any HTTP status
 * received counts as an answer. Cancelling is tested with a second thread, which stays blocked in
 * a request while the test thread aborts it.
 */
#include "client/http_client.h"

#include "stub_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vrax::client {
namespace {

using test::Latch;
using test::StubNode;

// The scheme is lowercased while the host keeps its case, and a URL without a scheme is taken as
// http. A missing port is filled in as 80 or 443, and the slash ending a prefix is dropped so that
// a request path can be appended directly.
TEST(ParseBaseUrl, SplitsHostPortAndPrefix) {
    const struct {
        const char* url;
        const char* target;
        const char* prefix;
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
        {"HTTP://Example.com", "http://Example.com:80", ""},
        {"localhost:9", "http://localhost:9", ""},
        {"https://node.example", "https://node.example:443", ""},
        {"http://h:1/base/", "http://h:1", "/base"},
        {"http://[::1]:8080", "http://[::1]:8080", ""},
    };
    for (const auto& c : cases) {
        auto base = parse_base_url(c.url);
        ASSERT_TRUE(base.has_value()) << c.url;
        EXPECT_EQ(base->scheme_host_port, c.target) << c.url;
        EXPECT_EQ(base->path_prefix, c.prefix) << c.url;
    }
}

// Ports 0 and 70000 lie outside 1 to 65535. Spaces and line breaks are refused too, as they would
// otherwise end up in the request's own lines.
TEST(ParseBaseUrl, RefusesWhatCannotBeANodeAddress) {
    const char* bad[] = {"",           "ftp://h",        "http://",      "http://h:",
                         "http://h:0", "http://h:70000", "http://h:8a",  "http://[::1",
                         "http://h?x", "http://a b",     "http://h/p q", "http://h\r\n:1"};
    for (const char* url : bad) {
        std::string error;
        EXPECT_FALSE(parse_base_url(url, &error).has_value()) << url;
        EXPECT_FALSE(error.empty()) << url;
    }
}

TEST(EncodePathSegment, KeepsBase58AndEscapesTheRest) {
    EXPECT_EQ(encode_path_segment("1BoatSLRHtKNngkdXEeobR76b53LETtpyT"),
              "1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
    EXPECT_EQ(encode_path_segment("a/b?c d"), "a%2Fb%3Fc%20d");
    // Dots alone would be read as a step up the path, so this segment is escaped although it has
    // no reserved character.
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(encode_path_segment("\r\n"), "%0D%0A");
}

TEST(HttpClient, GivesStatusAndBodyAsReceived) {
    StubNode node([](httplib::Server& s) {
        s.Get("/base/api/chain", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":\"x\"}\n", "application/json");
        });
        s.Post("/api/echo", [](const httplib::Request& req, httplib::Response& res) {
            // Echoes the content type along with the body, so that one comparison proves both
            // arrived.
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
    });
    auto got = http_get(node.url() + "/base", "/api/chain", std::chrono::seconds(5));
    ASSERT_TRUE(got.answer.has_value()) << got.error;
    // The 404 is passed on as an answer, with its body intact down to the final newline.
    EXPECT_EQ(got.answer->status, 404);
    EXPECT_EQ(got.answer->body, "{\"error\":\"x\"}\n");
    auto posted = http_post_json(node.url(), "/api/echo", "{\"a\": 1}", std::chrono::seconds(5));
    ASSERT_TRUE(posted.answer.has_value()) << posted.error;
    EXPECT_EQ(posted.answer->body, "application/json|{\"a\": 1}");
}

TEST(HttpClient, TurnsFailuresIntoErrors) {
    auto refused = http_get(test::unreachable_url(), "/api/chain", std::chrono::seconds(5));
    EXPECT_FALSE(refused.answer.has_value());
    EXPECT_FALSE(refused.error.empty());
    auto bad = http_get("gopher://x", "/api/chain", std::chrono::seconds(5));
    EXPECT_FALSE(bad.answer.has_value());
    EXPECT_NE(bad.error.find("Invalid node URL"), std::string::npos);
}

TEST(RequestCanceller, AbortsARequestInFlightAndRefusesLaterOnes) {
    // The latch and counters are declared before the node because its handlers hold references to
    // them; this way they are destroyed after it.
    Latch release;
    std::atomic<int> requests{0};
    std::atomic<int> answered{0};
    StubNode node([&](httplib::Server& s) {
        s.Post("/api/mine", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            // Holds the answer back, so the request is surely still open when it is cancelled.
            release.wait();
            ++answered;
            res.set_content("{}", "application/json");
        });
    });
    RequestCanceller canceller;
    HttpOutcome outcome;
    std::thread client([&] {
        outcome =
            http_post_json(node.url(), "/api/mine", "{}", std::chrono::seconds(30), &canceller);
    });
    // Waits up to 10 seconds (2000 times 5 ms) for the request to reach the node; cancelling
    // sooner would test a request not yet in flight.
    for (int i = 0; i < 2000 && requests.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    canceller.cancel_all();
    // The join also makes outcome, written by the other thread, readable here.
    client.join();
    EXPECT_EQ(answered.load(), 0);  // the client gave up before the node answered
    release.open();
    EXPECT_FALSE(outcome.answer.has_value());
    EXPECT_EQ(outcome.error, "Request cancelled");
    auto later = http_post_json(node.url(), "/api/mine", "{}", std::chrono::seconds(5), &canceller);
    EXPECT_FALSE(later.answer.has_value());
    // Still 1: the canceller stays cancelled, and the later request never reached the node.
    EXPECT_EQ(requests.load(), 1);
}

}  // namespace
}  // namespace vrax::client
