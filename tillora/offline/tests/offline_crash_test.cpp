#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/store/paths.h"
#include "tillora/offline/offline_manager.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/tests/gateway_test_support.h"

extern char** environ;

using namespace vendamo;
using namespace vendamo::testing;
using namespace std::chrono_literals;

namespace {

// The writer process, its standard output read through a pipe.
class Writer {
  public:
    // Stores sales numbered from `first` for the gateway at `url`.
    Writer(const std::string& url, long first)
        : Writer(std::vector<std::string>{url, std::to_string(first)}) {}
    // Runs with the app folders of this test and then `tail` as its arguments (a mode word may lead);
    // its standard input is `input` when one is given.
    explicit Writer(std::vector<std::string> tail, bool modeFirst = false, int input = -1) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        readEnd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        const auto roots = vplatform::Paths::roots();
        std::vector<std::string> args{OFFLINE_STORE_WRITER};
        if (modeFirst) {
            args.push_back(tail.front());
            tail.erase(tail.begin());
        }
        for (const auto& root : {roots.documents, roots.temporary, roots.applicationData})
            args.push_back(root.string());
        args.insert(args.end(), tail.begin(), tail.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, OFFLINE_STORE_WRITER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
        killedBySignal_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        pid_ = -1;
        while (readSome()) {
        }
    }

    // Waits for the process to end by itself, reading all it wrote; its exit status, or -1 when it did not
    // end within the time-out (it is then killed).
    int wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{readEnd_, POLLIN, 0};
            // The end of its output comes with its exit (or with a child that outlives it, which it has not).
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0 && !readSome()) {
                int status = 0;
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        kill();
        return -1;
    }

    bool killedBySignal() const { return killedBySignal_; }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    bool readSome() {
        char buffer[512];
        const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial_.append(buffer, static_cast<std::size_t>(n));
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
        gateway_.clear();
        manager->processRequests();
        manager->dispose();
        for (const auto& m : gateway_.messages()) ++replayed[m.userReference];
        EXPECT_TRUE(SQLiteHelper::init()
                        .getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error)
                        ->empty());
    }
    ASSERT_GE(acknowledged.size(), 20u);
    for (const auto& reference : acknowledged) EXPECT_EQ(replayed[reference], 1) << reference;
    for (const auto& [reference, times] : replayed) EXPECT_EQ(times, 1) << reference;
}

namespace {

// How the relay in front of the gateway fails one connection.
enum class RelayFault { None, Refuse, Stall, ServerError, CutAnswer };

const char* relayFaultName(RelayFault fault) {
    switch (fault) {
        case RelayFault::None:
            return "none";
        case RelayFault::Refuse:
            return "refuse";
        case RelayFault::Stall:
            return "stall";
        case RelayFault::ServerError:
            return "server error";
        case RelayFault::CutAnswer:
            return "cut answer";
    }
    return "?";
}

// A loopback TCP relay in front of the gateway emulator. While faulty, each connection gets a fault
// drawn from a seeded generator: passed on, closed at once, held without an answer, answered 503
// without reaching the gateway, or passed on until the gateway has handled the request and then cut
// before its answer arrives. TLS passes through untouched: the client still checks the gateway.
class FaultRelay {
  public:
    FaultRelay(sim::VureDuduGateway& gateway, std::uint32_t seed) : gateway_(gateway), random_(seed) {}
    ~FaultRelay() { stop(); }
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    bool start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop() {
        if (stopping_.exchange(true)) return;
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& t : connections) t.join();
        if (listener_ >= 0) ::close(listener_);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/generic.cex"; }
    void setFaulty(bool on) { faulty_ = on; }

