// Cases for the test main's own check (testing/CMakeLists.txt): run on their own with a short
// --case_timeout, never as part of a suite run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Blocks for good, as a case waiting on a peer that never answers would.
TEST(CaseTimeoutProbe, NeverReturns) {
    for (;;) ::pause();
}

// Finishes well inside the time-out, then leaves the watchdog armed for what follows.
TEST(CaseTimeoutProbe, FinishesInTime) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Blocks in the suite's tear-down, after every case has passed.
class CaseTimeoutProbeTearDown : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        for (;;) ::pause();
    }
};

TEST_F(CaseTimeoutProbeTearDown, Passes) { SUCCEED(); }
