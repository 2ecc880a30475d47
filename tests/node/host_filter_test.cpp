/*
 * Checks how a Host value is cut down to a bare name and which names a listener then answers. Two
 * tests try the parsing and the loopback decision alone. The other two pass whole values, port
 * included, to allows(), once for a loopback listener and once for another, each without and with
 * a list of given names.
 */
#include "node/host_filter.h"

#include <gtest/gtest.h>

namespace vrax::node {
namespace {

TEST(HostFilter, TakesThePortOffAndRefusesMalformedValues) {
    // The name keeps the case it came in ("Example.COM"), so whoever compares it has to ignore
    // case. A malformed value gives the same empty text as an empty one.
    const std::pair<std::string, std::string> cases[] = {
        {"example.com", "example.com"},
        {"Example.COM:8080", "Example.COM"},
        {"127.0.0.1:80", "127.0.0.1"},
        {"[::1]:8080", "::1"},
        {"[::1]", "::1"},
        {"::1", ""},          // IPv6 needs brackets
        {"[::1", ""},         // unclosed
        {"[::1]x", ""},       // junk after the bracket
        {"host:port", ""},    // a port is digits
        {"host:123456", ""},  // at most five digits
        {"", ""},
    };
    for (const auto& [value, host] : cases) {
        EXPECT_EQ(host_without_port(value), host) << value;
    }
}

TEST(HostFilter, LoopbackNames) {
    for (const char* name : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.1.2.3",
                             "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(is_loopback_name(name)) << name;
    }
    // The whole name decides: "127.0.0.1.evil.example" begins like a loopback address and still
    // fails, as does the short form "127.1".
    for (const char* name : {"", "localhost.evil.example", "127.0.0.1.evil.example", "128.0.0.1",
                             "127.1", "0.0.0.0", "::", "::2", "::ffff:10.0.0.1", "local"}) {
        EXPECT_FALSE(is_loopback_name(name)) << name;
    }
}

TEST(HostFilter, ALoopbackListenerAnswersLoopbackNamesAndTheNamesGiven) {
    const HostFilter loopback(true, {});
    EXPECT_FALSE(loopback.open());
    EXPECT_TRUE(loopback.allows("127.0.0.1:8080"));
    EXPECT_TRUE(loopback.allows("localhost:8081"));
    EXPECT_TRUE(loopback.allows("[::1]:8080"));
    EXPECT_FALSE(loopback.allows("evil.example"));
    EXPECT_FALSE(loopback.allows("evil.example:8080"));
    EXPECT_FALSE(loopback.allows("192.168.1.5:8080"));
    EXPECT_FALSE(loopback.allows(""));

    // A given name matches in either case and without its final dot.
    const HostFilter named(true, {"Node.Example.", "192.168.1.5"});
    EXPECT_TRUE(named.allows("node.example:8080"));
    EXPECT_TRUE(named.allows("NODE.EXAMPLE"));
    EXPECT_TRUE(named.allows("192.168.1.5:8080"));
    EXPECT_TRUE(named.allows("localhost"));
    EXPECT_FALSE(named.allows("other.example"));
    EXPECT_FALSE(named.allows("node.example.evil"));
}

TEST(HostFilter, AnotherListenerAnswersEveryNameUnlessNamesAreGiven) {
    const HostFilter open(false, {});
    EXPECT_TRUE(open.open());
    EXPECT_TRUE(open.allows("anything.example"));
    // With no names given the value need not even parse.
    EXPECT_TRUE(open.allows("not even [a host"));

    const HostFilter named(false, {"node.example"});
    EXPECT_FALSE(named.open());
    EXPECT_TRUE(named.allows("node.example:8080"));
    // Loopback names stay allowed beside the given ones.
    EXPECT_TRUE(named.allows("127.0.0.1"));
    EXPECT_FALSE(named.allows("203.0.113.9"));
}

}  // namespace
}  // namespace vrax::node
