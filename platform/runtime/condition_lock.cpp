/*
 * Implements a lock whose ownership is a flag next to an integer condition, both guarded by the
 * mutex of a shared wait core. That mutex is held just while the state is examined or changed;
 * between lock and unlock the flag alone keeps others out. Blocking calls wait on the core until
 * their predicate holds, and both unlock calls wake the waiters to test theirs again.
 */
#include "platform/runtime/condition_lock.h"

#include <stdexcept>

#include "platform/runtime/detail/wait_core.h"

namespace vplatform {

ConditionLock::ConditionLock(int condition)
    : core_(std::make_shared<detail::WaitCore>()), condition_(condition) {}

ConditionLock::~ConditionLock() = default;

void ConditionLock::lock() {
    std::unique_lock guard(core_->mutex);
    core_->wait(guard, std::nullopt, [&] { return !locked_; });
    locked_ = true;
}

bool ConditionLock::try_lock() {
    std::lock_guard guard(core_->mutex);
    if (locked_) return false;
    locked_ = true;
    return true;
}

// The time-out becomes a fixed deadline on the current clock, so repeated wake-ups do not lengthen
// the wait.
bool ConditionLock::lockFor(Duration timeout) { return lockUntil(Clock::current()->now() + timeout); }

bool ConditionLock::lockUntil(TimePoint deadline) {
    std::unique_lock guard(core_->mutex);
    // On a time-out the flag is left alone, so the caller must not unlock.
    if (!core_->wait(guard, deadline, [&] { return !locked_; })) return false;
    locked_ = true;
    return true;
}

void ConditionLock::lockWhenCondition(int condition) {
    std::unique_lock guard(core_->mutex);
    core_->wait(guard, std::nullopt, [&] { return !locked_ && condition_ == condition; });
    locked_ = true;
}

bool ConditionLock::tryLockWhenCondition(int condition) {
    std::lock_guard guard(core_->mutex);
    if (locked_ || condition_ != condition) return false;
    locked_ = true;
    return true;
}

bool ConditionLock::lockWhenConditionFor(int condition, Duration timeout) {
    return lockWhenConditionUntil(condition, Clock::current()->now() + timeout);
}

bool ConditionLock::lockWhenConditionUntil(int condition, TimePoint deadline) {
    std::unique_lock guard(core_->mutex);
    if (!core_->wait(guard, deadline, [&] { return !locked_ && condition_ == condition; })) return false;
    locked_ = true;
    return true;
}

void ConditionLock::unlock() {
    std::lock_guard guard(core_->mutex);
    // No owner is recorded: a thread other than the one that locked may unlock, and just an unlock
    // of a free lock throws.
    if (!locked_) throw std::logic_error("unlock of a condition lock that is not locked");
    locked_ = false;
    core_->notifyAll();
}

void ConditionLock::unlockWithCondition(int condition) {
    std::lock_guard guard(core_->mutex);
    if (!locked_) throw std::logic_error("unlock of a condition lock that is not locked");
    locked_ = false;
    // Changed under the same guard as the flag, so no thread finds the lock free with the old
    // condition.
    condition_ = condition;
    // Waiters may want different values; waking a single one could pick a thread whose condition
    // does not match and leave the right one asleep.
    core_->notifyAll();
}

int ConditionLock::condition() const {
    // A snapshot: unless the caller holds the lock, the value may have changed by the time it is
    // used.
    std::lock_guard guard(core_->mutex);
    return condition_;
}

}  // namespace vplatform
