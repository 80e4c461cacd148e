#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/timer.h"

namespace vplatform {
class RunLoop;
}

namespace vplatform::detail {

class LoopCore;

// One piece of cancellable work. Whoever moves `phase` away from Pending owns `work`.
struct TaskState {
    enum Phase : int { Pending, Started, Cancelled };

    TaskState(std::function<void()> w, const void* t, std::weak_ptr<LoopCore> l)
        : work(std::move(w)), target(t), loop(std::move(l)) {}

    bool start(std::function<void()>& out);
    // Cancels without telling the loop (the loop already dropped it); true when it was pending.
    bool cancelQuietly();
    void setArmed(const std::shared_ptr<Clock>& clock, Clock::TimerId id);
    void disarm();

    std::function<void()> work;
    const void* const target;
    const std::weak_ptr<LoopCore> loop;
    std::atomic<int> phase{Pending};

    std::mutex armMutex;
    std::weak_ptr<Clock> clock;
    Clock::TimerId armed = 0;
};

// The queue behind every run loop and serial queue: ready work in FIFO order, delayed work, tags for
// cancelAll, and the timers it keeps alive. Delayed work under the real clock waits in the loop
// itself: the thread that runs or pumps the loop sleeps until the earliest deadline and runs the work
// there, so no other thread wakes to hand it over. Under a virtual clock it is armed on that clock.
class LoopCore : public std::enable_shared_from_this<LoopCore> {
  public:
    explicit LoopCore(std::string name) : name_(std::move(name)) {}
    ~LoopCore();

    const std::string& name() const { return name_; }

    void post(std::function<void()> work);
    TaskHandle postTask(const void* target, std::function<void()> work);
    TaskHandle postAfter(Duration delay, std::function<void()> work, const void* target);
    std::size_t cancelAll(const void* target);
    std::shared_ptr<Timer> scheduleTimer(Duration interval, bool repeats, Timer::Handler handler);

    // Runs one ready item (delayed work that fell due counts as ready); false when none is ready or
    // the loop stopped.
    bool runOne();
    std::size_t readyCount();
    // The earliest deadline of delayed work waiting in the loop itself, if any.
    std::optional<std::chrono::steady_clock::time_point> nextDue();
    // Blocks until work is ready, the loop stops or `realDeadline` passes; true when work is ready.
    bool waitForWork(std::chrono::steady_clock::time_point realDeadline);
    // Runs work as it comes until the loop stops or `keepRunning` turns false (see wake()).
    void runWhile(const std::atomic<bool>& keepRunning);
    void wake();

    // Discards pending work, cancels delayed work and invalidates timers; nothing runs afterwards.
    void stop();
    bool stopped() const;

    std::thread::id runner() const { return runner_.load(); }
    // The loop a thread pumps while it waits on runtime activity (the main queue): work posted to it
    // wakes that thread.
    void setPumpedWhileWaiting() { pumpedWhileWaiting_ = true; }
    void setRunner(std::thread::id id) { runner_.store(id); }

    // From TaskState and Timer.
    void makeReady(const std::shared_ptr<TaskState>& task);
    void forget(TaskState* task);
    void forgetTimer(Timer* timer);

  private:
    struct Item {
        std::function<void()> work;
        std::shared_ptr<TaskState> task;
    };
    using RealPoint = std::chrono::steady_clock::time_point;
    // Deadline, then arming order for ties.
    using DueKey = std::pair<RealPoint, std::uint64_t>;
    struct Delayed {
        std::shared_ptr<TaskState> task;
        std::optional<DueKey> due;  // set when it waits in `due_`, unset when armed on a virtual clock
    };
    // Moves delayed work whose deadline has passed behind the ready work, in deadline order. Called
    // before every post and every look at the ready work, so work posted after a deadline runs after
    // the work that fell due then, as if a timer had posted it on time.
    void promoteDueLocked();
    void dropDelayedLocked(TaskState* task);
    // Waits on cv_ until notified or the earliest local deadline (at most `until`). `runner`: the wait
    // of the thread that runs the loop (runWhile), whose wake-up time postAfter reads.
    void waitLocked(std::unique_lock<std::mutex>& lock, std::optional<RealPoint> until, bool runner = false);
    // True when every thread asleep on cv_ wakes by `at` anyway: delayed work due then needs no wake.
    bool sleepersWakeByLocked(RealPoint at) const;
    bool popLocked(Item& out, bool& outermost);
    void untagLocked(TaskState* task);
    void runItem(Item& item, bool outermost);
    // The loop counts as one unit of activity while it has work ready or running.
    void markBusyLocked();
    void wakeAfterUnlock(std::unique_lock<std::mutex>& lock);
    void settleBusyLocked();

    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> ready_;
    bool stopped_ = false;
    bool busy_ = false;
    int runningDepth_ = 0;  // nested runs on the pumping thread (main queue)
    std::unordered_map<TaskState*, Delayed> delayed_;
    std::map<DueKey, std::shared_ptr<TaskState>> due_;
    std::uint64_t nextDueSeq_ = 0;
    std::unordered_map<const void*, std::vector<std::shared_ptr<TaskState>>> tagged_;
    std::unordered_map<Timer*, std::shared_ptr<Timer>> timers_;
    std::atomic<std::thread::id> runner_{};
    bool pumpedWhileWaiting_ = false;
    // Threads asleep in waitLocked: the runner's (and when it wakes), and any others (waitForWork).
    bool runnerAsleep_ = false;
    std::optional<RealPoint> runnerWakesAt_;
    int otherSleepers_ = 0;
};

// Lets a shutdown at process exit wait a bounded time for a thread: a work item stuck for ever must
// not hang the exit.
class ThreadExit {
  public:
    void mark();
    bool waitFor(Duration bound);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};
// Joins `thread` once it has marked `exit`, or detaches it after `bound`.
void joinWithin(std::thread& thread, ThreadExit& exit, Duration bound);
constexpr Duration kExitJoinBound = std::chrono::seconds(1);

// The run loop the calling thread runs (set by RunLoopThread and while the main queue is pumped).
RunLoop*& currentLoopSlot();

// Gives a thread a short name for debuggers and logs of the OS.
void nameThisThread(const std::string& name);
// For threads that sleep until deadlines: the kernel's default slack lets such a wake-up come
// 50 us late, which adds up over the many short waits of a reader exchange.
void tightenTimerSlack();

// Runs work, logging what it throws instead of ending the process.
void runGuarded(const std::string& loopName, const std::function<void()>& work);

// The main queue if it exists: pumps it when no other thread owns it. Returns how many ran.
std::size_t pumpMainQueueIfFree();

}  // namespace vplatform::detail
