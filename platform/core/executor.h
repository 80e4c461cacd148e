#pragma once

#include <functional>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// Something that runs work later: the main queue, a serial queue, a run-loop thread, the global
// queue. Clients that deliver results "on a queue the caller names" take one of these.
class VPLATFORM_EXPORT Executor {
  public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace vplatform
