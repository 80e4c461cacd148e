#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// Application-state notifications, posted on NotificationCenter::defaultCenter() with the
// DeviceInfo instance as object, synchronously on the thread that changes the state.
inline constexpr const char* UIApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr const char* UIApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* UIApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";

// The platform's numbering: active 0, inactive 1, background 2.
enum class UIApplicationState : int { Active = 0, Inactive = 1, Background = 2 };

using UIBackgroundTaskIdentifier = std::uint64_t;
inline constexpr UIBackgroundTaskIdentifier UIBackgroundTaskInvalid = 0;

// What the device and the application say about themselves. Defaults describe the Linux host the code
// runs on (model "Generic", system name and version, machine and name from uname); the host app or a
// test sets its own. Thread-safe.
class VPLATFORM_EXPORT DeviceInfo {
  public:
    static DeviceInfo& sharedInstance();

    std::string model() const;  // "iPhone", "iPad", ...
    std::string systemName() const;
    std::string systemVersion() const;  // dotted numbers, e.g. "17.2"
    std::string machine() const;        // hardware model identifier, e.g. "iPhone10,3"
    std::string name() const;           // the device's user-visible name
    void setModel(std::string value);
    void setSystemName(std::string value);
    void setSystemVersion(std::string value);
    void setMachine(std::string value);
    void setName(std::string value);

    // A UUID made on first use and kept in the standard user defaults, so it survives restarts.
    std::string identifierForVendor();

    UIApplicationState applicationState() const;
    // Moves to the state as the platform does, posting the notifications of each step in order:
    // active -> inactive: will-resign-active; inactive -> background: did-enter-background;
    // background -> inactive: will-enter-foreground; inactive -> active: did-become-active.
    // Going between active and background passes through inactive. "Will" notifications are posted
    // before the state changes, "did" ones after.
    void setApplicationState(UIApplicationState state);

    // Background tasks: work the app asks to finish after leaving the foreground. The expiration
    // handler runs when the host says time is up (expireBackgroundTasks) and should end the task.
    UIBackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    UIBackgroundTaskIdentifier beginBackgroundTaskWithNameExpirationHandler(std::string name,
                                                                            std::function<void()> handler);
    void endBackgroundTask(UIBackgroundTaskIdentifier identifier);  // unknown identifiers are ignored
    // Runs the expiration handler of every open task, then ends those their handlers left open.
    void expireBackgroundTasks();
    std::vector<std::string> backgroundTaskNames() const;  // open tasks, oldest first

    // Back to the defaults: host values, active state, no background tasks.
    void resetForTesting();

  private:
    DeviceInfo();

    struct Task {
        std::string name;
        std::function<void()> handler;
    };

    mutable std::mutex mutex_;
    // One identifier even for two first callers. Apart from mutex_, so that saving it (which may
    // log) holds no lock that a log sink could need.
    std::mutex vendorId_;
    std::recursive_mutex transition_;  // one state change at a time; handlers may change it again
    std::string model_, systemName_, systemVersion_, machine_, name_;
    UIApplicationState state_ = UIApplicationState::Active;
    std::map<UIBackgroundTaskIdentifier, Task> tasks_;
    UIBackgroundTaskIdentifier nextTask_ = 1;
};

}  // namespace vplatform
