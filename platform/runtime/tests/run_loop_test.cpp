/*
 * Checks how a run loop on its own thread orders, delays, cancels and discards work, and how its
 * timers tick, under a clock that moves when the test moves it. A test posts closures to the loop,
 * drives the clock, then compares the journal with the expected entries, where "label@ms" gives
 * the virtual time of a run. Plain variables shared with the loop's thread are read after the
 * clock call or join that waits for the work. Real-time latches hold the loop's thread where a
 * test needs work to stay queued.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/core/log.h"
#include "platform/runtime/run_loop_thread.h"
#include "platform/runtime/semaphore.h"
#include "runtime_test_support.h"

using namespace std::chrono_literals;
using namespace vplatform;
using vplatform::testing::Entries;
using vplatform::testing::Journal;

namespace {

class RunLoopThreadTest : public vplatform::testing::VirtualTimeTest {
  protected:
    // The base fixture is built first and destroyed last, so the loop is created and destroyed
    // while the virtual clock is installed. It is held by pointer so that a test can destroy it
    // early.
    std::unique_ptr<RunLoopThread> loop_ = std::make_unique<RunLoopThread>("sendAndDecodeThread");
    Journal journal_;
};

std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

// Posts carry their index, so a reordered, lost or repeated item makes `order` differ from 0 to
// 99. The thread name is cut by the kernel, while name() keeps all 19 characters.
TEST_F(RunLoopThreadTest, RunsWorkInOrderOnItsOwnNamedThread) {
    std::vector<int> order;  // touched only on the loop's thread
    std::atomic<bool> allOnLoop{true};
    std::string seenName;
    for (int i = 0; i < 100; ++i) {
        loop_->post([&, i] {
            order.push_back(i);
            if (!loop_->isCurrent() || RunLoop::current() != loop_.get()) allOnLoop = false;
            if (i == 0) seenName = threadName();
        });
    }
    clock_->runUntilIdle();

    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(allOnLoop);
    EXPECT_EQ(seenName, "sendAndDecodeTh");  // the kernel keeps 15 characters
    EXPECT_EQ(loop_->name(), "sendAndDecodeThread");
    EXPECT_FALSE(loop_->isCurrent());

    // Starts out non-null, so the null found below must have been written by the plain thread,
    // which has no loop.
    RunLoop* onPlainThread = loop_.get();
    std::thread([&] { onPlainThread = RunLoop::current(); }).join();
    EXPECT_EQ(onPlainThread, nullptr);
}

// Each poster writes to a slot of its own, because the order between threads is not fixed; what
// must hold is that one thread's 200 posts stay in sequence.
TEST_F(RunLoopThreadTest, KeepsEachPostersOrderWhenManyThreadsPost) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop's thread
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) loop_->post([&seen, t, i] { seen[t].push_back(i); });
        });
    }
    // Joining first ensures that all 1600 posts are in the queue before the test waits for the
    // loop to drain.
    for (auto& p : posters) p.join();
    clock_->runUntilIdle();

    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i) expected[i] = i;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << "poster " << t;
}

TEST_F(RunLoopThreadTest, DelayedWorkRunsInDeadlineOrderAtItsVirtualTime) {
    const struct {
        Duration delay;
        const char* label;
    } posts[] = {{300ms, "c"}, {100ms, "a1"}, {0ms, "now"}, {200ms, "b"}, {100ms, "a2"}, {-5ms, "negative"}};
    // The label is copied because `p` is gone by the time the work runs.
    for (const auto& p : posts) loop_->postAfter(p.delay, [&, label = p.label] { journal_.add(at(label)); });

    clock_->runUntilIdle();
    // A negative delay counts as no delay: "negative" runs at 0 after "now", in posting order, and
    // not ahead of it for having the smaller number.
    EXPECT_EQ(journal_.entries(), (Entries{"now@0", "negative@0"}));
    // Stops at 99 ms and then at 100 ms to pin the boundary: work is not early by a millisecond
    // and runs once the clock reaches its deadline. Equal deadlines keep posting order, so a1
    // precedes a2.
    clock_->advance(99ms);
    EXPECT_EQ(journal_.size(), 2u);
    clock_->advance(1ms);
    EXPECT_EQ(journal_.entries(), (Entries{"now@0", "negative@0", "a1@100", "a2@100"}));
    // One long step still runs each work at its own deadline, so b reads 200 and c 300 instead of
    // the time at the end of the step.
    clock_->advance(1h);
    EXPECT_EQ(journal_.entries(), (Entries{"now@0", "negative@0", "a1@100", "a2@100", "b@200", "c@300"}));
}

// Work fired at 1 s on one loop arms work for 1.5 s on another; the clock must run it before 2 s.
TEST_F(RunLoopThreadTest, WorkArmedByFiredWorkRunsBeforeLaterDeadlines) {
    RunLoopThread other("timerThread");
    loop_->postAfter(1s, [&] {
        journal_.add(at("first"));
        other.postAfter(500ms, [&] { journal_.add(at("armed-by-first")); });
    });
    other.postAfter(2s, [&] { journal_.add(at("second")); });

    // The single step crosses all three deadlines. The entry at 1500 exists only once the work at
    // 1000 has run, so the clock must look again for the earliest deadline after each firing.
    clock_->advance(3s);
    EXPECT_EQ(journal_.entries(), (Entries{"first@1000", "armed-by-first@1500", "second@2000"}));
}

TEST_F(RunLoopThreadTest, CancellingAHandleDropsTheWorkAndItsCapturesAtOnce) {
    auto capture = std::make_shared<int>(7);
    std::weak_ptr<int> watch = capture;
    auto handle = loop_->postAfter(5s, [&, capture] { journal_.add("ran"); });
    // Leaves the closure's copy as the sole owner, so `watch` expires exactly when the queued
    // closure is destroyed.
    capture.reset();
    EXPECT_TRUE(handle.isPending());

    EXPECT_TRUE(handle.cancel());
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_FALSE(handle.cancel());  // only once
    EXPECT_EQ(clock_->pendingCount(), 0u);

    // Work that has already run refuses cancellation and reports neither pending nor cancelled,
    // which sets it apart from the handle cancelled above.
    auto ran = loop_->postAfter(1s, [&] { journal_.add("other"); });
    clock_->advance(10s);
    EXPECT_EQ(journal_.entries(), (Entries{"other"}));
    EXPECT_FALSE(ran.cancel());  // too late
    EXPECT_FALSE(ran.isPending());
    EXPECT_FALSE(ran.isCancelled());
}

TEST_F(RunLoopThreadTest, CancelAllDropsEveryPendingWorkOfOneTargetOnly) {
    // Only the addresses of these integers matter: they serve as the tags that cancelAll matches.
    int a = 0, b = 0;
    vplatform::testing::RealTimeLatch gate;
    loop_->post([&] { gate.waitFor(); });  // keeps the tagged posts below queued
    loop_->post(&a, [&] { journal_.add("a-now"); });
    loop_->postAfter(
        1s, [&] { journal_.add("a-1s"); }, &a);
    loop_->postAfter(
        2s, [&] { journal_.add("a-2s"); }, &a);
    loop_->postAfter(
        1s, [&] { journal_.add("b-1s"); }, &b);
    loop_->postAfter(1s, [&] { journal_.add("untagged"); });

    // The three are a-now, a-1s and a-2s, so both queued and delayed work count. The second call
    // finds nothing left and returns 0.
    EXPECT_EQ(loop_->cancelAll(&a), 3u);
    EXPECT_EQ(loop_->cancelAll(&a), 0u);
    // Has to come before the clock step, as the first work would otherwise hold the loop's thread
    // until its real-time bound ran out.
    gate.open();
    clock_->advance(3s);
    EXPECT_EQ(journal_.entries(), (Entries{"b-1s", "untagged"}));
}

// The channel layer cancels its own delayed work from the loop it scheduled it on.
TEST_F(RunLoopThreadTest, WorkCanCancelItsTargetsLaterWorkOnTheCurrentLoop) {
    int controller = 0;
    loop_->postAfter(
        2s, [&] { journal_.add(at("timeout")); }, &controller);
    loop_->postAfter(1s, [&] {
        journal_.add(at("answer"));
        // The count is 1 for the pending timeout; the work making the call is already running and
        // carries no tag.
        journal_.add("cancelled " + std::to_string(RunLoop::current()->cancelAll(&controller)));
    });
    clock_->advance(5s);
    EXPECT_EQ(journal_.entries(), (Entries{"answer@1000", "cancelled 1"}));
}

TEST_F(RunLoopThreadTest, RepeatingTimerTicksEveryIntervalUntilInvalidated) {
    std::atomic<bool> onLoop{true};
    int ticks = 0;
    std::weak_ptr<Timer> watch = loop_->scheduleTimer(1s, true, [&](Timer& timer) {
        journal_.add(at("tick"));
        if (!loop_->isCurrent()) onLoop = false;
        // Invalidating from inside the handler must stop the next arming: the third tick at 3000
        // is the last, although the clock goes on to 10 s.
        if (++ticks == 3) timer.invalidate();
    });  // the handle is dropped at once: the loop keeps the timer
    clock_->advance(10s);
    EXPECT_EQ(journal_.entries(), (Entries{"tick@1000", "tick@2000", "tick@3000"}));
    EXPECT_TRUE(onLoop);
    // With no handle held by the test, expiry shows that the loop let go of the timer once it
    // became invalid.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(clock_->pendingCount(), 0u);
}

// A one-shot timer turns invalid by itself after firing, while its interval and repeat flag stay
// readable through the kept handle.
TEST_F(RunLoopThreadTest, OneShotTimerFiresOnceAndAnInvalidatedTimerNever) {
    auto once = loop_->scheduleTimer(2s, false, [&](Timer&) { journal_.add(at("once")); });
    auto stopped = loop_->scheduleTimer(1s, true, [&](Timer&) { journal_.add(at("stopped")); });
    EXPECT_TRUE(stopped->isValid());
    stopped->invalidate();
    EXPECT_FALSE(stopped->isValid());

    clock_->advance(10s);
    EXPECT_EQ(journal_.entries(), (Entries{"once@2000"}));
    EXPECT_FALSE(once->isValid());
    EXPECT_EQ(once->interval(), 2s);
    EXPECT_FALSE(once->repeats());
}

// While the loop's thread is blocked (here in a timed wait that expires at 3.5 s), due ticks are not
// queued up: one late tick runs, then the timer keeps its original rhythm.
TEST_F(RunLoopThreadTest, RepeatingTimerSkipsTicksMissedWhileTheLoopIsBusy) {
    auto timer = loop_->scheduleTimer(1s, true, [&](Timer&) { journal_.add(at("tick")); });
    Semaphore never;
    loop_->postAfter(500ms, [&] {
        const bool signalled = never.waitFor(3s);
        journal_.add(at(signalled ? "signalled" : "timed-out"));
    });
    clock_->advance(5s);
    // The loop is blocked from 500 to 3500, across the ticks due at 1000, 2000 and 3000. One late
    // tick runs when the wait returns, and the next comes at 4000, not 4500, because deadlines
    // count from the first one and not from the late run.
    EXPECT_EQ(journal_.entries(), (Entries{"timed-out@3500", "tick@3500", "tick@4000", "tick@5000"}));
    timer->invalidate();
    never.signal();  // a wait that did not time out would keep the loop's thread, and its join
}

TEST_F(RunLoopThreadTest, AdvanceUntilIdleRunsOneShotWorkButNotRepeatingTimersForEver) {
    int ticks = 0;
    auto timer = loop_->scheduleTimer(1s, true, [&](Timer&) { ++ticks; });
    loop_->postAfter(1s, [&] { journal_.add(at("one")); });
    loop_->postAfter(5s, [&] { journal_.add(at("five")); });
    // Idle here means that no one-shot work is left. The clock halts at the last such deadline, 5
    // s, by which time the 1 s timer has ticked five times.
    EXPECT_TRUE(clock_->advanceUntilIdle());
    EXPECT_EQ(journal_.entries(), (Entries{"one@1000", "five@5000"}));
    EXPECT_EQ(elapsedMs(), 5000);
    EXPECT_EQ(ticks, 5);

    loop_->postAfter(10h, [&] { journal_.add("far"); });
    // The work due in 10 h lies beyond the 1 h limit, so the call gives up with false and "far"
    // does not run.
    EXPECT_FALSE(clock_->advanceUntilIdle(1h));
    EXPECT_EQ(journal_.size(), 2u);
    timer->invalidate();
}

TEST_F(RunLoopThreadTest, WorkAndTimersThatThrowAreLoggedAndTheLoopGoesOn) {
    LogCapture logs;
    loop_->post([] { throw std::runtime_error("decoder failed"); });
    loop_->post([&] { journal_.add("next"); });
    auto timer = loop_->scheduleTimer(1s, true, [&](Timer&) {
        journal_.add(at("tick"));
        throw std::runtime_error("tick failed");
    });
    // The second tick is the point: the timer has to be armed again even though its handler left
    // by an exception at 1000.
    clock_->advance(2s);
    EXPECT_EQ(journal_.entries(), (Entries{"next", "tick@1000", "tick@2000"}));
    EXPECT_TRUE(logs.contains("decoder failed"));
    EXPECT_TRUE(logs.contains("tick failed"));
    timer->invalidate();
}

TEST_F(RunLoopThreadTest, StopFromTheLoopDiscardsEverythingPendingAndNothingRunsAfter) {
    auto capture = std::make_shared<int>(1);
    std::weak_ptr<int> watch = capture;
    vplatform::testing::RealTimeLatch gate;
    loop_->post([&] {
        gate.waitFor();
        // The work that calls stop() still runs to its end, so "stopper" is recorded after the
        // call, while the three items queued behind it are dropped.
        loop_->stop();
        journal_.add("stopper");
    });
    loop_->post([&, capture] { journal_.add("queued"); });
    auto delayed = loop_->postAfter(1s, [&, capture] { journal_.add("delayed"); });
    auto timer = loop_->scheduleTimer(1s, true, [&, capture](Timer&) { journal_.add("tick"); });
    capture.reset();

    gate.open();
    clock_->advance(5s);
    loop_->post([&] { journal_.add("posted after stop"); });
    // After a stop, post() drops its work silently, and postAfter() hands back a handle that is
    // already cancelled.
    EXPECT_TRUE(loop_->postAfter(1s, [] {}).isCancelled());
    clock_->advance(5s);

    EXPECT_EQ(journal_.entries(), (Entries{"stopper"}));
    EXPECT_TRUE(loop_->isStopped());
    EXPECT_TRUE(delayed.isCancelled());
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(clock_->pendingCount(), 0u);
    // The timer object owns its handler, which may hold a copy of the capture, so this handle has
    // to go before the expiry check.
    timer.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(RunLoopThreadTest, DestroyingTheLoopWithPendingWorkReleasesItAndJoins) {
    // The running work waits until the destructor has dropped every pending capture.
    vplatform::testing::RealTimeLatch allReleased;
    auto capture = std::make_shared<vplatform::testing::SignalWhenReleased>(allReleased);
    vplatform::testing::RealTimeLatch started;
    std::atomic<bool> runningWorkFinished{false};
    loop_->post([&] {
        started.open();
        // Turns true only if the captures are released while this work is still running. A
        // destructor that joined before dropping pending work would leave the wait to run out and
        // give false.
        runningWorkFinished = allReleased.waitFor();
    });
    loop_->post([&, capture] { journal_.add("queued"); });
    loop_->postAfter(
        1s, [&, capture] { journal_.add("delayed"); }, &journal_);
    // The returned handle is discarded on purpose: a kept one could hold the handler, and with it
    // the capture, past the loop's destruction.
    loop_->scheduleTimer(1s, false, [&, capture](Timer&) { journal_.add("timer"); });
    capture.reset();

    const bool began = started.waitFor();
    loop_.reset();  // before the latches its work refers to go out of scope
    // Asserted only after the reset because a failed ASSERT returns from the test, which would
    // destroy the latches while the loop's thread could still be using them.
    ASSERT_TRUE(began);

    EXPECT_TRUE(runningWorkFinished);  // the destructor released the captures and waited for it
    clock_->advance(5s);
    EXPECT_EQ(journal_.size(), 0u);
    EXPECT_EQ(clock_->pendingCount(), 0u);
}
