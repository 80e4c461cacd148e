// Delayed work under the real clock: the loop's own thread sleeps until the earliest deadline and runs
// the work there, in order with what is posted around the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/runtime/main_queue.h"
#include "platform/runtime/run_loop_thread.h"
#include "platform/runtime/serial_queue.h"
#include "runtime_test_support.h"

using namespace std::chrono_literals;
using namespace vplatform;
using vplatform::testing::Entries;
using vplatform::testing::Journal;
using vplatform::testing::RealTimeLatch;
using vplatform::testing::realTimeWaitUntil;

namespace {

class RealTimeDelays : public ::testing::Test {
  protected:
    RealTimeDelays() { MainQueue::resetForTesting(); }
    ~RealTimeDelays() override { MainQueue::resetForTesting(); }
    void SetUp() override { ASSERT_FALSE(Clock::current()->isVirtual()); }

    Journal journal_;
};

}  // namespace

// A deadline that passes while the loop is busy: work posted before it runs first, work posted after
// it runs after the delayed work, as if the delayed work had been posted at its deadline.
TEST_F(RealTimeDelays, WorkThatFellDueWhileTheLoopWasBusyKeepsItsPlaceAmongPostedWork) {
    RunLoopThread loop("busy");
    RealTimeLatch gate;
    loop.post([&] { gate.waitFor(); });
    loop.post([&] { journal_.add("posted-before"); });
    const auto armedAt = std::chrono::steady_clock::now();
    loop.postAfter(5ms, [&] { journal_.add("due"); });
    std::this_thread::sleep_until(armedAt + 20ms);  // the deadline passes while the gate holds the loop
    loop.post([&] { journal_.add("posted-after"); });
    gate.open();

    ASSERT_TRUE(realTimeWaitUntil([&] { return journal_.size() == 3; }));
    EXPECT_EQ(journal_.entries(), (Entries{"posted-before", "due", "posted-after"}));
}

// A loop asleep until a far deadline wakes for an earlier one armed from another thread, and runs it
// on its own thread no earlier than asked; deadlines run in their order, not in arming order.
TEST_F(RealTimeDelays, AnEarlierDeadlineArmedFromAnotherThreadWakesTheSleepingLoop) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial queue" : "run loop thread");
        std::shared_ptr<RunLoopThread> loop;
        std::shared_ptr<SerialQueue> queue;
        if (serial) {
            queue = std::make_shared<SerialQueue>("sleeper");
        } else {
            loop = std::make_shared<RunLoopThread>("sleeper");
        }
        Journal journal;
        std::atomic<bool> onOwnThread{true};
        const auto armedAt = std::chrono::steady_clock::now();
        std::atomic<long long> firstAfterUs{0};
        const auto postAfter = [&](Duration delay, const char* label) {
            auto work = [&, label] {
                if (loop ? !loop->isCurrent() : !queue->isCurrent()) onOwnThread = false;
                if (journal.size() == 0) {
                    firstAfterUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - armedAt)
                                       .count();
                }
                journal.add(label);
            };
            return loop ? loop->postAfter(delay, work) : queue->postAfter(delay, work);
        };
        postAfter(1h, "far");
        std::this_thread::sleep_for(5ms);  // the loop goes to sleep on the far deadline
        postAfter(35ms, "b");
        postAfter(15ms, "a");

        ASSERT_TRUE(realTimeWaitUntil([&] { return journal.size() == 2; }));
        EXPECT_EQ(journal.entries(), (Entries{"a", "b"}));
        EXPECT_GE(firstAfterUs.load(), 20000);  // 5 ms of sleep and the 15 ms asked for
        EXPECT_TRUE(onOwnThread);
    }
}

