#pragma once

// Finds Bluetooth readers for a limited time: Kestrel readers over Bluetooth LE, advertising the Kespa
// reader service, and Anvil readers over the classic accessory link, announced when the system connects
// them. Every device found goes to the delegate (the communicator), which makes it a reader descriptor.
//
// Main thread only: the central manager reports on the main queue, accessory notifications and the
// time-out arrive there too. No locks.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "libinfo/draviton_export.h"
#include "platform/accessory/accessory.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/ble/central_manager.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/timer.h"

namespace draviton {

// The service Kespa readers advertise; scans are filtered on it.
inline constexpr const char* kKespaUuid = "FFA0";
// Accessory protocols of the Orvik Shuttle and of the Anvil readers (R820, R850).
inline constexpr const char* kOrvikShuttleProtocol = vplatform::accessory::kProtocolOrvikShuttle;
inline constexpr const char* kOrvikAnvilProtocol = vplatform::accessory::kProtocolOrvikAnvil;

// A device the scanner found: a Bluetooth LE peripheral or an external accessory.
using DVTBluetoothDevice = std::variant<std::shared_ptr<vplatform::ble::Peripheral>,
                                        std::shared_ptr<vplatform::accessory::Accessory>>;

class DRAVITON_EXPORT DVTBluetoothScannerDelegate {
  public:
    static constexpr std::string_view kScannerReady = "scannerReady";
    static constexpr std::string_view kDeviceDiscovered = "deviceDiscovered:";
    static constexpr std::string_view kDeviceRemoved = "deviceRemoved:";

    virtual ~DVTBluetoothScannerDelegate() = default;
    virtual void scannerReady() {}
    virtual void deviceDiscovered(const DVTBluetoothDevice& device) {}
    // Accessories only: a peripheral is never reported as removed.
    virtual void deviceRemoved(const DVTBluetoothDevice& device) {}
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

class DRAVITON_EXPORT DVTBluetoothScanner final : public vplatform::ble::CentralManagerDelegate,
                                                  public std::enable_shared_from_this<DVTBluetoothScanner> {
  public:
    using Interval = std::chrono::duration<double>;

    // Makes its own central manager on the main queue, with the power alert off, and is its delegate.
    // With no interval a scan runs until it is stopped.
    static std::shared_ptr<DVTBluetoothScanner> initWithTimeoutInterval(std::optional<Interval> interval);
    static std::shared_ptr<DVTBluetoothScanner> init() { return initWithTimeoutInterval(std::nullopt); }
    // Uses the given central; the scanner does not make itself its delegate.
    static std::shared_ptr<DVTBluetoothScanner> initWithManagerTimeoutInterval(
        std::shared_ptr<vplatform::ble::CentralManager> central, std::optional<Interval> interval);
    ~DVTBluetoothScanner() override;
    DVTBluetoothScanner(const DVTBluetoothScanner&) = delete;
    DVTBluetoothScanner& operator=(const DVTBluetoothScanner&) = delete;

    // Starts a scan; during a scan only restarts the time-out. Nothing while the radio is not powered on.
    void scanForBTCardReaders();
    // Nothing when not scanning.
    void stopScanning();

    bool isScanning() const { return isScanning_; }
    void setIsScanning(bool scanning) { isScanning_ = scanning; }
    bool isReady() const { return isReady_; }
    void setIsReady(bool ready) { isReady_ = ready; }
    std::optional<Interval> timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(std::optional<Interval> interval) { timeoutInterval_ = interval; }
    const std::shared_ptr<vplatform::ble::CentralManager>& central() const { return central_; }
    void setCentral(std::shared_ptr<vplatform::ble::CentralManager> central) {
        central_ = std::move(central);
    }
    std::weak_ptr<vplatform::Timer> timeout() const { return timeout_; }
    std::weak_ptr<DVTBluetoothScannerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTBluetoothScannerDelegate> delegate) { delegate_ = std::move(delegate); }

    // An accessory is a reader when its first protocol names the Shuttle's or the Anvil's, in any case.
    static bool checkForValidBTDevice(const vplatform::accessory::Accessory& accessory);

    // CentralManagerDelegate
    void centralManagerDidUpdateState(vplatform::ble::CentralManager& central) override;
    void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
        vplatform::ble::CentralManager& central,
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
        const vplatform::ble::AdvertisementData& advertisementData, int RSSI) override;

  private:
    DVTBluetoothScanner() = default;

    void accessoryDidConnect(const vplatform::Notification& notification);
    void accessoryDidDisconnect(const vplatform::Notification& notification);
    void startTimeout();
    void cancelTimeout();
    void scannerDidTimeOut();
    void callDeviceDiscovered(const DVTBluetoothDevice& device);

    bool isScanning_ = false;
    bool isReady_ = false;
    std::weak_ptr<DVTBluetoothScannerDelegate> delegate_;
    std::optional<Interval> timeoutInterval_;
    std::shared_ptr<vplatform::ble::CentralManager> central_;
    std::weak_ptr<vplatform::Timer> timeout_;  // the run loop holds a scheduled timer
    vplatform::ScopedObserver connectObserver_;
    vplatform::ScopedObserver disconnectObserver_;
};

}  // namespace draviton
