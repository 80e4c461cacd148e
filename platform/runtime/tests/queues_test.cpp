/*
 * Exercises serial queues, the shared global queues and delayed dispatch: ordering, synchronous
 * calls, cancellation, teardown and process exit. Tests on the fixture move a virtual clock by
 * hand, and delayed work writes its label and virtual time into the journal, so an entry such as
 * "two@2000" proves both order and timing. Concurrency tests use plain semaphores with generous
 * time limits instead. The exit test runs its scenario in a child process, because it ends in
 * std::exit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "runtime_test_support.h"

using namespace std::chrono_literals;
using namespace vplatform;
using vplatform::testing::Entries;
using vplatform::testing::Journal;

namespace {

class QueuesTest : public vplatform::testing::VirtualTimeTest {
  protected:
    Journal journal_;
};

// Counts the work it is handed and passes it on to the global queue.
class CountingExecutor : public Executor {
  public:
    void post(std::function<void()> work) override {
        ++posted;
        GlobalQueue::shared()->post(std::move(work));
    }
    std::atomic<int> posted{0};
};

}  // namespace

TEST_F(QueuesTest, SerialQueueRunsOneAtATimeInOrderOnItsOwnThread) {
    SerialQueue queue("ble-central");
    std::atomic<int> running{0}, maxRunning{0};
    // Needs no lock while the queue keeps its promise of one piece at a time; the test thread
    // reads it only after the queue has gone idle.
    std::vector<int> order;  // touched only on the queue
    std::atomic<bool> allOnQueue{true};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                queue.post([&, t, i] {
                    const int now = ++running;
                    int seen = maxRunning.load();
                    // A failed exchange reloads seen with the current maximum, so the loop ends
                    // once this value is stored or another at least as large is already there.
                    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
                    }
                    if (!queue.isCurrent()) allOnQueue = false;
                    // Packs poster and index into one number: poster 2's item 37 becomes 2037,
                    // which is split again below with / 1000 and % 1000.
                    order.push_back(t * 1000 + i);
                    --running;
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    // The posters are joined first, so all 400 pieces are queued before this waits for them to
    // finish.
    clock_->runUntilIdle();

    EXPECT_EQ(maxRunning.load(), 1);
    EXPECT_TRUE(allOnQueue);
    ASSERT_EQ(order.size(), 400u);
    // Posters interleave freely, so order is checked per poster only. Starting at -1 lets index 0
    // pass as the first increase.
    std::vector<int> last(4, -1);
    for (const int v : order) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    EXPECT_EQ(queue.name(), "ble-central");
    EXPECT_FALSE(queue.isCurrent());
}

TEST_F(QueuesTest, SerialQueueSyncWaitsForTheWorkAndReportsWhatHappened) {
    SerialQueue queue("sync");
    int value = 0;
    EXPECT_TRUE(queue.sync([&] { value = 42; }));
    EXPECT_EQ(value, 42);

    // An exception thrown by the work comes out of sync on the calling thread.
    EXPECT_THROW(queue.sync([] { throw std::invalid_argument("bad record"); }), std::invalid_argument);

    std::atomic<bool> threwOnQueue{false};
    // Calling sync from the queue's own work would wait for itself, so it throws instead. The
    // inner catch keeps that exception from leaving through the outer sync.
    queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            threwOnQueue = true;
        }
    });
    EXPECT_TRUE(threwOnQueue);

    queue.stop();
    bool ran = false;
    EXPECT_FALSE(queue.sync([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST_F(QueuesTest, SerialQueueDelayedWorkFollowsTheVirtualClockAndCanBeCancelled) {
    SerialQueue queue("delays");
    queue.postAfter(2s, [&] { journal_.add(at("two")); });
    auto cancelled = queue.postAfter(1s, [&] { journal_.add(at("one")); });
    queue.postAfter(3s, [&] { journal_.add(at("three")); });
    EXPECT_TRUE(cancelled.cancel());
    // Stops between the deadlines at 2 s and 3 s; the next advance reaches 3.5 s and releases only
    // "three".
    clock_->advance(2500ms);
    EXPECT_EQ(journal_.entries(), (Entries{"two@2000"}));
    clock_->advance(1s);
    EXPECT_EQ(journal_.entries(), (Entries{"two@2000", "three@3000"}));
}

TEST_F(QueuesTest, DestroyingASerialQueueDropsPendingWorkAndJoins) {
    std::atomic<bool> runningWorkFinished{false};
    // Declared outside the block so that both latches outlive the queue whose work uses them.
    vplatform::testing::RealTimeLatch started, allReleased;
    {
        SerialQueue queue("short-lived");
        auto capture = std::make_shared<vplatform::testing::SignalWhenReleased>(allReleased);
        queue.post([&] {
            started.open();
            // Until the destructor has dropped the work below.
            runningWorkFinished = allReleased.waitFor();
        });
        // After capture.reset() the two pending pieces are the only owners, so the latch opens
        // only when both have been dropped. The destructor must therefore drop them before it
        // joins the running work.
        queue.post([&, capture] { journal_.add("queued"); });
        queue.postAfter(1s, [&, capture] { journal_.add("delayed"); });
        capture.reset();
        // Without this wait the destructor could start before the first piece runs and drop that
        // one as well.
        EXPECT_TRUE(started.waitFor());
    }
    EXPECT_TRUE(runningWorkFinished);
    clock_->advance(2s);
    EXPECT_EQ(journal_.size(), 0u);
    EXPECT_EQ(clock_->pendingCount(), 0u);
}

// Two pieces of work that each wait for the other can only finish on a concurrent queue.
TEST(GlobalQueue, RunsWorkConcurrently) {
    ASSERT_FALSE(Clock::current()->isVirtual());
    const auto queue = GlobalQueue::shared();
    Semaphore firstArrived, secondArrived, bothDone;
    std::atomic<bool> firstSawSecond{false}, secondSawFirst{false};
    queue->post([&] {
        firstArrived.signal();
        firstSawSecond = secondArrived.waitFor(10s);
        bothDone.signal();
    });
    queue->post([&] {
        secondArrived.signal();
        secondSawFirst = firstArrived.waitFor(10s);
        bothDone.signal();
    });
    // One wait for each piece. The 20 s limit exceeds the inner 10 s, so on a queue that ran them
    // one by one the flags would report the failure.
    ASSERT_TRUE(bothDone.waitFor(20s));
    ASSERT_TRUE(bothDone.waitFor(20s));
    EXPECT_TRUE(firstSawSecond);
    EXPECT_TRUE(secondSawFirst);
}

TEST(GlobalQueue, EachPriorityIsOneSharedQueueThatRunsEverythingPosted) {
    const auto normal = GlobalQueue::shared(QueuePriority::Default);
    const auto background = GlobalQueue::shared(QueuePriority::Background);
    EXPECT_EQ(normal, GlobalQueue::shared());
    EXPECT_EQ(background, GlobalQueue::shared(QueuePriority::Background));
    EXPECT_NE(normal, background);

    constexpr int kEach = 500;
    std::atomic<int> ran{0};
    Semaphore finished;
    for (int i = 0; i < kEach; ++i) {
        for (const auto& queue : {normal, background}) {
            queue->post([&] {
                // The atomic increment gives each piece its own count, so exactly one sees 1000
                // and signals.
                if (++ran == 2 * kEach) finished.signal();
            });
        }
    }
    ASSERT_TRUE(finished.waitFor(20s));
    EXPECT_EQ(ran.load(), 2 * kEach);
}

TEST_F(QueuesTest, DispatchAfterDeliversOnTheNamedExecutorAtItsTimeAndKeepsItAlive) {
    SerialQueue serial("target");
    std::atomic<bool> onSerial{false};
    // The empty deleter lends out the queue on the stack without owning it.
    dispatchAfter(std::shared_ptr<Executor>(&serial, [](Executor*) {}), 1s, [&] {
        onSerial = serial.isCurrent();
        journal_.add(at("serial"));
    });

    auto counting = std::make_shared<CountingExecutor>();
    std::weak_ptr<CountingExecutor> watch = counting;
    dispatchAfter(counting, 3s, [&] { journal_.add(at("global")); });
    auto cancelled = dispatchAfter(counting, 2s, [&] { journal_.add(at("cancelled")); });
    counting.reset();
    EXPECT_FALSE(watch.expired());  // held until delivered

    EXPECT_TRUE(cancelled.cancel());
    const auto main = MainQueue::shared();
    dispatchAfter(main, 2s, [&] { journal_.add(at("main")); });
    clock_->advance(5s);

    EXPECT_EQ(journal_.entries(), (Entries{"serial@1000", "main@2000", "global@3000"}));
    EXPECT_TRUE(onSerial);
    // Both the delivered and the cancelled dispatch have let go of the executor by now.
    EXPECT_TRUE(watch.expired());
    EXPECT_THROW(dispatchAfter(nullptr, 1s, [] {}), std::invalid_argument);
}

TEST_F(QueuesTest, GlobalQueueDelayedWorkFollowsTheVirtualClock) {
    GlobalQueue::shared()->postAfter(1500ms, [&] { journal_.add(at("global")); });
    // Armed second but due first, so it leads the journal although the two queues are separate.
    GlobalQueue::shared(QueuePriority::Background)->postAfter(500ms, [&] { journal_.add(at("background")); });
    clock_->advance(2s);
    EXPECT_EQ(journal_.entries(), (Entries{"background@500", "global@1500"}));
}

// Singletons are shut down at exit: the main queue's own thread, both pools (one of them stuck in
// work that never ends) and the timer thread must neither hang the exit nor crash it.
TEST(RuntimeShutdown, ProcessExitsPromptlyWhileEverythingRuns) {
    // This style runs the test binary afresh for the child, so it does not start as a fork of a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto main = MainQueue::shared();
            main->startOnOwnThread();
            main->postAfter(1h, [] {});
            Semaphore started;
            GlobalQueue::shared()->post([&] {
                // Signals before blocking for good, so the exit below happens with a pool thread
                // truly stuck. Code 4 marks a failed setup, distinct from the expected 3.
                started.signal();
                Semaphore().wait();
            });
            if (!started.waitFor(vplatform::testing::kRealTimeBound)) std::exit(4);
            GlobalQueue::shared(QueuePriority::Background)->postAfter(1h, [] {});
            for (int i = 0; i < 100; ++i) GlobalQueue::shared()->post([] {});
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}
