#include "platform/runtime/worker_thread.h"

#include "platform/runtime/detail/loop_core.h"

namespace vplatform {

WorkerThread::WorkerThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
    // The thread holds its own copies: it may outlive this object (see join()).
    thread_ = std::thread([name = name_, finished = finished_, body = std::move(body)]() mutable {
        detail::nameThisThread(name);
        detail::runGuarded(name, body);
        body = nullptr;  // what the body captured goes before the thread counts as finished
        finished->store(true);
    });
    id_ = thread_.get_id();
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void WorkerThread::detach() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.detach();
}

}  // namespace vplatform
