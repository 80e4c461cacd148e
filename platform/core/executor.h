#pragma once

#include <functional>

namespace vplatform {

// Something that runs work later: the main queue, a serial queue, a run-loop thread, the global
// queue. Clients that deliver results "on a queue the caller names" take one of these.
class Executor {
  public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace vplatform
