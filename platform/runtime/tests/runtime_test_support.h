#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/semaphore.h"

namespace vplatform::testing {

// Events recorded from any thread, in the order they happened.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

using Entries = std::vector<std::string>;

// Signals a semaphore when the last copy of the work capturing it is gone.
class SignalWhenReleased {
  public:
    explicit SignalWhenReleased(Semaphore& semaphore) : semaphore_(semaphore) {}
    ~SignalWhenReleased() { semaphore_.signal(); }
    SignalWhenReleased(const SignalWhenReleased&) = delete;
    SignalWhenReleased& operator=(const SignalWhenReleased&) = delete;

  private:
    Semaphore& semaphore_;
};

// A virtual clock installed for the test, and a main queue owned by the test's thread.
class VirtualTimeTest : public ::testing::Test {
  protected:
    VirtualTimeTest() { MainQueue::resetForTesting(); }
    ~VirtualTimeTest() override { MainQueue::resetForTesting(); }

    long elapsedMs() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_).count());
    }
    // "label@ms", the label with the virtual time at which it happened.
    std::string at(const std::string& label) const { return label + "@" + std::to_string(elapsedMs()); }

    std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
    ClockScope scope_{clock_};
    const TimePoint start_ = clock_->now();
};

}  // namespace vplatform::testing
