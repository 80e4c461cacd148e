#include "platform/store/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/store/scoped_test_paths.h"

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
