// Catching up from peers: a node that learns a peer holds blocks it lacks
// fetches only those, checks every one, and takes them when they carry more
// work than the blocks they would replace; and linked nodes exchange the
// payments that wait in their mempools.
//
// What it fetches: the peer's tip (GET /api/tip); the fork point, by sending
// the ledger's locator (POST /api/locate); then the blocks above it in pages
// (GET /api/blocks/<from>), each bounded in bytes and time. A peer without
// those routes (an older release) is read through GET /api/chain, block by
// block, skipping the blocks both chains share. Blocks pass the quick rules as
// they arrive (a forged or junk block ends the download, and the valid blocks
// before it are still taken when they carry more work), and every signature
// is verified on all cores before the ledger takes a branch
// (Blockchain::adopt_branch: more work, payments of taken-off blocks wait
// again). A page that breaks off mid-way keeps the blocks it brought; the
// next page starts after them. A signature repeated less than
// ledger::kBuriedRepeatDepth blocks below the end of what is held keeps the
// blocks held for more; when the turn ends it is refused, and the blocks
// before it are taken when they carry more work. A branch that is not yet heavier than one's
// own blocks is held in memory up to max_pending_bytes, then in a staging
// file in the data folder up to turn_bytes (removed when the turn ends, and
// at start).
//
// Turns: in a look, every peer whose tip claims more work gets a turn with a
// budget of its own (turn_time, turn_bytes). Turns run side by side, at most
// parallel_turns at once; the next one starts when a running turn has not
// taken blocks for turn_head_start, so one honest peer catches the node up
// alone while peers that only claim work cannot hold the others back. Peers
// that gave blocks before and have not failed since go first. A peer whose
// turn ends before its blocks carry more work than the node's own, or whose
// whole branch carries less than its tip claimed, misled the node and is
// backed off. A turn that took blocks when its budget ran out asks for the
// next look at once. A look does not wait for the turns it started: each
// records its result when it ends, and a peer whose turn runs is not asked
// again until then.
//
// Payments: when nodes link (at start, a peer added, a peer reachable again,
// a turn that took blocks from it) the node reads the peer's /api/mempool
// (bounded in payments, bytes and time), passes each payment through the
// acceptance of POST /api/transaction (take_payment), and offers the peer the
// payments of its own mempool that the peer did not show. Payments a
// reorganisation returned to the mempool are offered to every peer at once,
// and a payment that has waited longer than reoffer_after is offered to every
// peer again, at most once per reoffer_after, until a block carries it.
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
// worker thread runs the looks (with short-lived threads per peer inside
// one); each turn runs on a thread of its own until its budget ends, and
// stop() joins them all.
// Lock: state_mutex_ alone, never held across a network wait or a call into
// the ledger.
#pragma once

#include "ledger/blockchain.h"
#include "node/logger.h"
#include "node/peers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // A branch not yet heavier than ours is held in memory up to this many
    // bytes of text (four or five times as much parsed), then in a staging
    // file up to turn_bytes; blocks that extend the chain are taken in batches
    // of about this size.
    std::size_t max_pending_bytes = 4 * 1024 * 1024;
    // A peer's turn in a look: the time it may take and the answer bytes it
    // may bring (which bound a staged branch too).
    std::chrono::milliseconds turn_time{10000};
    std::size_t turn_bytes = 64 * 1024 * 1024;
    // Turns running at once, and how long a running turn that takes no
    // blocks keeps the next one from starting.
    std::size_t parallel_turns = 8;
    std::chrono::milliseconds turn_head_start{1500};
    // Where staged branches go; empty: "catch-up" in the ledger's folder.
    std::filesystem::path staging_dir;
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
    // Passes a payment read from a peer's mempool through the acceptance of
    // POST /api/transaction; true when the mempool took it. Must not throw.
    // Empty: no mempool is read.
    std::function<bool(const json::Value& tx)> take_payment;
    // Offers payments (their compact texts, oldest first) to the listed peers
    // named, or to every listed peer for nullopt, by POST /api/transaction.
    // Must not block. Empty: nothing is offered.
    std::function<void(std::optional<std::vector<std::string>> peers,
                       std::vector<std::string> payments)>
        offer_payments;
    // A payment that waited this long is offered again, at most once per
    // this time; 0: the interval (30 s when there are no regular looks).
    std::chrono::seconds reoffer_after{0};
};

