#include "platform/store/file_lock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/store/scoped_test_paths.h"
#include "platform/store/tests/store_test_support.h"

using namespace vplatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FileLockTest : public ::testing::Test {
  protected:
    ScopedTestPaths paths;
    fs::path file = paths.root() / "thing.lock";
};

TEST_F(FileLockTest, OneHolderPerByteAndTheBytesApart) {
    for (const unsigned slot : {0u, 1u, 7u}) {
        SCOPED_TRACE(slot);
        FileLock first = FileLock::tryTake(file, slot);
        ASSERT_TRUE(first.held());
        EXPECT_EQ(first.outcome(), FileLock::Outcome::Taken);
        const FileLock second = FileLock::tryTake(file, slot);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.outcome(), FileLock::Outcome::Busy);
        EXPECT_TRUE(FileLock::tryTake(file, slot + 1).held()) << "the next byte is another lock";
        first.release();
        EXPECT_FALSE(first.held());
        EXPECT_TRUE(FileLock::tryTake(file, slot).held());
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLockTest, AFileThatCannotBeMadeIsUnavailableWithItsReason) {
    const fs::path nowhere = paths.root() / "no-such-folder" / "thing.lock";
    errno = 0;
    const FileLock tried = FileLock::tryTake(nowhere);
    EXPECT_FALSE(tried.held());
    EXPECT_EQ(tried.outcome(), FileLock::Outcome::Unavailable);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    const FileLock waited = FileLock::waitFor(nowhere);
    EXPECT_EQ(waited.outcome(), FileLock::Outcome::Unavailable);
    EXPECT_EQ(errno, ENOENT);
}

// A wait without a bound ends when the holder lets go; the waiter then holds it.
TEST_F(FileLockTest, AWaitForTakesTheLockOnceItsHolderLetsGo) {
    FileLock holder = FileLock::tryTake(file);
    ASSERT_TRUE(holder.held());
    std::atomic<bool> waiting{false};
    FileLock taken;
    std::thread waiter([&] {
        waiting = true;
        taken = FileLock::waitFor(file);
    });
    while (!waiting) std::this_thread::yield();
    holder.release();
    waiter.join();
    EXPECT_EQ(taken.outcome(), FileLock::Outcome::Taken);
    EXPECT_FALSE(FileLock::tryTake(file).held()) << "the waiter holds it now";
}

// A handler for one signal installed without SA_RESTART, as a host's handler may be: a system call the
// signal interrupts then fails with EINTR instead of going on. The handler before is put back on
// destruction.
class InterruptingSignal {
  public:
    explicit InterruptingSignal(int signal) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal_, &action, &before_);
    }
    ~InterruptingSignal() { ::sigaction(signal_, &before_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  private:
    int signal_;
    struct sigaction before_ {};
};

// Whether `signal` waits to be delivered to the thread `tid` of this process. Once the system has
// delivered it, the call it interrupted has returned. (A sanitizer's runtime may put off running the
// handler itself, so the handler is not what is watched.)
bool pendingFor(pid_t tid, int signal) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigPnd:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1) & 1) != 0;
    }
    return false;
}

// A signal that interrupts a waiter does not end its wait: it waits on, and takes the lock once the
// holder lets go.
TEST_F(FileLockTest, ASignalDoesNotEndAWait) {
    const InterruptingSignal signal(SIGUSR2);
    struct Case {
        const char* what;
        std::function<FileLock()> wait;
        std::initializer_list<long> blockedIn;  // the calls the waiter sleeps in
    };
    const Case cases[] = {
        {"a wait without a bound", [&] { return FileLock::waitFor(file, 3); }, {SYS_fcntl}},
        {"a bounded wait",
         [&] { return FileLock::take(file, 3, 30s); },
         {SYS_clock_nanosleep, SYS_nanosleep}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileLock holder = FileLock::tryTake(file, 3);
        ASSERT_TRUE(holder.held());
        std::atomic<pid_t> tid{0};
        std::atomic<bool> ended{false};
        FileLock taken;
        std::thread waiter([&] {
            tid = ::gettid();
            taken = c.wait();
            ended = true;
        });
        const auto sleeping = [&] { return tid != 0 && store_test::blockedIn(tid, c.blockedIn); };
        const auto interrupt = [&] {
            ASSERT_TRUE(store_test::waitUntil(sleeping)) << "the waiter never waited";
            ASSERT_EQ(::pthread_kill(waiter.native_handle(), SIGUSR2), 0);
            ASSERT_TRUE(store_test::waitUntil([&] { return !pendingFor(tid, SIGUSR2); }));
            // Back in the wait, or out of it with nothing.
            ASSERT_TRUE(store_test::waitUntil([&] { return ended || sleeping(); }));
            EXPECT_FALSE(ended) << "the signal ended the wait";
        };
        interrupt();
        holder.release();
        waiter.join();
        EXPECT_EQ(taken.outcome(), FileLock::Outcome::Taken);
        EXPECT_TRUE(taken.held());
    }
}

TEST_F(FileLockTest, ABoundedWaitEndsBusyAtItsBound) {
    const FileLock holder = FileLock::tryTake(file, 2);
    ASSERT_TRUE(holder.held());
    const auto started = std::chrono::steady_clock::now();
    const FileLock refused = FileLock::take(file, 2, 50ms);
    EXPECT_EQ(refused.outcome(), FileLock::Outcome::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

// A holder that is killed holds nothing: the system lets go with its files.
TEST_F(FileLockTest, TheLockOfAKilledHolderIsFree) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string path = file.string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const FileLock lock = FileLock::tryTake(path, 1);
        const char held = lock.held() ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    EXPECT_EQ(FileLock::tryTake(file, 1).outcome(), FileLock::Outcome::Busy) << "held by the other process";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(FileLock::tryTake(file, 1).held());
}

}  // namespace
