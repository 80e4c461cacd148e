// The command line as a user meets it: its grammar, its summary, and what the program answers (which
// stream, which exit status, which text) to each way of calling it, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli_options.h"
#include "apps/demo_report.h"

namespace vendamo {
namespace {

using cli::OptionSpec;

const std::vector<OptionSpec> kSpecs = {{"help", false}, {"gateway"}, {"amount"}};

TEST(CliWords, OptionsTakeTheirValueEitherWayOnceEach) {
    struct Case {
        std::vector<std::string> words;
        std::map<std::string, std::string> values;
        std::vector<std::string> rest;
        const char* problem;  // nullptr when the words are fine
    };
    const Case cases[] = {
        {{"--gateway", "pavora", "--amount=1250"}, {{"gateway", "pavora"}, {"amount", "1250"}}, {}, nullptr},
        {{"--amount=", "x"}, {{"amount", ""}}, {"x"}, nullptr},
        {{"--amount=a=b"}, {{"amount", "a=b"}}, {}, nullptr},
        {{"-h"}, {{"help", ""}}, {}, nullptr},
        {{"one", "--", "--gateway"}, {}, {"one", "--gateway"}, nullptr},
        {{"--amount", "-5"}, {{"amount", "-5"}}, {}, nullptr},
        {{"--gateway", "a", "--gateway=b"}, {}, {}, "option --gateway given twice"},
        {{"--colour", "red"}, {}, {}, "unknown option --colour"},
        {{"--colour=red"}, {}, {}, "unknown option --colour"},
        {{"-x"}, {}, {}, "unknown option -x"},
        {{"--amount"}, {}, {}, "option --amount needs a value"},
        {{"--help=yes"}, {}, {}, "option --help takes no value"},
        {{"--\x1b[2J"}, {}, {}, "unknown option --\\x1B[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::string problem;
        const auto parsed = cli::parseWords(c.words, kSpecs, &problem);
        if (c.problem) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(problem, c.problem);
            continue;
        }
        ASSERT_TRUE(parsed) << problem;
        EXPECT_EQ(parsed->values, c.values);
        EXPECT_EQ(parsed->words, c.rest);
    }
}

TEST(CliWords, ControlCharactersAreShownEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\x1b[31mb", "a\\x1B[31mb"},
        {"line\nbreak\ttab\rret", "line\\nbreak\\ttab\\rret"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009B31m"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(cli::escaped(text), shown);
    }
}

TEST(DemoSummary, NoDriverRowsSaySoAndAreNeitherPassedNorFailed) {
    using demo::FlowOutcome;
    FlowOutcome sale{"sale", "R620", "draviton", true, false, "approved ch_1"};
    FlowOutcome noDriver{"no driver", "Kespa (classic Bluetooth)", "draviton", true, true, "not driven"};
    FlowOutcome failed{"void", "R620", "draviton", false, false, "failed at: no void result"};

    const auto clean = demo::summarise({sale, noDriver});
    EXPECT_EQ(clean.status, 0);
    EXPECT_NE(clean.table.find("no driver  not driven"), std::string::npos) << clean.table;
    EXPECT_EQ(clean.table.find("passed     not driven"), std::string::npos) << clean.table;
    EXPECT_NE(clean.table.find("1 of 1 flows passed; 1 device(s) without a driver"), std::string::npos)
        << clean.table;
    EXPECT_TRUE(clean.failures.empty());

    const auto broken = demo::summarise({sale, noDriver, failed});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.table.find("1 of 2 flows passed"), std::string::npos) << broken.table;
    EXPECT_EQ(broken.failures, "demo failed: void with R620 through draviton: failed at: no void result\n");

    EXPECT_EQ(demo::summarise({}).status, 1);
}

// ---- The program itself ---------------------------------------------------------------------------

struct Answer {
    int status = -1;
    int signal = 0;  // the signal that ended the program, for failure messages
    std::string out;
    std::string err;
};

// Runs the program with the words until it exits; `environment` entries are added to its own.
Answer runCli(const std::vector<std::string>& words, const std::vector<std::string>& environment = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::unsetenv("VENDAMO_LOG_LEVEL");
        for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv{const_cast<char*>(VENDAMO_CLI_PATH)};
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        ::execv(VENDAMO_CLI_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Answer answer;
    const auto drain = [](int fd, std::string* into) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            into->append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    };
    std::thread errors(drain, err[0], &answer.err);
    drain(out[0], &answer.out);
    errors.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    answer.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return answer;
}

TEST(Cli, AnswersEachWayOfCallingItOnTheRightStreamWithTheRightStatus) {
    enum Stream { Out, Err };
    struct Case {
        std::vector<std::string> words;
        int status;
        Stream stream;     // where the answer goes; the other stream stays empty
        const char* text;  // what the answer holds
    };
    const std::string version = std::string("vendamo-cli ") + VENDAMO_VERSION + "\n";
    const Case cases[] = {
        {{"--help"}, 0, Out, "usage: vendamo-cli <command> [options]"},
        {{"-h"}, 0, Out, "usage: vendamo-cli <command> [options]"},
        {{"help"}, 0, Out, "usage: vendamo-cli <command> [options]"},
        {{"help", "sale"}, 0, Out, "usage: vendamo-cli sale --gateway"},
        {{"--help", "sim"}, 0, Out, "usage: vendamo-cli sim <emulator>"},
        {{"sale", "--help"}, 0, Out, "--peers DIR"},
        {{"sale", "-h"}, 0, Out, "usage: vendamo-cli sale"},
        {{"sim", "--help"}, 0, Out, "demo-pavora-merchant (pavora)"},
        {{"demo", "--help"}, 0, Out, "usage: vendamo-cli demo"},
        {{"--version"}, 0, Out, version.c_str()},
        {{"version"}, 0, Out, version.c_str()},
        {{}, 2, Err, "vendamo-cli: no command given"},
        {{"frobnicate"}, 2, Err, "vendamo-cli: unknown command \"frobnicate\""},
        {{"\x1b]0;owned\x07"}, 2, Err, "unknown command \"\\x1B]0;owned\\x07\""},
        {{"--frob"}, 2, Err, "vendamo-cli: unknown option --frob"},
        {{"help", "frobnicate"}, 2, Err, "unknown command \"frobnicate\""},
        {{"version", "now"}, 2, Err, "vendamo-cli version: unexpected \"now\""},
        {{"demo", "--fast"}, 2, Err, "vendamo-cli demo: unknown option --fast"},
        {{"sale", "--gateway=pavora", "--device=castles", "--amount=12.50"},
         2,
         Err,
         "amount \"12.50\" is not a whole number of minor units"},
        {{"sale", "--gateway", "pavora", "--gateway", "draviton"}, 2, Err, "option --gateway given twice"},
        {{"sale", "--colour", "red"}, 2, Err, "vendamo-cli sale: unknown option --colour"},
        {{"sale", "--gateway", "pavora", "--device", "castles"},
         2,
         Err,
         "vendamo-cli sale: missing --amount"},
        {{"sale", "--gateway", "pavora", "--device", "castles", "--amount"},
         2,
         Err,
         "option --amount needs a value"},
        {{"sale", "--gateway=no\twhere", "--device=r620", "--amount=1250"},
         2,
         Err,
         "unknown gateway \"no\\twhere\"; valid gateways: draviton, vuredudu, pavora"},
        {{"sale", "--gateway=pavora", "--device=r620", "--amount=1250"},
         2,
         Err,
         "unknown device \"r620\" for gateway pavora; valid devices: castles"},
        {{"sale", "--gateway=pavora", "--device=castles", "--amount=1250", "--maker=https://127.0.0.1:1"},
         2,
         Err,
         "missing --gateway-url, --ca, --public-key"},
        {{"sale", "--gateway=vuredudu", "--device=orvik", "--amount=1250", "--maker=m", "--gateway-url=g",
          "--ca=c", "--public-key=k"},
         2,
         Err,
         "missing --tms"},
        {{"sale", "--gateway=pavora", "--device=castles", "--amount=1250", "--peers=/nonexistent/peers"},
         2,
         Err,
         "no endpoints file in \"/nonexistent/peers\""},
        {{"sale", "extra"}, 2, Err, "vendamo-cli sale: unexpected \"extra\""},
        {{"sim"}, 2, Err, "vendamo-cli sim: which emulator?"},
        {{"sim", "nothing"}, 2, Err, "no emulator named \"nothing\""},
        {{"sim", "castles", "posmate"}, 2, Err, "one emulator at a time"},
        {{"sim", "castles", "--dir=/tmp"}, 2, Err, "--dir is for the HTTPS peers"},
        {{"sim", "peers", "--port", "7000"}, 2, Err, "\"peers\" are several servers"},
        {{"sim", "--port=70000", "castles"}, 2, Err, "--port takes 0 to 65535, not \"70000\""},
        {{"sim", "castles", "--port", "1", "--port", "2"}, 2, Err, "option --port given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const Answer answer = runCli(c.words);
        EXPECT_EQ(answer.status, c.status) << answer.out << answer.err;
        const std::string& on = c.stream == Out ? answer.out : answer.err;
        const std::string& off = c.stream == Out ? answer.err : answer.out;
        EXPECT_NE(on.find(c.text), std::string::npos) << on;
        EXPECT_EQ(off, "");
        EXPECT_EQ(on.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
    }
}

// `sim peers` serves the maker server and every gateway emulator, writes what a host needs to trust
// and reach them, and stops cleanly when told; `sale --peers` runs against them instead of starting
// emulators of its own, without a library line or a merchant token in its output.
TEST(Cli, ASaleRunsAgainstThePeersThatSimServes) {
    char pattern[] = "/tmp/vendamo-cli-peers-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path dir(pattern);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t sim = ::fork();
    if (sim == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(VENDAMO_CLI_PATH, VENDAMO_CLI_PATH, "sim", "peers", "--dir", pattern, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "endpoints") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(dir / "endpoints"));
    // The files are written before the servers are announced; wait for the announcement too.
    std::string announced;
    char buffer[4096];
    while (announced.find("try: vendamo-cli sale") == std::string::npos) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        announced.append(buffer, static_cast<std::size_t>(n));
    }
    for (const char* peer : {"maker", "draviton-server", "pavora-gateway", "vuredudu-gateway", "tms"}) {
        SCOPED_TRACE(peer);
        EXPECT_NE(announced.find(std::string("sim ") + peer + " listening on https://127.0.0.1:"),
                  std::string::npos)
            << announced;
    }
    std::ifstream ca(dir / "ca.pem");
    const std::string caText((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
    std::size_t authorities = 0;
    for (std::size_t at = 0; (at = caText.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at)
        ++authorities;
    EXPECT_EQ(authorities, 5u) << "one authority per served peer";
    EXPECT_TRUE(std::filesystem::exists(dir / "public.pem"));

    const struct {
        const char* gateway;
        const char* device;
    } sales[] = {{"pavora", "castles"}, {"draviton", "r620"}, {"vuredudu", "orvik"}};
    for (const auto& s : sales) {
        SCOPED_TRACE(s.gateway);
        const Answer answer =
            runCli({"sale", std::string("--gateway=") + s.gateway, std::string("--device=") + s.device,
                    "--amount=1250", "--peers", dir.string()});
        EXPECT_EQ(answer.status, 0) << "signal " << answer.signal << "\n" << answer.out << answer.err;
        EXPECT_NE(answer.out.find("1 of 1 flows passed"), std::string::npos) << answer.out;
        EXPECT_NE(answer.out.find("signature verified there"), std::string::npos) << answer.out;
        for (const char* own : {"gateway emulator", "server emulator", "maker-server emulator"})
            EXPECT_EQ(answer.out.find(own), std::string::npos) << "no peer emulator of its own: " << own;
        EXPECT_EQ(answer.out.find("demo-"), std::string::npos) << "no merchant token";
        EXPECT_EQ(answer.out.find("vendamo: "), std::string::npos) << "no library line";
        EXPECT_EQ(answer.err, "");
    }

    ::kill(sim, SIGTERM);
    int status = 0;
    ::waitpid(sim, &status, 0);
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        announced.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << WEXITSTATUS(status) << ", signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(announced.find("sim peers stopped"), std::string::npos) << announced;
    std::filesystem::remove_all(dir);
}

// The libraries' log: none in the output by default, on stderr at the level the variable names.
TEST(Cli, TheLibrariesLogReachesStderrOnlyWhenAsked) {
    const std::vector<std::string> sale = {"sale", "--gateway=vuredudu", "--device=bluepad50",
                                           "--amount=700"};
    const Answer quiet = runCli(sale);
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find("vendamo: "), std::string::npos) << quiet.out;

    const Answer verbose = runCli(sale, {"VENDAMO_LOG_LEVEL=debug"});
    EXPECT_EQ(verbose.status, 0) << verbose.out << verbose.err;
    EXPECT_NE(verbose.err.find("] vendamo: "), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.out.find("vendamo: "), std::string::npos) << "the output stays the demo's own";
    EXPECT_NE(verbose.out.find("1 of 1 flows passed"), std::string::npos) << verbose.out;
}

}  // namespace
}  // namespace vendamo
