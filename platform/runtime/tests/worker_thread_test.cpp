/*
 * Checks the life of a dedicated thread: its name and identity, joining, destruction from within
 * its own body, and a body that throws. No virtual clock is installed, so semaphores fix the order
 * of steps between the test and the body.
 */
#include "platform/runtime/worker_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <stdexcept>

#include "platform/core/log.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/tests/real_time_wait.h"

namespace vplatform {
namespace {

std::string workerThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(WorkerThread, RunsItsBodyOnANamedThreadAndJoinWaitsForIt) {
    Semaphore go;
    std::string seenName;
    bool seenCurrent = false;
    std::unique_ptr<WorkerThread> worker;
    // The thread starts inside the constructor, before `worker` is assigned. The body waits on
    // this semaphore so that it doesn't read the pointer too early.
    Semaphore made;
    worker = std::make_unique<WorkerThread>("pinpad.writer.long", [&] {
        made.wait();
        go.wait();
        seenName = workerThreadName();
        seenCurrent = worker->isCurrent();
    });
    made.signal();
    EXPECT_FALSE(worker->isCurrent());
    EXPECT_FALSE(worker->finished()) << "the body waits for the test";
    go.signal();
    worker->join();
    EXPECT_TRUE(worker->finished());
    EXPECT_EQ(seenName, "pinpad.writer.l") << "the kernel keeps 15 characters";
    EXPECT_TRUE(seenCurrent);
}

TEST(WorkerThread, DestroyedOnItsOwnThreadEndsAloneWithoutAJoin) {
    auto owner = std::make_shared<std::unique_ptr<WorkerThread>>();
    auto marker = std::make_shared<std::atomic<bool>>(false);
    const std::weak_ptr<std::atomic<bool>> probe = marker;
    auto made = std::make_shared<Semaphore>();  // the body's own: the thread may still touch it at its end
    *owner = std::make_unique<WorkerThread>("self-drop", [owner, marker, made]() mutable {
        made->wait();
        // Runs the destructor on the thread itself, which detaches instead of joining. The
        // captures used afterwards belong to the running closure, not to the destroyed object.
        owner->reset();  // the last reference to the thread object goes on the thread itself
        marker->store(true);
    });
    marker.reset();
    made->signal();
    made.reset();
    owner.reset();
    // A detached thread can't be joined, so the test polls until the closure, the marker's last
    // owner, is destroyed.
    EXPECT_TRUE(testing::realTimeWaitUntil([&] { return probe.expired(); }))
        << "the thread ended and let go of what its body held";
}

TEST(WorkerThread, ABodyThatThrowsIsLoggedAndTheThreadStillFinishes) {
    LogCapture log;
    WorkerThread worker("thrower", [] { throw std::runtime_error("the link vanished"); });
    worker.join();
    EXPECT_TRUE(worker.finished());
    EXPECT_TRUE(log.contains("work on thrower threw: the link vanished")) << log.joined();
}

}  // namespace
}  // namespace vplatform
