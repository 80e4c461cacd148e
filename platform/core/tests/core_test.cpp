#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/log.h"

using namespace vplatform;

TEST(ErrorDescription, HasThePlatformShape) {
    Error e("Dictionary Check Error", -4, "passkey2 missing");
    EXPECT_EQ(e.description(),
              "Error Domain=Dictionary Check Error Code=-4 \"passkey2 missing\" "
              "UserInfo={NSLocalizedDescription=passkey2 missing}");
}

TEST(ErrorDescription, WithoutTextUsesTheGenericSentenceAndKeepsUserInfo) {
    Error e("kErrorDomain", 7, "", Value{{"reason", "gone"}, {"count", 2}});
    EXPECT_EQ(e.description(),
              "Error Domain=kErrorDomain Code=7 \"The operation couldn\u2019t be completed. (kErrorDomain "
              "error 7.)\" UserInfo={reason=gone, count=2}");
}

TEST(ErrorOutParameter, OnlySetWhenPassed) {
    setError(nullptr, Error("d", 1));  // must not crash
    std::optional<Error> err;
    setError(&err, Error("d", 2));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, 2);
}

TEST(Describe, FoundationStyleTexts) {
    Value v = {{"a", nullptr}, {"b", true}, {"c", Value::array({1, "x"})}};
    v["d"] = dataValue({0xDE, 0xAD, 0xBE, 0xEF, 0x01});
    EXPECT_EQ(describe(v), "{a=(null), b=1, c=(1, x), d=<deadbeef 01>}");
}

// Which lines reach the sink under each threshold: those at or above it, and errors always.
TEST(LogThreshold, LinesBelowTheThresholdReachNoSinkAndErrorsAlwaysDo) {
    const LogLevel before = logThreshold();
    const LogLevel levels[] = {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error};
    for (const LogLevel threshold : levels) {
        SCOPED_TRACE(logLevelName(threshold));
        std::vector<std::string> seen;
        setLogSink([&](LogLevel, std::string_view, std::string_view line) { seen.emplace_back(line); });
        setLogThreshold(threshold);
        for (const LogLevel level : levels) log(level, "T", logLevelName(level));
        setLogSink(nullptr);
        std::vector<std::string> expected;
        for (const LogLevel level : levels) {
            if (level >= threshold) expected.emplace_back(logLevelName(level));
        }
        EXPECT_EQ(seen, expected);
    }
    setLogThreshold(before);
}

TEST(LogThreshold, TheVariableNamesALevelInAnyCase) {
    const std::pair<const char*, std::optional<LogLevel>> cases[] = {
        {"debug", LogLevel::Debug}, {"INFO", LogLevel::Info}, {"Warning", LogLevel::Warning},
        {"error", LogLevel::Error}, {"warn", std::nullopt},   {"", std::nullopt},
        {"debug ", std::nullopt},
    };
    for (const auto& [name, level] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(logLevelNamed(name), level);
    }
}

// A library above may move the threshold's default (the facade's log mode does); a level the variable
// names, or one the host set, stays whatever the default does, and a capture gives back that nothing
// was chosen.
TEST(LogThreshold, ADefaultMovesTheThresholdOnlyUntilALevelIsChosen) {
    const LogLevel before = logThreshold();
    const char* const variable = std::getenv(kLogLevelVariable);
    const std::optional<std::string> kept = variable ? std::optional<std::string>(variable) : std::nullopt;

    ::unsetenv(kLogLevelVariable);
    resetLogThresholdForTesting();
    EXPECT_EQ(logThreshold(), LogLevel::Info);
    setDefaultLogThreshold(LogLevel::Warning);
    EXPECT_EQ(logThreshold(), LogLevel::Warning);
    { LogCapture capture; }
    setDefaultLogThreshold(LogLevel::Info);
    EXPECT_EQ(logThreshold(), LogLevel::Info);
    setLogThreshold(LogLevel::Error);
    setDefaultLogThreshold(LogLevel::Debug);
    EXPECT_EQ(logThreshold(), LogLevel::Error);

    ::setenv(kLogLevelVariable, "debug", 1);
    resetLogThresholdForTesting();
    setDefaultLogThreshold(LogLevel::Warning);
    EXPECT_EQ(logThreshold(), LogLevel::Debug);

    if (kept) {
        ::setenv(kLogLevelVariable, kept->c_str(), 1);
    } else {
        ::unsetenv(kLogLevelVariable);
    }
    resetLogThresholdForTesting();
    setLogThreshold(before);
}

