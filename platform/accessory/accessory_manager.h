#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessory/accessory.h"
#include "platform/accessory/accessory_link.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/notification_center.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

inline constexpr const char* EAAccessoryDidConnectNotification = "EAAccessoryDidConnectNotification";
inline constexpr const char* EAAccessoryDidDisconnectNotification = "EAAccessoryDidDisconnectNotification";
// User-info key of both notifications: the accessory's connection id (see accessoryFromNotification).
inline constexpr const char* EAAccessoryKey = "EAAccessoryKey";

inline constexpr const char* EABluetoothAccessoryPickerErrorDomain = "EABluetoothAccessoryPickerErrorDomain";
enum EABluetoothAccessoryPickerErrorCode : long {
    EABluetoothAccessoryPickerAlreadyConnected = 0,
    EABluetoothAccessoryPickerResultNotFound = 1,
    EABluetoothAccessoryPickerResultCancelled = 2,
    EABluetoothAccessoryPickerResultFailed = 3,
};

// The connected accessories and their comings and goings. Backends (in-process emulator, TCP,
// serial) connect accessories here; callers list them and open sessions on them.
class VPLATFORM_EXPORT AccessoryManager {
  public:
    static AccessoryManager& sharedAccessoryManager();

    std::vector<std::shared_ptr<Accessory>> connectedAccessories() const;

    // Connect and disconnect notifications are posted only while at least one registration is held.
    void registerForLocalNotifications();
    void unregisterForLocalNotifications();
    // The accessory a connect or disconnect notification names, while any reference to it remains.
    std::shared_ptr<Accessory> accessoryFromNotification(const Notification& notification) const;

    // Where notifications and accessory delegates are called: an executor (the main queue by default,
    // as the system delivers them on the main thread), or null for the thread that causes them.
    void setNotificationQueue(std::shared_ptr<Executor> queue);

    // The protocols the application declares; a session for any other protocol is refused.
    std::vector<std::string> declaredProtocols() const;
    void setDeclaredProtocols(std::vector<std::string> protocols);

    // For backends: a link came up, or went away (idempotent).
    std::shared_ptr<Accessory> connectAccessory(AccessoryInfo info, std::shared_ptr<AccessoryLink> link);
    void disconnectAccessory(const std::shared_ptr<Accessory>& accessory);

    // The pairing picker is the host's to show; without one, none is offered.
    using NameFilter = std::function<bool(const std::string& name)>;
    using PickerCompletion = std::function<void(std::optional<Error>)>;
    using Picker = std::function<void(NameFilter filter, PickerCompletion completion)>;
    void setBluetoothAccessoryPicker(Picker picker);
    bool offersBluetoothAccessoryPicker() const;
    void showBluetoothAccessoryPickerWithNameFilterCompletion(NameFilter filter, PickerCompletion completion);

    // Disconnects every accessory and restores the defaults.
    void resetForTesting();

  private:
    AccessoryManager();
    void announce(const char* name, const std::shared_ptr<Accessory>& accessory);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Accessory>> connected_;
    std::map<std::uint64_t, std::weak_ptr<Accessory>> known_;
    std::uint64_t nextConnectionID_ = 1;
    int registrations_ = 0;
    std::vector<std::string> declared_;
    std::shared_ptr<Executor> queue_;
    bool queueChosen_ = false;
    Picker picker_;
};

}  // namespace vplatform::accessory
