/*
 * Checks that OrderedExecutor runs jobs one at a time and in posted order even over a pool that
 * promises neither. Jobs go in through the wrapper, and joining the pool waits for them to end
 * before the results are read. The recorded lists have no lock of their own, so they rely on the
 * very ordering under test.
 */
#include "platform/core/ordered_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace vplatform {
namespace {

// A pool that runs every posted job on a thread of its own at once: no order at all.
class EveryJobItsOwnThread final : public Executor {
  public:
    ~EveryJobItsOwnThread() override { join(); }
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }
    void join() {
        // Threads are joined outside the lock, because a running job may post again and needs the
        // mutex. Such a post adds its thread before the poster ends, so the loop goes on until a
        // pass finds none.
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(mutex_);
                running.swap(threads_);
            }
            if (running.empty()) return;
            for (auto& thread : running) thread.join();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

TEST(OrderedExecutorTest, KeepsThePostedOrderOnAConcurrentPoolAndNeverRunsTwoAtOnce) {
    auto pool = std::make_shared<EveryJobItsOwnThread>();
    auto ordered = OrderedExecutor::over(pool);
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kJobs = 2000;
    // Posted from two threads: each thread's own jobs keep their order.
    auto poster = [&](int base) {
        for (int i = 0; i < kJobs / 2; ++i) {
            ordered->post([&, value = base + i] {
                // fetch_add returns the count before adding, so anything but 0 means another job
                // is still inside.
                if (inside.fetch_add(1) != 0) overlapped = true;
                seen.push_back(value);
                inside.fetch_sub(1);
            });
        }
    };
    std::thread first(poster, 0);
    std::thread second(poster, 100000);
    first.join();
    second.join();
    pool->join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
    EXPECT_FALSE(overlapped);
    // The two marks start one below each thread's first value, 0 and 100000, so the first
    // comparison passes.
    int lastLow = -1;
    int lastHigh = 99999;
    for (int value : seen) {
        int& last = value < 100000 ? lastLow : lastHigh;
        EXPECT_GT(value, last);
        last = value;
    }
}

TEST(OrderedExecutorTest, WorkPostedFromInsideRunsAfterTheCurrentJob) {
    auto pool = std::make_shared<EveryJobItsOwnThread>();
    auto ordered = OrderedExecutor::over(pool);
    std::vector<std::string> seen;
    ordered->post([&] {
        seen.push_back("outer begins");
        ordered->post([&] { seen.push_back("inner"); });
        // Gives an inner job started too early time to record itself before the outer one ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen.push_back("outer ends");
    });
    pool->join();
    EXPECT_EQ(seen, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

}  // namespace
}  // namespace vplatform
