#include "platform/runtime/run_loop.h"

#include "platform/runtime/detail/loop_core.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/run_loop_thread.h"

namespace vplatform {

RunLoop::RunLoop(std::shared_ptr<detail::LoopCore> core) : core_(std::move(core)) {}

RunLoop::~RunLoop() = default;

void RunLoop::post(std::function<void()> work) { core_->post(std::move(work)); }

void RunLoop::post(const void* target, std::function<void()> work) {
    if (!target) {
        core_->post(std::move(work));
        return;
    }
    core_->postTask(target, std::move(work));
}

TaskHandle RunLoop::postAfter(Duration delay, std::function<void()> work, const void* target) {
    return core_->postAfter(delay, std::move(work), target);
}

std::size_t RunLoop::cancelAll(const void* target) { return core_->cancelAll(target); }

std::shared_ptr<Timer> RunLoop::scheduleTimer(Duration interval, bool repeats, Timer::Handler handler) {
    return core_->scheduleTimer(interval, repeats, std::move(handler));
}

bool RunLoop::isCurrent() const { return core_->runner() == std::this_thread::get_id(); }

const std::string& RunLoop::name() const { return core_->name(); }

RunLoop* RunLoop::current() {
    if (RunLoop* loop = detail::currentLoopSlot()) return loop;
    const auto main = MainQueue::existing();
    if (main && main->isMainThread()) return main.get();
    return nullptr;
}

// RunLoopThread

RunLoopThread::RunLoopThread(std::string name)
    : RunLoop(std::make_shared<detail::LoopCore>(std::move(name))) {
    // The thread holds the core, not this object, so that it can finish safely when the last
    // reference is dropped on the thread itself.
    thread_ = std::thread([core = core(), self = static_cast<RunLoop*>(this)] {
        detail::nameThisThread(core->name());
        detail::tightenTimerSlack();
        detail::currentLoopSlot() = self;
        core->setRunner(std::this_thread::get_id());
        const std::atomic<bool> forever{true};
        core->runWhile(forever);
        detail::currentLoopSlot() = nullptr;
    });
}

RunLoopThread::~RunLoopThread() {
    stop();
    std::lock_guard lock(mutex_);
    // Destroyed by its own last work item: the thread ends right after it, holding only the core.
    if (thread_.joinable()) thread_.detach();
}

void RunLoopThread::stop() {
    core()->stop();
    std::lock_guard lock(mutex_);
    // From the loop's own thread the join happens later, in the destructor.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool RunLoopThread::isStopped() const { return core()->stopped(); }

}  // namespace vplatform
