#include "node/peers.h"

#include "json/writer.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>

namespace vrax::node {

Peers::AddOutcome Peers::add(std::string url) {
    if (url.size() > kMaxUrlBytes) {
        throw std::invalid_argument("peer URL longer than " + std::to_string(kMaxUrlBytes) +
                                    " bytes");
    }
    std::lock_guard lock(mutex_);
    if (std::find(urls_.begin(), urls_.end(), url) != urls_.end()) {
        return {AddResult::AlreadyListed};
    }
    if (urls_.size() >= kMaxPeers) {
        bool first = !full_reported_;
        full_reported_ = true;
        return {AddResult::ListFull, first};
    }
    urls_.push_back(std::move(url));
    return {AddResult::Added};
}

std::vector<std::string> Peers::snapshot() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::size_t Peers::size() const {
    std::lock_guard lock(mutex_);
    return urls_.size();
}

namespace {

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool is_ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

struct Endpoint {
    bool tls = false;
    std::string host;  // without brackets
    int port = 0;
    std::string path_prefix;
};

std::optional<Endpoint> split_url(std::string_view url) {
    Endpoint ep;
    if (iequals_prefix(url, "http://")) {
        url.remove_prefix(7);
        ep.port = 80;
    } else if (iequals_prefix(url, "https://")) {
        url.remove_prefix(8);
        ep.tls = true;
        ep.port = 443;
    } else {
        return std::nullopt;
    }
    std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);

    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_ipv6_char)) {
            return std::nullopt;
        }
        rest = authority.substr(close + 1);
    } else {
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) {
            return std::nullopt;
        }
        rest = colon == std::string_view::npos ? "" : authority.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
            return std::nullopt;
        }
        int port = 0;
        auto digits = rest.substr(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535 ||
            digits.front() == '+' || digits.front() == '-') {
            return std::nullopt;
        }
        ep.port = port;
    }
    // The path goes into the request line as it is: printable ASCII only, so
    // that a listed entry can never inject header lines or split the request.
    for (char c : path) {
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') {
            return std::nullopt;
        }
    }
    ep.host = std::string(host);
    ep.path_prefix = std::string(path);
    return ep;
}

}  // namespace

std::optional<PeerTarget> parse_peer_url(std::string_view url) {
    auto ep = split_url(url);
    if (!ep) {
        return std::nullopt;
    }
    std::string host = ep->host.find(':') != std::string::npos ? "[" + ep->host + "]" : ep->host;
    return PeerTarget{(ep->tls ? "https://" : "http://") + host + ":" + std::to_string(ep->port),
                      ep->path_prefix};
}

std::size_t broadcast_block(const json::Value& block, const std::vector<std::string>& peers,
                            std::chrono::milliseconds timeout) {
    if (peers.empty()) {
        return 0;
    }
    const std::string body = json::to_text(block, json::Style::Compact);
    std::size_t answered = 0;
    for (const std::string& peer : peers) {
        auto ep = split_url(peer);
        if (!ep) {
            continue;
        }
        try {
            std::unique_ptr<httplib::ClientImpl> client;
            if (ep->tls) {
                client = std::make_unique<httplib::SSLClient>(ep->host, ep->port);
            } else {
                client = std::make_unique<httplib::ClientImpl>(ep->host, ep->port);
            }
            client->set_connection_timeout(timeout);
            client->set_read_timeout(timeout);
            client->set_write_timeout(timeout);
            client->set_keep_alive(false);
            auto result = client->Post(ep->path_prefix + "/api/block", body, "application/json");
            if (result) {
                ++answered;
            }
        } catch (const std::exception&) {
            // A peer that cannot be reached in any way is passed over like one
            // that does not answer.
        }
    }
    return answered;
}

}  // namespace vrax::node