    // Sales the gateway handled whose answer the relay cut, once per cut.
    std::vector<std::string> cutReferences() const {
        std::lock_guard lock(mutex_);
        return cut_;
    }
    std::map<std::string, int> faultCounts() const {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    // Waits until every connection has ended, the gateway's side included.
    bool waitIdle(std::chrono::milliseconds timeout) const {
        const auto giveUp = std::chrono::steady_clock::now() + timeout;
        while (open_.load() > 0) {
            if (std::chrono::steady_clock::now() >= giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    RelayFault draw() {
        if (!faulty_) return RelayFault::None;
        const auto roll = random_() % 100;
        if (roll < 40) return RelayFault::None;
        if (roll < 55) return RelayFault::Refuse;
        if (roll < 65) return RelayFault::Stall;
        if (roll < 80) return RelayFault::ServerError;
        return RelayFault::CutAnswer;
    }

    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const RelayFault fault = draw();
            std::lock_guard lock(mutex_);
            ++faults_[relayFaultName(fault)];
            ++open_;
            connections_.emplace_back([this, client, fault] {
                serve(client, fault);
                ::close(client);
                --open_;
            });
        }
    }

    void serve(int client, RelayFault fault) {
        if (fault == RelayFault::Refuse) return;
        if (fault == RelayFault::Stall) {
            char sink[4096];
            while (!stopping_) {
                pollfd p{client, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::read(client, sink, sizeof sink) <= 0) return;
            }
            return;
        }
        if (fault == RelayFault::ServerError)
            gateway_.https().pushReply("POST", "/generic.cex", sim::Reply::text(503, "busy"));
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(gateway_.https().port()));
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (upstream >= 0) ::close(upstream);
            return;
        }
        const std::size_t handledBefore = gateway_.messages().size();
        char buffer[16384];
        while (!stopping_) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0 || ::write(upstream, buffer, static_cast<std::size_t>(n)) != n) {
                    // The client is gone. What it sent may still be on its way through the gateway:
                    // the connection ends once the gateway has closed its side, so that nothing the
                    // gateway records comes after the relay reports itself idle.
                    drainUntilClosed(upstream);
                    break;
                }
            }
            if (p[1].revents) {
                const ssize_t n = ::read(upstream, buffer, sizeof buffer);
                if (n <= 0) break;
                if (fault == RelayFault::CutAnswer) {
                    // The gateway records a request before it answers: once it has, its answer is lost.
                    const auto handled = gateway_.messages();
                    if (handled.size() > handledBefore) {
                        std::lock_guard lock(mutex_);
                        cut_.push_back(handled.back().userReference);
                        break;
                    }
                }
                if (::write(client, buffer, static_cast<std::size_t>(n)) != n) break;
            }
        }
        ::close(upstream);
    }

    static void drainUntilClosed(int upstream) {
        ::shutdown(upstream, SHUT_WR);
        char sink[4096];
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < giveUp) {
            pollfd p{upstream, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::read(upstream, sink, sizeof sink) <= 0) return;
        }
    }

    sim::VureDuduGateway& gateway_;
    std::mt19937 random_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> faulty_{false};
    std::atomic<int> open_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> cut_;
    std::map<std::string, int> faults_;
};

// The relay draws a fault per connection, and the client keeps its connection for the next request:
// the gateway's server here closes each connection after one reply, so that every request meets a
// draw of its own.
class OfflineFaultTest : public GatewayTest {
  protected:
    OfflineFaultTest() : GatewayTest(oneRequestPerConnection()) {}
    static sim::HttpsServerOptions oneRequestPerConnection() {
        sim::HttpsServerOptions options;
        options.requestsPerConnection = 1;
        return options;
    }
};

// The default seed keeps runs repeatable; OFFLINE_FAULT_SEED tries another.
std::uint32_t offlineFaultSeed() {
    const char* chosen = std::getenv("OFFLINE_FAULT_SEED");
    return chosen ? static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10)) : 20261214u;
}

}  // namespace

