// The process-wide state a library thread may touch stays usable while the process exits: an app that
// returns from main while a PIN pad's session still arms its timers, or a request completes, runs the
// static destructors beside those threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/core/log.h"
#include "platform/store/device_info.h"
#include "platform/store/scoped_test_paths.h"
#include "platform/store/user_defaults.h"

using namespace vplatform;

namespace {

// Each exit races the thread at a different point, and only a few find a freed state. Under the
// thread checker an exit costs a second, and it names a race at the first.
#if defined(__SANITIZE_THREAD__)
constexpr int kExits = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kExits = 2;
#else
constexpr int kExits = 20;
#endif
#else
constexpr int kExits = 20;
#endif

// Runs `work` over and over on a thread of its own in a child process, and exits the child from its
// main thread once the work has run; the child's exit status, or 128 + the signal that ended it.
int exitBesideWork(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::atomic<bool> ran{false};
        std::thread([&] {
            for (;;) {
                work();
                ran = true;
            }
        }).detach();
        while (!ran) std::this_thread::yield();
        std::exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SharedStateAtExit, AThreadStillWorkingWhileTheProcessExitsFindsItsStateAlive) {
    ScopedTestPaths paths;
    const struct {
        const char* what;
        std::function<void()> work;
    } cases[] = {
        {"background tasks",
         [] {
             auto& device = DeviceInfo::sharedInstance();
             device.endBackgroundTask(device.beginBackgroundTaskWithNameExpirationHandler("exit", [] {}));
         }},
        {"defaults",
         [] {
             auto& defaults = UserDefaults::standard();
             defaults.setIntegerForKey(7, "exit.probe");
             (void)defaults.objectForKey("exit.probe");
         }},
        {"log sink",
         [] {
             // An app's sink keeps state of its own (here a prefix), held on the heap.
             setLogSink(
                 [prefix = std::string("app log: ")](LogLevel, std::string_view, std::string_view line) {
                     (void)(prefix.size() + line.size());
                 });
             log(LogLevel::Error, "exit", "a line from a library thread");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int run = 0; run < kExits; ++run) ASSERT_EQ(exitBesideWork(c.work), 0) << "run " << run;
    }
}

}  // namespace
