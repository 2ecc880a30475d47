// The node's peer list and the broadcast of mined blocks to it.
//
// Peers is bounded (kMaxPeers entries of at most kMaxUrlBytes each) so that
// no client can grow it without limit. Thread-safe: one short internal lock,
// never held across a network wait.
#pragma once

#include "json/value.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrax::node {

class Peers {
public:
    static constexpr std::size_t kMaxPeers = 64;
    static constexpr std::size_t kMaxUrlBytes = 2048;

    enum class AddResult { Added, AlreadyListed, ListFull };
    struct AddOutcome {
        AddResult result;
        // True only for the first ListFull answer of this list's life, so that
        // the caller reports the full list once instead of on every request.
        bool first_refusal = false;
    };

    // Appends url unless an equal text is listed or the list is full.
    // Throws std::invalid_argument when url is longer than kMaxUrlBytes.
    AddOutcome add(std::string url);

    // A copy of the entries in the order they were added.
    std::vector<std::string> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards urls_ and full_reported_
    std::vector<std::string> urls_;
    bool full_reported_ = false;
};

// Where a peer entry points: "scheme://host[:port]" for the client, and the
// path the entry carries (possibly empty or "/"), which "/api/block" follows.
struct PeerTarget {
    std::string scheme_host_port;
    std::string path_prefix;
};

// Splits a peer entry. nullopt for anything that is not an http or https URL
// with a plain host name, IPv4 or bracketed IPv6 address, an optional port of
// 1 to 65535 and a path of printable ASCII without spaces, query or fragment.
// Never throws. Entries it refuses are kept in the list but never contacted.
std::optional<PeerTarget> parse_peer_url(std::string_view url);

// The limit on connecting, and on each read and write, of one delivery.
inline constexpr std::chrono::seconds kBroadcastTimeout{2};

// POSTs the block's compact JSON to "{P}/api/block" for each entry P, in order,
// one after the other, each bounded by `timeout`. Every failure (no answer,
// refusal, unusable entry) is ignored. Returns how many peers answered with
// any HTTP status. Never throws for network failures.
std::size_t broadcast_block(const json::Value& block, const std::vector<std::string>& peers,
                            std::chrono::milliseconds timeout = kBroadcastTimeout);

}  // namespace vrax::node