// Sales are stored by a process killed at random points; then a forwarding process is killed at random
// points while the gateway fails at random (connections refused, stalled, answered 503, answers cut
// after the gateway handled the sale), the store reopened by each new one; then the faults stop and the
// store is drained. A sale is sent again only after an ambiguous delivery (its answer cut, or the
// process killed after the gateway handled it and before the record's delete), at most once per such
// delivery, and always as the document it was stored as: the gateway answers the copy as a duplicate,
// so every sale is charged exactly once.
TEST_F(OfflineFaultTest, ForwardingKilledAtRandomUnderGatewayFaultsKeepsTheStoreSoundAndLosesNoSale) {
    const std::uint32_t seed = offlineFaultSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set OFFLINE_FAULT_SEED to repeat another)");
    std::mt19937 random(seed);
    FaultRelay relay(gateway_, seed);
    ASSERT_TRUE(relay.start());
    const std::string authority = gateway_.https().caFile();
    const auto storeIsSound = [&] {
        RawDatabase db(encryptedPath(), "correct horse");
        const auto check = db.query("PRAGMA integrity_check;");
        return check && check->size() == 1 && (*check)[0][0] == "ok";
    };

    std::set<std::string> acknowledged;
    closeStore();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("storing run " + std::to_string(run));
        Writer writer(relay.url(), 1000L * run);
        ASSERT_TRUE(writer.started());
        ASSERT_TRUE(writer.readLines(10 + random() % 20, 60s));
        writer.kill();
        ASSERT_TRUE(writer.killedBySignal());
        acknowledged.insert(writer.lines().begin(), writer.lines().end());
        ASSERT_TRUE(storeIsSound());
    }

    std::map<std::string, int> ambiguous;  // sale -> deliveries whose outcome the client may not have kept
    relay.setFaulty(true);
    // Twelve trials at least; more while the kills came too early for the relay to have met several
    // kinds of fault (a slow machine, a sanitizer), up to a bound in count and in time.
    const auto trialsStarted = std::chrono::steady_clock::now();
    const auto moreTrials = [&](int trial) {
        return trial < 12 || (relay.faultCounts().size() < 3 && trial < 60 &&
                              std::chrono::steady_clock::now() - trialsStarted < 30s);
    };
    for (int trial = 0; moreTrials(trial); ++trial) {
        SCOPED_TRACE("forwarding trial " + std::to_string(trial));
        const std::size_t handledBefore = gateway_.messages().size();
        {
            Writer forwarder({"forward", authority}, true);
            ASSERT_TRUE(forwarder.started());
            ASSERT_TRUE(forwarder.readLines(1, 60s)) << "the forwarder opened the store";
            // Killed after a random time, or after a few passes when the faults let passes end quickly.
            forwarder.readLines(2 + random() % 4, std::chrono::milliseconds(random() % 600));
            forwarder.kill();
            ASSERT_TRUE(forwarder.killedBySignal());
        }
        // A request the killed forwarder sent may still be on its way: it counts for this trial.
        ASSERT_TRUE(relay.waitIdle(20s));
        const auto handled = gateway_.messages();
        if (handled.size() > handledBefore) ++ambiguous[handled.back().userReference];
        ASSERT_TRUE(storeIsSound());
    }
    relay.setFaulty(false);
    for (const auto& reference : relay.cutReferences()) ++ambiguous[reference];

    // With the gateway sound again, passes drain the store.
    openStore();
    std::optional<vplatform::Error> error;
    const auto pendingCount = [&] {
        const auto pending = SQLiteHelper::init().getPendingTransactionRecordsWithScopeError(
            TLROfflineTransactionScopePublic, &error);
        return pending ? pending->size() : std::size_t{999};
    };
    for (int pass = 0; pass < 10 && pendingCount() > 0; ++pass) {
        const auto manager = OfflineManager::
            initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(86400, 172800,
                                                                                                60);
        manager->processRequests();
        manager->dispose();
    }
    EXPECT_EQ(pendingCount(), 0u);
    relay.stop();

    std::map<std::string, int> delivered;
    for (const auto& m : gateway_.messages()) ++delivered[m.userReference];
    std::size_t repeats = 0;
    for (const auto& reference : acknowledged) {
        EXPECT_GE(delivered[reference], 1) << reference << " never reached the gateway";
    }
    for (const auto& [reference, times] : delivered) {
        EXPECT_LE(times - 1, ambiguous[reference]) << reference << " was sent again after a clear answer";
        repeats += static_cast<std::size_t>(times - 1);
    }
    // A copy is the stored document as it stands, which is how the gateway knows it.
    std::map<std::string, std::string> firstBody;
    for (const auto& m : gateway_.messages()) {
        const auto [first, inserted] = firstBody.emplace(m.userReference, m.body);
        EXPECT_EQ(m.body, first->second) << m.userReference << " went again changed";
    }
    // Each sale charged once: every copy was recognised.
    const auto approvals = gateway_.approvalsByUserReference();
    for (const auto& reference : acknowledged) {
        const auto it = approvals.find(reference);
        EXPECT_EQ(it == approvals.end() ? 0 : it->second, 1) << reference;
    }
    for (const auto& [reference, times] : approvals) EXPECT_LE(times, 1) << reference << " was charged again";
    std::string faults;
    for (const auto& [name, count] : relay.faultCounts()) faults += " " + name + "=" + std::to_string(count);
    RecordProperty("faults", faults);
    RecordProperty("repeats", static_cast<int>(repeats));
    EXPECT_GE(acknowledged.size(), 3u);
    EXPECT_GE(relay.faultCounts().size(), 3u) << "the trials met several kinds of fault:" << faults;
}

