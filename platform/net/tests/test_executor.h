#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/executor.h"
#include "platform/net/http_message.h"

namespace vplatform::testing {

// A serial queue on a thread of its own, enough to tell where a completion ran.
class ThreadExecutor : public Executor {
  public:
    ThreadExecutor() : thread_([this] { run(); }) {}
    ~ThreadExecutor() override {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(work));
        }
        cv_.notify_all();
    }
    std::thread::id threadId() const { return thread_.get_id(); }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// Collects completions with the thread each ran on.
class Completions {
  public:
    std::function<void(HttpResult)> callback() {
        return [this](HttpResult r) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(r));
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
