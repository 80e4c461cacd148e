#pragma once

// The Bluetooth side of the reader link: classic and Low Energy scans, connects by accessory,
// peripheral or identifier, Low Energy retries within the connect time-out, the merged device list of
// both kinds and the disconnects of the component. It reports through its delegate (the main
// controller), which turns the reports into events.
//
// Two families share the component: the generic one (startBTScan, connectBT, connectBTWithUUID,
// stopBTScan, disconnect-all) reports merged "BT" events and renames "BTv2"/"BTv4" errors to "BT"; the
// specific one reports "BTv2"/"BTv4" events. isUsingBTAutoSelectMode records which was used last.
//
// Threads: calls come from the app and from the channel layer's threads. The fields sit behind one
// mutex that is never held while the channel or the delegate is called. Reconnections are scheduled
// and cancelled on the main queue, so at most one is pending.

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_channel_links.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task_handle.h"

namespace vplatform::accessory {
class Accessory;
}

namespace draviton {

class CH3_GenericChannelController;
class EmvDevice3_CommModeController;

// One entry of a device list: a classic accessory or a Low Energy peripheral.
using EmvDevice3_BTDevice = std::variant<std::shared_ptr<vplatform::accessory::Accessory>,
                                         std::shared_ptr<vplatform::ble::Peripheral>>;
using EmvDevice3_BTDeviceList = std::vector<EmvDevice3_BTDevice>;

// What the application sees of a listed device: {"type": "BTv2", "name", "connectionID"} for an
// accessory, {"type": "BTv4", "name", "identifier"} for a peripheral. A descriptor can be handed back to
// connectBT:, which finds the device it names.
vplatform::Value EmvDevice3_describeBTDevice(const EmvDevice3_BTDevice& device);

// Every operation is optional.
class EmvDevice3_BluetoothControllerDelegate {
  public:
    virtual ~EmvDevice3_BluetoothControllerDelegate() = default;
    // The merged list (classic first); strengths only with a Low Energy update that carried them.
    virtual void onBTControllerBTDeviceListRefreshRSSIs(const EmvDevice3_BTDeviceList&,
                                                        const std::optional<std::vector<int>>&) {}
    // The connected accessory or peripheral.
    virtual void onBTControllerBTConnected(const std::any&) {}
    virtual void onBTControllerBTDisconnected() {}
    virtual void onBTControllerBTScanTimeout() {}
    virtual void onBTControllerBTv2DeviceListRefresh(const CH3_AccessoryList&) {}
    virtual void onBTControllerBTv2Connected() {}
    virtual void onBTControllerBTv2Disconnected() {}
    virtual void onBTControllerBTv2ScanTimeout() {}
    virtual void onBTControllerBTv4DeviceListRefresh(const CH3_PeripheralList&) {}
    virtual void onBTControllerBTv4Connected() {}
    virtual void onBTControllerBTv4Disconnected() {}
    virtual void onBTControllerBTv4ScanTimeout() {}
    virtual void onBTControllerBTv4ConnectTimeout() {}
    virtual void onBTControllerRequestEnableBluetoothInSettings() {}
    virtual void onBTControllerReturnErrorErrorMessage(std::int32_t, const std::string&) {}
    virtual void onBTControllerRequestPrintDebugLog(const std::string&) {}
};

class EmvDevice3_BluetoothController : public std::enable_shared_from_this<EmvDevice3_BluetoothController> {
  public:
    using Names = std::optional<std::vector<std::string>>;

    static constexpr std::int32_t kInitialConnectTimeoutSeconds = 30;
    static constexpr std::int32_t kConnectRetries = 8;
    static constexpr std::int32_t kMinimumConnectSeconds = 5;
    static constexpr std::int32_t kDefaultConnectSeconds = 8;
    static constexpr std::int32_t kCharacteristicNotFoundSeconds = 5;
    static constexpr std::int32_t kReconnectConnectSeconds = 10;
    static constexpr std::int32_t kReconnectCharacteristicNotFoundSeconds = 8;
    static constexpr double kReconnectDelaySeconds = 2.1;
    // The accessory protocols of the generic classic scan: the reader's two, the serial-port profile
    // and the bridge module's.
    static const std::vector<std::string>& genericClassicProtocols();

    static std::shared_ptr<EmvDevice3_BluetoothController> sharedController();
    static void resetForTesting();
    EmvDevice3_BluetoothController(std::shared_ptr<CH3_GenericChannelController> channel,
                                   std::shared_ptr<EmvDevice3_CommModeController> commMode);

    void setDelegate(std::weak_ptr<EmvDevice3_BluetoothControllerDelegate> delegate);

    // ---- State ---------------------------------------------------------------------------------------
    bool isUsingBTAutoSelectMode() const;
    bool isTriggerBTv2Callback() const { return !isUsingBTAutoSelectMode(); }
    bool isTriggerBTv4Callback() const { return !isUsingBTAutoSelectMode(); }
    bool isMonitoringBTv2() const;
    bool isMonitoringBTv4() const;
    bool isConnectingBTv4Device() const;
    bool isRetryingConnectionBTv4() const;
    std::int32_t connectRetryCountBTv4() const;
    std::int32_t connectBTv4Timeout() const;
    std::shared_ptr<vplatform::ble::Peripheral> connectingPeripheral() const;

