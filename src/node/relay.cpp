/*
 * Each accepted item waits in one of two deques until that deque's worker takes it and fans it
 * out, one short-lived thread per matching peer. The public entry points differ only in the Item
 * they build; queue() then applies the shared limits and starts the worker when needed. Both
 * workers share mutex_, wake_ and the byte count, but mutex_ is released before any delivery, so
 * callers can go on queueing during slow requests. stop() sets stopping_ for good, and queue()
 * then discards whatever it is given.
 */
#include "node/relay.h"

#include "net/http_client.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace vrax::node {

Relay::Relay(Peers& peers, std::chrono::milliseconds timeout, Logger log)
    : peers_(peers),
      timeout_(timeout),
      log_(std::move(log)),
      canceller_(std::make_unique<net::RequestCanceller>()) {}

Relay::~Relay() {
    // Joins both workers before the members go, since destroying a joinable std::thread would
    // terminate the process.
    stop();
}

void Relay::relay(std::string path, std::string json_body) {
    const std::size_t bytes = json_body.size();
    queue({std::move(path), {std::move(json_body)}, std::nullopt, bytes});
}

void Relay::relay_to(std::vector<std::string> peers, std::string path, std::string json_body) {
    if (!peers.empty()) {
        const std::size_t bytes = json_body.size();
        queue({std::move(path), {std::move(json_body)}, std::move(peers), bytes});
    }
}

void Relay::offer(std::optional<std::vector<std::string>> peers, std::string path,
                  std::vector<std::string> json_bodies) {
    // An absent list means every peer, while a list that is present but empty means nobody, so
    // there is nothing to queue.
    if ((peers && peers->empty()) || json_bodies.empty()) {
        return;
    }
    Item item{std::move(path), {}, std::move(peers), 0};
    for (std::string& body : json_bodies) {
        // The first body that does not fit ends the batch, even if a later one would. Bodies of
        // 600, 500 and 10 KiB leave just the first, as 600 + 500 exceeds 1024 KiB.
        if (item.bodies.size() >= kMaxBatch || item.bytes + body.size() > kMaxBatchBytes) {
            break;
        }
        item.bytes += body.size();
        item.bodies.push_back(std::move(body));
    }
    if (!item.bodies.empty()) {
        queue(std::move(item));
    }
}

void Relay::queue(Item item) {
    std::string problem;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // The count of bodies decides, not the caller: an offer cut down to one body travels in
        // queue_.
        std::deque<Item>& into = item.bodies.size() > 1 ? batches_ : queue_;
        std::thread& worker = &into == &batches_ ? batch_worker_ : worker_;
        // The limits cover both deques together, so waiting batches also use up room for single
        // items.
        if (queue_.size() + batches_.size() >= kMaxQueued ||
            queued_bytes_ + item.bytes > kMaxQueuedBytes) {
            if (!full_reported_) {
                problem = "relay queue full (" + std::to_string(kMaxQueued) + " items or " +
                          std::to_string(kMaxQueuedBytes) +
                          " bytes); further items are not passed on until it drains";
            }
            full_reported_ = true;
        } else {
            queued_bytes_ += item.bytes;
            into.push_back(std::move(item));
            if (!worker.joinable()) {
                try {
                    // The new thread blocks on mutex_ in run() until this function releases it.
                    worker = std::thread([this, &into] { run(into); });
                } catch (const std::system_error& e) {
                    // The item is dropped; the next one tries again.
                    queued_bytes_ -= into.back().bytes;
                    into.pop_back();
                    problem = std::string("cannot start the relay: ") + e.what();
                }
            }
        }
    }
    // Logged after mutex_ is released, so a slow logger does not hold up the workers.
    if (!problem.empty() && log_) {
        log_(problem);
    }
    // Both workers wait on wake_; notify_one could wake the one whose deque is still empty.
    wake_.notify_all();
}

void Relay::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        batches_.clear();
        queued_bytes_ = 0;
    }
    canceller_->cancel_all();
    wake_.notify_all();
    // No worker starts once stopping_ is set, so these are read alone.
    for (std::thread* t : {&worker_, &batch_worker_}) {
        if (t->joinable()) {
            t->join();
        }
    }
}

std::size_t Relay::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

void Relay::run(std::deque<Item>& from) {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !from.empty(); });
            if (stopping_) {
                return;
            }
            item = std::move(from.front());
            from.pop_front();
            // An item being delivered no longer counts against the limits.
            queued_bytes_ -= item.bytes;
            // Rearms the report only below 512 items and 8 MiB, so a queue hovering at its limit
            // does not log over and over.
            if (queue_.size() + batches_.size() < kMaxQueued / 2 &&
                queued_bytes_ < kMaxQueuedBytes / 2) {
                full_reported_ = false;
            }
        }
        deliver(item);
    }
}

void Relay::deliver(const Item& item) {
    // One thread per peer, so a peer that does not answer delays no other;
    // the item is done when the last delivery has ended or reached its limit.
    std::vector<std::thread> deliveries;
    std::mutex counted;  // guards n
    std::size_t n = 0;
    for (const std::string& peer : peers_.snapshot()) {
        if (item.to && std::find(item.to->begin(), item.to->end(), peer) == item.to->end()) {
            continue;
        }
        auto base = peer_base(peer);
        if (!base) {
            continue;
        }
        try {
            // base is copied because the loop's own ends with each pass; the rest is captured by
            // reference and outlives the threads through the joins below.
            deliveries.emplace_back([&, base = *base] {
                const auto give_up = std::chrono::steady_clock::now() + kBatchTimePerPeer;
                std::size_t answered = 0;
                for (const std::string& body : item.bodies) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        give_up - std::chrono::steady_clock::now());
                    if (item.bodies.size() > 1 && left.count() <= 0) {
                        break;
                    }
                    // With a 2 s timeout and 9 s of the batch's 10 s spent, the next body gets 1
                    // s. A single body gets the plain timeout.
                    const auto deadline =
                        item.bodies.size() > 1 ? std::min(timeout_, left) : timeout_;
                    const net::HttpOutcome out =
                        net::request(base, item.path, body, {deadline, net::kMaxStatusAnswerBytes},
                                     canceller_.get());
                    if (!out.answer) {
                        break;  // down, cut off or too slow: the rest would fare no better
                    }
                    ++answered;
                }
                std::lock_guard lock(counted);
                n += answered;
            });
        } catch (const std::system_error&) {
            // Deliveries already started go on and are joined below.
            break;  // no thread to spare: the peers left get the next item
        }
    }
    for (std::thread& t : deliveries) {
        t.join();
    }
    std::lock_guard lock(mutex_);
    answered_ += n;
}

}  // namespace vrax::node
