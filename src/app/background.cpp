#include "app/background.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vrax::app {
namespace {

// Threads are made as tasks need them, up to BACKGROUND_THREADS, and wait for
// the next task when idle. std::thread and std::mutex rather than Qt's pool:
// every hand-over is then visible to ThreadSanitizer (Qt's own queue and
// mutexes are not).
class Pool {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // At a normal exit: the tasks still queued or running finish (each is
    // bounded by its time limit), then the threads end.
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    void start(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (idle_ == 0 && threads_.size() < static_cast<std::size_t>(BACKGROUND_THREADS)) {
            threads_.emplace_back([this] { work(); });
        } else {
            cv_.notify_one();
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;  // stopping, and nothing is left to do
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // its captures go before the lock is taken again
            lock.lock();
        }
    }

    std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // threads waiting for a task
    bool stopping_ = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

void run_in_background(std::function<void()> task) {
    pool().start(std::move(task));
}

}  // namespace vrax::app
