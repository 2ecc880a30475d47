#include "app/background.h"

#include <QThreadPool>

#include <deque>
#include <mutex>

namespace vrax::app {
namespace {

struct Queue {
    std::mutex mutex;  // guards tasks
    std::deque<std::function<void()>> tasks;
    QThreadPool pool;

    Queue() {
        pool.setMaxThreadCount(BACKGROUND_THREADS);
        // Idle threads stay a while: a refresh every few seconds reuses one.
        pool.setExpiryTimeout(60000);
    }
};

Queue& queue() {
    static Queue q;
    return q;
}

}  // namespace

void run_in_background(std::function<void()> task) {
    Queue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.tasks.push_back(std::move(task));
    }
    // One start per task: each worker takes the oldest task waiting.
    q.pool.start([&q] {
        std::function<void()> next;
        {
            std::lock_guard lock(q.mutex);
            next = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        next();
    });
}

}  // namespace vrax::app
