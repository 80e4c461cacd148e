/*
 * Runs queued work in FIFO order and feeds that queue from delayed tasks and timers. Under the
 * system clock, delayed work waits in a deadline map that the loop inspects itself; under another
 * clock, that clock hands it back when due. A task's atomic phase settles whether running or
 * cancelling wins, so a cancelled entry may linger in a container and is skipped later. The loop
 * holds one unit of activity from its first ready item until nothing is ready or running. Stopping
 * is final, and work posted afterwards is discarded.
 */
#include "platform/runtime/detail/loop_core.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <exception>

#include "platform/core/log.h"
#include "platform/runtime/detail/activity.h"

namespace vplatform {
namespace detail {
namespace {

// Repeating timers below this would spin the loop; the same floor the platform's timers use.
constexpr Duration kMinRepeatInterval = std::chrono::microseconds(100);

}  // namespace

void runGuarded(const std::string& loopName, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        log(LogLevel::Error, "runtime", "work on " + loopName + " threw: " + e.what());
    } catch (...) {
        log(LogLevel::Error, "runtime", "work on " + loopName + " threw a non-standard exception");
    }
}

// Returned by reference so that callers assign through it. Each thread has its own slot, null
// until set.
RunLoop*& currentLoopSlot() {
    thread_local RunLoop* loop = nullptr;
    return loop;
}

void nameThisThread(const std::string& name) {
    // The kernel keeps 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void tightenTimerSlack() {
    // 1 ns is the least the kernel takes; failure leaves the default.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// Notifying with the mutex held keeps waitFor from returning, and its caller from destroying this
// object, before notify_all is done.
void ThreadExit::mark() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
}

bool ThreadExit::waitFor(Duration bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return done_; });
}

// A thread cannot join itself, so that case detaches without waiting. After a detach the thread
// may still be running, and whatever it uses must outlive it.
void joinWithin(std::thread& thread, ThreadExit& exit, Duration bound) {
    if (!thread.joinable()) return;
    if (thread.get_id() != std::this_thread::get_id() && exit.waitFor(bound)) {
        thread.join();
    } else {
        thread.detach();
    }
}

// TaskState

bool TaskState::start(std::function<void()>& out) {
    int expected = Pending;
    // This exchange and the one in cancelQuietly() compete for the same Pending value, so one of
    // them wins and the loser leaves `work` alone.
    if (!phase.compare_exchange_strong(expected, Started)) return false;
    out = std::move(work);
    return true;
}

bool TaskState::cancelQuietly() {
    int expected = Pending;
    if (!phase.compare_exchange_strong(expected, Cancelled)) return false;
    // The phase has to change before this. setArmed() checks the phase under armMutex, so either
    // the timer id is already stored and disarm() finds it, or setArmed() sees the new phase and
    // cancels the timer itself.
    disarm();
    // Handles may keep the task alive for long; moving the work out destroys its captures on
    // return instead.
    auto dropped = std::move(work);
    return true;
}

void TaskState::setArmed(const std::shared_ptr<Clock>& armedOn, Clock::TimerId id) {
    {
        std::lock_guard lock(armMutex);
        if (phase.load() == Pending) {
            clock = armedOn;
            armed = id;
            return;
        }
    }
    // Cancelled while being armed: nobody else will disarm it.
    if (id) armedOn->cancelScheduled(id);
}

void TaskState::disarm() {
    std::shared_ptr<Clock> armedOn;
    Clock::TimerId id = 0;
    {
        std::lock_guard lock(armMutex);
        armedOn = clock.lock();
        id = armed;
        armed = 0;
    }
    // Called without armMutex held. The id was zeroed above, so a second disarm() does nothing.
    if (armedOn && id) armedOn->cancelScheduled(id);
}

// LoopCore

LoopCore::~LoopCore() { stop(); }

void LoopCore::post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();  // the work's captures die outside the lock
        return;
    }
    promoteDueLocked();
    ready_.push_back(Item{std::move(work), nullptr});
    markBusyLocked();
    wakeAfterUnlock(lock);
}

TaskHandle LoopCore::postTask(const void* target, std::function<void()> work) {
    auto task = std::make_shared<TaskState>(std::move(work), target, weak_from_this());
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        // The caller still gets a handle, one that reports the task as cancelled.
        task->cancelQuietly();
        return TaskHandle(task);
    }
    promoteDueLocked();
    if (target) tagged_[target].push_back(task);
    ready_.push_back(Item{{}, task});
    markBusyLocked();
    wakeAfterUnlock(lock);
    return TaskHandle(task);
}

