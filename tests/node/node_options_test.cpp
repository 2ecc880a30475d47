/*
 * Checks how a list of command-line words turns into a NodeOptions value and which lists are
 * refused with UsageError. The cases hand literal words to parse_node_options and compare the
 * fields of the result, sharing no state with one another. Defaults and limits are spelled out as
 * literals, so a change to one in the parser must be repeated here. The last two cases cover the
 * usage text and the URL built from a host and port.
 */
#include "node/node_options.h"

#include <gtest/gtest.h>

namespace vrax::node {
namespace {

TEST(NodeOptions, DefaultsWhenNothingIsGiven) {
    NodeOptions o = parse_node_options({});
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 8080);
    EXPECT_FALSE(o.data_dir);
    EXPECT_TRUE(o.peers.empty());
    EXPECT_EQ(o.pages_dir, ".");
    EXPECT_EQ(o.mining_threads, 1u);
    EXPECT_FALSE(o.hash_path);
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.version);
    // pages_dir already holds "." when nothing was given, so only this flag tells the default from
    // a user who passed that directory.
    EXPECT_FALSE(o.pages_dir_given);
    EXPECT_EQ(o.head_timeout, 10u);
    EXPECT_EQ(o.body_timeout, 30u);
    EXPECT_EQ(o.idle_timeout, 5u);
    EXPECT_EQ(o.max_connections, 10000u);
    EXPECT_TRUE(o.allowed_hosts.empty());
}

TEST(NodeOptions, ServerLimitsAndAllowedHosts) {
    NodeOptions o =
        parse_node_options({"--head-timeout", "2", "--body-timeout=3", "--idle-timeout", "4",
                            "--max-connections", "50", "--allowed-host", "node.example.net",
                            "--allowed-host=[::1]", "--allowed-host", "192.168.1.5"});
    EXPECT_EQ(o.head_timeout, 2u);
    EXPECT_EQ(o.body_timeout, 3u);
    EXPECT_EQ(o.idle_timeout, 4u);
    EXPECT_EQ(o.max_connections, 50u);
    // A repeated option appends in command-line order. The IPv6 entry loses its brackets on the
    // way in: "[::1]" is stored as "::1".
    EXPECT_EQ(o.allowed_hosts,
              (std::vector<std::string>{"node.example.net", "::1", "192.168.1.5"}));
}

TEST(NodeOptions, TakesEveryOptionWithSpaceOrEquals) {
    NodeOptions o = parse_node_options(
        {"--host", "0.0.0.0", "--port=0", "--data-dir", "/tmp/d", "--peer", "http://a:1",
         "--peer=http://b:2", "--pages-dir=/srv/pages", "--mining-threads", "4", "--sync-from",
         "http://127.0.0.1:8081", "--sync-interval=0"});
    EXPECT_EQ(o.host, "0.0.0.0");
    // Zero is a legal port, by convention a request for the system to pick a free one, so the
    // parser must not treat it as missing.
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.data_dir, std::filesystem::path("/tmp/d"));
    EXPECT_EQ(o.peers, (std::vector<std::string>{"http://a:1", "http://b:2"}));
    EXPECT_EQ(o.pages_dir, "/srv/pages");
    EXPECT_TRUE(o.pages_dir_given);
    EXPECT_EQ(o.mining_threads, 4u);
    EXPECT_EQ(o.sync_from, "http://127.0.0.1:8081");
    // Needs a fresh parse because o has the option set; without it the field stays empty instead
    // of holding a default address.
    EXPECT_FALSE(parse_node_options({}).sync_from);
    // An explicit 0 must survive as 0 and not fall back to the default of 30.
    EXPECT_EQ(o.sync_interval, 0u);
    EXPECT_EQ(parse_node_options({}).sync_interval, 30u);
    EXPECT_TRUE(parse_node_options({"--version"}).version);
    EXPECT_FALSE(parse_node_options({"--version"}).help);
    EXPECT_TRUE(parse_node_options({"--help"}).help);
    EXPECT_TRUE(parse_node_options({"-h"}).help);
}

TEST(NodeOptions, HashPathTakesAutoOrAPathName) {
    using crypto::sha256x::Path;
    // A name selects a path, while "auto" leaves the field empty. In the last check "auto" follows
    // "portable" and clears it, so the later option wins.
    EXPECT_EQ(parse_node_options({"--hash-path", "portable"}).hash_path, Path::portable);
    EXPECT_EQ(parse_node_options({"--hash-path=shani"}).hash_path, Path::shani);
    EXPECT_EQ(parse_node_options({"--hash-path", "avx2"}).hash_path, Path::avx2);
    EXPECT_EQ(parse_node_options({"--hash-path", "avx512"}).hash_path, Path::avx512);
    // Names are known on every CPU; whether this one can run the path is
    // settled at start.
    EXPECT_FALSE(parse_node_options({"--hash-path", "portable", "--hash-path", "auto"}).hash_path);
}

TEST(NodeOptions, RefusesWrongCommandLines) {
    // Each row is a whole command line that must fail: a missing or empty value, a number just
    // outside its range (65536, 257, 86401, 3601), trailing characters as in "80x", wrong letter
    // case, an unknown option, a stray word, or a value given to a plain flag.
    const std::vector<std::vector<std::string>> bad = {
        {"--port"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "80x"},
        {"--port", ""},
        {"--mining-threads", "0"},
        {"--mining-threads", "257"},
        {"--host", ""},
        {"--data-dir="},
        {"--peer", ""},
        {"--peer", std::string(2049, 'x')},
        {"--pages-dir", ""},
        {"--hash-path"},
        {"--hash-path", ""},
        {"--hash-path", "AVX512"},
        {"--hash-path", "sse2"},
        {"--sync-from"},
        {"--sync-from", ""},
        {"--sync-from", "ftp://127.0.0.1:8080"},
        {"--sync-from", "http://127.0.0.1:8080/api?x=1"},
        {"--sync-from", "http://" + std::string(2049, 'a')},
        {"--sync-interval"},
        {"--sync-interval", "-1"},
        {"--sync-interval", "86401"},
        {"--sync-interval", "1.5"},
        {"--head-timeout", "0"},
        {"--body-timeout", "3601"},
        {"--idle-timeout", "x"},
        {"--max-connections", "0"},
        {"--allowed-host", ""},
        {"--allowed-host", "node.example.net:8080"},
        {"--allowed-host", "http://node.example.net"},
        {"--allowed-host", "a b"},
        {"--verbose"},
        {"extra"},
        {"--help=yes"},
        {"--version=1"},
    };
    for (const auto& args : bad) {
        // All rows share this line, so the printed arguments are what identifies a failing one;
        // EXPECT lets the remaining rows still run.
        EXPECT_THROW(parse_node_options(args), UsageError) << ::testing::PrintToString(args);
    }
}

TEST(NodeOptions, UsageNamesEveryOption) {
    const std::string usage = node_usage();
    // This list is kept by hand, so a new option is only checked once it is added here.
    for (const char* option :
         {"--host", "--port", "--data-dir", "--peer", "--pages-dir", "--mining-threads",
          "--hash-path", "--sync-from", "--sync-interval", "--allowed-host", "--head-timeout",
          "--body-timeout", "--idle-timeout", "--max-connections", "--help", "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

TEST(NodeOptions, ListenUrlBracketsIpv6Hosts) {
    EXPECT_EQ(listen_url("127.0.0.1", 8080), "http://127.0.0.1:8080");
    EXPECT_EQ(listen_url("::1", 80), "http://[::1]:80");
}

}  // namespace
}  // namespace vrax::node
