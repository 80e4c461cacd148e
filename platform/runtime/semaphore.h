#pragma once

#include <memory>

#include "platform/core/vplatform_export.h"
#include "platform/runtime/clock.h"

namespace vplatform {

namespace detail {
class WaitCore;
}

// A counting semaphore. Timed waits follow the current clock: under a virtual clock a wait of 30 s
// times out when the test has advanced 30 s.
class VPLATFORM_EXPORT Semaphore {
  public:
    explicit Semaphore(long initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    bool waitFor(Duration timeout);  // false on time-out
    bool waitUntil(TimePoint deadline);
    bool tryWait();

  private:
    std::shared_ptr<detail::WaitCore> core_;
    long count_;  // guarded by the core's mutex
};

}  // namespace vplatform
