#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vplatform::detail {

// Counts what can still make progress: run loops with work ready or running, pool items, and
// WorkInProgress marks, so that a virtual clock can tell when everything has settled before it moves
// on. A thread blocked in a runtime wait does not count; work queued behind it does not either.
class Activity {
  public:
    static Activity& instance();

    // Work becoming ready changes nothing a waiter reads yet: it moves the version without waking the
    // waiters, unless `wake` (work for the waiting thread itself). Work ending, or a thread leaving
    // the count to block, wakes them: what the work changed is there to see.
    void add(long n = 1, bool wake = false);
    void sub(long n = 1);
    long count() const { return count_.load(); }

    // Version of the count; waitForChange returns once it differs from `seen` or at `until`.
    std::uint64_t version() const { return version_.load(); }
    // True when the version moved away from `seen`, false at `until`.
    bool waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point until);
    // Count of the moves that wake waiters; waitForWake returns once it differs from `seen` or at
    // `until`. Work that only became ready elsewhere does not end such a wait: a thread that looks
    // again after each move of the version would spin while other threads post work.
    std::uint64_t wakes() const { return wakes_.load(); }
    bool waitForWake(std::uint64_t seen, std::chrono::steady_clock::time_point until);
    // Moves the version without changing the count: work was posted to a loop that was busy already,
    // or a loop's earliest deadline moved. Wakes the waiters only when `wake` (the loop a waiting
    // thread pumps).
    void touch(bool wake = false) {
        if (wake) {
            changed();
        } else {
            version_.fetch_add(1);
        }
    }

  private:
    void changed();
    bool waitOn(const std::atomic<std::uint64_t>& counter, std::uint64_t seen,
                std::chrono::steady_clock::time_point until);

    std::atomic<long> count_{0};
    std::atomic<std::uint64_t> version_{0};
    std::atomic<std::uint64_t> wakes_{0};
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Units of activity held by the calling thread: the loop whose work it is running, or the pool item
// it runs. Blocking waits release them while blocked.
long& heldUnits();

// Brackets one pool work item that was counted when it became ready.
class RunningItem {
  public:
    RunningItem() { ++heldUnits(); }
    ~RunningItem() {
        --heldUnits();
        Activity::instance().sub();
    }
    RunningItem(const RunningItem&) = delete;
    RunningItem& operator=(const RunningItem&) = delete;
};

}  // namespace vplatform::detail
