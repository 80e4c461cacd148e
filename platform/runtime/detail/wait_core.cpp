/*
 * Blocks threads on a condition variable while keeping the activity count honest. A wait registers
 * itself, gives up the units its thread holds and sleeps; a notify or an expired virtual deadline
 * restores those units before the thread runs again. The mutex guards the waiter list, whose
 * entries live on the stacks of the waiting threads.
 */
#include "platform/runtime/detail/wait_core.h"

#include <algorithm>

#include "platform/runtime/detail/activity.h"

namespace vplatform::detail {

bool WaitCore::wait(std::unique_lock<std::mutex>& lock, const std::optional<TimePoint>& deadline,
                    const std::function<bool()>& ready) {
    if (ready()) return true;
    const auto clock = Clock::current();
    if (deadline && *deadline <= clock->now()) return false;

    Waiter self{nextId_++, heldUnits()};
    waiters_.push_back(&self);

    Clock::TimerId armed = 0;
    std::optional<std::chrono::steady_clock::time_point> realDeadline;
    if (deadline) {
        if (clock->isVirtual()) {
            armed = clock->scheduleAt(*deadline, [weak = weak_from_this(), id = self.id] {
                if (const auto core = weak.lock()) core->expire(id);
            });
            // The clock may have passed the deadline since the look above; the timer would then fire
            // only when it next moves.
            if (*deadline <= clock->now()) {
                clock->cancelScheduled(armed);
                waiters_.remove(&self);
                return ready();
            }
        } else {
            realDeadline = std::chrono::steady_clock::now() + (*deadline - clock->now());
        }
    }

    auto& activity = Activity::instance();
    bool result = false;
    for (;;) {
        // resume() took the units back, so a wake-up that leaves ready() false has to release them
        // again before sleeping.
        if (self.units > 0 && !self.released) {
            activity.sub(self.units);
            self.released = true;
        }
        if (realDeadline) {
            if (cv_.wait_until(lock, *realDeadline) == std::cv_status::timeout) {
                result = ready();
                break;
            }
        } else {
            cv_.wait(lock);
        }
        // Tested before timedOut, so a condition met at the deadline counts as success.
        if (ready()) {
            result = true;
            break;
        }
        if (self.timedOut) break;
    }

    waiters_.remove(&self);
    // Still released after a real timeout or a spurious wake-up; after a notify, resume() has
    // already restored the units.
    if (self.released) activity.add(self.units);
    if (armed) clock->cancelScheduled(armed);
    return result;
}

void WaitCore::resume(Waiter& w) {
    // Count the waiter busy again now, before a virtual clock can look, rather than when its
    // thread gets round to it.
    if (w.released) {
        Activity::instance().add(w.units);
        w.released = false;
    }
}

void WaitCore::notifyAll() {
    for (Waiter* w : waiters_) resume(*w);
    cv_.notify_all();
}

void WaitCore::expire(std::uint64_t id) {
    std::lock_guard lock(mutex);
    // Looked up by id because the wait may have returned, and its stack entry gone, before the
    // timer ran.
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](Waiter* w) { return w->id == id; });
    if (it == waiters_.end()) return;
    (*it)->timedOut = true;
    resume(**it);
    cv_.notify_all();
}

}  // namespace vplatform::detail
