#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace vplatform {

// Runs a function once per guard, however many threads call it; late callers wait until it has
// finished. When the function throws, the exception reaches its caller and the next caller tries
// again. Calling the same guard from inside its function deadlocks.
class Once {
  public:
    template <class F>
    void call(F&& f) {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mutex_);
        if (done_.load(std::memory_order_relaxed)) return;
        std::forward<F>(f)();
        done_.store(true, std::memory_order_release);
    }
    bool done() const { return done_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};

}  // namespace vplatform