    // ---- Generic family ------------------------------------------------------------------------------
    void startBTScanScanTimeout(const Names& names, std::int32_t scanTimeout);
    void stopBTScan(bool checkValidity);
    // A string goes the identifier way, a peripheral connects with 8 s, an accessory classic; a
    // descriptor from a device list names one of those.
    void connectBTConnectTimeout(const std::any& device, std::int32_t seconds);
    void connectBTWithUUIDConnectTimeout(const std::any& identifier, std::int32_t seconds);
    void disconnectBTAll_BTController();

    // ---- Classic -------------------------------------------------------------------------------------
    void scanBTv2ProtocolStringArrayScanTimeout(const Names& names, const Names& protocols,
                                                std::int32_t scanTimeout);
    void stopScanBTv2(bool checkValidity);
    void connectBTv2(const std::shared_ptr<vplatform::accessory::Accessory>& accessory);
    void disconnectBTv2();

    // ---- Low Energy ----------------------------------------------------------------------------------
    void scanBTv4ScanTimeout(const Names& names, std::int32_t scanTimeout);
    void stopScanBTv4(bool checkValidity);
    void stopScanAndClearFoundPeripheralsBTv4();
    void connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    void connectBTv4ConnectTimeout(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
                                   std::int32_t seconds);
    void connectBTv4withUUIDConnectTimeout(const std::any& identifier, std::int32_t seconds);
    void reconnectBTv4();
    void resetConnectingFlagAndSelectorBTv4();
    // No Low Energy reconnection from here on (an app-requested disconnect is under way).
    void clearConnectRetries();
    // YES when there was a Low Energy link (or attempt) to end.
    bool disconnectBT4_BTController();

    // ---- Channel reports (the main controller hands them on) ----------------------------------------
    void onBTv2ScanTimeout();
    void onBTv2DeviceConnected();
    void onBTv2DeviceDisconnected();
    void onBTv2DeviceListRefresh(const CH3_AccessoryList& foundDevices);
    void onBTv2Error(std::int32_t code);
    void onBTv4ScanTimeout();
    void onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices);
    void onBTv4DeviceListRefreshRSSI(const CH3_PeripheralList& foundDevices, const std::vector<int>& rssi);
    void onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals);
    void onBTv4WillRestoreState();
    void onBTv4DeviceConnected();
    void onBTv4DeviceDisconnected();
    void onBTv4ErrorErrorMessage(std::int32_t code, const std::string& message);

    // The error as the family in use reports it (types 68-70 also return the mode to Unknown).
    void triggerOnErrorErrorMessage(std::int32_t type, std::string message);

  private:
    struct Fields {
        std::int32_t connectBTv4Timeout = kInitialConnectTimeoutSeconds;
        std::int32_t connectRetryCountBTv4 = kConnectRetries;
        bool isMonitoringBTv2 = false;
        bool isMonitoringBTv4 = false;
        bool isConnectingBTv4Device = false;
        bool isRetryingConnectionBTv4 = false;
        bool isUsingBTAutoSelectMode = false;
        std::optional<vplatform::TimePoint> startConnectionDate;
        std::int32_t connectPeripheralTimeout = 0;
        std::shared_ptr<vplatform::ble::Peripheral> tempConnectingPeripheral;
        std::optional<CH3_AccessoryList> btv2FoundDevices;
        std::optional<CH3_PeripheralList> btv4FoundDevices;
        vplatform::TaskHandle reconnect;
        // Counts the classic connections begun: a close delayed after a link error is for its own link.
        std::uint64_t classicConnects = 0;
    };

    template <typename F>
    auto with(F f) {
        std::lock_guard lock(mutex_);
        return f(fields_);
    }
    template <typename F>
    auto read(F f) const {
        std::lock_guard lock(mutex_);
        return f(fields_);
    }
    std::shared_ptr<EmvDevice3_BluetoothControllerDelegate> delegate() const;
    void setAutoSelect(bool on);
    bool anyConnected() const;
    bool isValidModeBT(std::string_view callFrom);
    bool passesLowEnergyCheck();
    void startClassicScan(const Names& names, const Names& protocols, std::int32_t scanTimeout);
    void startLowEnergyScan(const Names& names, std::int32_t scanTimeout);
    void merge(const std::optional<CH3_AccessoryList>& classic, const std::optional<CH3_PeripheralList>& ble,
               const std::optional<std::vector<int>>& rssi);
    // Cancels a pending reconnection and schedules one 2.1 s from now, on the main queue.
    void scheduleReconnect();
    void endAttempt();
    void triggerConnectTimeout();
    void reportBTDisconnected(bool classic);
    void debug(const std::string& text);

    const std::shared_ptr<CH3_GenericChannelController> channel_;
    const std::shared_ptr<EmvDevice3_CommModeController> commMode_;
    mutable std::mutex mutex_;  // guards fields_ and delegate_
    Fields fields_;
    std::weak_ptr<EmvDevice3_BluetoothControllerDelegate> delegate_;
};

}  // namespace draviton
