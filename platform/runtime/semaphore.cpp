/*
 * Keeps a count under the mutex of a shared wait core: a signal raises it and notifies, and a wait
 * takes one unit under the same lock that saw it positive, so two waiters cannot take the same
 * unit.
 */
#include "platform/runtime/semaphore.h"

#include "platform/runtime/detail/wait_core.h"

namespace vplatform {

Semaphore::Semaphore(long initial) : core_(std::make_shared<detail::WaitCore>()), count_(initial) {}

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    std::lock_guard lock(core_->mutex);
    ++count_;
    core_->notifyAll();
}

void Semaphore::wait() {
    std::unique_lock lock(core_->mutex);
    core_->wait(lock, std::nullopt, [&] { return count_ > 0; });
    --count_;
}

// Turns the time-out into a deadline on the clock that is current at the call.
bool Semaphore::waitFor(Duration timeout) { return waitUntil(Clock::current()->now() + timeout); }

bool Semaphore::waitUntil(TimePoint deadline) {
    std::unique_lock lock(core_->mutex);
    if (!core_->wait(lock, deadline, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

bool Semaphore::tryWait() {
    std::lock_guard lock(core_->mutex);
    if (count_ <= 0) return false;
    --count_;
    return true;
}

}  // namespace vplatform
