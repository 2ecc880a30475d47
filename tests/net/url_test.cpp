/*
 * Checks how parse_base_url splits an address into its server part and path, and what it refuses,
 * under two sets of rules. Each test hands a table to check(), which compares the parts or demands
 * a refusal with an error text. The lenient default rules and the stricter peer rules get separate
 * tables of accepted forms, and one shared table must fail under both.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrax::net {
namespace {

// An empty want means the address must be refused.
struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> want;  // scheme_host_port, path
};

void check(const UrlRules& rules, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        std::string error;
        auto got = parse_base_url(c.url, rules, &error);
        if (!c.want) {
            EXPECT_FALSE(got) << c.url;
            EXPECT_FALSE(error.empty()) << c.url;
            continue;
        }
        // A failed ASSERT leaves just this function: the rest of the table is skipped, but the
        // calling test goes on.
        ASSERT_TRUE(got) << c.url << ": " << error;
        EXPECT_EQ(got->scheme_host_port(), c.want->first) << c.url;
        EXPECT_EQ(got->path, c.want->second) << c.url;
    }
}

TEST(ParseBaseUrl, NodeAddressesMayOmitTheSchemeAndLoseTrailingSlashes) {
    // Missing ports become 80 or 443 by scheme. The scheme is lower-cased while the host keeps its
    // letters, and "localhost:9" is read as host and port, not as a scheme.
    check({}, {
                  {"http://127.0.0.1:8080", {{"http://127.0.0.1:8080", ""}}},
                  {"HTTP://Example.com", {{"http://Example.com:80", ""}}},
                  {"localhost:9", {{"http://localhost:9", ""}}},
                  {"https://node.example", {{"https://node.example:443", ""}}},
                  {"http://h:1/base//", {{"http://h:1", "/base"}}},
                  {"http://[::1]:8080", {{"http://[::1]:8080", ""}}},
              });
}

TEST(ParseBaseUrl, PeerEntriesNeedASchemeAndKeepTheirPath) {
    // Here "/" and "/x/" survive as written, and "host:8080", fine under the default rules, is
    // refused.
    const UrlRules peer{.scheme_required = true, .trim_trailing_slashes = false};
    check(peer, {
                    {"http://127.0.0.1:8080/", {{"http://127.0.0.1:8080", "/"}}},
                    {"http://a:1/x/", {{"http://a:1", "/x/"}}},
                    {"host:8080", std::nullopt},
                });
}

TEST(ParseBaseUrl, RefusesWhatCannotBeConnectedToSafely) {
    for (const UrlRules& rules : {UrlRules{}, UrlRules{true, false}}) {
        // Ports 0 and 65536 lie just outside 1 to 65535, and "+80" catches number parsing that
        // accepts a sign. Spaces and line breaks must be refused because, copied into a request,
        // they would alter its first line or add headers.
        check(rules, {
                         {"", std::nullopt},
                         {"ftp://h", std::nullopt},
                         {"http://", std::nullopt},
                         {"http://h:", std::nullopt},
                         {"http://h:0", std::nullopt},
                         {"http://h:65536", std::nullopt},
                         {"http://h:+80", std::nullopt},
                         {"http://h:8a", std::nullopt},
                         {"http://user@h", std::nullopt},
                         {"http://[::1", std::nullopt},
                         {"http://[zz]:80", std::nullopt},
                         {"http://h?x", std::nullopt},
                         {"http://h/?q=1", std::nullopt},
                         {"http://h/#f", std::nullopt},
                         {"http://a b", std::nullopt},
                         {"http://h/p q", std::nullopt},
                         {"http://h/a\r\nX-Injected: 1", std::nullopt},
                         {"http://h\r\n:1", std::nullopt},
                     });
    }
}

}  // namespace
}  // namespace vrax::net
