// The legacy command timer and the named delayed calls, at their edges: time is passed in (the timer)
// or virtual (the calls).

#include "kespa/legacy/legacy_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kespa/legacy/legacy_delivery.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/run_loop_thread.h"

namespace draviton {
namespace {

using std::chrono::milliseconds;
using Verdict = LegacyCommandTimer::Verdict;

TEST(LegacyCommandTimerTest, AnEarlyCheckAsksToBeRepeatedForTheTimeStillMissing) {
    // A wait of 0.9004 s read in whole milliseconds is 900 ms: a check at 900 ms is 0.4 ms early. It
    // must neither time out nor leave the command waiting with nothing armed.
    const vplatform::TimePoint start{};
    const auto wait = std::chrono::microseconds(900400);
    // While a check is early, recheck is the wait minus the time gone by: 900.4 ms less 450 ms
    // leaves 450.4 ms. With a resend it is the whole wait again.
    struct Case {
        const char* name;
        vplatform::Duration at;
        Verdict verdict;
        vplatform::Duration recheck;
    };
    const Case cases[] = {
        {"a truncated millisecond early", milliseconds(900), Verdict::NotYet, std::chrono::microseconds(400)},
        {"half the wait", milliseconds(450), Verdict::NotYet, std::chrono::microseconds(450400)},
        {"exactly at the wait", wait, Verdict::Resend, wait},
        {"after the wait", milliseconds(2000), Verdict::Resend, wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyCommandTimer timer;
        timer.arm(start, 2, wait);
        const auto check = timer.check(start + c.at);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.recheckAfter, c.recheck);
    }
}

// With at most 6 resends and a wait of 0.5 s, the resends fall at 0.5 s to 3.0 s and the time-out
// at 3.5 s. The fourth resend (6 minus 2) and the time-out ask for an audio restart.
TEST(LegacyCommandTimerTest, ResendsUpToTheMostThenTimesOutAndRestartsAudioOnTheWay) {
    LegacyCommandTimer timer;
    vplatform::TimePoint now{};
    const auto wait = milliseconds(500);
    timer.arm(now, 6, wait);
    std::vector<bool> restarts;
    for (int resend = 1; resend <= 6; ++resend) {
        now += wait;
        // A check that returns Resend also counts the resend and starts the next wait from the
        // time passed in, so the caller does not arm the timer again.
        const auto check = timer.check(now);
        ASSERT_EQ(check.verdict, Verdict::Resend) << resend;
        EXPECT_EQ(timer.resentCount(), resend);
        restarts.push_back(check.restartAudio);
        // Each resend waits the whole time again.
        EXPECT_EQ(timer.check(now + wait - milliseconds(1)).verdict, Verdict::NotYet);
    }
    EXPECT_EQ(restarts, (std::vector<bool>{false, false, false, true, false, false}))
        << "the audio restarts before the resend that brings the count to the most minus 2";
    now += wait;
    const auto last = timer.check(now);
    EXPECT_EQ(last.verdict, Verdict::TimedOut);
    EXPECT_TRUE(last.restartAudio);
    EXPECT_FALSE(timer.isArmed());
    EXPECT_EQ(timer.check(now + wait).verdict, Verdict::Idle) << "a timed-out timer stays quiet";
}

TEST(LegacyCommandTimerTest, AWaitWithoutResendsTimesOutAtItsEnd) {
    LegacyCommandTimer timer;
    timer.arm({}, 0, std::chrono::seconds(130));  // the card wait: timeout + 10 s, no resend
    // One second short is still early, while exactly 130 s already counts as the end.
    EXPECT_EQ(timer.check(vplatform::TimePoint{} + std::chrono::seconds(129)).verdict, Verdict::NotYet);
    EXPECT_EQ(timer.check(vplatform::TimePoint{} + std::chrono::seconds(130)).verdict, Verdict::TimedOut);
}

// Runs the scheduled calls on two loops under a virtual clock, so delays pass only when a test
// advances it. Member order matters: the scope needs the clock, the loops are created once the
// scope is in place, and in reverse order they go away before it ends.
class LegacyScheduledCallsTest : public ::testing::Test {
  protected:
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope{clock};
    std::shared_ptr<vplatform::RunLoopThread> loopA = std::make_shared<vplatform::RunLoopThread>("legacyA");
    std::shared_ptr<vplatform::RunLoopThread> loopB = std::make_shared<vplatform::RunLoopThread>("legacyB");
};

TEST_F(LegacyScheduledCallsTest, ANameKeepsOnePendingCallTheLatest) {
    LegacyScheduledCalls calls;
    // Atomic because the calls run on a loop's thread while the test reads the counts from its
    // own.
    std::atomic<int> first{0}, second{0};
    calls.schedule("deliver", loopA, 0.2, [&] { ++first; });
    calls.schedule("deliver", loopA, 0.2, [&] { ++second; });
    // Goes past the 0.2 s delay; runUntilIdle then lets the loop run what came due, so the counts
    // are final when read.
    clock->advance(std::chrono::milliseconds(300));
    clock->runUntilIdle();
    EXPECT_EQ(first.load(), 0) << "replaced before it ran";
    EXPECT_EQ(second.load(), 1);
    EXPECT_FALSE(calls.isPending("deliver"));
}

TEST_F(LegacyScheduledCallsTest, CancellingReachesCallsArmedOnAnyLoop) {
    LegacyScheduledCalls calls;
    std::atomic<int> ran{0};
    calls.schedule("timer", loopA, 1.0, [&] { ++ran; });
    calls.schedule("send", loopB, 1.0, [&] { ++ran; });
    std::thread other([&] { calls.cancelAll(); });  // from a thread that runs neither loop
    // The join puts the cancel wholly before the clock moves; without it a call could come due
    // first.
    other.join();
    clock->advance(std::chrono::seconds(2));
    clock->runUntilIdle();
    EXPECT_EQ(ran.load(), 0);
    calls.schedule("timer", loopA, 0.5, [&] { ++ran; });
    // The name could be used again after cancelAll. The result tells whether a pending call was
    // removed, so the second cancel gives false.
    EXPECT_TRUE(calls.cancel("timer"));
    EXPECT_FALSE(calls.cancel("timer")) << "nothing left to cancel";
    clock->advance(std::chrono::seconds(1));
    clock->runUntilIdle();
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace draviton
