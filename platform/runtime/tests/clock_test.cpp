/*
 * Moves virtual clocks by hand and checks what fires, at which time and on which thread, then
 * checks that delays and timed waits take real time on the system clock. The simpler tests drive a
 * clock object directly or install it through a scope. The fixture's tests pair its clock with a
 * run loop on another thread, so advancing there also depends on when that thread's work settles.
 */
#include "platform/runtime/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/core/log.h"
#include "platform/runtime/run_loop_thread.h"
#include "platform/runtime/semaphore.h"
#include "runtime_test_support.h"

using namespace std::chrono_literals;
using namespace vplatform;
using vplatform::testing::Entries;
using vplatform::testing::Journal;

// Scopes nest: ending the inner one brings back the outer clock, and ending the outer one brings
// back the system clock. In between, one advance of 90 s shows up in both the monotonic and the
// wall time.
TEST(ClockScope, InstallsAClockForTheProcessAndRestoresThePreviousOne) {
    ASSERT_FALSE(Clock::current()->isVirtual());
    const auto wallStart = SystemTimePoint(std::chrono::hours(24 * 365 * 30));
    auto outer = std::make_shared<VirtualClock>(wallStart);
    {
        ClockScope outerScope(outer);
        const auto start = monotonicNow();
        outer->advance(90s);
        EXPECT_EQ(monotonicNow() - start, 90s);
        EXPECT_EQ(wallClockNow(), wallStart + 90s);
        {
            auto inner = std::make_shared<VirtualClock>();
            ClockScope innerScope(inner);
            EXPECT_EQ(Clock::current(), inner);
        }
        EXPECT_EQ(Clock::current(), outer);
    }
    EXPECT_EQ(Clock::current(), Clock::system());
}

TEST(VirtualClock, SettingTheWallClockLeavesMonotonicTimeAlone) {
    VirtualClock clock(SystemTimePoint(1000s));
    const auto start = clock.now();
    clock.setSystemNow(SystemTimePoint(50s));  // set back, as a user may do
    EXPECT_EQ(clock.now(), start);
    clock.advance(2s);
    // Counts from the newly set time, 50 s plus the 2 s advanced, and not from the initial 1000 s.
    EXPECT_EQ(clock.systemNow(), SystemTimePoint(52s));
    EXPECT_EQ(clock.now() - start, 2s);
}

TEST(VirtualClock, FiresDeadlinesInTimeOrderTiesInArmingOrderAndOnlyWhenReached) {
    auto clock = std::make_shared<VirtualClock>();
    const auto start = clock->now();
    std::vector<std::string> fired;
    std::vector<std::thread::id> threads;
    const struct {
        int ms;
        const char* label;
    } armed[] = {{300, "c"}, {100, "a1"}, {200, "b"}, {100, "a2"}, {250, "dropped"}};
    std::map<std::string, Clock::TimerId> ids;
    for (const auto& a : armed) {
        // The label is copied because the callback runs after the loop variable is gone. Each
        // entry records the clock's reading at the moment of firing, which shows whether time
        // stops at every deadline.
        ids[a.label] = clock->scheduleAt(start + std::chrono::milliseconds(a.ms), [&, label = a.label] {
            fired.push_back(label + std::string("@") +
                            std::to_string((clock->now() - start) / std::chrono::milliseconds(1)));
            threads.push_back(std::this_thread::get_id());
        });
    }
    EXPECT_TRUE(clock->cancelScheduled(ids["dropped"]));
    EXPECT_EQ(clock->nextDeadline(), start + 100ms);

    // Stops 1 ms short of the first deadline, so the next 1 ms step tests that a deadline fires
    // exactly when it is reached.
    clock->advance(99ms);
    EXPECT_TRUE(fired.empty());
    clock->advance(1ms);
    EXPECT_EQ(fired, (Entries{"a1@100", "a2@100"}));

    // One jump from 100 ms to 1000 ms still reads 200 and 300 inside the callbacks, and the
    // cancelled 250 ms entry leaves no trace.
    clock->advanceTo(start + 1s);
    EXPECT_EQ(fired, (Entries{"a1@100", "a2@100", "b@200", "c@300"}));
    EXPECT_EQ(clock->now(), start + 1s);
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_FALSE(clock->cancelScheduled(ids["c"]));  // already fired
    // Callbacks run on the thread that advances the clock.
    for (const auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());

    // A deadline already passed fires on the next look, without moving time back.
    clock->scheduleAt(start, [&] { fired.push_back("late"); });
    clock->runUntilIdle();
    EXPECT_EQ(fired.back(), "late");
    EXPECT_EQ(clock->now(), start + 1s);
}

