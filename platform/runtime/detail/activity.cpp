#include "platform/runtime/detail/activity.h"

namespace vplatform::detail {

Activity& Activity::instance() {
    static auto* activity = new Activity;  // never freed: queues count until the very end
    return *activity;
}

void Activity::add(long n, bool wake) {
    count_.fetch_add(n);
    touch(wake);
}

void Activity::sub(long n) {
    count_.fetch_sub(n);
    changed();
}

void Activity::changed() {
    version_.fetch_add(1);
    wakes_.fetch_add(1);
    if (waiters_.load() > 0) {
        // Taken and let go before the notice, so that a waiter between its look and its sleep still
        // hears it, and one woken does not block on the lock held here.
        { std::lock_guard lock(mutex_); }
        cv_.notify_all();
    }
}

bool Activity::waitOn(const std::atomic<std::uint64_t>& counter, std::uint64_t seen,
                      std::chrono::steady_clock::time_point until) {
    waiters_.fetch_add(1);
    bool moved = false;
    {
        std::unique_lock lock(mutex_);
        moved = cv_.wait_until(lock, until, [&] { return counter.load() != seen; });
    }
    waiters_.fetch_sub(1);
    return moved;
}

bool Activity::waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    return waitOn(version_, seen, until);
}

bool Activity::waitForWake(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    return waitOn(wakes_, seen, until);
}

long& heldUnits() {
    thread_local long units = 0;
    return units;
}

}  // namespace vplatform::detail
