// Base URLs of nodes and peers: "scheme://host[:port][/path]".
//
// One parser for every place that turns a configured or received text into
// something to connect to. Never throws; thread-safe (no shared state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrax::net {

// Whether two texts are equal when ASCII letters are compared without regard
// to case, as URL schemes, header values and media types are.
bool equals_ignoring_case(std::string_view a, std::string_view b);

struct BaseUrl {
    bool tls = false;  // https
    std::string host;  // as written; an IPv6 literal keeps its brackets
    int port = 0;      // the scheme's default when the URL names none
    std::string path;  // "" or starting with "/"; never holds a space, control
                       // character, "?" or "#"

    // "http://host:port", what the HTTP library connects to.
    std::string scheme_host_port() const;
};

struct UrlRules {
    // Without it a text without "scheme://" is read as http.
    bool scheme_required = false;
    // Drops every "/" at the end of the path, so that "{base}/api/..." never
    // holds a double slash. Peer entries keep their path as listed.
    bool trim_trailing_slashes = true;
};

// Accepts http and https (either letter case), a host name of letters, digits,
// ".", "-" and "_", or a bracketed IPv6 address, an optional port of 1 to
// 65535, and a path of printable ASCII without spaces, query or fragment, so
// that the path can never split a request line or add a header. Gives nullopt
// and, when error is given, the reason for anything else.
std::optional<BaseUrl> parse_base_url(std::string_view url, const UrlRules& rules = {},
                                      std::string* error = nullptr);

}  // namespace vrax::net
