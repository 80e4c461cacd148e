// The main of every test executable. CTest starts one process per test suite: loading an executable
// and its shared libraries cost more CPU than most cases take to run. Each case keeps a time-out of its
// own: with --case_timeout=<seconds>, a case (or the set-up, tear-down or exit around it) that runs
// past it is named on stderr and the process ends with status 124, so a hang fails as that case and
// soon. With VENDAMO_CASE_TIMES set to a folder, every case's duration is written there beside the
// time-out it ran under (scripts/ci-under-load.sh reads them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace {

// The status of a run that timed out, as timeout(1) gives.
constexpr int kTimedOutStatus = 124;

// What runs now, for the alarm handler: it may only write what is already formatted.
char gWatchedStep[512];
std::size_t gWatchedStepLength = 0;

void writeToStderr(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

extern "C" void testMainTimedOut(int) {
    static const char kHead[] = "\n[  TIMEOUT ] ";
    static const char kTail[] = " ran past the time-out of one case\n";
    writeToStderr(kHead, sizeof kHead - 1);
    writeToStderr(gWatchedStep, gWatchedStepLength);
    writeToStderr(kTail, sizeof kTail - 1);
    // An exit, not an abort: CTest then still reads the output (the probe's checks need that).
    ::_exit(kTimedOutStatus);
}

void watch(unsigned seconds, const char* what, const char* suite, const char* name) {
    const int n = std::snprintf(gWatchedStep, sizeof gWatchedStep, "%s%s%s%s", what, suite,
                                name[0] != '\0' ? "." : "", name);
    gWatchedStepLength = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof gWatchedStep - 1);
    ::alarm(seconds);
}

// Re-arms the alarm at every step, so that no stretch of the run goes unbounded: the start (the
// first suite's set-up), each case, and what follows each case (the next suite's set-up,
// a suite's tear-down, the exit).
class CaseWatchdog final : public testing::EmptyTestEventListener {
  public:
    explicit CaseWatchdog(unsigned seconds) : seconds_(seconds) {}

    void OnTestProgramStart(const testing::UnitTest&) override { watch(seconds_, "the start", "", ""); }
    void OnTestStart(const testing::TestInfo& info) override {
        watch(seconds_, "", info.test_suite_name(), info.name());
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        watch(seconds_, "what follows ", info.test_suite_name(), info.name());
    }

  private:
    const unsigned seconds_;
};

// One line per case that ended, written as it ends, so that a later hang keeps the lines before it:
// <executable>\t<suite>.<case>\t<seconds>\t<case time-out, 0 for none>.
class CaseTimes final : public testing::EmptyTestEventListener {
  public:
    CaseTimes(std::filesystem::path folder, unsigned caseTimeout)
        : folder_(std::move(folder)), caseTimeout_(caseTimeout) {}

    void OnTestEnd(const testing::TestInfo& info) override {
        if (!out_.is_open()) {
            program_ = std::filesystem::read_symlink("/proc/self/exe").string();
            out_.open(folder_ / (std::filesystem::path(program_).filename().string() + "-" +
                                 std::to_string(::getpid()) + ".tsv"));
        }
        const double seconds = static_cast<double>(info.result()->elapsed_time()) / 1000.0;
        out_ << program_ << '\t' << info.test_suite_name() << '.' << info.name() << '\t' << seconds << '\t'
             << caseTimeout_ << std::endl;
    }

  private:
    const std::filesystem::path folder_;
    const unsigned caseTimeout_;
    std::string program_;
    std::ofstream out_;
};

unsigned caseTimeoutOf(int argc, char** argv) {
    static const char kFlag[] = "--case_timeout=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0)
            return static_cast<unsigned>(std::strtoul(argv[i] + sizeof kFlag - 1, nullptr, 10));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const unsigned caseTimeout = caseTimeoutOf(argc, argv);
    if (const char* folder = std::getenv("VENDAMO_CASE_TIMES"); folder && *folder)
        testing::UnitTest::GetInstance()->listeners().Append(new CaseTimes(folder, caseTimeout));
    if (caseTimeout > 0) {
        struct sigaction action {};
        action.sa_handler = testMainTimedOut;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, nullptr);
        testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog(caseTimeout));
    }
    return RUN_ALL_TESTS();
}
