#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "platform/core/vplatform_export.h"
#include "platform/runtime/run_loop.h"

namespace vplatform {

// A named thread that runs its own run loop until stopped ("sendAndDecodeThread", "timerThread").
// The thread starts at construction; stop() or the destructor discards pending work, invalidates the
// timers and joins the thread.
class VPLATFORM_EXPORT RunLoopThread final : public RunLoop {
  public:
    explicit RunLoopThread(std::string name);
    ~RunLoopThread() override;
    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    // Idempotent. From the loop's own thread it returns at once and the loop ends after the current
    // work; the destructor joins it then.
    void stop();
    bool isStopped() const;

  private:
    std::mutex mutex_;  // guards thread_ against concurrent stops
    std::thread thread_;
};

}  // namespace vplatform
