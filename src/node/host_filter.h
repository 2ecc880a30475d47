// Which Host header values a server answers (a guard against DNS rebinding).
//
// A web page can make a browser send requests to a node on the visitor's own
// machine through a name of the page's that resolves to 127.0.0.1; the
// browser then names the page's host in the Host header. A server that
// listens on loopback therefore answers only requests that name a loopback
// address or a name its operator allowed. Thread-safe once built (const).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrax::node {

class HostFilter {
public:
    // `loopback_listener`: whether the server listens on a loopback address.
    // `allowed`: names (no port) allowed besides the loopback ones; a server
    // that does not listen on loopback allows every Host while it is empty.
    HostFilter(bool loopback_listener, std::vector<std::string> allowed);

    // Whether a request whose Host header holds `host` (with or without a
    // port) is answered. A request without a Host header is: browsers always
    // send one, so its absence is no page's doing.
    bool allows(std::string_view host) const;

    // Whether every Host is allowed.
    bool open() const { return open_; }

private:
    bool open_;
    std::vector<std::string> allowed_;  // lower case
};

// The host part of a Host header value without its port: "[::1]:80" gives
// "::1", "Example.COM:8080" gives "Example.COM". Empty for a malformed value
// (a bad port, an unclosed bracket).
std::string_view host_without_port(std::string_view host);

// Whether `host` (no port, no brackets) names a loopback address:
// "localhost" (any case, with or without a final dot), an IPv4 address in
// 127.0.0.0/8 in dotted form, or the IPv6 loopback address in any form.
bool is_loopback_name(std::string_view host);

}  // namespace vrax::node
