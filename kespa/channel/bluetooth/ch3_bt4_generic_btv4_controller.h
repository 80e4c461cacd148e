/*
 * Joins the scanning side and the per-peripheral side of a Bluetooth LE link in one object.
 * CH3_BT4_GenericBTv4Controller implements the delegate interfaces of both, so scan results, found
 * characteristics, received data and RSSI readings arrive as overrides on it, while its own
 * delegate interface carries the reports onward. A connect has two stages, the link itself and
 * then the finding of characteristics, and each has its own time-out. The state sits behind one
 * mutex, while the timers belong to the main queue. Callers get the object from sharedInstance()
 * and register a delegate that they keep alive themselves.
 */
#pragma once

// The Bluetooth LE link as the channel controller sees it: scan with time-out, connect with connect
// and characteristic time-outs, send, RSSI and disconnect, with every event and error reported to
// the channel controller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_peripheral_service.h"
#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "kespa/channel/ch3_project_profile.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"
#include "platform/runtime/timer.h"

namespace draviton {

// Error codes passed with onBTv4ErrorErrorMessage.
enum CH3_BT4_Error : std::int32_t {
    // Zero is a real error here, so a code can't be tested as a boolean. The codes leave the class
    // as plain int32 values, so a new one belongs at the end, where the existing numbers keep
    // their meaning.
    BTv4Error_FailToConnect_PeripheralFilterNotPass = 0,
    BTv4Error_FailToConnect_SystemError = 1,
    BTv4Error_FailToConnect_ConnectPeripheralTimeout = 2,
    BTv4Error_FailToConnect_PeripheralAlreadyConnected = 3,
    BTv4Error_FailToConnect_OnlyAllowConnectOneBleDevice = 4,
    BTv4Error_FailToConnect_NotTheClassOfCBPeripheral = 5,
    BTv4Error_FailToConnect_CharacteristicsNotFound = 6,
    BTv4Error_ReceiveDataError_NotValidPeripheralService = 7,
    BTv4Error_ReceiveDataError_MissingCmdHeader = 8,
    BTv4Error_ReceiveDataError_MissingCmdFooter = 9,
    BTv4Error_ReadRssiError_NoDeviceConnected = 10,
};

// Apart from the destructor every member is pure virtual, so an implementer has to provide them
// all, including those for events it ignores.
class CH3_BT4_GenericBTv4ControllerDelegate {
  public:
    virtual ~CH3_BT4_GenericBTv4ControllerDelegate() = default;
    virtual void onBTv4ScanTimeoutRSSI(const CH3_PeripheralList& foundDevices,
                                       const std::vector<int>& rssi) = 0;
    virtual void onBTv4DeviceConnected() = 0;
    // The info may be absent, so test the optional before reading it.
    virtual void onBTv4DeviceDisconnectedWithDict(const std::optional<vplatform::Value>& info) = 0;
    virtual void onBTv4DeviceDisconnected(const vplatform::ble::Uuid& peripheralIdentifier) = 0;
    virtual void onBTv4DataReceived(const vplatform::Bytes& data) = 0;
    virtual void onBTv4RawDataReceived(const vplatform::Bytes& data) = 0;
    virtual void onBTv4ErrorErrorMessage(std::int32_t errorCode, const std::string& errorMessage) = 0;
    virtual void onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) = 0;
    virtual void onBTv4DeviceListRefreshFoundDevicesRSSI(
        const std::shared_ptr<vplatform::ble::Peripheral>& connected, const CH3_PeripheralList& foundDevices,
        const std::vector<int>& rssi) = 0;
    virtual void onBTv4ReceivedRSSI(std::int32_t rssi) = 0;
    virtual void onBTv4DidWriteValue() = 0;
    virtual void onBTv4DidUpdateState(std::int32_t state) = 0;
    virtual void onBTv4WillRestoreState(const vplatform::Value& state) = 0;
    virtual void onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals) = 0;
};

