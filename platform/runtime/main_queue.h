#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/vplatform_export.h"
#include "platform/runtime/run_loop.h"

namespace vplatform {

namespace detail {
class ThreadExit;
}

// The main queue and the main run loop. The host pumps it from its main thread (runFor, runUntil) or
// starts it on a thread of its own. The main thread is the thread that pumps it: the own thread while
// started, else the thread that pumped it last (at first, the thread that created it).
class VPLATFORM_EXPORT MainQueue final : public RunLoop {
  public:
    static std::shared_ptr<MainQueue> shared();
    // Stops and discards the current instance (its pending work never runs); the next shared()
    // makes a fresh one owned by the calling thread.
    static void resetForTesting();

    ~MainQueue() override;

    // The instance if one exists, without making one.
    static std::shared_ptr<MainQueue> existing();

    bool isMainThread() const;
    bool isCurrent() const override { return isMainThread(); }

    // Runs work for `duration`; under a virtual clock this moves that clock by `duration`.
    void runFor(Duration duration);
    // Runs work until `predicate` answers true or `timeout` passes; returns the predicate's last
    // answer. Under a virtual clock the time-out is virtual: while every queue is idle, the clock
    // jumps to the next deadline, so a 30 s time-out is reached at once when nothing else happens.
    bool runUntil(const std::function<bool()>& predicate, Duration timeout);
    // Runs what is ready now, without waiting. Returns how many were run.
    std::size_t runPending();

    // For hosts without a loop of their own. Pumping from another thread meanwhile is a logic error.
    void startOnOwnThread();
    void stop();  // ends the own thread; queued work stays for the next pump
    bool isRunningOnOwnThread() const;

    MainQueue();  // use shared(); public for make_shared

    // Runtime internal: runs what is ready when no other thread owns the queue. Returns how many ran.
    std::size_t pumpIfFree();
    // Runtime internal: the stop at process exit, bounded in time.
    void shutDownForExit();

  private:
    class PumpScope;
    friend class PumpScope;

    void stopOwnThread(bool bounded);

    mutable std::mutex mutex_;  // guards the fields below
    std::thread ownThread_;
    std::shared_ptr<std::atomic<bool>> ownKeepRunning_;
    std::shared_ptr<detail::ThreadExit> ownExit_;
    bool ownRunning_ = false;
    std::thread::id ownThreadId_;
    std::thread::id pumper_;  // thread inside runFor/runUntil/runPending, if any
    int pumpDepth_ = 0;
    std::thread::id lastPumper_;  // the main thread when nobody pumps
};

}  // namespace vplatform
