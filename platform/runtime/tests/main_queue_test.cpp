#include "platform/runtime/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/runtime/run_loop_thread.h"
#include "platform/runtime/semaphore.h"
#include "runtime_test_support.h"

using namespace std::chrono_literals;
using namespace vplatform;
using vplatform::testing::Entries;
using vplatform::testing::Journal;

namespace {

class MainQueueTest : public vplatform::testing::VirtualTimeTest {
  protected:
    std::shared_ptr<MainQueue> main_ = MainQueue::shared();
    Journal journal_;
};

}  // namespace

TEST_F(MainQueueTest, RunUntilReturnsWhenWorkFromAnotherLoopArrivesAtItsVirtualTime) {
    RunLoopThread worker("worker");
    bool answered = false;  // touched only on the main thread
    bool deliveredOnMain = false;
    worker.postAfter(2s, [&] {
        main_->post([&] {
            deliveredOnMain = main_->isMainThread() && RunLoop::current() == main_.get();
            answered = true;
        });
    });
    EXPECT_TRUE(main_->runUntil([&] { return answered; }, 30s));
    EXPECT_EQ(elapsedMs(), 2000);
    EXPECT_TRUE(deliveredOnMain);
}

TEST_F(MainQueueTest, RunUntilTimesOutAtTheVirtualTimeoutWhenNothingHappens) {
    main_->postAfter(40s, [&] { journal_.add("too late"); });
    EXPECT_FALSE(main_->runUntil([] { return false; }, 30s));
    EXPECT_EQ(elapsedMs(), 30000);
    EXPECT_EQ(journal_.size(), 0u);
}

// The tests' real-time waits under a virtual clock: main-queue work posted from another thread runs,
// the virtual clock never moves (work due on it stays unrun), and the bound is real time.
TEST_F(MainQueueTest, RealTimeWaitsRunMainWorkAndEndInRealTimeWithoutMovingTheVirtualClock) {
    main_->postAfter(1ms, [&] { journal_.add("virtual"); });
    bool answered = false;  // touched only on the main thread
    std::thread poster([&] { main_->post([&] { answered = true; }); });
    EXPECT_TRUE(vplatform::testing::realTimeRunUntil([&] { return answered; }));
    poster.join();

    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(vplatform::testing::realTimeWaitUntil([&] { return flag.load(); }));
    setter.join();

    for (const bool runsMain : {true, false}) {
        SCOPED_TRACE(runsMain ? "realTimeRunUntil" : "realTimeWaitUntil");
        const auto start = std::chrono::steady_clock::now();
        const auto never = [] { return false; };
        EXPECT_FALSE(runsMain ? vplatform::testing::realTimeRunUntil(never, 20ms)
                              : vplatform::testing::realTimeWaitUntil(never, 20ms));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    }
    EXPECT_EQ(elapsedMs(), 0);
    EXPECT_EQ(journal_.size(), 0u);
}

TEST_F(MainQueueTest, RunForRunsMainWorkAndTimersDueWithinTheDuration) {
    main_->postAfter(3s, [&] { journal_.add(at("late")); });
    main_->postAfter(1s, [&] { journal_.add(at("early")); });
    auto timer = main_->scheduleTimer(500ms, true, [&](Timer&) { journal_.add(at("tick")); });
    main_->runFor(2s);
    EXPECT_EQ(elapsedMs(), 2000);
    EXPECT_EQ(journal_.entries(), (Entries{"tick@500", "early@1000", "tick@1000", "tick@1500", "tick@2000"}));
    timer->invalidate();
}

TEST_F(MainQueueTest, TheMainThreadIsTheOneThatPumps) {
    EXPECT_TRUE(main_->isMainThread());
    EXPECT_EQ(RunLoop::current(), main_.get());
    bool onOtherThread = true;
    std::thread([&] { onOtherThread = main_->isMainThread(); }).join();
    EXPECT_FALSE(onOtherThread);

    // Another thread takes over by pumping.
    std::atomic<bool> ranThere{false};
    main_->post([&] { ranThere = main_->isMainThread(); });
    std::thread([&] { main_->runPending(); }).join();
    EXPECT_TRUE(ranThere);
    EXPECT_FALSE(main_->isMainThread());
}

TEST_F(MainQueueTest, OwnThreadServesHostsWithoutALoopAndStopKeepsQueuedWork) {
    main_->startOnOwnThread();
    ASSERT_TRUE(main_->isRunningOnOwnThread());
    EXPECT_FALSE(main_->isMainThread());
    EXPECT_THROW(main_->runFor(1s), std::logic_error);

    Semaphore done;
    std::atomic<bool> onMain{false};
    main_->postAfter(1s, [&] {
        onMain = main_->isMainThread();
        done.signal();
    });
    clock_->advance(1s);  // settles: the own thread runs the work meanwhile
    EXPECT_TRUE(done.tryWait());
    EXPECT_TRUE(onMain);

    main_->stop();
    EXPECT_FALSE(main_->isRunningOnOwnThread());
    main_->post([&] { journal_.add("after stop"); });
    EXPECT_EQ(journal_.size(), 0u);
    EXPECT_EQ(main_->runPending(), 1u);  // the host pumps again
    EXPECT_EQ(journal_.entries(), (Entries{"after stop"}));
    EXPECT_TRUE(main_->isMainThread());
}

