/*
 * Runs queued work one item at a time on another executor: post queues and schedules a drain,
 * which empties the queue.
 */
#include "platform/core/ordered_executor.h"

namespace vplatform {

std::shared_ptr<OrderedExecutor> OrderedExecutor::over(std::shared_ptr<Executor> target) {
    return std::shared_ptr<OrderedExecutor>(new OrderedExecutor(std::move(target)));
}

void OrderedExecutor::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        if (scheduled_) return;
        scheduled_ = true;
    }
    // Posted after the lock is released, because a target that runs work inline would enter drain
    // and lock mutex_ again.
    target_->post([self = shared_from_this()] { self->drain(); });
}

void OrderedExecutor::drain() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                // Cleared under the same lock as the empty check, so a concurrent post is either
                // drained here or schedules a new drain.
                scheduled_ = false;
                return;
            }
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        next();
    }
}

}  // namespace vplatform
