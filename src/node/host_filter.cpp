/*
 * Decides whether a request's Host value may be answered. The constructor settles once whether
 * every value passes; otherwise a value loses its port, is tried as a loopback name, and is then
 * compared with the allowed names. Parsing reports a malformed value as an empty view, which the
 * filter refuses.
 */
#include "node/host_filter.h"

#include "net/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vrax::node {

namespace {

std::string_view without_final_dot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

}  // namespace

std::string_view host_without_port(std::string_view host) {
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        // For "[::1]:80" the bracket closes at 4, rest is ":80", and the substring of length 3
        // from 1 gives "::1".
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return {};
            }
            port = rest.substr(1);
        }
        host = host.substr(1, close - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (host.find(':') != colon) {
            return {};  // an IPv6 address must be bracketed
        }
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    // Checks form, not range: an empty port ("host:") and 99999 both pass.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return {};
    }
    return host;
}

bool is_loopback_name(std::string_view host) {
    if (net::equals_ignoring_case(without_final_dot(host), "localhost")) {
        return true;
    }
    // inet_pton needs a terminated string, so the text must leave room for the zero byte in the
    // buffer.
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, host.data(), host.size());
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

HostFilter::HostFilter(bool loopback_listener, std::vector<std::string> allowed)
    : open_(!loopback_listener && allowed.empty()) {
    for (std::string& name : allowed) {
        std::string_view trimmed = without_final_dot(name);
        std::string lower(trimmed);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        allowed_.push_back(std::move(lower));
    }
}

bool HostFilter::allows(std::string_view host) const {
    if (open_) {
        return true;
    }
    std::string_view name = host_without_port(host);
    if (name.empty()) {
        return false;
    }
    if (is_loopback_name(name)) {
        return true;
    }
    // Stored names lost their final dot too, so "node.example." matches "node.example".
    name = without_final_dot(name);
    return std::any_of(allowed_.begin(), allowed_.end(), [&](const std::string& allowed) {
        return net::equals_ignoring_case(name, allowed);
    });
}

}  // namespace vrax::node
