/*
 * Checks the three process-wide objects: their starting values, that repeated access yields the
 * same object, the debug log's choice of text, and access from several threads. The objects
 * outlive a single test, so the fixture replaces them all before each one, and no test depends on
 * what another left behind. Log output is observed through the notification centre, by running a
 * piece of code while an observer collects the texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "platform/core/notification_center.h"

namespace vendamo {
namespace {

class CastlesSingletonsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The helper is expected to hand out the current settings and fallback objects, so all
        // three are replaced together.
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
    }

    // Every MiddlewareLogNotification text posted while `body` runs.
    template <class F>
    std::vector<std::string> logged(F body) {
        // Declared before the observer, whose handler writes into it by reference, so that it is
        // destroyed after the observer.
        std::vector<std::string> texts;
        vplatform::ScopedObserver observer(
            MiddlewareLogNotification, nullptr,
            [&](const vplatform::Notification& n) { texts.push_back(n.userInfo.get<std::string>()); });
        body();
        return texts;
    }
};

// The expected values repeat the member initialisers in the settings header, so a changed default
// has to be changed here as well.
TEST_F(CastlesSingletonsTest, SettingsStartWithTheirDefaults) {
    const auto s = CorvantaMiddlewareSettings::getInstance();
    EXPECT_EQ(s->currentMode(), "production");
    EXPECT_TRUE(s->isEMVEnable());
    EXPECT_TRUE(s->isMSREnable());
    EXPECT_TRUE(s->isContactlessEnable());
    EXPECT_FALSE(s->isTipEnable());
    EXPECT_FALSE(s->isManuallyKeyEnable());
    EXPECT_FALSE(s->isTipAdjustEnable());
    EXPECT_TRUE(s->isCashbackEnable());
    EXPECT_TRUE(s->isDebitEnable());
    EXPECT_TRUE(s->isEMVSupported());
    EXPECT_FALSE(s->isTipAdjustSupported());
    EXPECT_TRUE(s->isDebitMSRSupproted());
    EXPECT_TRUE(s->isContactlessSupported());
    EXPECT_FALSE(s->isQuickChipSupported());
    EXPECT_FALSE(s->enableDebugLog());
    EXPECT_EQ(s->sourceKey(), "");
    EXPECT_EQ(s->pinNum(), "");
}

TEST_F(CastlesSingletonsTest, AccessorsYieldOneInstanceUntilReset) {
    // Held to the end of the test: the old object stays alive across the reset, so the new one
    // cannot get the same address and the EXPECT_NE below is reliable.
    const auto settings = CorvantaMiddlewareSettings::getInstance();
    settings->setSourceKey("src");
    EXPECT_EQ(CorvantaMiddlewareSettings::getInstance(), settings);
    EXPECT_EQ(CorvantaMiddlewareSettings::getInstance()->sourceKey(), "src");
    EXPECT_EQ(CorvantaFallBackSingleton::sharedManager(), CorvantaFallBackSingleton::sharedManager());
    EXPECT_EQ(CorvantaCastleHelperMethod::getInstance(), CorvantaCastleHelperMethod::getInstance());

    CorvantaMiddlewareSettings::resetForTesting();
    EXPECT_NE(CorvantaMiddlewareSettings::getInstance(), settings);
    EXPECT_EQ(CorvantaMiddlewareSettings::getInstance()->sourceKey(), "");
}

TEST_F(CastlesSingletonsTest, FreshFallbackStateAndHelperValues) {
    const auto fallback = CorvantaFallBackSingleton::sharedManager();
    EXPECT_EQ(fallback->lastTransFellback(), -1);
    EXPECT_FALSE(fallback->fallbackMode());
    // Both values differ from the fresh state, so reading them back through a new sharedManager()
    // call shows that the state is shared.
    fallback->setLastTransFellback(2);
    fallback->setFallbackMode(true);
    EXPECT_EQ(CorvantaFallBackSingleton::sharedManager()->lastTransFellback(), 2);
    EXPECT_TRUE(CorvantaFallBackSingleton::sharedManager()->fallbackMode());

    const auto helper = CorvantaCastleHelperMethod::getInstance();
    EXPECT_EQ(helper->libraryVersion(), "2.3");
    EXPECT_EQ(helper->libaryMinorVersion(), "6");
    // Compares pointers, not contents: the helper must give the very objects that the accessors
    // return.
    EXPECT_EQ(helper->settings(), CorvantaMiddlewareSettings::getInstance());
    EXPECT_EQ(helper->fallback(), fallback);
    EXPECT_EQ(helper->startTransType(), 0);
    helper->setStartTransType(4);
    EXPECT_EQ(CorvantaCastleHelperMethod::getInstance()->startTransType(), 4);
}

TEST_F(CastlesSingletonsTest, DebugLogPostsOneTextOnlyWhileOn) {
    const auto helper = CorvantaCastleHelperMethod::getInstance();
    // The first byte shows that a leading zero is kept and the second that letters come out in
    // lower case: "01ab".
    const vplatform::Bytes bytes{0x01, 0xAB};
    // `posted` is the full list of expected texts, so an empty list means that nothing may be
    // posted, and a single entry also rules out a second post.
    struct Case {
        const char* name;
        bool on;
        std::optional<std::string> message;
        std::optional<vplatform::Bytes> bytes;
        std::vector<std::string> posted;
    };
    // The rows fix the order of choice: the switch first, then a message that is not empty, then
    // the bytes. An empty message counts as an absent one.
    const Case cases[] = {
        {"off: message dropped", false, "hello", std::nullopt, {}},
        {"off: bytes dropped", false, std::nullopt, bytes, {}},
        {"message wins over bytes", true, "hello", bytes, {"hello"}},
        {"empty message gives the bytes as lowercase hex", true, "", bytes, {"01ab"}},
        {"absent message gives the bytes", true, std::nullopt, bytes, {"01ab"}},
        {"neither posts nothing", true, std::nullopt, std::nullopt, {}},
        {"empty message and no bytes posts nothing", true, "", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every row, since the switch would otherwise keep its value from the row before.
        CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(c.on);
        EXPECT_EQ(logged([&] { helper->debugLog(c.message, c.bytes); }), c.posted);
    }
}

TEST_F(CastlesSingletonsTest, SettingsReadAndWrittenFromSeveralThreads) {
    const auto s = CorvantaMiddlewareSettings::getInstance();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The pointer is captured by value, so each thread shares ownership of the settings.
        threads.emplace_back([s, t] {
            for (int i = 0; i < 200; ++i) {
                s->setSourceKey("key-" + std::to_string(t));
                const auto key = s->sourceKey();
                // Another thread may have written since the line above, so only the common prefix
                // is certain. rfind with position 0 matches at the start alone. A failed ASSERT
                // leaves just this thread's lambda.
                ASSERT_EQ(key.rfind("key-", 0), 0u);
                CorvantaFallBackSingleton::sharedManager()->setLastTransFellback(i);
            }
        });
    }
    // Joining first means that no writer is left when the key is read below.
    for (auto& th : threads) th.join();
    // Which thread wrote last is open, but "key-" and one digit from 0 to 3 make 5 characters in
    // each case.
    EXPECT_EQ(s->sourceKey().size(), 5u);
}

}  // namespace
}  // namespace vendamo
