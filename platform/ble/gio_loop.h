#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/vplatform_export.h"

// GLib's types, declared here so that users of the loop need not include GLib.
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vplatform::ble {

// A thread that runs a GLib main context of its own. GDBus calls back in the context that was the
// thread's default when a call was made or a signal subscribed, so everything that talks D-Bus is
// posted here and runs on this one thread, in the order posted.
class VPLATFORM_EXPORT GioLoop {
  public:
    explicit GioLoop(std::string name);
    ~GioLoop();  // stops the thread and drops work not yet run; never call from the loop itself
    GioLoop(const GioLoop&) = delete;
    GioLoop& operator=(const GioLoop&) = delete;

    void post(std::function<void()> work);
    // Runs `work` on the loop and waits for it; runs it at once when called on the loop.
    void runAndWait(const std::function<void()>& work);
    bool onLoop() const { return std::this_thread::get_id() == threadId_; }
    GMainContext* context() const { return context_; }

  private:
    static int drain(void* self);
    void run();

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    bool scheduled_ = false;  // a drain is attached and will take what is queued
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace vplatform::ble
