#pragma once

// How the legacy drivers deliver: named delayed calls that replace their own pending request, and
// events to a delegate on the main queue in the order they were raised.
//
// Threads: both classes may be used from any thread. Delayed calls run on the loop they were
// scheduled on; a cancellation reaches them wherever they wait (unlike a per-thread cancel, it cannot
// miss a call armed on another thread). Events run on the main queue, one after the other.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/main_queue.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task_handle.h"

namespace draviton {

// One pending call per name: scheduling a name first cancels the call that name still has pending,
// so a burst of equal requests gives one call, made with what is current when it runs.
class LegacyScheduledCalls {
  public:
    void schedule(std::string_view name, const std::shared_ptr<vplatform::RunLoop>& loop, double seconds,
                  std::function<void()> work);
    // True when a call of that name was pending; it will not run.
    bool cancel(std::string_view name);
    bool isPending(std::string_view name) const;
    void cancelAll();

  private:
    mutable std::mutex mutex_;
    std::map<std::string, vplatform::TaskHandle, std::less<>> pending_;
};

// Events for a delegate that is not owned: each is queued on the main queue; when it runs, the
// delegate of that moment receives it if it still exists (its operations have empty defaults). Work the
// event carries besides the call (`before`, `after`) runs whether or not there is a delegate.
template <typename Delegate>
class LegacyEventPoster {
  public:
    using Call = std::function<void(Delegate&)>;

    void setDelegate(std::weak_ptr<Delegate> delegate) {
        std::lock_guard lock(state_->mutex);
        state_->delegate = std::move(delegate);
    }
    std::shared_ptr<Delegate> delegate() const { return state_->current(); }
    bool hasDelegate() const { return delegate() != nullptr; }

    void post(Call call, std::function<void()> before = {}, std::function<void()> after = {}) {
        // The queued event holds the delegate slot, not the poster, so it may outlive the poster.
        vplatform::MainQueue::shared()->post(
            [state = state_, call = std::move(call), before = std::move(before), after = std::move(after)] {
                if (before) before();
                if (auto d = state->current()) call(*d);
                if (after) after();
            });
    }

  private:
    struct State {
        std::mutex mutex;
        std::weak_ptr<Delegate> delegate;
        std::shared_ptr<Delegate> current() {
            std::lock_guard lock(mutex);
            return delegate.lock();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace draviton
