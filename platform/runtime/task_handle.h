#pragma once

#include <memory>

#include "platform/core/vplatform_export.h"

namespace vplatform {

namespace detail {
struct TaskState;
}

// A handle to one piece of delayed or tagged work. Copies refer to the same work; an empty handle
// (from a stopped queue) is never pending.
class VPLATFORM_EXPORT TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    // True when the work had not started and now never will. Its captures are released at once.
    bool cancel();
    bool isPending() const;    // neither started nor cancelled
    bool isCancelled() const;  // cancelled before it started (by this handle, cancelAll or a stop)

  private:
    std::shared_ptr<detail::TaskState> state_;
};

}  // namespace vplatform
