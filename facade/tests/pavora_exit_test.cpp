/*
 * Runs the app as a separate process to check that a sale's capture and record each reach their
 * peer exactly once when the app ends after the sale and is started again. runApp spawns the
 * process and gathers its standard output into an AppRun, which the test searches by line prefix.
 * The fixture keeps the servers and the card reader in the test process, so what they hold
 * outlives both app runs. For each case the test makes the peers slow or failing, runs a sale,
 * restores the peers, runs a restart, and compares what the peers hold with counts taken
 * beforehand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facade/tests/test_support.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/pavora/pavora_gateway.h"

extern char** environ;

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::MakerFixture;
using vplatform::Value;

// One run of the app process: its lines, and how it ended.
struct AppRun {
    std::vector<std::string> lines;
    // Stays false, with status at -1, when the pipe or the spawn fails or when a signal ended the
    // process, so a run killed at its limit never looks like a clean exit.
    bool exited = false;
    int status = -1;

    // The first line that begins with `start`, without it.
    std::optional<std::string> said(const std::string& start) const {
        // A line equal to `start` gives an empty string, not nullopt, so said("drained") is still
        // true for a bare "drained".
        for (const auto& line : lines)
            if (line.rfind(start, 0) == 0) return line.substr(start.size());
        return std::nullopt;
    }
};

AppRun runApp(const std::vector<std::string>& args, std::chrono::seconds limit) {
    AppRun run;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy that adddup2 puts on its
    // standard output survives. With the parent's write end closed too, the read loop sees end of
    // file once the child is gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> words{PAVORA_APP_PROCESS};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings held by `words`, so `words` must be complete before this loop
    // and must outlive the spawn call.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, PAVORA_APP_PROCESS, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!spawned) {
        ::close(fds[0]);
        return run;
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which alone decides
        // when to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the process is gone
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);  // a process still running past its limit
    // The child keeps its pid until waitpid reaps it, so the kill above cannot hit another process
    // even if the child has already ended.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : -1;
    // Only text closed by a newline counts: "a\nb" yields the single line "a", so a line cut short
    // by the exit is dropped.
    for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
        run.lines.push_back(output.substr(at, end - at));
    return run;
}

// An app that exits the moment its Pavora sale is reported, then starts again on the same folder, with
// the maker's server, the Pavora gateway and the Castles reader served to it from this process.
class PavoraAppExitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker.started);
        ASSERT_TRUE(gateway.start());
        // These must match the login and passkey the test puts in each token's gateway
        // configuration.
        gateway.setMerchant("src-key", "1234");
        gateway.setMerchantCapabilities(
            Value{{"emv", {{"contactless", "1"}, {"configs", {{"allcvm", Value::array()}}}}}});
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any app process reads it.
        std::ofstream(gatewayCa) << gateway.caPem();
        readerServer = sim::TcpDeviceServer::start(reader, 0);
        ASSERT_TRUE(readerServer);
        reader->setStartAnswer(chipCardRead());
    }

    // One leading byte, then the items back to back. The value of the last one, 11 22 up to 88, is
    // what the test later looks for in the capture, with its bytes reversed.
    static vplatform::Bytes chipCardRead() {
        using Tlv = sim::CastlesReader;
        vplatform::Bytes out{0x42};
        for (const auto& item :
             {Tlv::tlv({0x9F, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x12, 0x50}), Tlv::tlv({0x9F, 0x39}, {0x05}),
              Tlv::tlv({0x5F, 0x24}, {0x25, 0x12, 0x31}),
              Tlv::tlv({0xDF, 0xAE, 0x5A}, {0x47, 0x61, 0x73, 0xFF, 0xFF, 0xFF, 0x00, 0x10}),
              Tlv::tlv({0x9F, 0x26}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})})
            out.insert(out.end(), item.begin(), item.end());
        return out;
    }

    AppRun app(const std::string& mode, const std::string& token) {
        return runApp(
            {mode, maker.paths.root().string(), token, maker.server.baseUrl(), maker.server.caFile(),
             gateway.baseUrl(), gatewayCa.string(), std::to_string(readerServer->port())},
            60s);
    }

    MakerFixture maker;
    sim::PavoraGateway gateway;
    // Built from maker.paths, so it must be declared after `maker`.
    std::filesystem::path gatewayCa = maker.paths.root() / "gateway-ca.pem";
    std::shared_ptr<sim::CastlesReader> reader = std::make_shared<sim::CastlesReader>();
    std::unique_ptr<sim::TcpDeviceServer> readerServer;
};

// Whatever the peers did with the requests cut by the exit (never saw them, refused them, or took them
// and answered too late), after the restart the capture and the record have reached them once.
TEST_F(PavoraAppExitTest, TheCaptureAndTheRecordOfASaleReachTheirPeersOnceAfterTheAppExitedAndStartedAgain) {
    struct Case {
        const char* what;
        std::function<void(MakerFixture&, sim::PavoraGateway&)> slowPeers;
    };
    const Case cases[] = {
        {"the peers take the requests but answer after the app is gone",
         [](MakerFixture& m, sim::PavoraGateway& g) {
             m.server.setStoreDelay(3s);
             g.setAdjustDelay(3s);
         }},
        {"the peers cannot take the requests yet",
         [](MakerFixture& m, sim::PavoraGateway& g) {
             m.server.https().pushReply("POST", "/v2/transactions/store", sim::Reply{503, {}, "busy", 3s});
             // The sale's own request first, then the capture's.
             g.https().pushReply(
                 "POST", "/gate",
                 sim::Reply::text(200,
                                  "UMstatus=Approved&UMauthCode=A77001&UMrefNum=3177001&UMbatch=12"
                                  "&UMresult=A&UMerror=Approved&UMerrorcode=00000"
                                  "&UMisDuplicate=N&UMauthAmount=12.50"));
             // Only this second reply refuses, so the sale can still be approved while its capture
             // is left for the restart.
             g.https().pushReply("POST", "/gate", sim::Reply{503, {}, "", 3s});
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string token = "merchant-" + std::to_string(++n);
        maker.server.setGatewayConfiguration(
            token, {{"name", "pavora"}, {"sandbox", true}, {"login", "src-key"}, {"passkey", "1234"}});
        // The peers live through both cases, so only the growth counts: if the first case leaves
        // one record, the second must end with two.
        const std::size_t recordsBefore = maker.server.records().size();
        const std::size_t capturesBefore = gateway.adjustments().size();
        c.slowPeers(maker, gateway);

        const AppRun first = app("sale", token);
        ASSERT_TRUE(first.said("sale ")) << ::testing::PrintToString(first.lines);
        ASSERT_TRUE(first.exited && first.status == 0) << first.status;
        const Value sale = Value::parse(*first.said("sale "));
        ASSERT_EQ(sale.value("Status", ""), "APPROVED") << sale.dump();
        const std::string reference = sale.value("Reference", "");

        // The peers are themselves again: what the app's exit left unsent meets no script.
        maker.server.setStoreDelay(0ms);
        gateway.setAdjustDelay(0ms);
        maker.server.https().clearPushedReplies();
        gateway.https().clearPushedReplies();
        const AppRun again = app("restart", token);
        ASSERT_TRUE(again.said("drained")) << ::testing::PrintToString(again.lines);

        const auto records = maker.server.records();
        // No growth would mean a lost record, and growth by two a repeat taken as new. Stopping
        // here on a mismatch also keeps back() off an empty list.
        ASSERT_EQ(records.size(), recordsBefore + 1);
        EXPECT_EQ(records.back().data.value("Reference", ""), reference);
        EXPECT_EQ(records.back().data.value("Transtype", ""), "SALE");
        const auto captures = gateway.adjustments();
        ASSERT_EQ(captures.size(), capturesBefore + 1) << "applied once";
        EXPECT_EQ(captures.back().refNum, reference);
        EXPECT_NE(captures.back().iccdata.find("8877665544332211"), std::string::npos);
    }
}

}  // namespace
}  // namespace vendamo
