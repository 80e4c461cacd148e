#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task_handle.h"

namespace vplatform {

namespace detail {
class ThreadExit;
}

enum class QueuePriority { Default, Background };

// The process-wide concurrent queues: work runs on a pool of threads, several at a time, in no
// promised order. Background work has a smaller pool of its own so it never holds up default work.
// A pool must not be destroyed by its own work.
class VPLATFORM_EXPORT GlobalQueue final : public Executor, public std::enable_shared_from_this<GlobalQueue> {
  public:
    static std::shared_ptr<GlobalQueue> shared(QueuePriority priority = QueuePriority::Default);

    // Use shared(); public for make_shared and for tests that want a pool of their own.
    GlobalQueue(std::string name, std::size_t threads, bool background = false);
    ~GlobalQueue() override;
    GlobalQueue(const GlobalQueue&) = delete;
    GlobalQueue& operator=(const GlobalQueue&) = delete;

    void post(std::function<void()> work) override;
    TaskHandle postAfter(Duration delay, std::function<void()> work);

    // Discards pending work and joins the pool; idempotent. `bounded` waits at most a moment for
    // running work and then lets the threads go (for the shutdown at process exit).
    void stop(bool bounded = false);

  private:
    void workerLoop(bool background);

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> ready_;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
    std::size_t threadCount_ = 0;
    std::size_t exited_ = 0;
    const std::shared_ptr<detail::ThreadExit> exit_;
};

// Runs `work` on `executor` once `delay` has passed on the current clock. The executor is kept alive
// until then (or until the returned handle cancels the work).
VPLATFORM_EXPORT TaskHandle dispatchAfter(std::shared_ptr<Executor> executor, Duration delay,
                                          std::function<void()> work);

}  // namespace vplatform