TaskHandle LoopCore::postAfter(Duration delay, std::function<void()> work, const void* target) {
    // A zero or negative delay involves no clock and takes its place in FIFO order with other
    // posts.
    if (delay <= Duration::zero()) return postTask(target, std::move(work));
    auto task = std::make_shared<TaskState>(std::move(work), target, weak_from_this());
    const auto clock = Clock::current();
    const bool local = dynamic_cast<const SystemClock*>(clock.get()) != nullptr;
    {
        std::unique_lock lock(mutex_);
        if (stopped_) {
            lock.unlock();
            task->cancelQuietly();
            return TaskHandle(task);
        }
        if (target) tagged_[target].push_back(task);
        if (local) {
            const DueKey key{std::chrono::steady_clock::now() + delay, nextDueSeq_++};
            // Only a new front of the map can require an earlier wake-up. With the first deadline
            // 50 ms away, a task due in 80 ms changes nothing, while one due in 20 ms does. An
            // equal deadline has a higher sequence number and so is not earliest.
            const bool earliest = due_.empty() || key < due_.begin()->first;
            due_.emplace(key, task);
            delayed_.emplace(task.get(), Delayed{task, key});
            // The thread that runs the loop sleeps until the earliest deadline it knew of; it arms
            // its own work while awake, and one that wakes before this deadline anyway (a guard
            // timer pushed back on every frame) looks at it then.
            if (earliest && runner_.load() != std::this_thread::get_id()) {
                // The earliest entry may still be later than the runner's wake-up. If the runner
                // sleeps until 16 ms for a task since cancelled, a new task due at 32 ms needs no
                // notify: the runner wakes at 16 and then sleeps again until 32.
                const bool wakeSleepers = !sleepersWakeByLocked(key.first);
                const bool wakePump = pumpedWhileWaiting_;
                lock.unlock();
                // Each sleeper may have too late a bound, so all of them must recompute it.
                if (wakeSleepers) cv_.notify_all();
                Activity::instance().touch(wakePump);
            }
            return TaskHandle(task);
        }
        // Entered before the clock is asked to fire, because makeReady() accepts just those tasks
        // it finds here.
        delayed_.emplace(task.get(), Delayed{task, std::nullopt});
    }
    // Scheduled with mutex_ released, since the callback locks it in makeReady(). The weak
    // reference keeps a pending timer from holding the loop alive.
    const auto id = clock->scheduleAt(clock->now() + delay, [weak = weak_from_this(), task] {
        if (const auto core = weak.lock()) core->makeReady(task);
    });
    task->setArmed(clock, id);
    return TaskHandle(task);
}

void LoopCore::makeReady(const std::shared_ptr<TaskState>& task) {
    std::unique_lock lock(mutex_);
    // Erasing the entry claims the task. A timer that fires after forget(), cancelAll() or stop()
    // took the entry finds nothing and adds no work.
    if (stopped_ || delayed_.erase(task.get()) == 0) return;
    if (task->phase.load() != TaskState::Pending) return;
    promoteDueLocked();
    ready_.push_back(Item{{}, task});
    markBusyLocked();
    wakeAfterUnlock(lock);
}

void LoopCore::wakeAfterUnlock(std::unique_lock<std::mutex>& lock) {
    // Woken while the poster still held the lock, the sleeper would only block on it again.
    const bool wakePump = pumpedWhileWaiting_;
    lock.unlock();
    // One new item needs one sleeper. A thread that pumps this loop may be blocked on activity
    // instead of cv_, hence the separate touch below.
    cv_.notify_one();
    if (wakePump) Activity::instance().touch(true);
}

