#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// A named thread for one long body that blocks in waits of its own (a reader on a link, a writer on
// its mailbox). It belongs to no queue: a virtual clock neither waits for it nor counts it busy.
//
// join() or the destructor waits for the body. Called on the thread itself (its body let go of the
// last reference to its owner), they let the thread end on its own instead: the body must then touch
// nothing of its owner after that point. Several threads may join at once; each returns once the body
// has. A body that throws is logged, as queue work is.
class VPLATFORM_EXPORT WorkerThread {
  public:
    WorkerThread(std::string name, std::function<void()> body);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void join();
    // Lets the thread end on its own, for an owner that must not wait for it (one that a thread
    // waiting for the caller would wait for in turn).
    void detach();
    bool isCurrent() const { return id_ == std::this_thread::get_id(); }
    bool finished() const { return finished_->load(); }  // the body has returned
    const std::string& name() const { return name_; }

  private:
    const std::string name_;
    const std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;  // one join at a time
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace vplatform