// Has to be owned by a shared_ptr, because shared_from_this throws on an object that isn't. The
// controller holds its peripheral services strongly and they hold it weakly as their delegate, so
// neither keeps the other alive in a cycle.
class CH3_BT4_GenericBTv4Controller final
    : public CH3_BT4_DiscoveryDelegate,
      public draviton::PeripheralDelegate,
      public std::enable_shared_from_this<CH3_BT4_GenericBTv4Controller> {
  public:
    static constexpr std::int32_t kDefaultConnectTimeout = 10;
    static constexpr std::int32_t kDefaultCharacteristicNotFoundTimeout = 5;

    static std::shared_ptr<CH3_BT4_GenericBTv4Controller> sharedInstance();
    // Stops the discovery object's scan and drops the instance.
    static void releaseSharedController();

    CH3_BT4_GenericBTv4Controller();  // use sharedInstance(); public for make_shared
    ~CH3_BT4_GenericBTv4Controller() override;

    std::shared_ptr<CH3_BT4_GenericBTv4ControllerDelegate> delegate() const;
    // The delegate is held weakly. If the caller passes a pointer to an object that nobody else
    // owns, it expires at once and delegate() returns null from then on.
    void setDelegate(std::weak_ptr<CH3_BT4_GenericBTv4ControllerDelegate> delegate);

    // RSSI is measured in dBm and is normally negative, so a minimum nearer to zero is stricter:
    // -60 asks for a stronger signal than -90.
    void scanBTv4ScanTimeoutMinRSSIRefreshInterval(const std::vector<std::string>& names,
                                                   std::int32_t scanTimeout, std::int32_t minRSSI,
                                                   float refreshInterval);
    void stopScanBTv4();
    void connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral);
    void connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral, std::int32_t connectTimeout,
        std::int32_t characteristicNotFoundTimeout);
    void disconnectBT4_BT4();
    void sendBTv4Data(const vplatform::Bytes& data);
    void sendBTv4DataWithDict(const vplatform::Value& dict);
    void readRssiOfConnectedDevice();
    void clearFoundPeripherals() override;
    // The peripheral service tests its project code while characteristics are being discovered, to
    // decide whether one characteristic serves both directions. A code that changes after
    // discovery doesn't redo that choice.
    void setBTv4ObjBBProjectCode(std::int32_t code);

    std::optional<CH3_BT4_PeripheralList> retrievePeripheralsWithUUID(const std::string& identifier);
    std::optional<CH3_BT4_PeripheralList> retrieveConnectedPeripheralsWithServices(
        const std::string& serviceUUID);
    bool isConnectingPeripheral() const;
    std::shared_ptr<vplatform::ble::Peripheral> getConnectedPeripheral() const;
    static std::string convertPeripheralUUIDToNSString(const std::shared_ptr<vplatform::ble::Peripheral>& p);
    bool isBluetoothEnabled() const;
    bool isBTv4Unsupported() const;
    bool isCBCentralManagerStatePoweredOff() const;

    // A snapshot: the link can change on another thread right after the value is returned.
    bool isConnectedBTv4Device() const;
    bool isFoundCharacteristic_SendData() const;
    bool isFoundCharacteristic_ReceiveData() const;
    bool isFoundCharacteristic_SendDataWithoutResponse() const;
    std::int32_t objBBProjectCode() const;
    std::shared_ptr<CH3_BT4_PeripheralService> objPeripheralService() const;
    std::vector<std::shared_ptr<CH3_BT4_PeripheralService>> connectedServices() const;
    std::vector<std::string> targetDeviceNameArray() const;
    std::int32_t scanDeviceTimeout() const;
    std::int32_t objCharacteristicNotFoundTimeout() const;
    std::int32_t minRSSI() const;
    std::shared_ptr<CH3_BT4_PeripheralService> serviceForPeripheral(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) const;

    void didEnterBackgroundNotification(const vplatform::Notification& notification);
    void didEnterForegroundNotification(const vplatform::Notification& notification);
    static vplatform::Bytes hexStringToBytes(const std::string& text);
    static bool isContainStringContainString(std::string_view text, std::string_view part);

    // CH3_BT4_DiscoveryDelegate.
    void onPeripheralDiscoveryDidRefresh() override;
    void onPeripheralDiscoveryDidRefreshWithRssiUpdated() override;
    void onPeripheralConnected() override;
    void onPeripheralDisconnectedWithDict(const vplatform::Value& info) override;
    void onPeripheralDisconnectedPeripheralUUID(const std::string& name,
                                                const vplatform::ble::Uuid& identifier) override;
    void onBTv4Error_DiscoveryErrorMessage(std::int32_t errorCode, const std::string& message) override;
    void onBTv4DidUpdateState(std::int32_t state) override;
    void onBTv4WillRestoreState(const vplatform::Value&) override {}
    void onPeripheralRetrievedByUUID(const CH3_BT4_PeripheralList& peripherals) override;

    // PeripheralDelegate.
    void onPeripheralConnectivityChanged(const std::shared_ptr<CH3_BT4_PeripheralService>& service) override;
    void onCentralManagerDidReset() override;
    // The data can be empty, because the service passes empty bytes on when the characteristic
    // holds no value.
    void onReceivedBTv4DataService(const vplatform::Bytes& data,
                                   const std::shared_ptr<CH3_BT4_PeripheralService>& service) override;
    // The service substitutes 0 when the peripheral has no reading, so 0 doesn't have to mean a
    // very strong signal.
    void onReceivedRSSI(std::int32_t rssi) override;
    void onBTv4Error_PeripheralService(std::int32_t errorCode) override;
    // The service calls this with its own mutex released, so calling back into its getters doesn't
    // deadlock. When one characteristic serves both directions, this call comes before
    // onCharacteristicFound_ReceiveData.
    void onCharacteristicFound_SendData() override;
    void onCharacteristicFound_SendDataWithoutResponse() override;
    void onCharacteristicFound_ReceiveData() override;
    // Arrives per confirmed block, not per message: 45 bytes sent with response in blocks of 20
    // give three calls. The service also calls it for a write that ended with an error.
    void onDidWriteValue() override;
    // The restore variants are reported from characteristics the peripheral already holds. Unlike
    // the normal discovery path, the service doesn't turn on notifications along with them.
    void onCharacteristicFound_SendData_RestoreState() override;
    void onCharacteristicFound_ReceiveData_RestoreState() override;

  private:
    void attach();
    void sendError(std::int32_t code);
    // The service reports nothing when the reader service is absent or discovery returns an error,
    // so without this timer a connect could stay in its second stage with no result.
    void startCharacteristicNotFoundTimer();
    void stopCharacteristicNotFoundTimer();
    void stopScanTimer();
    void handleScanTimeout();
    void handleCharacteristicNotFoundTimeout();
    void triggerCallback_onBTv4DeviceConnected();
    void triggerCallback_onBTv4DeviceConnected_RestoreState();
    void disconnected();
    // Looked up on each call instead of being kept in a member, so the controller doesn't hold on
    // to a discovery object that has since been replaced.
    std::shared_ptr<CH3_BT4_Discovery> discovery() const { return CH3_BT4_Discovery::sharedInstance(); }

    // A std::mutex isn't recursive, so a delegate that calls a getter from inside a callback would
    // block itself if the lock were still held. It is mutable so that const getters can take it.
    mutable std::mutex mutex_;  // guards the fields below; never held while calling out
    std::weak_ptr<CH3_BT4_GenericBTv4ControllerDelegate> delegate_;
    bool isConnectedBTv4Device_ = false;
    std::int32_t objBBProjectCode_ = CH3_Project_OroPad;
    std::shared_ptr<CH3_BT4_PeripheralService> objPeripheralService_;
    std::vector<std::shared_ptr<CH3_BT4_PeripheralService>> connectedServices_;
    std::vector<std::string> targetDeviceNameArray_;
    std::int32_t scanDeviceTimeout_ = 1;
    std::int32_t objCharacteristicNotFoundTimeout_ = 10;
    std::int32_t minRSSI_ = -127;
    bool isFoundCharacteristic_SendData_ = false;
    bool isFoundCharacteristic_ReceiveData_ = false;
    bool isFoundCharacteristic_SendDataWithoutResponse_ = false;
    // Created and invalidated on the main queue.
    std::shared_ptr<vplatform::Timer> timer_ScanBTv4Timeout_;
    std::shared_ptr<vplatform::Timer> timer_CharacteristicNotFoundTimeout_;
};

}  // namespace draviton