// A guard deadline pushed back again and again from another thread (cancelled and armed later, as a
// command time-out on every frame): the loop, asleep until an earlier deadline, is not woken for each
// push, yet runs the last one once it is due and none of the cancelled ones.
TEST_F(RealTimeDelays, ADeadlinePushedBackFromAnotherThreadRunsOnceWhenDue) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial queue" : "run loop thread");
        std::shared_ptr<RunLoopThread> loop;
        std::shared_ptr<SerialQueue> queue;
        if (serial) {
            queue = std::make_shared<SerialQueue>("guard");
        } else {
            loop = std::make_shared<RunLoopThread>("guard");
        }
        Journal journal;
        int guard = 0;
        TaskHandle pending;
        std::atomic<long long> ranLateByUs{-1};
        std::chrono::steady_clock::time_point lastDue;
        for (int push = 0; push < 5; ++push) {
            if (push > 0) {
                // The loop has run everything before this push and goes back to sleep on the previous
                // deadline, which is far enough off that a loaded machine cannot make the push late.
                std::atomic<bool> drained{false};
                const auto mark = [&drained] { drained = true; };
                if (loop) {
                    loop->post(mark);
                } else {
                    queue->post(mark);
                }
                ASSERT_TRUE(realTimeWaitUntil([&] { return drained.load(); }));
            }
            if (loop) {
                loop->cancelAll(&guard);
            } else {
                pending.cancel();
            }
            const std::string label = "push " + std::to_string(push);
            lastDue = std::chrono::steady_clock::now() + 300ms;
            auto work = [&, label, due = lastDue] {
                ranLateByUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - due)
                                  .count();
                journal.add(label);
            };
            if (loop) {
                loop->postAfter(300ms, work, &guard);
            } else {
                pending = queue->postAfter(300ms, work);
            }
        }

        // A cancelled push, had it been kept, was due earlier and would have run first.
        ASSERT_TRUE(realTimeWaitUntil([&] {
            const auto entries = journal.entries();
            return !entries.empty() && entries.back() == "push 4";
        }));
        EXPECT_EQ(journal.entries(), (Entries{"push 4"}));
        EXPECT_GE(ranLateByUs.load(), 0);
    }
}

TEST_F(RealTimeDelays, CancelledDelayedWorkNeverRunsAndReleasesItsCapturesAtOnce) {
    RunLoopThread loop("cancels");
    int target = 0;
    auto capture = std::make_shared<int>(1);
    std::weak_ptr<int> watch = capture;
    auto handle = loop.postAfter(10ms, [&, capture] { journal_.add("cancelled-by-handle"); });
    loop.postAfter(
        20ms, [&, capture] { journal_.add("cancelled-by-target"); }, &target);
    capture.reset();
    EXPECT_TRUE(handle.cancel());
    EXPECT_EQ(loop.cancelAll(&target), 1u);
    EXPECT_TRUE(watch.expired());
    // Later than both: had either run, it would stand before this one.
    loop.postAfter(40ms, [&] { journal_.add("kept"); });

    ASSERT_TRUE(realTimeWaitUntil([&] { return journal_.size() >= 1; }));
    EXPECT_EQ(journal_.entries(), (Entries{"kept"}));

    auto stopped = std::make_shared<int>(2);
    watch = stopped;
    loop.postAfter(1h, [stopped] {});
    stopped.reset();
    loop.stop();
    EXPECT_TRUE(watch.expired());
}

// The main queue's delayed work runs on the thread that pumps it, whichever way it is pumped.
TEST_F(RealTimeDelays, TheMainQueueRunsDelayedWorkThatFellDueWhenPumped) {
    const auto main = MainQueue::shared();
    main->postAfter(1ms, [&] { journal_.add("pending"); });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(main->runPending(), 1u);

    main->postAfter(10ms, [&] { journal_.add("until"); });
    EXPECT_TRUE(main->runUntil([&] { return journal_.size() == 2; }, 10s));

    const auto start = std::chrono::steady_clock::now();
    main->postAfter(10ms, [&] { journal_.add("for"); });
    main->runFor(40ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_EQ(journal_.entries(), (Entries{"pending", "until", "for"}));
}
