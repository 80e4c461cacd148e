#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/timer.h"

namespace vplatform {

namespace detail {
class LoopCore;
}

// A thread's run loop: FIFO work, delayed work that can be cancelled one by one or by target, and
// timers. RunLoopThread and MainQueue are the two kinds; SerialQueue uses the same machinery.
// Every operation may be called from any thread. Work never runs after the loop stopped; work that
// throws is logged and the loop goes on.
class VPLATFORM_EXPORT RunLoop : public Executor, public std::enable_shared_from_this<RunLoop> {
  public:
    ~RunLoop() override;

    void post(std::function<void()> work) override;
    // Tagged with a target (any address identifying the requester), so cancelAll(target) drops it.
    void post(const void* target, std::function<void()> work);
    // Runs `work` once `delay` has passed on the current clock. A delay of zero or less posts at once.
    TaskHandle postAfter(Duration delay, std::function<void()> work, const void* target = nullptr);
    // Cancels every tagged or delayed work of `target` not yet started; returns how many.
    std::size_t cancelAll(const void* target);

    // Fires `handler` on this loop after `interval`, and every `interval` after that when `repeats`.
    // Intervals of repeating timers are at least 0.1 ms.
    std::shared_ptr<Timer> scheduleTimer(Duration interval, bool repeats, Timer::Handler handler);

    virtual bool isCurrent() const;  // called from the thread that runs this loop
    const std::string& name() const;

    // The loop the calling thread runs: its RunLoopThread, or the main queue on the main thread;
    // null elsewhere. Valid while the calling thread runs it.
    static RunLoop* current();

  protected:
    explicit RunLoop(std::shared_ptr<detail::LoopCore> core);
    const std::shared_ptr<detail::LoopCore>& core() const { return core_; }

  private:
    std::shared_ptr<detail::LoopCore> core_;
};

}  // namespace vplatform
