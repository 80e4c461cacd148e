/*
 * Supplies the process-wide current clock, the timer thread behind real clocks and a virtual clock
 * that moves on request. Real delays go to one shared timer thread; virtual ones stay in the clock
 * until an advancing thread fires them. Both keep two maps in step under one mutex: entries
 * ordered by deadline and id, and the deadline of each id so that a cancel can find its entry.
 * Virtual time alternates between firing the next deadline and settling, which watches the
 * activity count that WorkInProgress also feeds.
 */
#include "platform/runtime/clock.h"

#include <condition_variable>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/runtime/detail/activity.h"
#include "platform/runtime/detail/loop_core.h"

namespace vplatform {
namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

// Arms the delays of real clocks: one thread for the whole process that only hands work over.
class TimerService {
  public:
    static TimerService& instance() {
        // Never freed: queues may still arm or cancel during static destruction.
        static TimerService* service = [] {
            auto* s = new TimerService;
            // Stops and joins the timer thread at exit; the service object itself remains usable,
            // and later schedule calls return 0.
            std::atexit([] { TimerService::instance().shutdown(); });
            return s;
        }();
        return *service;
    }

    Clock::TimerId schedule(SteadyPoint deadline, std::function<void()> fire) {
        std::unique_lock lock(mutex_);
        if (shutDown_) return 0;
        // The thread starts with the first delay, so a process that arms none has no timer thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        const Clock::TimerId id = nextId_++;
        // Must be worked out before the insertion. The thread needs waking only if it would
        // otherwise sleep too long: with an entry due in 5 s, one due in 2 s notifies, one due in
        // 8 s does not.
        const bool earliest = entries_.empty() || deadline < entries_.begin()->first.first;
        entries_.emplace(Key{deadline, id}, std::move(fire));
        deadlines_.emplace(id, deadline);
        if (earliest) cv_.notify_one();
        return id;
    }

    bool cancel(Clock::TimerId id) {
        // Declared before the lock so that it is destroyed after the unlock: destroying the
        // captures may run code that calls back into this service. False means the entry is
        // unknown, cancelled or already taken for firing.
        std::function<void()> dropped;
        std::lock_guard lock(mutex_);
        const auto it = deadlines_.find(id);
        if (it == deadlines_.end()) return false;
        const auto entry = entries_.find(Key{it->second, id});
        dropped = std::move(entry->second);
        entries_.erase(entry);
        deadlines_.erase(it);
        return true;
    }

    void shutdown() {
        // Both locals outlive the locked block. The join has to happen without the mutex, because
        // the timer thread needs it to see shutDown_ and leave; the dropped callbacks are
        // destroyed unfired, also outside the lock.
        std::thread thread;
        std::map<Key, std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            shutDown_ = true;
            thread = std::move(thread_);
            dropped.swap(entries_);
            deadlines_.clear();
            cv_.notify_one();
        }
        if (thread.joinable()) thread.join();
    }

  private:
    using Key = std::pair<SteadyPoint, Clock::TimerId>;

    void run() {
        detail::nameThisThread("vp-timers");
        detail::tightenTimerSlack();
        std::unique_lock lock(mutex_);
        while (!shutDown_) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const auto first = entries_.begin()->first.first;
            if (std::chrono::steady_clock::now() < first) {
                // Waking proves nothing by itself: it may be the deadline, an earlier entry, a
                // shutdown or a spurious wake-up. The loop looks at everything afresh.
                cv_.wait_until(lock, first);
                continue;
            }
            // The entry leaves both maps before the lock is released, so from here on a cancel
            // returns false. The callback then runs unlocked and may itself schedule or cancel.
            auto node = entries_.extract(entries_.begin());
            deadlines_.erase(node.key().second);
            lock.unlock();
            node.mapped()();
            node.mapped() = nullptr;  // drop its captures before taking the lock again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, std::function<void()>> entries_;
    std::unordered_map<Clock::TimerId, SteadyPoint> deadlines_;
    Clock::TimerId nextId_ = 1;
    bool shutDown_ = false;
    std::thread thread_;
};

struct CurrentClock {
    std::mutex mutex;
    std::shared_ptr<Clock> clock;
};

CurrentClock& currentClock() {
    static auto* holder = new CurrentClock{{}, Clock::system()};  // never freed, see TimerService
    return *holder;
}

// Returns the clock that was installed before. The swap leaves it in the parameter, so its
// reference is dropped by the caller and not under the holder's lock.
std::shared_ptr<Clock> exchangeClock(std::shared_ptr<Clock> clock) {
    auto& holder = currentClock();
    std::lock_guard lock(holder.mutex);
    std::swap(holder.clock, clock);
    return clock;
}

}  // namespace

