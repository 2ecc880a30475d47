/*
 * Checks how many tasks a WorkerPool accepts, what becomes of refused ones and what stop()
 * guarantees. The tests hold tasks back with promises instead of sleeping, and read their results
 * after stop(), which returns only once the accepted tasks have run.
 */
#include "node/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vrax::node {
namespace {

// A task that waits until the test lets it finish.
struct Gate {
    std::promise<void> open;
    // Built from open, so it must be declared after it. Each task keeps its own copy of the shared
    // future, and a single set_value lets them all go.
    std::shared_future<void> opened = open.get_future().share();
    std::function<void()> task(std::atomic<int>& done) {
        return [f = opened, &done] {
            f.wait();
            ++done;
        };
    }
};

TEST(WorkerPool, RefusesAtOnceWhenEveryThreadIsBusyAndTheQueueFull) {
    WorkerPool pool(2, 1);
    Gate gate;
    std::atomic<int> done{0};
    // Two threads and one queue place make room for three tasks; the fourth has to be refused.
    for (int i = 0; i < 3; ++i) {
        auto task = gate.task(done);
        ASSERT_TRUE(pool.try_submit(task)) << i;  // two run, one waits
    }
    auto refused = gate.task(done);
    EXPECT_FALSE(pool.try_submit(refused));
    EXPECT_TRUE(refused) << "a refused task is left with the caller";
    EXPECT_EQ(pool.pending(), 3u);
    gate.open.set_value();
    pool.stop();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(pool.pending(), 0u);
}

TEST(WorkerPool, TakesTasksAgainOnceOneFinishesAndNoneAfterStop) {
    WorkerPool pool(1, 0);
    std::promise<void> ran;
    std::function<void()> first = [&] { ran.set_value(); };
    ASSERT_TRUE(pool.try_submit(first));
    ran.get_future().wait();
    // The thread is free again (or about to be): a bounded wait for it.
    std::atomic<bool> second_ran{false};
    bool taken = false;
    // The promise is set inside the first task, so its thread may not yet count as free. With a
    // queue length of 0 a submission succeeds only when it does, hence the retries.
    for (int i = 0; i < 2000 && !taken; ++i) {
        std::function<void()> second = [&] { second_ran = true; };
        taken = pool.try_submit(second);
        if (!taken) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(taken);
    pool.stop();
    EXPECT_TRUE(second_ran);
    std::function<void()> late = [] {};
    EXPECT_FALSE(pool.try_submit(late));
}

TEST(WorkerPool, ATaskThatThrowsLeavesTheWorkerServing) {
    WorkerPool pool(1, 4);
    std::atomic<int> done{0};
    std::function<void()> bad = [] { throw std::runtime_error("route failed"); };
    std::function<void()> good = [&] { ++done; };
    ASSERT_TRUE(pool.try_submit(bad));
    // With a single thread, this task can run only if that thread survived the exception.
    ASSERT_TRUE(pool.try_submit(good));
    pool.stop();
    EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace vrax::node
