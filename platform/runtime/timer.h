#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/core/vplatform_export.h"
#include "platform/runtime/clock.h"

namespace vplatform {

namespace detail {
class LoopCore;
}

// A one-shot or repeating timer scheduled on a run loop. The run loop keeps a valid timer alive, so
// dropping the handle does not stop it; invalidate() does. A repeating timer fires every `interval`
// from its first deadline; a tick missed while the loop was busy is skipped, not queued up.
class VPLATFORM_EXPORT Timer : public std::enable_shared_from_this<Timer> {
  public:
    using Handler = std::function<void(Timer&)>;

    // After it returns the handler will not start again (a tick running on another thread may finish).
    void invalidate();
    bool isValid() const { return valid_.load(); }
    Duration interval() const { return interval_; }
    bool repeats() const { return repeats_; }

    // Created through RunLoop::scheduleTimer.
    Timer(std::weak_ptr<detail::LoopCore> loop, Duration interval, bool repeats, Handler handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

  private:
    friend class detail::LoopCore;

    void arm(TimePoint deadline);  // on the clock that was current when the timer was made
    void tick();                   // on the loop's thread

    std::weak_ptr<detail::LoopCore> loop_;
    const Duration interval_;
    const bool repeats_;
    Handler handler_;
    std::atomic<bool> valid_{true};

    std::mutex mutex_;  // guards the arming below
    std::weak_ptr<Clock> clock_;
    Clock::TimerId armed_ = 0;
    TimePoint deadline_{};
};

}  // namespace vplatform