void LoopCore::promoteDueLocked() {
    // Spares a clock read on each post while nothing is delayed.
    if (due_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    // With deadlines at 10, 20 and 40 ms and now at 30, the first two move in that order and the
    // third stays.
    while (!due_.empty() && due_.begin()->first.first <= now) {
        // The extracted node keeps its reference to the task while the matching entry in delayed_
        // is erased.
        auto node = due_.extract(due_.begin());
        delayed_.erase(node.mapped().get());
        // TaskHandle::cancel() changes the phase before it calls forget(), so a cancelled task can
        // still be met here.
        if (node.mapped()->phase.load() != TaskState::Pending) continue;
        ready_.push_back(Item{{}, std::move(node.mapped())});
        markBusyLocked();
    }
}

void LoopCore::dropDelayedLocked(TaskState* task) {
    const auto it = delayed_.find(task);
    if (it == delayed_.end()) return;
    if (it->second.due) due_.erase(*it->second.due);
    delayed_.erase(it);
}

void LoopCore::waitLocked(std::unique_lock<std::mutex>& lock, std::optional<RealPoint> until, bool runner) {
    // A caller's bound of 100 ms with delayed work due at 40 ms sleeps until 40. Callers loop and
    // look again, as the return does not say what ended the wait.
    if (!due_.empty() && (!until || due_.begin()->first.first < *until)) until = due_.begin()->first.first;
    if (runner) {
        // Set with mutex_ held, which the wait releases atomically, so postAfter() sees the runner
        // either awake or asleep with its true wake-up time.
        runnerAsleep_ = true;
        runnerWakesAt_ = until;
    } else {
        ++otherSleepers_;
    }
    if (until) {
        cv_.wait_until(lock, *until);
    } else {
        cv_.wait(lock);
    }
    if (runner) {
        runnerAsleep_ = false;
    } else {
        --otherSleepers_;
    }
}

bool LoopCore::sleepersWakeByLocked(RealPoint at) const {
    // The bounds of other sleepers are not recorded, so a single one forces a notify. A runner
    // without a bound sleeps until notified and fails the test too. One waking at 16 ms covers
    // work due at 20 but not at 10.
    return runnerAsleep_ && otherSleepers_ == 0 && runnerWakesAt_ && *runnerWakesAt_ <= at;
}

void LoopCore::untagLocked(TaskState* task) {
    if (!task->target) return;
    const auto it = tagged_.find(task->target);
    if (it == tagged_.end()) return;
    auto& list = it->second;
    const auto pos = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.get() == task; });
    if (pos != list.end()) {
        std::swap(*pos, list.back());  // order within a target does not matter for cancelling
        list.pop_back();
    }
    // Removing empty lists keeps the map from growing with each target ever used.
    if (list.empty()) tagged_.erase(it);
}

// A cancelled item already in ready_ stays there and still counts in readyCount(); runItem() later
// drops it because start() fails.
void LoopCore::forget(TaskState* task) {
    std::shared_ptr<TaskState> keep;  // released outside the lock
    std::lock_guard lock(mutex_);
    if (const auto it = delayed_.find(task); it != delayed_.end()) {
        // Both maps hold references to the task. This copy outlives their entries, and being
        // declared before the lock it is released after it.
        keep = it->second.task;
        dropDelayedLocked(task);
    }
    untagLocked(task);
}

std::size_t LoopCore::cancelAll(const void* target) {
    // Null marks work posted without a target, which is never tagged.
    if (!target) return 0;
    std::vector<std::shared_ptr<TaskState>> tasks;
    {
        std::lock_guard lock(mutex_);
        const auto it = tagged_.find(target);
        if (it == tagged_.end()) return 0;
        // The list is taken under the lock but cancelled after it, because cancelling destroys
        // captures whose destructors may call back into this loop.
        tasks = std::move(it->second);
        tagged_.erase(it);
        for (const auto& task : tasks) dropDelayedLocked(task.get());
    }
    // Counts tasks this call cancelled itself. If three were tagged and a handle cancels one
    // meanwhile, the result is 2.
    return static_cast<std::size_t>(
        std::count_if(tasks.begin(), tasks.end(), [](const auto& task) { return task->cancelQuietly(); }));
}

std::shared_ptr<Timer> LoopCore::scheduleTimer(Duration interval, bool repeats, Timer::Handler handler) {
    // The floor also keeps the interval that tick() divides by above zero. One-shot timers keep
    // their interval as given.
    if (repeats) interval = std::max(interval, kMinRepeatInterval);
    auto timer = std::make_shared<Timer>(weak_from_this(), interval, repeats, std::move(handler));
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            // After a stop the caller gets an invalid timer, not a null pointer.
            timer->valid_.store(false);
            return timer;
        }
        // The loop's reference keeps the timer going even if the caller drops its own.
        timers_.emplace(timer.get(), timer);
    }
    const auto clock = Clock::current();
    {
        std::lock_guard lock(timer->mutex_);
        // Must be set before arm(), which gives up without a clock. Later ticks re-arm on this
        // same clock.
        timer->clock_ = clock;
    }
    timer->arm(clock->now() + interval);
    return timer;
}

