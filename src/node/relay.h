// Passing on what a node accepted from outside (a block from a peer, a payment
// from a wallet) to the node's own peers, so that it reaches every node and
// not only the sender's direct peers.
//
// Off the request thread: relay() queues the item and returns at once; one
// worker thread delivers each item to every listed peer in parallel, each
// delivery bounded by its deadline and its answer by net::kMaxStatusAnswerBytes.
// Nothing loops: a node passes on only what it newly accepted, and a peer that
// already holds an item refuses it instead of accepting it again.
//
// Thread-safety: relay() may be called from any thread; stop() is idempotent
// and waits for the worker (and the deliveries in flight, cancelled) to end.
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
    // Items waiting beyond this are dropped (logged once): a flood of
    // payments must not grow the queue without bound.
    static constexpr std::size_t kMaxQueued = 1024;

    Relay(Peers& peers, std::chrono::milliseconds timeout, Logger log);
    ~Relay();  // stop()

    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Queues `json_body` for "{P}{path}" of every peer P listed when its turn
    // comes. Starts the worker on first use. Never blocks on the network.
    void relay(std::string path, std::string json_body);
    // The same for the listed peers only (those no longer listed are skipped).
    void relay_to(std::vector<std::string> peers, std::string path, std::string json_body);

    // Ends the worker; items still queued are dropped.
    void stop();

    // Deliveries that got an answer (of any status) so far; for tests.
    std::size_t answered() const;

private:
    struct Item {
        std::string path;
        std::string body;
        std::optional<std::vector<std::string>> to;  // nullopt: every peer
    };
    void queue(Item item);
    void run();
    void deliver(const Item& item);

    Peers& peers_;
    const std::chrono::milliseconds timeout_;
    Logger log_;

    mutable std::mutex mutex_;  // guards queue_, stopping_, started_, full_reported_, answered_
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    bool started_ = false;
    bool full_reported_ = false;
    std::size_t answered_ = 0;
    std::unique_ptr<net::RequestCanceller> canceller_;
    std::thread worker_;
};

}  // namespace vrax::node
