/*
 * Runs posted work on a fixed set of threads and keeps one shared pool for each of two priorities.
 * Items start in FIFO order but may finish in another. Each counts as one unit of activity from
 * its post until it has run or been dropped. Delayed work waits on the current clock and is then
 * posted to its executor like other work. Stopping drops what is queued and lets running items
 * finish.
 */
#include "platform/runtime/global_queue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "platform/core/log.h"
#include "platform/runtime/detail/activity.h"
#include "platform/runtime/detail/loop_core.h"

namespace vplatform {
namespace {

struct Pools {
    std::mutex mutex;
    std::shared_ptr<GlobalQueue> byPriority[2];
};

Pools& pools() {
    // Never freed: code running during static destruction may still post.
    static Pools* p = [] {
        auto* made = new Pools;
        std::atexit([] {
            std::shared_ptr<GlobalQueue> queues[2];
            {
                // The pointers are copied under the lock and the pools stopped without it, since
                // an item still running may call shared() and need this mutex.
                std::lock_guard lock(pools().mutex);
                queues[0] = pools().byPriority[0];
                queues[1] = pools().byPriority[1];
            }
            for (auto& queue : queues) {
                if (queue) queue->stop(true);
            }
        });
        return made;
    }();
    return *p;
}

}  // namespace

std::shared_ptr<GlobalQueue> GlobalQueue::shared(QueuePriority priority) {
    auto& p = pools();
    // Used directly as an array index, so the priority values must be 0 and 1.
    const auto index = static_cast<std::size_t>(priority);
    std::lock_guard lock(p.mutex);
    auto& queue = p.byPriority[index];
    if (!queue) {
        if (priority == QueuePriority::Background) {
            queue = std::make_shared<GlobalQueue>("vp-background", 2, true);
        } else {
            // hardware_concurrency() may return 0 when the count is unknown; that gives 2 threads,
            // as does a single core, while 8 cores give 8.
            const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
            queue = std::make_shared<GlobalQueue>("vp-global", cores, false);
        }
    }
    return queue;
}

GlobalQueue::GlobalQueue(std::string name, std::size_t threads, bool background)
    : name_(std::move(name)), exit_(std::make_shared<detail::ThreadExit>()) {
    threads = std::max<std::size_t>(threads, 1);
    // Set before the first thread starts, because workerLoop() compares its exit count with it.
    threadCount_ = threads;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, background] { workerLoop(background); });
    }
}

GlobalQueue::~GlobalQueue() { stop(); }

void GlobalQueue::post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();  // the work's captures die outside the lock
        return;
    }
    // Counted before the lock is released, so no worker can finish the item and subtract its unit
    // first.
    detail::Activity::instance().add();
    ready_.push_back(std::move(work));
    cv_.notify_one();
}

TaskHandle GlobalQueue::postAfter(Duration delay, std::function<void()> work) {
    // The reference goes into the clock's callback and keeps the pool alive until the delay is
    // over.
    auto self = weak_from_this().lock();
    if (!self) throw std::logic_error("postAfter needs a GlobalQueue owned by a shared_ptr");
    return dispatchAfter(std::move(self), delay, std::move(work));
}

void GlobalQueue::workerLoop(bool background) {
    detail::nameThisThread(name_);
    if (background) {
        // Lower this thread only; failure just leaves it at normal priority.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopped_ || !ready_.empty(); });
        // Checked before the queue, so a stop wins over work that is still waiting.
        if (stopped_) break;
        auto work = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        {
            detail::RunningItem counted;
            try {
                work();
            } catch (const std::exception& e) {
                log(LogLevel::Error, "runtime", "work on " + name_ + " threw: " + e.what());
            } catch (...) {
                log(LogLevel::Error, "runtime", "work on " + name_ + " threw a non-standard exception");
            }
            // The captures die while the item still counts as running.
            work = nullptr;
        }
        lock.lock();
    }
    // Runs with mutex_ held; the last worker to leave marks the exit for the whole pool.
    if (++exited_ == threadCount_) exit_->mark();
}

void GlobalQueue::stop(bool bounded) {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(ready_);
        threads.swap(threads_);
        cv_.notify_all();
    }
    // Dropped items never reach RunningItem, so their units are returned here: three queued items
    // give back 3.
    detail::Activity::instance().sub(static_cast<long>(dropped.size()));
    dropped.clear();
    // A repeated stop, such as the destructor's after an explicit one, finds the threads already
    // taken.
    if (threads.empty()) return;
    // A work item may itself call stop(), and its thread cannot join itself.
    const bool inPool = std::any_of(threads.begin(), threads.end(), [](const std::thread& t) {
        return t.get_id() == std::this_thread::get_id();
    });
    if (inPool || (bounded && !exit_->waitFor(detail::kExitJoinBound))) {
        for (auto& t : threads) t.detach();  // the pool object outlives them: singletons are never freed
        return;
    }
    for (auto& t : threads) t.join();
}

TaskHandle dispatchAfter(std::shared_ptr<Executor> executor, Duration delay, std::function<void()> work) {
    if (!executor) throw std::invalid_argument("dispatchAfter needs an executor");
    // The task has no loop, so cancelling it changes the phase and disarms the timer with no queue
    // to tell.
    auto task =
        std::make_shared<detail::TaskState>(std::move(work), nullptr, std::weak_ptr<detail::LoopCore>());
    const auto deliver = [task] {
        std::function<void()> run;
        // start() fails once the task is cancelled. The executor then still runs this wrapper, but
        // it does nothing.
        if (task->start(run)) run();
    };
    if (delay <= Duration::zero()) {
        executor->post(deliver);
        return TaskHandle(task);
    }
    const auto clock = Clock::current();
    const auto id = clock->scheduleAt(clock->now() + delay,
                                      [executor = std::move(executor), deliver] { executor->post(deliver); });
    task->setArmed(clock, id);
    return TaskHandle(task);
}

}  // namespace vplatform
