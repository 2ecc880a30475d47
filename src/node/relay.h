// Passing on what a node accepted from outside (a block from a peer, a payment
// from a wallet) to the node's own peers, so that it reaches every node and
// not only the sender's direct peers; and offering waiting payments to peers
// in batches (payments a reorganisation returned, a mempool offered to a peer
// that linked, payments that waited too long).
//
// Off the request thread: relay() queues the item and returns at once; one
// worker thread delivers each item to every listed peer in parallel, each
// delivery bounded by its deadline and its answer by net::kMaxStatusAnswerBytes.
// Batches have a queue and a worker of their own, so that a block is never
// held up behind hundreds of offered payments.
// The queue is bounded in items and in bytes, and a batch in payments, bytes
// and time per peer, so a peer that floods the node with payments (or whose
// mempool is large) cannot make it queue or send without bound.
// Nothing loops: a node passes on only what it newly accepted, and a peer that
// already holds an item refuses it instead of accepting it again.
//
// Thread-safety: relay(), relay_to() and offer() may be called from any
// thread; stop() is idempotent and waits for the worker (and the deliveries
// in flight, cancelled) to end.
#pragma once

#include "node/logger.h"
#include "node/peers.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

class Relay {
public:
    // Items waiting beyond these are dropped (logged once): a flood of
    // payments must not grow the queue without bound.
    static constexpr std::size_t kMaxQueued = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
    // One batch of offered payments: at most this many, and this many bytes
    // of text; what is beyond waits for a later offer.
    static constexpr std::size_t kMaxBatch = 500;
    static constexpr std::size_t kMaxBatchBytes = 1024 * 1024;
    // The time one peer gets for a whole batch; a peer that does not answer
    // one of its deliveries gets none of the rest.
    static constexpr std::chrono::seconds kBatchTimePerPeer{10};

    Relay(Peers& peers, std::chrono::milliseconds timeout, Logger log);
    ~Relay();  // stop()

    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Queues `json_body` for "{P}{path}" of every peer P listed when its turn
    // comes. Starts the worker on first use. Never blocks on the network.
    void relay(std::string path, std::string json_body);
    // The same for the listed peers only (those no longer listed are skipped).
    void relay_to(std::vector<std::string> peers, std::string path, std::string json_body);
    // Queues the bodies as one batch for "{P}{path}", delivered one after the
    // other to each peer (all peers in parallel): to `peers` when given (those
    // no longer listed are skipped), else to every listed peer. Bodies beyond
    // kMaxBatch or kMaxBatchBytes are left out. Never blocks on the network.
    void offer(std::optional<std::vector<std::string>> peers, std::string path,
               std::vector<std::string> json_bodies);

    // Ends the worker; items still queued are dropped.
    void stop();

    // Deliveries that got an answer (of any status) so far; for tests.
    std::size_t answered() const;

private:
    struct Item {
        std::string path;
        std::vector<std::string> bodies;             // one, or a batch
        std::optional<std::vector<std::string>> to;  // nullopt: every peer
        std::size_t bytes = 0;                       // of the bodies
    };
    void queue(Item item);
    // Delivers the items of `from` until stop(); `worker` is started by queue().
    void run(std::deque<Item>& from);
    void deliver(const Item& item);

    Peers& peers_;
    const std::chrono::milliseconds timeout_;
    Logger log_;

    // guards queue_, batches_, queued_bytes_, stopping_, full_reported_, answered_
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;        // blocks and single payments
    std::deque<Item> batches_;      // offered payments
    std::size_t queued_bytes_ = 0;  // of both queues
    bool stopping_ = false;
    bool full_reported_ = false;
    std::size_t answered_ = 0;
    std::unique_ptr<net::RequestCanceller> canceller_;
    std::thread worker_;        // started (under mutex_) with the first item
    std::thread batch_worker_;  // started (under mutex_) with the first batch
};

}  // namespace vrax::node
