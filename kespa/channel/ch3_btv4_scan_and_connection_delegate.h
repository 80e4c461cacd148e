#pragma once

// Bluetooth Low Energy scan and connection reports of the channel controller to the protocol controller
// above it; every callback has an empty default.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble/uuid.h"
#include "platform/core/value.h"

namespace vplatform::ble {
class Peripheral;
}

namespace draviton {

using CH3_PeripheralList = std::vector<std::shared_ptr<vplatform::ble::Peripheral>>;

// The list-refresh report of reader projects: the readers found and those connected.
struct CH3_BTv4DeviceList {
    CH3_PeripheralList foundPeripherals;
    CH3_PeripheralList connectedPeripherals;
};

class CH3_BTv4ScanAndConnectionDelegate {
  public:
    virtual ~CH3_BTv4ScanAndConnectionDelegate() = default;

    virtual void onBTv4ScanTimeoutRSSI(const CH3_PeripheralList& foundDevices, const std::vector<int>& rssi) {
    }
    virtual void onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) {}
    virtual void onBTv4DeviceListRefreshFoundDevicesRSSI(
        const std::shared_ptr<vplatform::ble::Peripheral>& connected, const CH3_PeripheralList& foundDevices,
        const std::vector<int>& rssi) {}
    virtual void onBTv4DeviceConnected() {}
    // {"name": reader name}, or nothing when Bluetooth was switched off or on while connected.
    virtual void onBTv4DeviceDisconnectedWithDict(const std::optional<vplatform::Value>& info) {}
    virtual void onBTv4DeviceDisconnected(const vplatform::ble::Uuid& peripheralIdentifier) {}
    virtual void onBTv4ReceivedRSSI(std::int32_t rssi) {}
    virtual void onBTv4DidUpdateState(std::int32_t centralManagerState) {}
    virtual void onBTv4WillRestoreState(const vplatform::Value& state) {}
    virtual void onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals) {}
    virtual void onBTv4ErrorErrorMessage(std::int32_t errorCode, const std::string& errorMessage) {}
    virtual void onBTv4DidWriteData() {}
    virtual void onBTv4RawDataReceived(const vplatform::Bytes& data) {}
};

}  // namespace draviton
