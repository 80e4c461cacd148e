#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/runtime/main_queue.h"

// Real-time waits for tests. Kept apart from runtime_test_support.h, which also installs a watchdog on whole
// tests, so that a suite that only needs a wait keeps its own time limits.
namespace vplatform::testing {

// How long a test waits in real time for something that should happen at once.
inline constexpr std::chrono::seconds kRealTimeBound{10};

// How long a real-time wait sleeps between two looks when nothing moved. Short beside what the tests
// wait for (a reply crossing threads), long enough that the waiting thread leaves the cores to the
// threads it waits on: a wait that spins holds a whole core, and under the sanitizers on a two-core
// runner that was most of some suites' CPU time.
inline constexpr std::chrono::microseconds kRealTimePollPause{500};

// Waits in real time, whatever clock is installed (a virtual clock is neither read nor moved), until
// `predicate` answers true or `bound` passes; returns the predicate's last answer. Between looks it
// runs what the main queue holds (accessory notifications and replies arrive there) and, when that ran
// nothing, sleeps briefly. Called from the thread that pumps the main queue. The predicate must hold
// once true (a state the test itself ends): a state that is only briefly true may be missed.
inline bool realTimeRunUntil(const std::function<bool()>& predicate,
                             std::chrono::steady_clock::duration bound = kRealTimeBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ran = MainQueue::shared()->runPending();
        if (predicate()) return true;
        if (ran == 0) std::this_thread::sleep_for(kRealTimePollPause);
    }
    return predicate();
}

// The same without the main queue: for threads that do not pump it, or waits nothing posts there for.
inline bool realTimeWaitUntil(const std::function<bool()>& predicate,
                              std::chrono::steady_clock::duration bound = kRealTimeBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(kRealTimePollPause);
    }
    return predicate();
}

}  // namespace vplatform::testing
