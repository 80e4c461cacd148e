/*
 * Declares the controller that sits between the session layer and a delegate, with the
 * process-wide settings that tell readers from other accessories. The usual path is to set a
 * delegate, scan, pick an accessory from a refreshed list, connect, send, and finish with a reset.
 * The calls that start work return nothing; results and failures come back through the delegate.
 * The reader markers act in both directions: sending needs a match, and received bytes without one
 * are treated as wrapped answers.
 */
#pragma once

// The classic-Bluetooth link: finds readers among the connected accessories by polling, opens and
// closes their session, and relays received bytes, connection changes and errors to the channel
// controller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/ch3_project_profile.h"
#include "platform/accessory/accessory.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"
#include "platform/runtime/task_handle.h"

namespace draviton {

using CH3_AccessoryList = std::vector<std::shared_ptr<vplatform::accessory::Accessory>>;

// The controller keeps only a weak pointer to its delegate, so the owner must keep it alive. Calls
// are made without the controller's mutex held, so an implementation may call the controller's
// getters from inside them.
class CH3_BT2_GenericBTv2ControllerDelegate {
  public:
    virtual ~CH3_BT2_GenericBTv2ControllerDelegate() = default;
    // Sent only when the time ran out with nothing found and nothing connected; the filters and
    // the session have been reset by then.
    virtual void onBTv2ScanTimeout() = 0;
    // The connected accessory may be null, and the list may be empty after a disconnect. Both are
    // a snapshot taken before the call.
    virtual void onBTv2DeviceListRefreshFoundDevices(
        const std::shared_ptr<vplatform::accessory::Accessory>& connected,
        const CH3_AccessoryList& foundDevices) = 0;
    virtual void onBTv2DeviceConnectedAndOpenedSession() = 0;
    virtual void onBTv2DeviceDisconnected() = 0;
    virtual void onBTv2RawDataSent(const vplatform::Bytes& data) = 0;
    virtual void onBTv2RawDataReceived(const vplatform::Bytes& data) = 0;
    // Gets the content without header and trailer for wrapped answers, and the bytes as received
    // for reader protocols.
    virtual void onBTv2DataReceived(const vplatform::Bytes& data) = 0;
    // The code is one of the CH3_BT2_Error values.
    virtual void onBTv2Error(std::int32_t errorCode) = 0;
};

// Substrings of an accessory protocol that mark a reader, tried in order, ignoring case. The host
// app must also declare the reader's protocols among its accessory protocols.
struct CH3_BT2_LinkSettings {
    // With no markers no accessory counts as a reader: sends are dropped and all received data is
    // treated as wrapped.
    std::vector<std::string> readerProtocolMarkers = {"com.vendamo.accessory.kespa", "bluetooth spp",
                                                      "com.vendamo.accessory.btserial-a",
                                                      "com.vendamo.accessory.btserial-b"};
};
CH3_BT2_LinkSettings ch3Bt2LinkSettings();
// Takes effect at once, also for an open connection, because the markers are read anew for each
// send and each received block.
void setCh3Bt2LinkSettings(CH3_BT2_LinkSettings settings);

// Must be owned by a shared_ptr: tasks, observers and the session's delegate are built from
// weak_from_this(), which is empty for an instance on the stack, so its callbacks would do
// nothing.
class CH3_BT2_GenericBTv2Controller final
    : public CH3_BT2_EADSessionControllerDelegate,
      public std::enable_shared_from_this<CH3_BT2_GenericBTv2Controller> {
  public:
    static std::shared_ptr<CH3_BT2_GenericBTv2Controller> sharedInstance();
    static void releaseSharedController();

    CH3_BT2_GenericBTv2Controller();  // use sharedInstance(); public for make_shared
    ~CH3_BT2_GenericBTv2Controller() override;

    std::shared_ptr<CH3_BT2_GenericBTv2ControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate> delegate);

    // Polls the connected accessories once a second on the calling thread's run loop.
    void scanBTv2DeviceProtocolStringArrayPollingTimeout(
        const std::optional<std::vector<std::string>>& names,
        const std::optional<std::vector<std::string>>& protocols, std::int32_t pollingTimeout);
    void stopScanBTv2();
    void connectBTv2Device(const std::shared_ptr<vplatform::accessory::Accessory>& accessory);
    void closeBTv2SessionAndReset();
    void sendBTv2DataMaxSendDataBlockSize(const vplatform::Bytes& data, std::int32_t maxSendDataBlockSize);

    bool isConnectedBTv2Device() const;
    std::shared_ptr<vplatform::accessory::Accessory> getConnectedEAAccessory() const;
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const;

    std::int32_t objBBProjectCode() const;
    // Selects the project profile consulted for each received block, so a change applies from the
    // next block on.
    void setObjBBProjectCode(std::int32_t code);
    std::vector<std::string> targetDeviceNameArray() const;
    void setTargetDeviceNameArray(std::vector<std::string> names);
    std::vector<std::string> targetProtocolStringArray() const;
    void setTargetProtocolStringArray(std::vector<std::string> protocols);
    std::int32_t pollingScanTimeout() const;
    void setPollingScanTimeout(std::int32_t seconds);
    CH3_AccessoryList foundBTv2Accessories() const;

    bool isAccessoryNameValid(const std::string& name) const;

    // Session-controller delegate.
    void onBTv2Error(std::int32_t errorCode) override;
    void onBTv2RawDataSent(const vplatform::Bytes& data) override;
    void onBTv2RawDataReceived(const vplatform::Bytes& data) override;

    // Accessory notifications.
    void accessoryDidConnect(const vplatform::Notification& notification);
    void accessoryDidDisconnect(const vplatform::Notification& notification);

  private:
    void registerAccessoryObservers();
    void removeAccessoryObservers();
    void cancelPollAndTimeout();
    void cancelConnectedCallback();
    void pollingScan_BTv2();
    void handlePollingScanTimeout_BTv2();
    void performSelector_onBTv2DeviceConnectedAndOpenedSession();
    void reportListRefresh();
    void openBTv2SessionProtocolString(const std::shared_ptr<vplatform::accessory::Accessory>& accessory,
                                       const std::string& protocolString);
    // Call with mutex_ held; isAccessoryNameValid is the form that locks for itself.
    bool isAccessoryNameValidLocked(const std::string& name) const;

    mutable std::mutex mutex_;  // guards the fields below; never held while calling out
    std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate> delegate_;
    bool isConnectedBTv2Device_ = false;
    std::int32_t objBBProjectCode_ = CH3_Project_ClassicBtReader;
    std::vector<std::string> targetDeviceNameArray_;
    std::vector<std::string> targetProtocolStringArray_;
    std::int32_t pollingScanTimeout_ = 1;
    // Recorded when the open is attempted, before isConnectedBTv2Device_ turns true, so a non-null
    // value alone does not mean a reported connection.
    std::shared_ptr<vplatform::accessory::Accessory> connectedBTv2Accessory_;
    CH3_AccessoryList foundBTv2Accessories_;
    // Each handle holds the latest posted task of its kind; cancel the old one before posting a
    // replacement from outside that task.
    vplatform::TaskHandle pollTask_;
    vplatform::TaskHandle timeoutTask_;
    vplatform::TaskHandle connectedTask_;
    vplatform::ScopedObserver connectObserver_;
    vplatform::ScopedObserver disconnectObserver_;
    // True while a registerForLocalNotifications call still needs its matching unregister.
    bool registeredForNotifications_ = false;
};

}  // namespace draviton