// Clock

Clock::TimerId Clock::scheduleAt(TimePoint deadline, std::function<void()> fire, bool) {
    // Carries the remaining time over to the steady clock, since the deadline is in this clock's
    // own time. If now() reads 100 s and the deadline is 103 s, the timer is armed 3 s from the
    // real present; a passed deadline gives a point in the past and fires at once.
    const auto steadyDeadline = std::chrono::steady_clock::now() + (deadline - now());
    return TimerService::instance().schedule(steadyDeadline, std::move(fire));
}

bool Clock::cancelScheduled(TimerId id) { return TimerService::instance().cancel(id); }

std::shared_ptr<Clock> Clock::current() {
    auto& holder = currentClock();
    std::lock_guard lock(holder.mutex);
    return holder.clock;
}

std::shared_ptr<Clock> Clock::system() {
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

TimePoint monotonicNow() { return Clock::current()->now(); }
SystemTimePoint wallClockNow() { return Clock::current()->systemNow(); }

TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }
SystemTimePoint SystemClock::systemNow() const { return std::chrono::system_clock::now(); }

// VirtualClock

VirtualClock::VirtualClock() : VirtualClock(std::chrono::system_clock::now()) {}

VirtualClock::VirtualClock(SystemTimePoint wallStart)
    // A fixed origin far from zero, so that "now - 5 s" never underflows in callers' arithmetic.
    : now_(TimePoint(std::chrono::hours(24 * 365))), wallOrigin_(wallStart), monoOrigin_(now_) {}

TimePoint VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

SystemTimePoint VirtualClock::systemNow() const {
    std::lock_guard lock(mutex_);
    // Wall time is the wall origin plus the virtual time passed since the matching monotonic
    // origin. After setSystemNow(12:00:00) and an advance of 90 s this gives 12:01:30.
    return wallOrigin_ + std::chrono::duration_cast<SystemTimePoint::duration>(now_ - monoOrigin_);
}

void VirtualClock::setSystemNow(SystemTimePoint wall) {
    std::lock_guard lock(mutex_);
    // Both origins move together; leaving monoOrigin_ behind would add the time that had already
    // passed to the new wall time.
    wallOrigin_ = wall;
    monoOrigin_ = now_;
}

Clock::TimerId VirtualClock::scheduleAt(TimePoint deadline, std::function<void()> fire, bool repeating) {
    std::lock_guard lock(mutex_);
    const TimerId id = nextId_++;
    // Ids grow with each arming, so entries with equal deadlines sort, and fire, in the order they
    // were armed.
    entries_.emplace(Key{deadline, id}, Entry{std::move(fire), repeating});
    deadlines_.emplace(id, deadline);
    return id;
}

bool VirtualClock::cancelScheduled(TimerId id) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    const auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return false;
    const auto entry = entries_.find(Key{it->second, id});
    dropped = std::move(entry->second.fire);
    entries_.erase(entry);
    deadlines_.erase(it);
    return true;
}

bool VirtualClock::fireNextDue(TimePoint limit) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty() || entries_.begin()->first.first > limit) return false;
        const TimePoint at = entries_.begin()->first.first;
        // An entry armed for a moment already passed fires without turning time back.
        if (at > now_) now_ = at;
        // Takes all entries of this one deadline as a batch, so they can no longer be cancelled,
        // even by a callback earlier in the batch. An entry that a callback arms for the same
        // moment waits for the next call.
        while (!entries_.empty() && entries_.begin()->first.first == at) {
            auto node = entries_.extract(entries_.begin());
            deadlines_.erase(node.key().second);
            due.push_back(std::move(node.mapped().fire));
        }
    }
    // Runs without the lock, since callbacks may arm or cancel on this clock. Each is cleared
    // right after its run to release its captures before the next one starts.
    for (auto& fire : due) {
        fire();
        fire = nullptr;
    }
    return true;
}