void LoopCore::forgetTimer(Timer* timer) {
    // Declared before the lock, so the timer and the captures of its handler die once mutex_ is
    // free.
    std::shared_ptr<Timer> keep;
    std::lock_guard lock(mutex_);
    if (const auto it = timers_.find(timer); it != timers_.end()) {
        keep = std::move(it->second);
        timers_.erase(it);
    }
}

// Counts the work without waking anyone: a thread that waits on activity for this loop's work (a
// pumped main queue, also one whose handler runs a nested wait) is woken by the caller once it has let
// go of the lock (wakeAfterUnlock), or by the loop's own wait bound for work that came due.
void LoopCore::markBusyLocked() {
    if (busy_) {
        Activity::instance().touch();
        return;
    }
    busy_ = true;
    Activity::instance().add(1);
}

void LoopCore::settleBusyLocked() {
    // The unit is returned when the last reason for it goes. When a nested item ends, the depth
    // drops from 2 to 1 and the loop stays busy for the outer item.
    if (!busy_ || runningDepth_ > 0 || !ready_.empty()) return;
    busy_ = false;
    Activity::instance().sub();
}

bool LoopCore::popLocked(Item& out, bool& outermost) {
    if (stopped_) return false;
    promoteDueLocked();
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    // From here cancelAll() no longer finds the task, though its handle can still cancel it until
    // start() succeeds.
    if (out.task) untagLocked(out.task.get());
    // The depth before the increment decides: 0 makes this the outermost run, 1 or more a nested
    // one that must not take the unit again.
    outermost = runningDepth_++ == 0;
    return true;
}

void LoopCore::runItem(Item& item, bool outermost) {
    // The thread that runs the loop holds the loop's unit of activity meanwhile; a blocking wait
    // inside the work releases it (see WaitCore).
    if (outermost) ++heldUnits();
    if (item.task) {
        // Local to this block, so the captures die before the loop can settle as idle.
        std::function<void()> work;
        if (item.task->start(work)) runGuarded(name_, work);
        item.task.reset();
    } else {
        runGuarded(name_, item.work);
    }
    item.work = nullptr;  // captures go before the loop can count as idle
    if (outermost) --heldUnits();
    std::lock_guard lock(mutex_);
    --runningDepth_;
    settleBusyLocked();
}

// The item is popped under the lock and run without it, so the work may post to this loop. True
// also covers an item that was cancelled and did nothing.
bool LoopCore::runOne() {
    Item item;
    bool outermost = false;
    {
        std::lock_guard lock(mutex_);
        if (!popLocked(item, outermost)) return false;
    }
    runItem(item, outermost);
    return true;
}

// Does not promote due work, so the deadline returned may already have passed.
std::optional<std::chrono::steady_clock::time_point> LoopCore::nextDue() {
    std::lock_guard lock(mutex_);
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first.first;
}

std::size_t LoopCore::readyCount() {
    std::lock_guard lock(mutex_);
    promoteDueLocked();
    return ready_.size();
}

bool LoopCore::waitForWork(std::chrono::steady_clock::time_point realDeadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) return false;
        promoteDueLocked();
        // Ready work is checked before the deadline, so a deadline in the past turns the call into
        // a poll.
        if (!ready_.empty()) return true;
        if (std::chrono::steady_clock::now() >= realDeadline) return false;
        waitLocked(lock, realDeadline);
    }
}

void LoopCore::runWhile(const std::atomic<bool>& keepRunning) {
    for (;;) {
        Item item;
        bool outermost = false;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                // Checked before each item; once the flag is false, items still queued are left in
                // place.
                if (stopped_ || !keepRunning.load()) return;
                if (popLocked(item, outermost)) break;
                waitLocked(lock, std::nullopt, true);
            }
        }
        runItem(item, outermost);
    }
}

void LoopCore::wake() {
    // runWhile() reads its flag with this mutex held, so taking it here prevents a wake-up lost
    // between that read and the sleep. The flag must be changed before wake() is called.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

void LoopCore::stop() {
    // The contents move into locals so that captures and handlers are destroyed without mutex_
    // held.
    std::deque<Item> ready;
    std::unordered_map<TaskState*, Delayed> delayed;
    std::map<DueKey, std::shared_ptr<TaskState>> due;
    std::unordered_map<const void*, std::vector<std::shared_ptr<TaskState>>> tagged;
    std::unordered_map<Timer*, std::shared_ptr<Timer>> timers;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        ready.swap(ready_);
        delayed.swap(delayed_);
        due.swap(due_);
        tagged.swap(tagged_);
        timers.swap(timers_);
        // If an item is still running, the depth keeps the loop busy and runItem() returns the
        // unit when it ends. stop() does not wait for it.
        settleBusyLocked();
        cv_.notify_all();
    }
    for (auto& item : ready) {
        if (item.task) item.task->cancelQuietly();
    }
    for (auto& [ptr, entry] : delayed) entry.task->cancelQuietly();
    // A task may appear here and in a container above; cancelQuietly() acts on it once.
    for (auto& [target, tasks] : tagged) {
        for (auto& task : tasks) task->cancelQuietly();
    }
    // invalidate() calls back into forgetTimer(), which locks mutex_, so this has to come after
    // the block above.
    for (auto& [ptr, timer] : timers) timer->invalidate();
}

