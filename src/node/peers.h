// The node's peer list and the broadcast of mined blocks to it.
//
// Peers is bounded (kMaxPeers entries of at most kMaxUrlBytes each) so that
// no client can grow it without limit. Thread-safe: one short internal lock,
// never held across a network wait.
#pragma once

#include "json/value.h"
#include "net/url.h"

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

    enum class AddResult { Added, AlreadyListed, ListFull, TooLong };
    struct AddOutcome {
        AddResult result;
        // True only for the first ListFull, and the first TooLong, answer of
        // this list's life, so that the caller reports each once instead of
        // on every request.
        bool first_refusal = false;
    };

    // Appends url unless an equal text is listed, the list is full or url is
    // longer than kMaxUrlBytes. Never throws but for memory exhaustion.
    AddOutcome add(std::string url);

    // A copy of the entries in the order they were added.
    std::vector<std::string> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards urls_, full_reported_ and too_long_reported_
    std::vector<std::string> urls_;
    bool full_reported_ = false;
    bool too_long_reported_ = false;
};

// Where a peer entry points: "scheme://host[:port]" for the client, and the
// path the entry carries (possibly empty or "/"), which "/api/block" follows.
struct PeerTarget {
    std::string scheme_host_port;
    std::string path_prefix;
};

// Splits a peer entry as net::parse_base_url does with the scheme required and
// the path kept as listed (an entry ending in "/" yields "//api/block"). nullopt
// for anything else; never throws. Entries it refuses are kept in the list but
// never contacted.
std::optional<PeerTarget> parse_peer_url(std::string_view url);

// The base URL through which a peer entry is contacted (scheme required, its
// path kept as listed), or nullopt for an entry that is never contacted.
std::optional<net::BaseUrl> peer_base(std::string_view url);

// The limit on one whole delivery: connecting, sending and the answer.
inline constexpr std::chrono::seconds kBroadcastTimeout{2};

// POSTs the block's compact JSON to "{P}/api/block" for each entry P, in order,
// one after the other, each bounded by `timeout` as a whole and its answer by
// net::kMaxStatusAnswerBytes. Every failure (no answer, refusal, an answer
// too large, unusable entry) is ignored. Returns how many peers answered with
// any HTTP status within those bounds. Never throws for network failures.
std::size_t broadcast_block(const json::Value& block, const std::vector<std::string>& peers,
                            std::chrono::milliseconds timeout = kBroadcastTimeout);

}  // namespace vrax::node