void VirtualClock::settle(const std::function<bool()>& done) {
    auto& activity = detail::Activity::instance();
    Duration cap;
    {
        std::lock_guard lock(mutex_);
        cap = settleTimeout_;
    }
    // The limit is counted in real time; virtual time stands still while this waits.
    const auto giveUp = std::chrono::steady_clock::now() + cap;
    for (;;) {
        // Read before the checks below: a change that comes between them and the wait makes the
        // version differ, so the wait returns at once instead of missing it.
        const auto seen = activity.version();
        detail::pumpMainQueueIfFree();
        if (done && done()) return;
        // Units held by the calling thread itself are discounted, or it would wait for its own
        // work to end.
        if (activity.count() <= detail::heldUnits()) return;
        const auto realNow = std::chrono::steady_clock::now();
        if (realNow >= giveUp) {
            log(LogLevel::Warning, "runtime",
                "virtual clock moves on although " + std::to_string(activity.count()) +
                    " work items are still busy");
            return;
        }
        // A short bound: a predicate may turn true through threads the runtime does not see.
        activity.waitForChange(seen, std::min(giveUp, realNow + std::chrono::milliseconds(2)));
    }
}

void VirtualClock::advance(Duration by) { advanceTo(now() + by); }

void VirtualClock::advanceTo(TimePoint target) {
    // Work already under way may still arm timers before the target, so it has to finish before
    // the first deadline is chosen.
    settle();
    for (;;) {
        while (fireNextDue(target)) settle();
        // One lock covers the move and the last look at the entries, so no timer can slip in
        // between. If one is due after all, the loop fires it with time already at the target.
        std::lock_guard lock(mutex_);
        if (target > now_) now_ = target;
        // Another thread may have armed a timer this step passes after the last look for due ones;
        // left there, it would fire only when the clock next moves.
        if (entries_.empty() || entries_.begin()->first.first > target) return;
    }
}

void VirtualClock::runUntilIdle() { advanceTo(now()); }

bool VirtualClock::advanceUntilIdle(Duration limit) {
    const TimePoint end = now() + limit;
    // Entries are in deadline order, so the first one that does not repeat is the earliest
    // one-shot.
    const auto nextOneShot = [this]() -> std::optional<TimePoint> {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : entries_) {
            if (!entry.repeating) return key.first;
        }
        return std::nullopt;
    };
    settle();
    for (;;) {
        const auto next = nextOneShot();
        if (!next) return true;
        // Time stays at the last deadline fired and is not moved on to `end`.
        if (*next > end) return false;
        // Fires the earliest entry up to that one-shot, which may be a repeating one. With a
        // repeating timer at 1 s and a one-shot at 3 s, the first pass moves to 1 s and the next
        // pass looks again.
        fireNextDue(*next);
        settle();
    }
}

std::optional<TimePoint> VirtualClock::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return entries_.begin()->first.first;
}

std::size_t VirtualClock::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void VirtualClock::setSettleTimeout(Duration realTime) {
    std::lock_guard lock(mutex_);
    settleTimeout_ = realTime;
}

// ClockScope

ClockScope::ClockScope(std::shared_ptr<Clock> clock)
    : previous_(exchangeClock(clock ? std::move(clock) : Clock::system())) {}

// Puts back whatever was current at construction, so nested scopes must end in reverse order.
ClockScope::~ClockScope() { exchangeClock(std::move(previous_)); }

// WorkInProgress

WorkInProgress::WorkInProgress() { detail::Activity::instance().add(); }
WorkInProgress::~WorkInProgress() { end(); }

WorkInProgress::WorkInProgress(WorkInProgress&& other) noexcept : active_(other.active_) {
    // The unit changes hands without touching the count, so a settling clock sees no idle moment
    // during a move.
    other.active_ = false;
}

WorkInProgress& WorkInProgress::operator=(WorkInProgress&& other) noexcept {
    if (this != &other) {
        // The unit held so far is given back before the other is taken over; the self-check keeps
        // a self-move from ending its own work.
        end();
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

void WorkInProgress::end() {
    // Makes repeated calls, and the destructor after an early end, count down once at most.
    if (!active_) return;
    active_ = false;
    detail::Activity::instance().sub();
}

}  // namespace vplatform
