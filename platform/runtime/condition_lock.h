#pragma once

#include <memory>

#include "platform/core/vplatform_export.h"
#include "platform/runtime/clock.h"

namespace vplatform {

namespace detail {
class WaitCore;
}

// A lock that carries an integer condition: a thread can wait until the lock is free and the
// condition has a given value. Not recursive. Timed variants follow the current clock (see Semaphore).
// Satisfies Lockable, so std::lock_guard and std::unique_lock work with it.
class VPLATFORM_EXPORT ConditionLock {
  public:
    explicit ConditionLock(int condition = 0);
    ~ConditionLock();
    ConditionLock(const ConditionLock&) = delete;
    ConditionLock& operator=(const ConditionLock&) = delete;

    void lock();
    void unlock();
    bool try_lock();
    bool tryLock() { return try_lock(); }
    bool lockFor(Duration timeout);  // false on time-out, lock not taken
    bool lockUntil(TimePoint deadline);

    void lockWhenCondition(int condition);
    bool tryLockWhenCondition(int condition);
    bool lockWhenConditionFor(int condition, Duration timeout);
    bool lockWhenConditionUntil(int condition, TimePoint deadline);
    // Sets the condition and releases the lock, waking the threads that wait for it.
    void unlockWithCondition(int condition);

    int condition() const;

  private:
    std::shared_ptr<detail::WaitCore> core_;
    bool locked_ = false;  // guarded by the core's mutex
    int condition_;
};

}  // namespace vplatform
