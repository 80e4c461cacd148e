/*
 * Checks that offline sales survive a writer process killed with SIGKILL while it is storing them.
 * In each of 20 runs a child process stores sales and reports them on its standard output; the
 * test kills it, checks the database and compares the stored records with the reported lines. A
 * replay pass then sends what is stored to the test gateway and must leave nothing pending. The
 * totals over all runs show whether each sale was sent exactly once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/store/paths.h"
#include "tillora/config/offline_manager.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/vureduduxml/tests/gateway_test_support.h"

extern char** environ;

using namespace vendamo;
using namespace vendamo::testing;
using namespace std::chrono_literals;

namespace {

// The writer process, its standard output read through a pipe.
class Writer {
  public:
    Writer(const std::string& url, long first) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        readEnd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made on standard output loses the close-on-exec flag, so the child keeps that
        // one while the original pipe ends close when the program starts.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const auto roots = vplatform::Paths::roots();
        std::vector<std::string> args{OFFLINE_STORE_WRITER,
                                      roots.documents.string(),
                                      roots.temporary.string(),
                                      roots.applicationData.string(),
                                      url,
                                      std::to_string(first)};
        // The pointers refer into args, which must not change until the spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failed spawn the pid is unspecified, so -1 marks the failure for started() and
        // kill().
        if (posix_spawn(&pid_, OFFLINE_STORE_WRITER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The parent must also give up its write end, or reading would never reach the end of
        // output once the child is dead.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~Writer() {
        kill();
        if (readEnd_ >= 0) ::close(readEnd_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool started() const { return pid_ > 0 && readEnd_ >= 0; }

    // Reads lines until `count` have come or the time-out passes; false on time-out or end of output.
    bool readLines(std::size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (lines_.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{readEnd_, POLLIN, 0};
            // On a time-out or an interrupted call the loop goes round and the deadline check
            // decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            if (!readSome()) return false;
        }
        return true;
    }

    // SIGKILL, reaped; then every line it wrote before dying is read.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // True only if SIGKILL ended the process; a writer that had already exited on its own
        // fails the test.
        killedBySignal_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        pid_ = -1;
        // The pipe keeps what was written before the death, and with the child gone the read ends
        // at 0 instead of blocking.
        while (readSome()) {
        }
    }

    bool killedBySignal() const { return killedBySignal_; }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    bool readSome() {
        char buffer[512];
        const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial_.append(buffer, static_cast<std::size_t>(n));
        // A line counts only once its newline has come; an unfinished tail stays in partial_, so a
        // sale half reported at the kill is not taken as acknowledged.
        for (auto at = partial_.find('\n'); at != std::string::npos; at = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, at));
            partial_.erase(0, at + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int readEnd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    bool killedBySignal_ = false;
};

using OfflineCrashTest = GatewayTest;

}  // namespace

TEST_F(OfflineCrashTest, KilledWhileStoringLosesNoAcknowledgedSaleAndReplaysEachOnce) {
    std::set<std::string> acknowledged;  // every sale whose store call returned, over all runs
    std::map<std::string, int> replayed;
    long next = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        closeStore();
        std::vector<std::string> written;
        {
            Writer writer(gateway_.requestUrl(), next);
            ASSERT_TRUE(writer.started());
            // Killed after a varying number of sales, most likely in the middle of the next one.
            ASSERT_TRUE(writer.readLines(1 + static_cast<std::size_t>(run % 5), 60s));
            writer.kill();
            ASSERT_TRUE(writer.killedBySignal());
            written = writer.lines();
        }
        // Run 0 passes 0 to the writer and run 1 passes 1000, to keep the sales of different runs
        // apart.
        next += 1000;
        acknowledged.insert(written.begin(), written.end());

        {
            RawDatabase db(encryptedPath(), "correct horse");
            const auto check = db.query("PRAGMA integrity_check;");
            ASSERT_TRUE(check) << db.lastError();
            ASSERT_EQ(check->size(), 1u);
            EXPECT_EQ((*check)[0][0], "ok");
        }
        openStore();
        std::optional<vplatform::Error> error;
        const auto pending = SQLiteHelper::init().getPendingTransactionRecordsWithScopeError(
            TLROfflineTransactionScopePublic, &error);
        ASSERT_TRUE(pending);
        std::set<std::string> present;
        for (const auto& r : *pending) present.insert(r.userReference());
        for (const auto& reference : written)
            EXPECT_TRUE(present.count(reference)) << reference << " was lost";

        // A replay pass sends what is stored, each once, and deletes what the gateway approved.
        const auto manager = OfflineManager::
            initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(86400, 172800,
                                                                                                60);
        // Messages of earlier runs would otherwise be counted again.
        gateway_.clear();
        manager->processRequests();
        manager->dispose();
        for (const auto& m : gateway_.messages()) ++replayed[m.userReference];
        EXPECT_TRUE(SQLiteHelper::init()
                        .getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error)
                        ->empty());
    }
    // Keeps the loops below from passing on an almost empty set.
    ASSERT_GE(acknowledged.size(), 20u);
    // A sale that was never sent gets 0 from operator[] and fails.
    for (const auto& reference : acknowledged) EXPECT_EQ(replayed[reference], 1) << reference;
    // Also covers a sale that was stored but whose line was cut off by the kill: it is in replayed
    // but not in acknowledged.
    for (const auto& [reference, times] : replayed) EXPECT_EQ(times, 1) << reference;
}
