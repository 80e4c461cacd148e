/*
 * Gives other code one thread with its own GLib main context and runs posted closures there. Posts
 * gather in a queue under a mutex, and a single idle source on the context empties it in order.
 * The constructor returns only once the thread has recorded its id, because onLoop compares
 * against it.
 */
#include "platform/ble/gio_loop.h"

#include <gio/gio.h>

#include <future>

namespace vplatform::ble {

GioLoop::GioLoop(std::string name) : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, name = std::move(name), &started] {
        threadId_ = std::this_thread::get_id();
        started.set_value();
        (void)name;
        run();
    });
    ready.wait();
}

GioLoop::~GioLoop() {
    // Quitting goes through the queue because g_main_loop_quit has no effect on a loop that has
    // not begun to run.
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    // Sources still attached (a drain, GDBus's own) go with the context.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GioLoop::run() {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
}

void GioLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        if (scheduled_) return;
        scheduled_ = true;
    }
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority, which would let busier sources hold posted work
    // back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &GioLoop::drain, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
}

int GioLoop::drain(void* raw) {
    auto* self = static_cast<GioLoop*>(raw);
    std::unique_lock lock(self->mutex_);
    while (!self->work_.empty()) {
        {
            auto work = std::move(self->work_.front());
            self->work_.pop_front();
            // Unlocked so that the work may itself call post.
            lock.unlock();
            work();
        }  // what the work held is released outside the lock too
        lock.lock();
    }
    self->scheduled_ = false;
    return G_SOURCE_REMOVE;
}

void GioLoop::runAndWait(const std::function<void()>& work) {
    // Waiting here would block the thread that has to run the work.
    if (onLoop()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

}  // namespace vplatform::ble
