/*
 * Tests of the process-wide DeviceInfo object: its application state and the notifications a
 * change posts, background tasks, the vendor identifier and the host values. Every test works on
 * that one shared instance, with a ScopedTestPaths in place before it is used, so what one test
 * leaves set can be seen by the next. The state test therefore sets its own starting state for
 * each case, and the background task test counts on no task being open when it starts.
 */
#include "platform/store/device_info.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/core/log.h"
#include "platform/core/notification_center.h"
#include "platform/store/scoped_test_paths.h"
#include "platform/store/user_defaults.h"

using namespace vplatform;

namespace {

using State = UIApplicationState;

// Records each application-state notification with the state visible while it is delivered.
struct StateRecorder {
    std::vector<std::string> seen;
    // Declared after `seen`, so destroyed before it: the callbacks write to `seen` through `this`.
    // For the same reason a recorder must stay where it was built; a copy's callbacks would still
    // point at the first one.
    std::vector<ScopedObserver> observers;

    StateRecorder() {
        for (const char* name :
             {UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification,
              UIApplicationWillEnterForegroundNotification, UIApplicationDidBecomeActiveNotification}) {
            observers.emplace_back(name, &DeviceInfo::sharedInstance(), [this](const Notification& n) {
                // Read inside the callback, not after the change, so the entry shows whether the
                // state had already switched when the notification went out.
                const int state = static_cast<int>(DeviceInfo::sharedInstance().applicationState());
                seen.push_back(n.name + "@" + std::to_string(state));
            });
        }
    }
};

}  // namespace

TEST(DeviceInfo, StateChangesPostTheNotificationsOfEachStep) {
    // The number is the state seen during delivery: 0 is active, 2 is background. Resigning is
    // told while the state is still active and entering the foreground while it is still
    // background; the other two are told once the new state is in place.
    const std::string resign = std::string(UIApplicationWillResignActiveNotification) + "@0";
    const std::string background = std::string(UIApplicationDidEnterBackgroundNotification) + "@2";
    const std::string foreground = std::string(UIApplicationWillEnterForegroundNotification) + "@2";
    const std::string active = std::string(UIApplicationDidBecomeActiveNotification) + "@0";
    const struct {
        State from, to;
        std::vector<std::string> expected;
    } cases[] = {
        {State::Active, State::Inactive, {resign}},
        {State::Active, State::Background, {resign, background}},
        {State::Inactive, State::Background, {background}},
        {State::Background, State::Inactive, {foreground}},
        {State::Background, State::Active, {foreground, active}},
        {State::Inactive, State::Active, {active}},
        {State::Background, State::Background, {}},
        {State::Active, State::Active, {}},
    };
    ScopedTestPaths paths;
    auto& device = DeviceInfo::sharedInstance();
    for (const auto& c : cases) {
        // Set before the recorder exists, so the notifications of getting to the starting state
        // are not counted. Active to background then records the resign entry with 0 and the
        // background entry with 2.
        device.setApplicationState(c.from);
        StateRecorder recorder;
        device.setApplicationState(c.to);
        EXPECT_EQ(recorder.seen, c.expected) << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to);
        EXPECT_EQ(device.applicationState(), c.to);
    }
}

TEST(DeviceInfo, BackgroundTasksEndOrExpire) {
    ScopedTestPaths paths;
    auto& device = DeviceInfo::sharedInstance();
    std::vector<std::string> expired;
    // Declared ahead of the call because the handler captures it by reference and reads it only on
    // expiry, when the assignment has long been made.
    UIBackgroundTaskIdentifier polite = UIBackgroundTaskInvalid;
    polite = device.beginBackgroundTaskWithNameExpirationHandler("SendIdleMessageAfterDelay", [&] {
        expired.push_back("polite");
        device.endBackgroundTask(polite);  // re-entering from the handler must not deadlock
    });
    const auto careless = device.beginBackgroundTaskWithNameExpirationHandler(
        "CloseConnectionAfterDelay", [&] { expired.push_back("careless"); });
    const auto finished =
        device.beginBackgroundTaskWithExpirationHandler([&] { expired.push_back("finished"); });
    EXPECT_NE(polite, UIBackgroundTaskInvalid);
    EXPECT_NE(polite, careless);
    EXPECT_NE(careless, finished);
    // Names come in the order the tasks began, and a task begun without a name is listed as an
    // empty string.
    EXPECT_EQ(device.backgroundTaskNames(),
              (std::vector<std::string>{"SendIdleMessageAfterDelay", "CloseConnectionAfterDelay", ""}));

    // Ended before the expiry, so its handler must not run: "finished" is missing from the list
    // checked below.
    device.endBackgroundTask(finished);
    device.endBackgroundTask(finished);  // twice, and unknown ones, are harmless
    device.endBackgroundTask(UIBackgroundTaskInvalid);
    device.endBackgroundTask(987654);

    LogCapture log;
    device.expireBackgroundTasks();
    EXPECT_EQ(expired, (std::vector<std::string>{"polite", "careless"}));
    EXPECT_TRUE(device.backgroundTaskNames().empty());
    // Only the task whose handler did not end it is named in the log, yet both are gone
    // afterwards.
    EXPECT_TRUE(log.contains("CloseConnectionAfterDelay"));
    EXPECT_FALSE(log.contains("SendIdleMessageAfterDelay"));
    // With no task left, a second expiry calls no handler and the count stays at 2.
    device.expireBackgroundTasks();
    EXPECT_EQ(expired.size(), 2u);
}

TEST(DeviceInfo, IdentifierForVendorIsAStableUuid) {
    std::string first;
    {
        ScopedTestPaths paths;
        auto& device = DeviceInfo::sharedInstance();
        first = device.identifierForVendor();
        // Upper-case hex in groups of 8, 4, 4, 4 and 12; the fixed 4 is the UUID version and the
        // 8, 9, A or B its variant.
        EXPECT_TRUE(std::regex_match(
            first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
            << first;
        EXPECT_EQ(device.identifierForVendor(), first);
        // Re-reading the stored defaults, as after a restart, gives the same identifier.
        UserDefaults::standard().resetForTesting();
        EXPECT_EQ(device.identifierForVendor(), first);
    }
    // Made after the first paths have gone out of scope, so no stored identifier is found and a
    // new one is made.
    ScopedTestPaths other;
    EXPECT_NE(DeviceInfo::sharedInstance().identifierForVendor(), first);
}

TEST(DeviceInfo, HostValuesCanBeSetAndReset) {
    ScopedTestPaths paths;
    auto& device = DeviceInfo::sharedInstance();
    // Kept before the override, as the value the reset has to bring back.
    const std::string hostVersion = device.systemVersion();
    EXPECT_TRUE(std::regex_match(hostVersion, std::regex("[0-9]+(\\.[0-9]+)*"))) << hostVersion;
    device.setModel("iPad");
    device.setMachine("iPad6,7");
    device.setSystemName("iOS");
    device.setSystemVersion("17.2");
    device.setName("Counter 1");
    device.setApplicationState(State::Background);
    device.beginBackgroundTaskWithExpirationHandler({});
    EXPECT_EQ(
        device.model() + device.machine() + device.systemName() + device.systemVersion() + device.name(),
        "iPadiPad6,7iOS17.2Counter 1");
    device.resetForTesting();
    EXPECT_EQ(device.model(), "Generic");
    EXPECT_EQ(device.systemVersion(), hostVersion);
    EXPECT_EQ(device.applicationState(), State::Active);
    EXPECT_TRUE(device.backgroundTaskNames().empty());
}