bool LoopCore::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace detail

// TaskHandle

bool TaskHandle::cancel() {
    if (!state_ || !state_->cancelQuietly()) return false;
    if (const auto loop = state_->loop.lock()) loop->forget(state_.get());
    return true;
}

bool TaskHandle::isPending() const { return state_ && state_->phase.load() == detail::TaskState::Pending; }

bool TaskHandle::isCancelled() const {
    return state_ && state_->phase.load() == detail::TaskState::Cancelled;
}

// Timer

Timer::Timer(std::weak_ptr<detail::LoopCore> loop, Duration interval, bool repeats, Handler handler)
    : loop_(std::move(loop)), interval_(interval), repeats_(repeats), handler_(std::move(handler)) {}

Timer::~Timer() {
    std::shared_ptr<Clock> clock;
    Clock::TimerId id = 0;
    {
        std::lock_guard lock(mutex_);
        clock = clock_.lock();
        id = armed_;
    }
    if (clock && id) clock->cancelScheduled(id);
}

void Timer::arm(TimePoint deadline) {
    // Held across the validity check and the scheduling. invalidate() clears valid_ before taking
    // this mutex, so either arm() sees that and stops, or invalidate() finds the new id and
    // cancels it.
    std::lock_guard lock(mutex_);
    const auto clock = clock_.lock();
    if (!clock || !valid_.load()) return;
    deadline_ = deadline;
    armed_ = clock->scheduleAt(
        deadline,
        [weak = weak_from_this()] {
            const auto timer = weak.lock();
            if (!timer) return;
            if (const auto loop = timer->loop_.lock()) {
                // The clock's callback merely posts; the handler runs on the loop. Both steps hold
                // weak references, so a timer destroyed in between does nothing.
                loop->post([weak] {
                    if (const auto t = weak.lock()) t->tick();
                });
            }
        },
        repeats_);
}

void Timer::tick() {
    // The timer may have been invalidated after its tick was posted.
    if (!valid_.load()) return;
    TimePoint fired;
    {
        std::lock_guard lock(mutex_);
        armed_ = 0;
        // The planned deadline, not the current time, is the base for the next one, so a late tick
        // does not shift the later ones.
        fired = deadline_;
    }
    try {
        handler_(*this);
    } catch (const std::exception& e) {
        log(LogLevel::Error, "runtime", std::string("timer handler threw: ") + e.what());
    } catch (...) {
        log(LogLevel::Error, "runtime", "timer handler threw a non-standard exception");
    }
    if (!repeats_) {
        invalidate();
        return;
    }
    // The handler may have invalidated its own timer.
    if (!valid_.load()) return;
    const auto clock = [this] {
        std::lock_guard lock(mutex_);
        return clock_.lock();
    }();
    if (!clock) return;
    // The next multiple of the interval after now: ticks missed while the loop was busy are skipped.
    const auto now = clock->now();
    auto next = fired + interval_;
    // With a deadline of 100, an interval of 10 and now at 137, next starts at 110 and gains (27 /
    // 10 + 1) * 10 = 30, giving 140. If now is exactly 110, it becomes 120.
    if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
    arm(next);
}

void Timer::invalidate() {
    // The exchange lets one caller through, so disarming and forgetting happen once.
    if (!valid_.exchange(false)) return;
    const auto self = weak_from_this().lock();  // the loop may hold the last reference
    std::shared_ptr<Clock> clock;
    Clock::TimerId id = 0;
    {
        std::lock_guard lock(mutex_);
        clock = clock_.lock();
        id = armed_;
        armed_ = 0;
    }
    if (clock && id) clock->cancelScheduled(id);
    if (const auto loop = loop_.lock()) loop->forgetTimer(this);
}

}  // namespace vplatform
