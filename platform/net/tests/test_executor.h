/*
 * Test helpers that show which thread work runs on. A test hands the collector's callback to the
 * code under test, blocks until enough completions have arrived, then compares the copies it reads
 * out.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/executor.h"
#include "platform/net/http_message.h"
#include "platform/runtime/serial_queue.h"

namespace vplatform::testing {

// The thread a serial queue runs its work on.
inline std::thread::id threadOf(SerialQueue& queue) {
    std::thread::id id;
    queue.sync([&] { id = std::this_thread::get_id(); });
    return id;
}

// Runs work at once, on the posting thread.
class InlineExecutor : public Executor {
  public:
    // The work finishes before post returns, so a caller must not hold a non-recursive mutex that
    // the work also takes.
    void post(std::function<void()> work) override { work(); }
};

// Collects completions with the thread each ran on.
class Completions {
  public:
    std::function<void(HttpResult)> callback() {
        // The lambda keeps a bare `this`, so the collector must outlive the callbacks it hands
        // out.
        return [this](HttpResult r) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(r));
            // Pushed under the same lock as the result, so index i in both vectors belongs to one
            // completion.
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
        };
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
    }
    std::vector<HttpResult> results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<HttpResult> results_;
    std::vector<std::thread::id> threads_;
};

}  // namespace vplatform::testing
