#include "node/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vrax::node {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit)
    : max_threads_(threads == 0 ? 1 : threads), queue_limit_(queue_limit) {}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::try_submit(std::function<void()>& task) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        return false;
    }
    // Idle threads take the queued tasks in turn; a task finds no thread when
    // the queue already holds as many as there are idle threads.
    if (queue_.size() >= idle_) {
        bool started = false;
        if (threads_.size() < max_threads_) {
            try {
                threads_.emplace_back([this] { work(); });
                ++idle_;
                started = true;
            } catch (const std::system_error&) {
                // No thread to be had now: the queue may still take it.
            }
        }
        const std::size_t waiting = queue_.size() - std::min(queue_.size(), idle_);
        if (!started && (threads_.empty() || waiting >= queue_limit_)) {
            return false;
        }
    }
    queue_.push_back(std::move(task));
    lock.unlock();
    wake_.notify_one();
    return true;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) {
            return;  // stopping, nothing left
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        ++running_;
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        task = nullptr;  // whatever it holds goes before the next task
        lock.lock();
        --running_;
        ++idle_;
    }
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
            t.join();
        } else if (t.joinable()) {
            t.detach();
        }
    }
}

std::size_t WorkerPool::pending() const {
    std::lock_guard lock(mutex_);
    return running_ + queue_.size();
}

}  // namespace vrax::node
