#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/core/vplatform_export.h"

namespace vplatform {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using SystemTimePoint = std::chrono::system_clock::time_point;

// Seconds as the callers' protocols count them (0.12 s between blocks, 30 s time-outs).
constexpr Duration secondsToDuration(double seconds) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Where the runtime reads time and arms its delays. Every queue, run loop, timer and timed wait asks
// the process-wide current clock (Clock::current()), so that a test can install a VirtualClock and
// run time-outs of minutes instantly; production keeps the system clock.
class VPLATFORM_EXPORT Clock {
  public:
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;              // monotonic
    virtual SystemTimePoint systemNow() const = 0;  // wall clock
    virtual bool isVirtual() const { return false; }

    // Calls `fire` once at `deadline` (on a runtime thread for real clocks, on the advancing thread
    // for a virtual one). `fire` must be short: the queues use it only to hand work over. A deadline
    // that has passed fires as soon as possible. `repeating` marks the arming of a repeating timer,
    // which a virtual clock's advanceUntilIdle() does not wait for. Returns 0 when the runtime is
    // shutting down and nothing was armed.
    virtual TimerId scheduleAt(TimePoint deadline, std::function<void()> fire, bool repeating = false);
    // True when the entry was still armed; it will not fire.
    virtual bool cancelScheduled(TimerId id);

    static std::shared_ptr<Clock> current();
    static std::shared_ptr<Clock> system();  // the real clock, the default current one
};

// Time as the clock installed for the process reads it.
VPLATFORM_EXPORT TimePoint monotonicNow();
VPLATFORM_EXPORT SystemTimePoint wallClockNow();

// The real clocks: steady_clock and system_clock.
class VPLATFORM_EXPORT SystemClock final : public Clock {
  public:
    TimePoint now() const override;
    SystemTimePoint systemNow() const override;
};

// Time that moves only when a test moves it. Delayed work of every queue fires in deadline order
// (ties in the order they were armed); after each deadline the clock waits until every queue has run
// what became ready, so work fired at 1 s can arm work for 1.5 s before 2 s is reached. While it
// waits, the thread that advances pumps the main queue unless another thread owns it.
class VPLATFORM_EXPORT VirtualClock final : public Clock, public std::enable_shared_from_this<VirtualClock> {
  public:
    // Starts at an arbitrary monotonic origin and at the real wall time.
    VirtualClock();
    explicit VirtualClock(SystemTimePoint wallStart);

    TimePoint now() const override;
    SystemTimePoint systemNow() const override;
    bool isVirtual() const override { return true; }
    TimerId scheduleAt(TimePoint deadline, std::function<void()> fire, bool repeating = false) override;
    bool cancelScheduled(TimerId id) override;

    // Shifts the wall clock only, as a user changing the device's time would.
    void setSystemNow(SystemTimePoint wall);

    // Moves time forward, firing every deadline reached on the way in order. A target in the past
    // only runs what is due.
    void advance(Duration by);
    void advanceTo(TimePoint target);
    // Runs what is ready and due without moving time.
    void runUntilIdle();
    // Moves time deadline by deadline until only repeating timers remain armed or the next deadline
    // lies more than `limit` ahead. True when nothing but repeating timers remains.
    bool advanceUntilIdle(Duration limit = std::chrono::hours(24));

    std::optional<TimePoint> nextDeadline() const;
    std::size_t pendingCount() const;  // armed entries, repeating timers included

    // Real time that waiting for the queues to go idle may take before the clock moves on anyway
    // (with a warning): a queue that blocks outside the runtime's waits would otherwise hang a test.
    void setSettleTimeout(Duration realTime);

    // Fires the earliest deadline if it is not after `limit`, moving time there, without waiting for
    // the work it hands over. False when nothing is due by `limit`.
    bool fireNextDue(TimePoint limit);
    // Waits until every queue is idle; returns early once `done` (if given) answers true.
    void settle(const std::function<bool()>& done = {});

  private:
    struct Entry {
        std::function<void()> fire;
        bool repeating;
    };
    using Key = std::pair<TimePoint, TimerId>;

    mutable std::mutex mutex_;
    TimePoint now_;
    SystemTimePoint wallOrigin_;
    TimePoint monoOrigin_;
    std::map<Key, Entry> entries_;
    std::unordered_map<TimerId, TimePoint> deadlines_;
    TimerId nextId_ = 1;
    Duration settleTimeout_ = std::chrono::seconds(5);
};

// Installs a clock as the process-wide current clock for its lifetime, then restores the previous.
class VPLATFORM_EXPORT ClockScope {
  public:
    explicit ClockScope(std::shared_ptr<Clock> clock);
    ~ClockScope();
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;

  private:
    std::shared_ptr<Clock> previous_;
};

// Marks work in progress outside the runtime's queues (a request on a socket, a device exchange),
// so that a virtual clock does not move past it while it lasts. Real clocks ignore it.
class VPLATFORM_EXPORT WorkInProgress {
  public:
    WorkInProgress();
    ~WorkInProgress();
    WorkInProgress(WorkInProgress&& other) noexcept;
    WorkInProgress& operator=(WorkInProgress&& other) noexcept;
    WorkInProgress(const WorkInProgress&) = delete;
    WorkInProgress& operator=(const WorkInProgress&) = delete;

    void end();  // early end; the destructor then does nothing

  private:
    bool active_ = true;
};

}  // namespace vplatform