namespace {

// Processes started together on this test's app folder, released at once when the test closes the
// pipe all of them read their start line from.
class Crowd {
  public:
    // Each process stores `sales` sales named "<prefix><number of the process>-<n>", their documents
    // made from the template file.
    Crowd(std::size_t size, const std::string& authority, const std::string& url,
          const std::string& documentTemplate, const std::string& prefix, long sales) {
        int start[2];
        if (::pipe2(start, O_CLOEXEC) != 0) return;
        for (std::size_t i = 0; i < size; ++i)
            members_.push_back(std::make_unique<Writer>(
                std::vector<std::string>{"crowd", authority, url, documentTemplate,
                                         prefix + std::to_string(i), std::to_string(sales)},
                true, start[0]));
        ::close(start[0]);
        startLine_ = start[1];
    }
    ~Crowd() {
        if (startLine_ >= 0) ::close(startLine_);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    bool started() const {
        if (startLine_ < 0 || members_.empty()) return false;
        for (const auto& m : members_)
            if (!m->started()) return false;
        return true;
    }
    void go() {
        ::close(startLine_);
        startLine_ = -1;
    }
    std::vector<std::unique_ptr<Writer>>& members() { return members_; }

  private:
    int startLine_ = -1;
    std::vector<std::unique_ptr<Writer>> members_;
};

// Every line of `lines` that starts with `word` and a space, without them.
std::vector<std::string> linesAfter(const std::vector<std::string>& lines, const std::string& word) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
    return out;
}

// Waits for a process of a crowd to end, which it must do cleanly, having run from its start to its end.
void expectRanThrough(Writer& member) {
    EXPECT_EQ(member.wait(60s), 0);
    const auto& lines = member.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "started");
    EXPECT_EQ(lines.back(), "done");
}

// A sale is sent again only when the sender could not know what became of its send: every message
// after the first of a sale follows one whose answer was not a plain 200.
void expectResentOnlyAfterAnUnclearAnswer(const std::vector<sim::VureDuduMessage>& messages) {
    std::map<std::string, bool> answeredClearly;
    for (const auto& m : messages) {
        EXPECT_FALSE(answeredClearly[m.userReference])
            << m.userReference << " was sent again after a clear answer" << (m.duplicate ? " (a copy)" : "");
        answeredClearly[m.userReference] = m.status == 200;
    }
}

class OfflineProcessesTest : public GatewayTest {
  protected:
    // A file holding a stored sale's document as this configuration writes it, "@REFERENCE@" its
    // reference: a store the processes make themselves has no configuration to write one from.
    std::string documentTemplate() {
        const std::string xml = offlineSaleDocument("@REFERENCE@");
        const auto folder = vplatform::Paths::roots().temporary;
        std::filesystem::create_directories(folder);
        const auto path = folder / "sale-template.xml";
        std::ofstream(path, std::ios::binary) << xml;
        return path.string();
    }
};

}  // namespace

