#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/tests/real_time_wait.h"

namespace vplatform::testing {

// Events recorded from any thread, in the order they happened.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

using Entries = std::vector<std::string>;

// A signal waited for in real time, whatever clock is installed. A test thread under a virtual clock
// cannot use a timed Semaphore wait as a bound (virtual time moves only when the test moves it), so
// waits that a fault could leave unanswered use this instead and fail when the bound passes.
class RealTimeLatch {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    // True once opened; false when `bound` of real time passed first.
    bool waitFor(std::chrono::steady_clock::duration bound = kRealTimeBound) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, bound, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Opens a latch when the last copy of the work capturing it is gone.
class SignalWhenReleased {
  public:
    explicit SignalWhenReleased(RealTimeLatch& latch) : latch_(latch) {}
    ~SignalWhenReleased() { latch_.open(); }
    SignalWhenReleased(const SignalWhenReleased&) = delete;
    SignalWhenReleased& operator=(const SignalWhenReleased&) = delete;

  private:
    RealTimeLatch& latch_;
};

// Every test of these suites ends within this much real time, or the watchdog names it and ends the
// process. Waits the tests cannot bound themselves (a thread's join in a destructor, a runtime wait
// that a fault keeps from returning) then fail at once instead of at the CTest time-out.
class TestWatchdog : public ::testing::EmptyTestEventListener {
  public:
    static constexpr std::chrono::seconds kLimit{30};

    TestWatchdog() : state_(std::make_shared<State>()) {
        // Detached: the process may end in the middle of a test (death tests), with nothing to join.
        std::thread([state = state_] { state->watch(); }).detach();
    }
    ~TestWatchdog() override { state_->arm({}); }

    void OnTestStart(const ::testing::TestInfo& info) override {
        state_->arm(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { state_->arm({}); }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string test;  // empty while no test runs
        std::chrono::steady_clock::time_point deadline;

        void arm(std::string name) {
            std::lock_guard lock(mutex);
            test = std::move(name);
            deadline = std::chrono::steady_clock::now() + kLimit;
            changed.notify_all();
        }
        void watch() {
            std::unique_lock lock(mutex);
            for (;;) {
                if (test.empty()) {
                    changed.wait(lock);
                } else if (changed.wait_until(lock, deadline) == std::cv_status::timeout && !test.empty() &&
                           std::chrono::steady_clock::now() >= deadline) {
                    std::fprintf(stderr,
                                 "\n[  FAILED  ] %s did not finish within %lld s: a wait never ended\n",
                                 test.c_str(), static_cast<long long>(kLimit.count()));
                    std::fflush(stderr);
                    std::_Exit(1);
                }
            }
        }
    };
    std::shared_ptr<State> state_;
};

inline const bool kTestWatchdogInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestWatchdog);
    return true;
}();

// A virtual clock installed for the test, and a main queue owned by the test's thread.
class VirtualTimeTest : public ::testing::Test {
  protected:
    VirtualTimeTest() { MainQueue::resetForTesting(); }
    ~VirtualTimeTest() override { MainQueue::resetForTesting(); }

    long elapsedMs() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_).count());
    }
    // "label@ms", the label with the virtual time at which it happened.
    std::string at(const std::string& label) const { return label + "@" + std::to_string(elapsedMs()); }

    std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
    ClockScope scope_{clock_};
    const TimePoint start_ = clock_->now();
};

}  // namespace vplatform::testing
