// A bounded pool of worker threads for work that may wait.
//
// try_submit never waits: it hands the task to a thread, starting one when
// fewer than `threads` run, or queues it while fewer than `queue_limit`
// tasks wait, and refuses it otherwise, so that a caller on an event loop can
// answer "busy" at once. Threads start on demand and live until stop().
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vrax::node {

class WorkerPool {
public:
    WorkerPool(std::size_t threads, std::size_t queue_limit);
    ~WorkerPool();  // stop()

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on a worker soon; false (and `task` untouched) when every
    // worker is busy and the queue is full, or after stop(). A task that
    // throws is dropped silently: callers report failures themselves.
    bool try_submit(std::function<void()>& task);

    // Refuses further tasks, lets the running and queued ones finish, and
    // joins the threads. Idempotent.
    void stop();

    // Tasks running or queued at this moment.
    std::size_t pending() const;

private:
    void work();

    const std::size_t max_threads_;
    const std::size_t queue_limit_;
    // Guards everything below.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;     // threads waiting for a task
    std::size_t running_ = 0;  // tasks being run
    bool stopping_ = false;
};

}  // namespace vrax::node