class VirtualClockSettling : public vplatform::testing::VirtualTimeTest {};

// Work running outside the runtime's queues (here a plain thread that arms work and then ends its
// mark) holds the clock back until it is done, so its delayed work is not jumped over.
TEST_F(VirtualClockSettling, WaitsForWorkInProgressBeforeMovingOn) {
    RunLoopThread loop("worker");
    Journal journal;
    vplatform::testing::RealTimeLatch go;
    // Made before the helper starts and then moved into it, so the clock is already held back even
    // if advance begins before the helper gets to run.
    WorkInProgress inProgress;
    std::thread helper([&, mark = std::move(inProgress)]() mutable {
        if (go.waitFor()) loop.postAfter(1s, [&] { journal.add(at("armed-by-helper")); });
        mark.end();
    });
    // The helper is released from the main queue, which the advancing thread pumps while it settles.
    MainQueue::shared()->post([&] { go.open(); });
    clock_->advance(2s);
    helper.join();
    // Armed while the clock still stood at 0, the work is due at 1000 ms. Had the clock moved to
    // 2000 first, it would be due at 3000 and be missing here.
    EXPECT_EQ(journal.entries(), (Entries{"armed-by-helper@1000"}));
}

TEST_F(VirtualClockSettling, MovesOnWithAWarningWhenAQueueStaysBusyOutsideTheRuntime) {
    RunLoopThread loop("stuck");
    std::promise<void> release;
    auto released = release.get_future().share();
    loop.post([released] {
        released.wait_for(vplatform::testing::kRealTimeBound);
    });  // a wait the runtime cannot see
    Journal journal;
    // Comes due during the advance, but the loop's only thread is still inside the first work
    // item.
    loop.postAfter(1s, [&] { journal.add("after"); });

    LogCapture logs;
    clock_->setSettleTimeout(20ms);
    clock_->advance(5s);
    EXPECT_EQ(elapsedMs(), 5000);
    EXPECT_TRUE(logs.contains("still busy"));
    EXPECT_EQ(journal.size(), 0u);  // queued behind the stuck work

    release.set_value();
    // With the loop released, a longer settle time-out lets runUntilIdle wait for the queued work
    // instead of giving up after 20 ms.
    clock_->setSettleTimeout(10s);
    clock_->runUntilIdle();
    EXPECT_EQ(journal.entries(), (Entries{"after"}));
}

TEST(SystemClock, DelaysAndTimedWaitsUseRealTime) {
    ASSERT_FALSE(Clock::current()->isVirtual());
    RunLoopThread loop("real");
    Semaphore fired;
    // Taken before the delay is armed, so the measured time cannot come out shorter than the delay
    // itself.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long long> firedAfterUs{0};
    loop.postAfter(20ms, [&] {
        firedAfterUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Signalled after the time is stored, so the waiting thread reads the final value.
        fired.signal();
    });
    ASSERT_TRUE(fired.waitFor(10s));
    // Only a lower bound is checked, since a loaded machine may run the work later than 20 ms.
    EXPECT_GE(firedAfterUs.load(), 20000);

    Semaphore never;
    const auto waitStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(never.waitFor(15ms));
    EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 15ms);
}
