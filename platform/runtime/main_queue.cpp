#include "platform/runtime/main_queue.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/runtime/detail/activity.h"
#include "platform/runtime/detail/loop_core.h"

namespace vplatform {
namespace {

struct Holder {
    std::mutex mutex;
    std::shared_ptr<MainQueue> instance;
};

Holder& holder() {
    // Never freed: code running during static destruction may still ask for the main queue.
    static Holder* h = [] {
        auto* made = new Holder;
        std::atexit([] {
            std::shared_ptr<MainQueue> queue;
            {
                std::lock_guard lock(holder().mutex);
                queue = holder().instance;
            }
            if (queue) queue->shutDownForExit();
        });
        return made;
    }();
    return *h;
}

}  // namespace

// Marks the calling thread as the one pumping the queue while it lives. Pumping is re-entrant on the
// pumping thread (a main-queue handler may run a nested runUntil) and exclusive across threads.
class MainQueue::PumpScope {
  public:
    PumpScope(MainQueue& queue, bool required) : queue_(queue) {
        const auto me = std::this_thread::get_id();
        std::lock_guard lock(queue.mutex_);
        const bool ownElsewhere = queue.ownRunning_ && queue.ownThreadId_ != me;
        const bool pumpedElsewhere = queue.pumper_ != std::thread::id() && queue.pumper_ != me;
        if (ownElsewhere || pumpedElsewhere) {
            if (required) {
                throw std::logic_error(ownElsewhere ? "the main queue runs on its own thread"
                                                    : "the main queue is pumped by another thread");
            }
            return;
        }
        queue.pumper_ = me;
        ++queue.pumpDepth_;
        queue.lastPumper_ = me;
        acquired_ = true;
        previous_ = detail::currentLoopSlot();
        detail::currentLoopSlot() = &queue;
    }
    ~PumpScope() {
        if (!acquired_) return;
        detail::currentLoopSlot() = previous_;
        std::lock_guard lock(queue_.mutex_);
        if (--queue_.pumpDepth_ == 0) queue_.pumper_ = std::thread::id();
    }
    PumpScope(const PumpScope&) = delete;
    PumpScope& operator=(const PumpScope&) = delete;

    bool acquired() const { return acquired_; }

  private:
    MainQueue& queue_;
    bool acquired_ = false;
    RunLoop* previous_ = nullptr;
};

std::shared_ptr<MainQueue> MainQueue::shared() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.instance) h.instance = std::make_shared<MainQueue>();
    return h.instance;
}

std::shared_ptr<MainQueue> MainQueue::existing() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.instance;
}

void MainQueue::resetForTesting() {
    std::shared_ptr<MainQueue> old;
    {
        auto& h = holder();
        std::lock_guard lock(h.mutex);
        old = std::move(h.instance);
    }
    if (!old) return;
    old->stop();
    old->core()->stop();
}

MainQueue::MainQueue()
    : RunLoop(std::make_shared<detail::LoopCore>("main")), lastPumper_(std::this_thread::get_id()) {
    core()->setPumpedWhileWaiting();
}

MainQueue::~MainQueue() {
    stop();
    core()->stop();
}

bool MainQueue::isMainThread() const {
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    if (ownRunning_) return me == ownThreadId_;
    if (pumper_ != std::thread::id()) return me == pumper_;
    return me == lastPumper_;
}

std::size_t MainQueue::runPending() {
    PumpScope scope(*this, true);
    std::size_t ran = 0;
    for (auto n = core()->readyCount(); n > 0 && core()->runOne(); --n) ++ran;
    return ran;
}

std::size_t MainQueue::pumpIfFree() {
    PumpScope scope(*this, false);
    if (!scope.acquired()) return 0;
    std::size_t ran = 0;
    for (auto n = core()->readyCount(); n > 0 && core()->runOne(); --n) ++ran;
    return ran;
}

