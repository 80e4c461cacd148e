/*
 * Declares the central's owner, the delegate it reports to and the limits by which quiet readers
 * are aged. Callers take the shared instance, set project code, filters and delegates, and then
 * scan or connect; results come back through the delegate, not as return values. The settings and
 * lists are read through locked getters that return copies, so a caller's list does not change
 * while it is being used.
 */
#pragma once

// The channel layer's Bluetooth LE central: scans for readers advertising the reader service, keeps
// the found list with signal strengths and drops readers that fall silent, connects one reader with a
// time-out and creates its GATT service object.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt4_peripheral_service.h"
#include "kespa/channel/ch3_project_profile.h"
#include "platform/ble/ble_types.h"
#include "platform/ble/central_manager.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer.h"

namespace draviton {

using CH3_BT4_PeripheralList = std::vector<std::shared_ptr<vplatform::ble::Peripheral>>;

// Error codes of the discovery object, passed with onBTv4Error_Discovery.
enum CH3_BT4_DiscoveryError : std::int32_t {
    // Sent when the connect timer fires, after the pending attempt has been cancelled.
    CH3_BT4_DiscoveryError_ConnectTimeout = 2,
    // Sent when the requested device is already connected or still connecting; no new request is
    // made then.
    CH3_BT4_DiscoveryError_AlreadyConnected = 3,
};

// What the discovery object reports to the link controller. Every operation has an empty default.
class CH3_BT4_DiscoveryDelegate {
  public:
    virtual ~CH3_BT4_DiscoveryDelegate() = default;
    // The found lists may have gained or lost entries, or been emptied. Called with the
    // discovery's lock held.
    virtual void onPeripheralDiscoveryDidRefresh() {}
    // Follows a plain refresh when both apply, and comes alone when a known reader's RSSI was
    // updated.
    virtual void onPeripheralDiscoveryDidRefreshWithRssiUpdated() {}
    virtual void onPeripheralConnected() {}
    // Used for reader projects after a connection had succeeded; info carries the device name
    // under "name", empty if it has none.
    virtual void onPeripheralDisconnectedWithDict(const vplatform::Value& info) {}
    virtual void onPeripheralDisconnectedPeripheralUUID(const std::string& name,
                                                        const vplatform::ble::Uuid& identifier) {}
    virtual void onBTv4Error_DiscoveryErrorMessage(std::int32_t errorCode, const std::string& message) {}
    virtual void clearFoundPeripherals() {}
    virtual void onBTv4DidUpdateState(std::int32_t state) {}
    virtual void onBTv4WillRestoreState(const vplatform::Value& state) {}
    virtual void onPeripheralRetrievedByUUID(const CH3_BT4_PeripheralList& peripherals) {}
};

// Must be owned by a shared_ptr, since its callbacks and posted tasks work through
// weak_from_this(). Methods ending in Locked expect the caller to hold mutex_. Public calls may
// come from any thread; central events arrive on queue_ and timer work runs on the main queue.
class CH3_BT4_Discovery final : public vplatform::ble::CentralManagerDelegate,
                                public std::enable_shared_from_this<CH3_BT4_Discovery> {
  public:
    // Written over the last real RSSI of a reader that has gone quiet, so the entry stays listed
    // but can be told apart from one with a normal negative signal value.
    static constexpr int kSilentRssi = 126;
    // Should stay below kDroppedAfterSeconds: the drop test comes first, so with the two reversed
    // the silent mark would never be set.
    static constexpr double kSilentAfterSeconds = 1.5;
    // Tested when a silence check runs, so the actual removal can come later than this, by up to a
    // refresh interval or longer while the app is inactive.
    static constexpr double kDroppedAfterSeconds = 15.0;

    static std::shared_ptr<CH3_BT4_Discovery> sharedInstance();
    // Drops the instance and its central; the next use makes a new one.
    static void resetForTesting();

    // Creates the queue but no central, which needs weak_from_this(); an object made directly has
    // no central to scan with.
    CH3_BT4_Discovery();  // use sharedInstance(); public for make_shared
    ~CH3_BT4_Discovery() override;

    std::shared_ptr<CH3_BT4_DiscoveryDelegate> discoveryDelegate() const;
    void setDiscoveryDelegate(std::weak_ptr<CH3_BT4_DiscoveryDelegate> delegate);
    std::shared_ptr<draviton::PeripheralDelegate> peripheralDelegate() const;
    void setPeripheralDelegate(std::weak_ptr<draviton::PeripheralDelegate> delegate);

    // Calls off a pending connection attempt as well as any earlier scan.
    void startScanningForUUIDString(const std::string& ignored);
    void stopScanning();
    void clearFoundPeripherals();
    void clearDevices();
    void connectPeripheralConnectTimeout(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
                                         std::int32_t connectTimeout);
    void disconnectPeripheral(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    void disconnectTryingPeripheral();
    // Outside standalone projects this also arms the connect time-out, with the seconds given to
    // the last connect call or setter.
    std::optional<CH3_BT4_PeripheralList> retrievePeripheralsWithUUID(const std::string& identifier);
    std::optional<CH3_BT4_PeripheralList> retrieveConnectedPeripheralsWithServices(
        const std::string& serviceUUID);
    std::shared_ptr<vplatform::ble::Peripheral> getConnectedPeripheral() const;
    static bool isPeripheralConnected(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    static bool isPeripheralConnectedOrConnecting(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    bool isConnectingPeripheral() const;
    // The numeric value of the central's state, or 0 while there is no central.
    std::int32_t getCBCentralManagerState() const;
    bool isBluetoothEnabled() const { return centralIs(vplatform::ble::ManagerState::PoweredOn); }
    bool isBTv4Unsupported() const { return centralIs(vplatform::ble::ManagerState::Unsupported); }
    bool isCBCentralManagerStatePoweredOff() const {
        return centralIs(vplatform::ble::ManagerState::PoweredOff);
    }
    static std::string convertPeripheralUUIDToNSString(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    static bool isContainStringContainString(std::string_view text, std::string_view part);
    static bool isIosVersionLargerOrEqual(const std::string& version);

    // Kept for callers of the saved-device list, which this central does not keep.
    void loadSavedDevices() {}
    void addSavedDevice(const std::string&) {}
    void removeSavedDevice(const std::string&) {}
    static bool isOsxVersionLargerOrEqualTo10_9() { return false; }

    std::int32_t objBBProjectCode() const;
    void setObjBBProjectCode(std::int32_t code);
    std::vector<std::string> targetDeviceNameArray() const;
    void setTargetDeviceNameArray(std::vector<std::string> names);
    std::int32_t minRSSI() const;
    void setMinRSSI(std::int32_t rssi);
    float rssiRefreshInterval() const;
    void setRssiRefreshInterval(float seconds);
    std::int32_t objConnectTimeout() const;
    void setObjConnectTimeout(std::int32_t seconds);
    CH3_BT4_PeripheralList foundPeripherals() const;
    std::vector<int> foundRSSIs() const;
    std::vector<std::shared_ptr<CH3_BT4_PeripheralService>> connectedServices() const;
    CH3_BT4_PeripheralList connectedPeripherals() const;
    std::shared_ptr<vplatform::ble::Peripheral> peripheralTryingToConnect() const;
    bool isSuccessConnected() const;
    // Reads without the lock, which relies on the pointer being set once, before the instance is
    // handed out.
    const std::shared_ptr<vplatform::ble::CentralManager>& centralManager() const { return centralManager_; }

    // vplatform::ble::CentralManagerDelegate.
    void centralManagerDidUpdateState(vplatform::ble::CentralManager& central) override;
    void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
        vplatform::ble::CentralManager& central,
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
        const vplatform::ble::AdvertisementData& advertisementData, int RSSI) override;
    void centralManagerDidConnectPeripheral(
        vplatform::ble::CentralManager& central,
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) override;
    void centralManagerDidFailToConnectPeripheralError(
        vplatform::ble::CentralManager& central,
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
        const std::optional<vplatform::Error>& error) override;
    void centralManagerDidDisconnectPeripheralError(
        vplatform::ble::CentralManager& central,
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
        const std::optional<vplatform::Error>& error) override;

  private:
    // Compares numbers, so the three state queries above share the one locked read in
    // getCBCentralManagerState().
    bool centralIs(vplatform::ble::ManagerState state) const {
        return getCBCentralManagerState() == static_cast<std::int32_t>(state);
    }
    void createCentral();
    bool isNameAcceptedLocked(const std::optional<std::string>& name) const;
    void startConnectTimerLocked();
    void stopConnectTimerLocked();
    void startRefreshTimerLocked();
    void stopRefreshTimerLocked();
    void queueSilenceCheck();
    void silenceCheck();
    void handleConnectTimeout();
    void reportRefresh(bool withRssiUpdated);

    // Recursive because delegates call the getters from inside a report and because methods here
    // call one another. Other locks may be taken while it is held, so code holding such a lock
    // must not call in here.
    mutable std::recursive_mutex mutex_;  // held across delegate calls, as callers re-enter
    // The serial queue given to the central for its delegate callbacks, so those do not overlap
    // one another.
    std::shared_ptr<vplatform::SerialQueue> queue_;
    std::shared_ptr<vplatform::ble::CentralManager> centralManager_;
    // Weak, so the discovery does not keep its listener alive; a report is skipped when the
    // listener is gone.
    std::weak_ptr<CH3_BT4_DiscoveryDelegate> discoveryDelegate_;
    std::weak_ptr<draviton::PeripheralDelegate> peripheralDelegate_;
    std::int32_t objBBProjectCode_ = CH3_Project_AudioReader0;
    std::vector<std::string> targetDeviceNameArray_;
    // The default lets through any value from -127 upwards; reader projects do not use the limit.
    std::int32_t minRSSI_ = -127;
    // Seconds between refresh ticks, which makes it both the longest wait for a held-back RSSI
    // update and the pace of the silence checks.
    float rssiRefreshInterval_ = 5.0f;
    std::int32_t objConnectTimeout_ = 10;
    // Entry i belongs to entry i of foundRSSIs_, so adding, erasing and clearing must be done on
    // both under one lock.
    CH3_BT4_PeripheralList foundPeripherals_;
    std::vector<int> foundRSSIs_;
    // Last-heard time by identifier text, kept for devices heard again after they were listed;
    // emptied whenever scanning stops.
    std::map<std::string, vplatform::TimePoint> scannedDeviceRssiLastUpdatedTime_;
    std::vector<std::shared_ptr<CH3_BT4_PeripheralService>> connectedServices_;
    CH3_BT4_PeripheralList connectedPeripherals_;
    // Set by a connect request and cleared on success or power-off. It can outlive a failed
    // attempt, so check the peripheral's state as well.
    std::shared_ptr<vplatform::ble::Peripheral> peripheralTryingToConnect_;
    // Created, replaced and cleared by tasks on the main queue, so a new value is not visible
    // directly after the start call.
    std::shared_ptr<vplatform::Timer> timer_ConnectPeripheralTimeout_;
    std::shared_ptr<vplatform::Timer> timer_TriggerDeviceListRefreshWhenRssiUpdated_;
    // Tells the end of a working link from the end of an attempt that never succeeded; the
    // disconnect callback reads it and clears it.
    bool isSuccessConnected_ = false;
    // The gate for RSSI updates: closed by an accepted update, opened by a timer tick or by
    // stopping the scan.
    bool isAllowTriggerDeviceListRefreshWhenRssiUpdated_ = true;
};

}  // namespace draviton
