// Catching up from peers: a node that learns a peer holds blocks it lacks
// fetches only those, checks every one, and takes them when they carry more
// work than the blocks they would replace.
//
// What it fetches: the peer's tip (GET /api/tip); the fork point, by sending
// the ledger's locator (POST /api/locate); then the blocks above it in pages
// (GET /api/blocks/<from>), each bounded in bytes and time. A peer without
// those routes (an older release) is read through GET /api/chain, block by
// block, skipping the blocks both chains share. Blocks pass the quick rules as
// they arrive (a forged or junk block ends the download), and every
// signature is verified on all cores before the ledger takes a branch
// (Blockchain::adopt_branch: more work, payments of taken-off blocks wait
// again). A branch that is not yet heavier than one's own blocks is held only
// up to max_pending_bytes.
//
// When: at start(), from every listed peer; every `interval` from the peers
// whose tip claims more work than the ledger's; and soon after look_soon()
// (a peer's block that did not fit), from every peer. A peer that fails
// (no answer, a forged, oversized or junk answer) is asked again only after a
// back-off that doubles with each failure; one that refuses the connection
// (down, or cut off) costs nothing to ask and is asked at every look, so a
// network that was split agrees again as soon as it is joined.
//
// Thread-safety: every public operation may be called from any thread. One
// worker thread runs the looks.
// Lock: state_mutex_ alone, never held across a network wait.
#pragma once

#include "ledger/blockchain.h"
#include "node/logger.h"
#include "node/peers.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrax::net {
class RequestCanceller;
}

namespace vrax::node {

struct CatchUpOptions {
    std::chrono::seconds interval{30};                 // regular look at the peers' tips; 0: none
    std::chrono::milliseconds request_timeout{10000};  // tip, locate, one page
    std::chrono::milliseconds chain_timeout{120000};   // a whole chain from an older peer
    // A branch not yet heavier than ours is held up to this many bytes of
    // text (four or five times as much parsed): enough for a fork of about a
    // thousand full blocks at the same difficulty.
    std::size_t max_pending_bytes = 4 * 1024 * 1024;
    std::chrono::seconds first_backoff{5};
    std::chrono::seconds max_backoff{600};
    // An older peer (no /api/tip) is read whole at most this often, and only
    // at start or after a block that did not fit.
    std::chrono::seconds whole_chain_interval{60};
    unsigned threads = 0;  // for verifying signatures; 0: one per core
    Logger log;
    // Tells the listed peers (URLs) of this node's tip block, given as its
    // compact text: after a look took blocks, every peer; else the peers whose
    // tip showed less work, so that they catch up at once rather than at
    // their next look. Must not block; empty: nobody is told.
    std::function<void(std::vector<std::string> peers, std::string tip_block)> announce;
};

// Bounds of the page route, served and expected.
inline constexpr std::size_t kPageBlocks = 500;
inline constexpr std::size_t kPageBytes = 1024 * 1024;
// A page holds at least one block, which may be as large as a block body.
inline constexpr std::size_t kMaxPageAnswerBytes = kPageBytes + 2 * (4 * 1024 * 1024);
// Entries of a locator that a node looks at.
inline constexpr std::size_t kMaxLocatorEntries = 64;

struct CatchUpResult {
    enum class Outcome {
        up_to_date,  // the peer had nothing with more work
        caught_up,   // blocks were taken
        kept,        // the peer's branch had less work
        failed,      // no usable answer, or a block that does not pass
    };
    Outcome outcome = Outcome::up_to_date;
    std::size_t added = 0;  // blocks taken
    std::size_t depth = 0;  // blocks taken off by the first reorganisation
    std::string message;    // one line for the log (empty for up_to_date)
};

class CatchUp {
public:
    // bc and peers must outlive the CatchUp.
    CatchUp(ledger::Blockchain& bc, Peers& peers, CatchUpOptions options);
    ~CatchUp();  // stop()

    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;

    // Starts the worker, which first looks at every listed peer. Once only.
    void start();
    // Asks the worker for a look at every peer soon (older ones included).
    // Cheap and safe to call often: looks in a row are merged.
    void look_soon();
    // Ends the worker and cancels its requests in flight; idempotent.
    void stop();

private:
    struct PeerState {
        unsigned failures = 0;
        bool unreachable = false;  // the last look found it refusing connections
        std::chrono::steady_clock::time_point next_try{};
        std::chrono::steady_clock::time_point next_whole_chain{};
    };
    void run();
    void look(bool with_older_peers);
    // Logs the result and sets the peer's back-off: doubled after a failure
    // (or a peer that `misled` the node), cleared otherwise.
    void record(const std::string& url, const CatchUpResult& result, bool misled = false);
    // A refused connection: no back-off, and one line per run of them.
    void record_unreachable(const std::string& url, const std::string& error);
    void announce_tip(std::vector<std::string> peers) const;
    void log(const std::string& line) const;

    ledger::Blockchain& bc_;
    Peers& peers_;
    const CatchUpOptions options_;
    std::unique_ptr<net::RequestCanceller> canceller_;

    mutable std::mutex state_mutex_;  // guards everything below but worker_
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    bool look_requested_ = false;
    std::map<std::string, PeerState> states_;
    std::thread worker_;
};

}  // namespace vrax::node