// Two processes on one app folder forward the same store at once, round after round, while the gateway
// loses answers after charging and refuses others: the store has one forwarder at a time, so a sale goes
// again only after an answer its sender could not read, and each is charged exactly once.
TEST_F(OfflineProcessesTest, TwoProcessesForwardingOneStoreChargeEachSaleOnce) {
    const std::string authority = gateway_.https().caFile();
    const std::string documents = documentTemplate();
    std::set<std::string> stored;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int n = 0; n < 24; ++n) {
            const std::string reference = "two-" + std::to_string(round) + "-" + std::to_string(n);
            std::optional<vplatform::Error> error;
            const std::string xml = offlineSaleDocument(reference);
            SQLiteHelper::init().insertTransactionRecordError(
                OfflineTransactionRecord(xml, StoredDate::storedForm(vplatform::wallClockNow()),
                                         gateway_.requestUrl(), 45, "1000", "0", reference, 0, "sale", 1,
                                         std::string(TLROfflineTransactionScopePublic), std::nullopt),
                &error);
            ASSERT_FALSE(error);
            stored.insert(reference);
        }
        // Of every five new requests, one is charged but its answer lost and one refused uncharged.
        for (int n = 0; n < 30; ++n) {
            sim::VureDuduAnswer answer;
            if (n % 5 == 1) answer.status = 500;
            if (n % 5 == 3) {
                answer.status = 503;
                answer.localResult = "1";
                answer.errors = {{"1999", "busy"}};
            }
            gateway_.pushAnswer(answer);
        }
        closeStore();
        {
            Crowd crowd(2, authority, gateway_.requestUrl(), documents, "forwarder-" + std::to_string(round),
                        0);
            ASSERT_TRUE(crowd.started());
            crowd.go();
            for (auto& member : crowd.members()) ASSERT_NO_FATAL_FAILURE(expectRanThrough(*member));
        }
        openStore();
        std::optional<vplatform::Error> error;
        EXPECT_EQ(SQLiteHelper::init().getPendingTransactionCountWithScopeError(
                      TLROfflineTransactionScopePublic, &error),
                  0);
    }
    const auto messages = gateway_.messages();
    // The forwarders met both kinds of fault.
    std::map<int, int> statuses;
    for (const auto& m : messages) ++statuses[m.status];
    EXPECT_GT(statuses[500], 0);
    EXPECT_GT(statuses[503], 0);
    expectResentOnlyAfterAnUnclearAnswer(messages);
    std::map<std::string, std::string> firstBody;
    for (const auto& m : messages) {
        // Every send of a sale is its stored document as it stands.
        const auto [first, inserted] = firstBody.emplace(m.userReference, m.body);
        EXPECT_EQ(m.body, first->second) << m.userReference;
    }
    const auto approvals = gateway_.approvalsByUserReference();
    for (const auto& reference : stored) {
        const auto it = approvals.find(reference);
        EXPECT_EQ(it == approvals.end() ? 0 : it->second, 1) << reference;
    }
    EXPECT_EQ(approvals.size(), stored.size());
}

// Four processes start together on one app folder, round after round, on a new store and on one that
// is there: each opens the store, stores its sales and forwards. Every start succeeds, and every sale
// reaches the gateway exactly once.
TEST_F(OfflineProcessesTest, FourProcessesStartingTogetherAllStartAndForwardEverySaleOnce) {
    const std::string authority = gateway_.https().caFile();
    const std::string documents = documentTemplate();
    std::vector<std::string> stored;
    closeStore();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every other round the processes make the store themselves, all at once.
        if (round % 2 == 0) SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        Crowd crowd(4, authority, gateway_.requestUrl(), documents, "start-" + std::to_string(round) + "-",
                    4);
        ASSERT_TRUE(crowd.started());
        crowd.go();
        for (auto& member : crowd.members()) {
            ASSERT_NO_FATAL_FAILURE(expectRanThrough(*member));
            const auto mine = linesAfter(member->lines(), "stored");
            EXPECT_EQ(mine.size(), 4u);
            stored.insert(stored.end(), mine.begin(), mine.end());
        }
    }
    std::map<std::string, int> sent;
    for (const auto& m : gateway_.messages()) ++sent[m.userReference];
    EXPECT_EQ(sent.size(), stored.size());
    for (const auto& reference : stored) EXPECT_EQ(sent[reference], 1) << reference;
    EXPECT_EQ(stored.size(), 6u * 4u * 4u);
}
