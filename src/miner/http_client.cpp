/*
 * Sends single blocking GET and POST requests to a node and hands back either an answer or a
 * reason as text. Both request functions go through perform(), which splits the base URL, sets up
 * a client for this one request, registers it with the optional canceller, and then runs the
 * caller's send step with the full path. The canceller keeps a locked list of clients in flight,
 * so another thread can stop them and refuse later ones. Exceptions raised along the way end up as
 * error text.
 */
#include "miner/http_client.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace vrax::miner {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative char values.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool fail(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

bool is_host_char(unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == '%';
}

// Unregisters a client from its canceller however the request ends.
class CancelScope {
public:
    CancelScope(RequestCanceller* canceller, httplib::Client* client)
        : canceller_(canceller), client_(client) {
        // Without a canceller the scope counts as entered, so the request goes ahead.
        entered_ = canceller_ == nullptr || canceller_->enter(client_);
    }
    ~CancelScope() {
        // leave() is owed only after a true enter(); a refused client was not added to the list.
        if (canceller_ != nullptr && entered_) {
            canceller_->leave(client_);
        }
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    bool entered() const { return entered_; }

private:
    RequestCanceller* canceller_;
    httplib::Client* client_;
    bool entered_ = false;
};

template <typename Send>
HttpOutcome perform(std::string_view base_url, std::string_view path, std::chrono::seconds limit,
                    RequestCanceller* canceller, Send send) {
    HttpOutcome out;
    try {
        std::string error;
        auto base = parse_base_url(base_url, &error);
        if (!base) {
            out.error = "Invalid node URL '" + std::string(base_url) + "': " + error;
            return out;
        }
        httplib::Client client(base->scheme_host_port);
        const auto secs = static_cast<time_t>(limit.count());
        client.set_connection_timeout(secs);
        client.set_read_timeout(secs);
        client.set_write_timeout(secs);
        client.set_keep_alive(false);
        // Declared after client, so it is destroyed first: the client leaves the canceller's list
        // while it still exists, and cancel_all() cannot reach a dead pointer.
        CancelScope scope(canceller, &client);
        if (!scope.entered()) {
            out.error = "Request cancelled";
            return out;
        }
        httplib::Result res = send(client, base->path_prefix + std::string(path));
        if (!res) {
            out.error = httplib::to_string(res.error());
            // A stopped request fails with some library error, which is replaced here; an answer
            // that arrived in full is kept even if a cancel came meanwhile.
            if (canceller != nullptr && canceller->cancelled()) {
                out.error = "Request cancelled";
            }
            return out;
        }
        out.answer = HttpAnswer{res->status, res->body};
    } catch (const std::exception& e) {
        // Keeps the rule that a set error goes with an empty answer.
        out.answer.reset();
        out.error = e.what();
    }
    return out;
}

}  // namespace

std::optional<BaseUrl> parse_base_url(std::string_view url, std::string* error) {
    std::string scheme = "http";
    std::string_view rest = url;
    if (auto pos = rest.find("://"); pos != std::string_view::npos) {
        scheme = lower(rest.substr(0, pos));
        rest.remove_prefix(pos + 3);
    }
    if (scheme != "http" && scheme != "https") {
        fail(error, "unsupported scheme '" + scheme + "'");
        return std::nullopt;
    }
    // For "node:8080/api/" the authority is "node:8080" and the path "/api/".
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // Request paths are appended to the prefix, so a "?" or "#" in it would swallow them.
    if (path.find_first_of("?#") != std::string_view::npos) {
        fail(error, "a base URL has no query or fragment");
        return std::nullopt;
    }
    for (unsigned char c : path) {
        if (c <= ' ' || c >= 0x7f) {
            fail(error, "the path holds a space or control character");
            return std::nullopt;
        }
    }
    std::string host;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            fail(error, "unclosed '[' in the host");
            return std::nullopt;
        }
        // The brackets stay part of the host: "[::1]:5000" gives host "[::1]" and port text
        // "5000".
        host = std::string(authority.substr(0, close + 1));
        for (unsigned char c : authority.substr(1, close - 1)) {
            if (std::isxdigit(c) == 0 && c != ':') {
                fail(error, "bad IPv6 address");
                return std::nullopt;
            }
        }
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                fail(error, "unexpected text after the host");
                return std::nullopt;
            }
            port_text = after.substr(1);
            if (port_text.empty()) {
                fail(error, "empty port");
                return std::nullopt;
            }
        }
    } else {
        // The first colon splits host and port, so an IPv6 address without brackets fails:
        // "fe80::1" yields the port text ":1", which is refused below.
        const auto colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) {
                fail(error, "empty port");
                return std::nullopt;
            }
        }
        if (!std::all_of(host.begin(), host.end(),
                         [](unsigned char c) { return is_host_char(c); })) {
            fail(error, "bad character in the host");
            return std::nullopt;
        }
    }
    if (host.empty() || host == "[]") {
        fail(error, "no host");
        return std::nullopt;
    }
    int port = scheme == "https" ? 443 : 80;
    if (!port_text.empty()) {
        // At most five digits keeps std::stoi within int, so it cannot throw; the range check then
        // drops values such as 0 or 70000.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; })) {
            fail(error, "bad port '" + std::string(port_text) + "'");
            return std::nullopt;
        }
        port = std::stoi(std::string(port_text));
        if (port < 1 || port > 65535) {
            fail(error, "port out of range");
            return std::nullopt;
        }
    }
    std::string prefix(path);
    // "/node//" becomes "/node" and "/" becomes empty, so appending a path that starts with "/"
    // does not double the slash.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return BaseUrl{scheme + "://" + host + ":" + std::to_string(port), prefix};
}

void RequestCanceller::cancel_all() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // The lock is held while stopping: leave() needs it too, so no listed client can be destroyed
    // during the loop.
    for (httplib::Client* client : active_) {
        client->stop();
    }
}

bool RequestCanceller::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool RequestCanceller::enter(httplib::Client* client) {
    std::lock_guard lock(mutex_);
    // Checking and adding under one lock means a client is either refused or already listed when
    // cancel_all() walks the list.
    if (cancelled_) {
        return false;
    }
    active_.push_back(client);
    return true;
}

void RequestCanceller::leave(httplib::Client* client) {
    std::lock_guard lock(mutex_);
    active_.erase(std::remove(active_.begin(), active_.end(), client), active_.end());
}

HttpOutcome http_get(std::string_view base_url, std::string_view path, std::chrono::seconds limit,
                     RequestCanceller* canceller) {
    return perform(base_url, path, limit, canceller,
                   [](httplib::Client& client, const std::string& full_path) {
                       return client.Get(full_path);
                   });
}

HttpOutcome http_post_json(std::string_view base_url, std::string_view path,
                           std::string_view json_body, std::chrono::seconds limit,
                           RequestCanceller* canceller) {
    // The lambda holds this copy by reference; perform() calls it before returning, so the copy
    // lives long enough.
    const std::string body(json_body);
    return perform(base_url, path, limit, canceller,
                   [&body](httplib::Client& client, const std::string& full_path) {
                       return client.Post(full_path, body, "application/json");
                   });
}

std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // One byte becomes three characters, high half first: "/" is 0x2F and turns into
            // "%2F"; multi-byte UTF-8 is encoded byte by byte.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

}  // namespace vrax::miner
