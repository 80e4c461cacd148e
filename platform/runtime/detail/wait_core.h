#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/clock.h"

namespace vplatform::detail {

// A mutex and a condition variable whose timed waits follow the current clock. A queue's work item
// that blocks here stops counting as busy, so a virtual clock can move on and time it out; whoever
// wakes it counts it busy again before the clock looks.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
  public:
    std::mutex mutex;

    // `lock` holds `mutex`. Waits until `ready()` or `deadline` (none: for ever); returns `ready()`.
    bool wait(std::unique_lock<std::mutex>& lock, const std::optional<TimePoint>& deadline,
              const std::function<bool()>& ready);
    // With `mutex` held, after changing what `ready()` reads.
    void notifyAll();

  private:
    struct Waiter {
        std::uint64_t id;
        long units;
        bool released = false;
        bool timedOut = false;
    };
    void expire(std::uint64_t id);
    void resume(Waiter& w);

    std::condition_variable cv_;
    std::list<Waiter*> waiters_;
    std::uint64_t nextId_ = 1;
};

}  // namespace vplatform::detail
