#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// Runs work one at a time, in the order posted, on whatever executor it wraps. Clients that report
// a sequence of states on a queue the caller names keep their order even when that queue is a
// concurrent pool.
class VPLATFORM_EXPORT OrderedExecutor final : public Executor,
                                               public std::enable_shared_from_this<OrderedExecutor> {
  public:
    static std::shared_ptr<OrderedExecutor> over(std::shared_ptr<Executor> target);

    void post(std::function<void()> work) override;
    const std::shared_ptr<Executor>& target() const { return target_; }

  private:
    explicit OrderedExecutor(std::shared_ptr<Executor> target) : target_(std::move(target)) {}
    void drain();

    const std::shared_ptr<Executor> target_;
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool scheduled_ = false;  // a drain is posted to the target and has not yet emptied the queue
};

}  // namespace vplatform
