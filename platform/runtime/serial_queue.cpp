/*
 * Runs posted work on one dedicated thread by driving a loop core that the queue object and the
 * thread share. Immediate and delayed posts go straight to the core, while sync posts a wrapper
 * and blocks on a separate shared state until that wrapper is destroyed, run or not. Stopping ends
 * the core first and then joins, except on the queue's own thread, where the destructor detaches
 * instead.
 */
#include "platform/runtime/serial_queue.h"

#include <exception>
#include <stdexcept>

#include "platform/runtime/detail/loop_core.h"
#include "platform/runtime/detail/wait_core.h"

namespace vplatform {
namespace {

// What a sync() caller waits on. Its owner signals from its destructor, so a queue that stops
// without running the work still releases the caller.
struct SyncState {
    std::shared_ptr<detail::WaitCore> core = std::make_shared<detail::WaitCore>();
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;
};

struct SyncSignal {
    explicit SyncSignal(std::shared_ptr<SyncState> s) : state(std::move(s)) {}
    SyncSignal(const SyncSignal&) = delete;
    SyncSignal& operator=(const SyncSignal&) = delete;
    ~SyncSignal() {
        std::lock_guard lock(state->core->mutex);
        state->finished = true;
        state->core->notifyAll();
    }

    std::shared_ptr<SyncState> state;
};

}  // namespace

SerialQueue::SerialQueue(std::string name) : core_(std::make_shared<detail::LoopCore>(std::move(name))) {
    // Captures the core, not this, so the loop can finish after the queue object is gone.
    thread_ = std::thread([core = core_] {
        detail::nameThisThread(core->name());
        detail::tightenTimerSlack();
        core->setRunner(std::this_thread::get_id());
        const std::atomic<bool> forever{true};
        core->runWhile(forever);
    });
}

SerialQueue::~SerialQueue() {
    stop();
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.detach();  // destroyed by its own last work item
}

void SerialQueue::post(std::function<void()> work) { core_->post(std::move(work)); }

TaskHandle SerialQueue::postAfter(Duration delay, std::function<void()> work) {
    return core_->postAfter(delay, std::move(work), nullptr);
}

bool SerialQueue::sync(std::function<void()> work) {
    if (isCurrent()) throw std::logic_error("sync on the serial queue it would wait for: " + name());
    auto state = std::make_shared<SyncState>();
    auto signal = std::make_shared<SyncSignal>(state);
    // std::function needs copyable captures, so the non-copyable signal is held through a
    // shared_ptr and fires when the last copy of this work goes.
    core_->post([signal, work = std::move(work)] {
        try {
            work();
            signal->state->ran = true;
        } catch (...) {
            signal->state->error = std::current_exception();
        }
    });
    // Keeping this reference would leave finished false, and the wait below would never end.
    signal.reset();  // from here the queue holds the only reference
    std::unique_lock lock(state->core->mutex);
    state->core->wait(lock, std::nullopt, [&] { return state->finished; });
    if (state->error) std::rethrow_exception(state->error);
    return state->ran;
}

bool SerialQueue::isCurrent() const { return core_->runner() == std::this_thread::get_id(); }

const std::string& SerialQueue::name() const { return core_->name(); }

void SerialQueue::stop() {
    // Must come before the join, which otherwise waits for a loop that nothing has told to end.
    core_->stop();
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace vplatform