void MainQueue::runFor(Duration duration) {
    PumpScope scope(*this, true);
    const auto clock = Clock::current();
    if (clock->isVirtual()) {
        static_cast<VirtualClock&>(*clock).advance(duration);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!core()->runOne()) core()->waitForWork(deadline);
    }
}

bool MainQueue::runUntil(const std::function<bool()>& predicate, Duration timeout) {
    PumpScope scope(*this, true);
    const auto clock = Clock::current();
    if (clock->isVirtual()) {
        auto& virtualClock = static_cast<VirtualClock&>(*clock);
        const auto limit = virtualClock.now() + timeout;
        for (;;) {
            virtualClock.settle(predicate);
            if (predicate()) return true;
            if (!virtualClock.fireNextDue(limit)) {
                virtualClock.advanceTo(limit);
                return predicate();
            }
        }
    }
    // Sleeps until work is posted here, work anywhere in the runtime ends or blocks (a predicate most
    // often watches what another thread's work changed; work that only became ready elsewhere has
    // changed nothing yet), a deadline of this loop or the time-out. A
    // thread outside the runtime (an emulator's, a library's) can change what the predicate reads
    // without a trace: the predicate is looked at again after a bound that starts at a display frame
    // after each change and doubles while nothing happens. A shorter first bound made a pump beside
    // busy SDK threads look several times between every two of their wakes.
    constexpr auto kFirstLook = std::chrono::milliseconds(16);
    constexpr auto kLongestLook = std::chrono::milliseconds(250);
    auto& activity = detail::Activity::instance();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::steady_clock::duration look = kFirstLook;
    for (;;) {
        const auto seen = activity.wakes();
        if (predicate()) return true;
        if (core()->runOne()) {
            look = kFirstLook;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return predicate();
        auto until = std::min(deadline, now + look);
        if (const auto due = core()->nextDue()) until = std::min(until, *due);
        if (activity.waitForWake(seen, until)) {
            look = kFirstLook;
        } else {
            look = std::min<std::chrono::steady_clock::duration>(look * 2, kLongestLook);
        }
    }
}

void MainQueue::startOnOwnThread() {
    std::lock_guard lock(mutex_);
    if (ownRunning_) return;
    if (pumper_ != std::thread::id()) throw std::logic_error("the main queue is being pumped");
    ownKeepRunning_ = std::make_shared<std::atomic<bool>>(true);
    ownExit_ = std::make_shared<detail::ThreadExit>();
    ownRunning_ = true;
    // The thread holds what it uses, not this object (see RunLoopThread).
    ownThread_ = std::thread(
        [core = core(), keep = ownKeepRunning_, exit = ownExit_, self = static_cast<RunLoop*>(this)] {
            detail::nameThisThread("main");
            detail::tightenTimerSlack();
            detail::currentLoopSlot() = self;
            core->runWhile(*keep);
            detail::currentLoopSlot() = nullptr;
            exit->mark();
        });
    ownThreadId_ = ownThread_.get_id();
}

void MainQueue::stop() { stopOwnThread(false); }

void MainQueue::stopOwnThread(bool bounded) {
    std::thread thread;
    std::shared_ptr<detail::ThreadExit> exit;
    {
        std::lock_guard lock(mutex_);
        if (!ownRunning_) return;
        ownRunning_ = false;
        ownKeepRunning_->store(false);
        thread = std::move(ownThread_);
        exit = ownExit_;
        lastPumper_ = std::this_thread::get_id();
    }
    core()->wake();
    if (bounded) {
        detail::joinWithin(thread, *exit, detail::kExitJoinBound);
    } else if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

bool MainQueue::isRunningOnOwnThread() const {
    std::lock_guard lock(mutex_);
    return ownRunning_;
}

void MainQueue::shutDownForExit() {
    stopOwnThread(true);
    core()->stop();
}

namespace detail {

std::size_t pumpMainQueueIfFree() {
    const auto queue = MainQueue::existing();
    return queue ? queue->pumpIfFree() : 0;
}

}  // namespace detail
}  // namespace vplatform