// A host choosing its level while a driver sets its default at the same moment keeps its choice: the
// default reads "nothing chosen" and writes its level as one step.
TEST(LogThreshold, AChoiceMadeWhileADefaultIsSetStays) {
    const LogLevel before = logThreshold();
    const char* const variable = std::getenv(kLogLevelVariable);
    const std::optional<std::string> kept = variable ? std::optional<std::string>(variable) : std::nullopt;
    ::unsetenv(kLogLevelVariable);

    // Rounds until 20000 or a few seconds (a race detector's build gets through fewer).
    constexpr int kRounds = 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::barrier step(2);
    std::atomic<bool> more{true};
    int lost = 0;
    std::thread defaults([&] {
        for (;;) {
            step.arrive_and_wait();
            if (!more) return;
            setDefaultLogThreshold(LogLevel::Debug);
            step.arrive_and_wait();
        }
    });
    int rounds = 0;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
        resetLogThresholdForTesting();
        step.arrive_and_wait();
        setLogThreshold(LogLevel::Error);
        step.arrive_and_wait();
        if (logThreshold() != LogLevel::Error) ++lost;
    }
    more = false;
    step.arrive_and_wait();
    defaults.join();
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(lost, 0) << "a default overwrote the level the host chose";

    if (kept) ::setenv(kLogLevelVariable, kept->c_str(), 1);
    resetLogThresholdForTesting();
    setLogThreshold(before);
}

// A capture sees debug lines whatever the threshold, and gives the threshold back.
TEST(LogCapture, SeesEveryLevelAndRestoresTheThreshold) {
    const LogLevel before = logThreshold();
    setLogThreshold(LogLevel::Error);
    {
        LogCapture capture;
        log(LogLevel::Debug, "D", "detail");
        EXPECT_TRUE(capture.contains("D: detail"));
    }
    EXPECT_EQ(logThreshold(), LogLevel::Error);
    setLogThreshold(before);
}

// Lines logged from several threads while another swaps the sink each reach exactly one sink. The
// loggers and the swapper share nothing but the sink, so ThreadSanitizer sees it if left unguarded.
TEST(LogSink, LinesFromManyThreadsWhileTheSinkIsSwapped) {
    std::atomic<int> first{0}, second{0};
    const LogSink a = [&](LogLevel, std::string_view, std::string_view line) {
        if (line == "line") ++first;
    };
    const LogSink b = [&](LogLevel, std::string_view, std::string_view line) {
        if (line == "line") ++second;
    };
    setLogSink(a);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) log(LogLevel::Warning, "T", "line");
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) setLogSink(i % 2 ? a : b);
    });
    for (auto& t : threads) t.join();
    setLogSink(nullptr);
    EXPECT_EQ(first.load() + second.load(), 600);
}

TEST(LogCapture, CollectsLinesFromAllThreadsAndRestoresTheSink) {
    std::vector<std::string> outer;
    setLogSink([&](LogLevel, std::string_view, std::string_view line) { outer.emplace_back(line); });
    {
        LogCapture capture;
        std::thread t([] { log(LogLevel::Info, "T", "from thread"); });
        t.join();
        log(LogLevel::Warning, "M", "from main");
        EXPECT_TRUE(capture.contains("T: from thread"));
        EXPECT_TRUE(capture.contains("M: from main"));
        EXPECT_EQ(capture.lines().size(), 2u);
    }
    log(LogLevel::Info, "X", "after");
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0], "after");
    setLogSink(nullptr);
}
