#include <gtest/gtest.h>

#include <thread>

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