TEST_F(MainQueueTest, ResetForTestingDiscardsPendingWorkAndStartsFresh) {
    auto capture = std::make_shared<int>(1);
    std::weak_ptr<int> watch = capture;
    main_->post([&, capture] { journal_.add("stale"); });
    main_->postAfter(1s, [&, capture] { journal_.add("stale delayed"); });
    capture.reset();

    MainQueue::resetForTesting();
    EXPECT_TRUE(watch.expired());
    const auto fresh = MainQueue::shared();
    EXPECT_NE(fresh, main_);
    EXPECT_TRUE(fresh->isMainThread());
    EXPECT_FALSE(fresh->runUntil([&] { return journal_.size() > 0; }, 5s));
    main_->post([&] { journal_.add("to the old queue"); });  // dropped
    EXPECT_EQ(main_->runPending(), 0u);
    EXPECT_EQ(journal_.size(), 0u);
}

TEST(MainQueueRealTime, RunUntilSeesAPredicateTurnedTrueOnAnotherThreadAndTimesOutInRealTime) {
    ASSERT_FALSE(Clock::current()->isVirtual());
    MainQueue::resetForTesting();
    const auto main = MainQueue::shared();
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(main->runUntil([&] { return flag.load(); }, 10s));
    setter.join();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(main->runUntil([] { return false; }, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    bool ran = false;
    main->postAfter(10ms, [&] { ran = true; });
    EXPECT_TRUE(main->runUntil([&] { return ran; }, 10s));
    MainQueue::resetForTesting();
}

// While nothing happens the pump sleeps instead of looking at its predicate every few milliseconds;
// work posted from another thread, or work ending on another loop, still ends the wait at once.
TEST(MainQueueRealTime, RunUntilSleepsWhileIdleAndWakesForPostsAndOtherLoopsWork) {
    ASSERT_FALSE(Clock::current()->isVirtual());
    MainQueue::resetForTesting();
    const auto main = MainQueue::shared();
    int looks = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(main->runUntil([&] { return ++looks, false; }, 400ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // A look every 2 ms would be 200.
    EXPECT_LT(looks, 50);

    struct Case {
        const char* name;
        bool onOtherLoop;
    };
    for (const Case c : {Case{"posted to the main queue", false}, Case{"set by another loop's work", true}}) {
        SCOPED_TRACE(c.name);
        RunLoopThread other("other");
        // Each change comes while the pump sleeps between two looks; twice, so that one that
        // happens to come just before a look cannot pass for a wake.
        for (int round = 0; round < 2; ++round) {
            std::atomic<bool> flag{false};
            std::atomic<std::int64_t> setAt{0};
            const auto set = [&] {
                setAt = std::chrono::steady_clock::now().time_since_epoch().count();
                flag = true;
            };
            other.postAfter(150ms, [&, c] {
                if (c.onOtherLoop) {
                    set();
                } else {
                    main->post(set);
                }
            });
            ASSERT_TRUE(main->runUntil([&] { return flag.load(); }, 10s));
            const auto seenAt = std::chrono::steady_clock::now();
            const std::chrono::steady_clock::time_point changedAt{
                std::chrono::steady_clock::duration(setAt.load())};
            // Seen when it happened, not at the next look (up to 250 ms later).
            EXPECT_LT(seenAt - changedAt, 20ms);
        }
        other.stop();
    }
    MainQueue::resetForTesting();
}

// Work that only became ready on another loop has changed nothing the predicate reads yet: it does not
// end the pump's sleep, even when it comes between a look and the sleep that follows.
TEST(MainQueueRealTime, WorkThatOnlyBecameReadyElsewhereDoesNotWakeThePump) {
    ASSERT_FALSE(Clock::current()->isVirtual());
    MainQueue::resetForTesting();
    const auto main = MainQueue::shared();
    RunLoopThread other("other");
    std::promise<void> release;
    std::atomic<bool> holding{false};
    // Keeps the other loop busy outside any runtime wait, so what is posted to it stays queued.
    other.post([&, done = release.get_future().share()] {
        holding = true;
        done.wait();
    });
    ASSERT_TRUE(main->runUntil([&] { return holding.load(); }, 10s));
    int looks = 0;
    EXPECT_FALSE(main->runUntil(
        [&] {
            ++looks;
            other.post([] {});
            return false;
        },
        300ms));
    release.set_value();
    // Looks at 16, 32, 64 ... ms make about five; a pump woken by each post would look without end.
    EXPECT_LT(looks, 30);
    other.stop();
    MainQueue::resetForTesting();
}

// While the SDK's threads are busy, work ending elsewhere wakes the pump; between those wakes it does
// not also look every few milliseconds. A tick on another loop every 20 ms, as a reader's exchanges
// and a sale's timers make, is 20 wakes in 400 ms; looks at 1, 2, 4 and 8 ms after each would be
// about 100 in all.
TEST(MainQueueRealTime, APumpBesideBusyLoopsLooksWhenTheirWorkEndsNotEveryFewMilliseconds) {
    ASSERT_FALSE(Clock::current()->isVirtual());
    MainQueue::resetForTesting();
    const auto main = MainQueue::shared();
    RunLoopThread other("other");
    std::atomic<bool> ticking{true};
    std::atomic<int> ticks{0};
    std::function<void()> tick = [&] {
        ticks.fetch_add(1);
        if (ticking.load()) other.postAfter(20ms, tick);
    };
    other.post(tick);
    int looks = 0;
    EXPECT_FALSE(main->runUntil([&] { return ++looks, false; }, 400ms));
    ticking = false;
    // The ticks ran (so the pump had wakes to see); the looks are about two a tick.
    EXPECT_GE(ticks.load(), 5);
    EXPECT_LT(looks, 60);
    other.stop();
    MainQueue::resetForTesting();
}
