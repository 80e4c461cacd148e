#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/runtime/condition_lock.h"
#include "platform/runtime/once.h"
#include "platform/runtime/run_loop_thread.h"
#include "platform/runtime/semaphore.h"
#include "runtime_test_support.h"

using namespace std::chrono_literals;
using namespace vplatform;
using vplatform::testing::Entries;
using vplatform::testing::Journal;

namespace {

class TimedWaitTest : public vplatform::testing::VirtualTimeTest {
  protected:
    // A wait that a fault kept from returning would keep its loop's thread, and the loop's join,
    // for good: the waits below use these semaphores, which the end of each test signals.
    void TearDown() override {
        release_.signal();
        release_.signal();
    }

    Semaphore release_;
    RunLoopThread waiter_{"waiter"};
    RunLoopThread other_{"other"};
    Journal journal_;
};

}  // namespace

TEST(Semaphore, CountsSignalsAndHandsOverWhatWasWrittenBefore) {
    Semaphore semaphore(1);
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_FALSE(semaphore.tryWait());
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_FALSE(semaphore.tryWait());

    int payload = 0;  // plain int: the semaphore must order the write before the read
    std::thread producer([&] {
        payload = 99;
        semaphore.signal();
    });
    const bool signalled = semaphore.waitFor(vplatform::testing::kRealTimeBound);
    producer.join();
    ASSERT_TRUE(signalled);
    EXPECT_EQ(payload, 99);
}

TEST_F(TimedWaitTest, SemaphoreWaitTimesOutWhenTheTestAdvancesPastIt) {
    waiter_.post([&] { journal_.add(at(release_.waitFor(30s) ? "signalled" : "timed-out")); });
    clock_->advance(29s);
    EXPECT_EQ(journal_.size(), 0u);
    clock_->advance(1s);
    EXPECT_EQ(journal_.entries(), (Entries{"timed-out@30000"}));
}

TEST_F(TimedWaitTest, SemaphoreSignalledInTimeWakesTheWaiterAtThatVirtualTime) {
    waiter_.post([&] { journal_.add(at(release_.waitFor(30s) ? "signalled" : "timed-out")); });
    other_.postAfter(10s, [&] { release_.signal(); });
    clock_->advance(1min);
    EXPECT_EQ(journal_.entries(), (Entries{"signalled@10000"}));
}

TEST_F(TimedWaitTest, ConditionLockTimedVariantsTimeOutWithoutTakingTheLock) {
    ConditionLock lock(0);
    // A wait that takes the lock gives it back, so that a wrong outcome shows in the journal and
    // never as a lock released by a thread that does not hold it.
    const auto waitInTurn = [&] {
        const bool locked = lock.lockFor(2s);
        journal_.add(at(locked ? "locked" : "not-locked"));
        if (locked) lock.unlock();
        const bool got1 = lock.lockWhenConditionFor(1, 5s);
        journal_.add(at(got1 ? "got-1" : "no-1"));
        if (got1) lock.unlock();
        const bool got0 = lock.lockWhenConditionFor(0, 5s);
        journal_.add(at(got0 ? "got-0" : "no-0"));
        if (got0) lock.unlockWithCondition(2);
    };
    other_.post([&] {
        std::lock_guard held(lock);  // until 8 s
        journal_.add(at("held"));
        waiter_.post(waitInTurn);
        release_.waitFor(8s);
    });
    clock_->advance(20s);
    // Both waits happen on `waiter`; the lock is free again only at 8 s.
    EXPECT_EQ(journal_.entries(), (Entries{"held@0", "not-locked@2000", "no-1@7000", "got-0@8000"}));
    EXPECT_EQ(lock.condition(), 2);
    const bool isFree = lock.tryLock();
    ASSERT_TRUE(isFree);
    EXPECT_FALSE(lock.tryLock());  // not recursive
    lock.unlock();
}

TEST(ConditionLock, HandsValuesBackAndForthByCondition) {
    enum { kEmpty = 0, kFull = 1 };
    ConditionLock lock(kEmpty);
    int slot = 0;  // guarded by the lock
    std::vector<int> received;
    // Each side gives up when the other stops answering, so a fault ends the test, not the thread.
    std::thread consumer([&] {
        for (int i = 0; i < 50; ++i) {
            if (!lock.lockWhenConditionFor(kFull, vplatform::testing::kRealTimeBound)) return;
            received.push_back(slot);
            lock.unlockWithCondition(kEmpty);
        }
    });
    for (int i = 0; i < 50; ++i) {
        if (!lock.lockWhenConditionFor(kEmpty, vplatform::testing::kRealTimeBound)) {
            ADD_FAILURE() << "no turn for the producer at " << i;
            break;
        }
        slot = i * i;
        lock.unlockWithCondition(kFull);
    }
    consumer.join();
    ASSERT_EQ(received.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], i * i);
    EXPECT_EQ(lock.condition(), kEmpty);
    EXPECT_FALSE(lock.tryLockWhenCondition(kFull));
    EXPECT_TRUE(lock.tryLockWhenCondition(kEmpty));
    lock.unlock();
}

TEST(ConditionLock, UnlockingALockThatIsNotHeldIsALogicError) {
    ConditionLock lock;
    EXPECT_THROW(lock.unlock(), std::logic_error);
    EXPECT_THROW(lock.unlockWithCondition(3), std::logic_error);
    EXPECT_EQ(lock.condition(), 0);
}

TEST(Once, RunsOnceAcrossThreadsAndLateCallersSeeItsResult) {
    Once once;
    std::atomic<int> calls{0};
    int value = 0;  // plain int: Once must order the write before every caller returns
    std::atomic<int> sawValue{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            once.call([&] {
                ++calls;
                value = 7;
            });
            if (value == 7) ++sawValue;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(sawValue.load(), 8);
    EXPECT_TRUE(once.done());
}

TEST(Once, AFunctionThatThrowsIsTriedAgainByTheNextCaller) {
    Once once;
    EXPECT_THROW(once.call([] { throw std::runtime_error("not ready"); }), std::runtime_error);
    EXPECT_FALSE(once.done());
    int calls = 0;
    once.call([&] { ++calls; });
    once.call([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}
