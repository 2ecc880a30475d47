/*
 * Keeps the peer list behind one mutex and posts a block to the peers of a given list. snapshot()
 * returns a copy, so a broadcast can run on it without holding the lock during network calls. URLs
 * are stored as given and parsed only on use, under one shared set of rules.
 */
#include "node/peers.h"

#include "json/writer.h"
#include "net/http_client.h"
#include "net/url.h"

#include <algorithm>

namespace vrax::node {

Peers::AddOutcome Peers::add(std::string url) {
    std::lock_guard lock(mutex_);
    if (url.size() > kMaxUrlBytes) {
        bool first = !too_long_reported_;
        too_long_reported_ = true;
        return {AddResult::TooLong, first};
    }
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

constexpr net::UrlRules kPeerUrlRules{.scheme_required = true, .trim_trailing_slashes = false};

}  // namespace

std::optional<net::BaseUrl> peer_base(std::string_view url) {
    return net::parse_base_url(url, kPeerUrlRules);
}

std::optional<PeerTarget> parse_peer_url(std::string_view url) {
    auto base = net::parse_base_url(url, kPeerUrlRules);
    if (!base) {
        return std::nullopt;
    }
    return PeerTarget{base->scheme_host_port(), base->path};
}

// Peers are contacted one after another, each with the full timeout, so silent peers add up their
// waits. A URL that does not parse is skipped.
std::size_t broadcast_block(const json::Value& block, const std::vector<std::string>& peers,
                            std::chrono::milliseconds timeout) {
    if (peers.empty()) {
        return 0;
    }
    const std::string body = json::to_text(block, json::Style::Compact);
    std::size_t answered = 0;
    for (const std::string& peer : peers) {
        auto base = peer_base(peer);
        if (!base) {
            continue;
        }
        const net::HttpOutcome out =
            net::request(*base, "/api/block", body, {timeout, net::kMaxStatusAnswerBytes});
        // Any answer counts, whatever its status, so the total says how many peers replied, not
        // how many took the block.
        if (out.answer) {
            ++answered;
        }
    }
    return answered;
}

}  // namespace vrax::node
