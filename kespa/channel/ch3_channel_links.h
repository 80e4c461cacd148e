#pragma once

// The two Bluetooth links as the channel controller sees them. The controller talks to a link only
// through these ports, so a host (or a test) can put any transport behind them; each has a default
// that drives the process-wide link. Every operation may be called from any thread. Operations a
// transport does not have keep their do-nothing default.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "platform/ble/uuid.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_GenericChannelController;

class CH3_BTv2Link {
  public:
    virtual ~CH3_BTv2Link() = default;

    // Makes `delegate` the receiver of the link's reports (bytes, connection, scan); null detaches.
    virtual void setDelegate(std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate> delegate) = 0;
    virtual void setObjBBProjectCode(std::int32_t code) = 0;
    virtual bool isConnectedBTv2Device() const = 0;
    virtual bool isConnectedBTv2DeviceWithProtocolOfKespa() const = 0;
    // A negative block size asks for the link's default.
    virtual void sendBTv2DataMaxSendDataBlockSize(const vplatform::Bytes& data, std::int32_t blockSize) = 0;

    virtual void scanBTv2DeviceProtocolStringArrayPollingTimeout(
        const std::optional<std::vector<std::string>>& names,
        const std::optional<std::vector<std::string>>& protocols, std::int32_t pollingTimeout) {}
    virtual void stopScanBTv2() {}
    virtual void connectBTv2Device(const std::shared_ptr<vplatform::accessory::Accessory>& accessory) {}
    virtual void closeBTv2SessionAndReset() {}
    virtual std::shared_ptr<vplatform::accessory::Accessory> getConnectedEAAccessory() const {
        return nullptr;
    }
    // Ends the link's process-wide state; the next use starts afresh.
    virtual void releaseSharedController() {}
};

// The accessory link of this process (CH3_BT2_GenericBTv2Controller::sharedInstance()).
std::shared_ptr<CH3_BTv2Link> makeDefaultBTv2Link();

class CH3_BTv4Link {
  public:
    virtual ~CH3_BTv4Link() = default;

    // Makes the controller the receiver of the link's reports (its onBTv4... entry points).
    virtual void setDelegate(std::weak_ptr<CH3_GenericChannelController> controller) = 0;
    virtual void setBTv4ObjBBProjectCode(std::int32_t code) = 0;
    virtual bool isConnectedBTv4Device() const = 0;
    // {data, and when given isWithResponse, BT4ChannelBlockSize, writeValueDelay}.
    virtual void sendBTv4DataWithDict(const vplatform::Value& dict) = 0;

    virtual void scanBTv4ScanTimeoutMinRSSIRefreshInterval(
        const std::optional<std::vector<std::string>>& names, std::int32_t scanTimeout, std::int32_t minRSSI,
        float refreshInterval) {}
    virtual void stopScanBTv4() {}
    virtual void connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) {}
    virtual void connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral, std::int32_t connectTimeout,
        std::int32_t characteristicNotFoundTimeout) {}
    virtual void disconnectBT4_BT4() {}
    virtual bool isFoundCharacteristic_SendDataWithoutResponse() const { return false; }
    virtual void clearFoundPeripherals() {}
    virtual bool isConnectingPeripheral() const { return false; }
    virtual void readRssiOfConnectedDevice() {}
    virtual bool isBluetoothEnabled() const { return false; }
    virtual bool isBTv4Unsupported() const { return false; }
    virtual bool isCBCentralManagerStatePoweredOff() const { return false; }
    virtual std::int32_t getCBCentralManagerState() const { return 0; }
    virtual std::shared_ptr<vplatform::ble::Peripheral> getConnectedPeripheral() const { return nullptr; }
    virtual std::string convertPeripheralUUIDToNSString(
        const std::shared_ptr<vplatform::ble::Peripheral>&) const {
        return {};
    }
    virtual std::optional<CH3_PeripheralList> retrievePeripheralsWithUUID(const std::string& identifier) {
        return std::nullopt;
    }
    virtual std::optional<CH3_PeripheralList> retrieveConnectedPeripheralsWithServices(
        const std::string& serviceUUID) {
        return std::nullopt;
    }
    // The GATT service's write mode and pause between writes without response.
    virtual void setWriteResponseMode(std::int32_t mode) {}
    virtual void setWriteWithoutResponseDelayInterval(double seconds) {}
    virtual void releaseSharedController() {}
};

// The Bluetooth LE link of this process (CH3_BT4_GenericBTv4Controller::sharedInstance()).
std::shared_ptr<CH3_BTv4Link> makeDefaultBTv4Link();

}  // namespace draviton