// What a peer's mempool may cost when it is read: payments, bytes, time
// (request_timeout).
inline constexpr std::size_t kMaxPulledPayments = 256;
inline constexpr std::size_t kMaxMempoolAnswerBytes = 1024 * 1024;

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
    // The turn ended on its budget before the peer's blocks carried more
    // work than this chain's: it misled the node.
    bool behind = false;
    // The turn ran out of budget while it was taking blocks: look again soon.
    bool more = false;
    // The node's chain moved under the branch (another turn took blocks):
    // nobody's fault; look again soon.
    bool stale = false;
    json::Array returned;  // payments that reorganisations gave back to the mempool
};

// Which payments of a mempool have waited long enough to be offered to the
// peers again: those seen in it for at least `after`, and not offered within
// the last `after`. Payments that left the mempool are forgotten. Not
// synchronised: one user at a time.
class WaitingPayments {
public:
    // The payments due now, oldest first, at most `max`; they count as
    // offered now. Payments without a signature text are never due.
    json::Array due(const json::Array& mempool, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration after, std::size_t max);
    std::size_t size() const { return waiting_.size(); }

private:
    struct Waiting {
        std::chrono::steady_clock::time_point first_seen;
        std::chrono::steady_clock::time_point last_offered;
    };
    std::map<std::string, Waiting> waiting_;  // by signature text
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
    // A peer was added to the list: at the next look (soon) its mempool is
    // read and it is offered this node's.
    void peer_added(const std::string& url);
    // Ends the worker and cancels its requests in flight; idempotent.
    void stop();

private:
    struct PeerState {
        unsigned failures = 0;
        bool unreachable = false;  // the last look found it refusing connections
        bool link = false;         // exchange mempools at the next look that reaches it
        bool in_turn = false;      // a turn of it runs
        bool look_after_turn = false;  // news came while its turn ran: look again after
        std::size_t taken = 0;     // blocks taken from it, ever
        std::chrono::steady_clock::time_point next_try{};
        std::chrono::steady_clock::time_point next_whole_chain{};
    };
    struct Seen;
    struct Turn;
    void run();
    void look(bool with_older_peers);
    // Starts the candidates' turns (see the file's head) and returns once
    // each has started or been passed over; turns end on their own budgets.
    void start_turns(std::vector<Seen*> candidates);
    // On a turn's own thread: the download, then its result recorded.
    void run_turn(Turn& turn);
    // Joins the threads of turns that ended (all of them when `all`).
    void reap_turns(bool all);
    struct LinkedPeer {
        std::string url;
        net::BaseUrl base;
    };
    // Reads the peers' mempools and offers them this node's.
    void exchange_payments(const std::vector<LinkedPeer>& peers);
    // Offers every peer the payments that waited too long.
    void offer_waiting();
    void offer(std::optional<std::vector<std::string>> to, const json::Array& payments) const;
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

    mutable std::mutex state_mutex_;  // guards the members below, up to worker_
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    bool look_requested_ = false;
    // News came while a peer was backed off: the look then asked that peer
    // nothing, so another look follows once its back-off ends (the earliest
    // of those ends; max: none). Without it the news would wait for the next
    // regular look, or for ever with regular looks off.
    std::chrono::steady_clock::time_point retry_look_ = std::chrono::steady_clock::time_point::max();
    bool link_all_ = false;  // the first look exchanges mempools with every peer
    std::map<std::string, PeerState> states_;
    WaitingPayments waiting_;
    std::condition_variable turn_ended_;
    std::size_t running_turns_ = 0;
    std::chrono::steady_clock::time_point last_turn_event_{};  // a start, or blocks taken
    std::thread worker_;
    // The turns' threads: started by the worker, joined by it or by stop()
    // once the worker has ended; not guarded.
    std::vector<std::pair<std::thread, std::shared_ptr<Turn>>> turns_;
    // The exchange of mempools with the peers that linked: started by the
    // worker, joined by it or by stop() once the worker has ended.
    std::thread exchanging_;
    std::atomic<bool> exchange_done_{true};
};

}  // namespace vrax::node
