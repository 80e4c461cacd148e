#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task_handle.h"

namespace vplatform {

namespace detail {
class LoopCore;
}

// A named queue that runs its work one at a time, in the order posted, on a thread of its own.
// The destructor discards pending work and joins the thread.
class VPLATFORM_EXPORT SerialQueue final : public Executor, public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(std::string name);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work) override;
    TaskHandle postAfter(Duration delay, std::function<void()> work);
    // Runs `work` on the queue and waits for it. Calling it from the queue itself would wait for
    // ever, so that throws std::logic_error. Returns false when the queue stopped before running it.
    bool sync(std::function<void()> work);

    bool isCurrent() const;
    const std::string& name() const;
    void stop();  // discards pending work; idempotent

  private:
    std::shared_ptr<detail::LoopCore> core_;
    std::mutex mutex_;  // guards thread_ against concurrent stops
    std::thread thread_;
};

}  // namespace vplatform
