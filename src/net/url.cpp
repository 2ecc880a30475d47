/*
 * Turns URL text into a checked BaseUrl and holds the case-blind ASCII comparison. parse_base_url
 * works from left to right: it takes off the scheme, cuts the rest at the first "/" into authority
 * and path, then splits the authority into host and port. Each check that fails leaves at once
 * through refuse, so a caller gets either a whole BaseUrl or nullopt with one reason. No state
 * outlives a call.
 */
#include "net/url.h"

#include <algorithm>
#include <charconv>

namespace vrax::net {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' ||
           c == '-' || c == '_';
}

bool is_ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || is_digit(c) || c == ':' || c == '.';
}

// Lets a failed check store its reason and return in one statement. With a null error the reason
// is dropped; on success *error is left as the caller had it.
std::optional<BaseUrl> refuse(std::string* error, std::string reason) {
    if (error != nullptr) {
        *error = std::move(reason);
    }
    return std::nullopt;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string BaseUrl::scheme_host_port() const {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

std::optional<BaseUrl> parse_base_url(std::string_view url, const UrlRules& rules,
                                      std::string* error) {
    BaseUrl out;
    std::string scheme = "http";
    if (auto pos = url.find("://"); pos != std::string_view::npos) {
        // The "http" default must go before the loop appends. "://node" therefore ends with an
        // empty scheme and is refused, not read as http.
        scheme.clear();
        for (char c : url.substr(0, pos)) {
            scheme.push_back(lower(c));
        }
        url.remove_prefix(pos + 3);
    } else if (rules.scheme_required) {
        return refuse(error, "no scheme (http:// or https://)");
    }
    if (scheme != "http" && scheme != "https") {
        return refuse(error, "unsupported scheme '" + scheme + "'");
    }
    out.tls = scheme == "https";
    out.port = out.tls ? 443 : 80;

    const auto authority_end = url.find('/');
    std::string_view authority = url.substr(0, authority_end);
    std::string_view path =
        authority_end == std::string_view::npos ? std::string_view{} : url.substr(authority_end);
    for (char c : path) {
        if (c == '?' || c == '#') {
            return refuse(error, "a base URL has no query or fragment");
        }
        // The casts matter where char is signed: bytes from 0x80 up would be negative there, and
        // the test against 0x7f would miss them.
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
            return refuse(error, "the path holds a space or control character");
        }
    }

    std::string_view port_part;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return refuse(error, "unclosed '[' in the host");
        }
        // For "[::1]:8080" close is 4, so inner is "::1", the host becomes "[::1]" and port_part
        // ":8080".
        const auto inner = authority.substr(1, close - 1);
        if (inner.empty() || !std::all_of(inner.begin(), inner.end(), is_ipv6_char)) {
            return refuse(error, "bad IPv6 address");
        }
        out.host = std::string(authority.substr(0, close + 1));
        port_part = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        const auto host = authority.substr(0, colon);
        if (host.empty()) {
            return refuse(error, "no host");
        }
        if (!std::all_of(host.begin(), host.end(), is_host_char)) {
            return refuse(error, "bad character in the host");
        }
        out.host = std::string(host);
        // The colon stays in port_part so that "node:" is refused as an empty port, while "node"
        // has no port part and keeps the scheme's default.
        port_part = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (!port_part.empty()) {
        if (port_part.front() != ':') {
            return refuse(error, "unexpected text after the host");
        }
        const auto digits = port_part.substr(1);
        if (digits.empty()) {
            return refuse(error, "empty port");
        }
        int port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // from_chars alone would accept "-1" and would stop quietly at the "x" of "80x"; the digit
        // test refuses both. Five digits at most also bars long runs of zeros: "00080" gives 80,
        // "000080" is refused. "70000" passes here and fails the range check below.
        if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), is_digit) ||
            ec != std::errc() || end != digits.data() + digits.size()) {
            return refuse(error, "bad port '" + std::string(digits) + "'");
        }
        if (port < 1 || port > 65535) {
            return refuse(error, "port out of range");
        }
        out.port = port;
    }
    out.path = std::string(path);
    if (rules.trim_trailing_slashes) {
        // "/api//" becomes "/api", and "/" becomes the empty path.
        while (!out.path.empty() && out.path.back() == '/') {
            out.path.pop_back();
        }
    }
    return out;
}

}  // namespace vrax::net
