#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ble/uuid.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ble {

enum class ManagerState : int {
    Unknown = 0,
    Resetting = 1,
    Unsupported = 2,
    Unauthorized = 3,
    PoweredOff = 4,
    PoweredOn = 5,
};

enum class PeripheralState : int { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

enum CharacteristicProperties : unsigned {
    CharacteristicPropertyBroadcast = 0x01,
    CharacteristicPropertyRead = 0x02,
    CharacteristicPropertyWriteWithoutResponse = 0x04,
    CharacteristicPropertyWrite = 0x08,
    CharacteristicPropertyNotify = 0x10,
    CharacteristicPropertyIndicate = 0x20,
};

enum class CharacteristicWriteType : int { WithResponse = 0, WithoutResponse = 1 };

// What one advertisement carried. An absent field and an empty one differ, as a scanner may care.
struct VPLATFORM_EXPORT AdvertisementData {
    std::optional<std::string> localName;
    std::optional<std::vector<Uuid>> serviceUUIDs;
    std::optional<Bytes> manufacturerData;
    std::optional<int> txPowerLevel;
    bool isConnectable = true;

    // As a dictionary under the platform's keys ("kCBAdvDataLocalName", "kCBAdvDataServiceUUIDs" as
    // UUID texts, "kCBAdvDataManufacturerData", "kCBAdvDataTxPowerLevel", "kCBAdvDataIsConnectable").
    Value toValue() const;
};

// One characteristic or service of a peripheral's GATT table, as a radio reports it.
struct VPLATFORM_EXPORT GattCharacteristic {
    Uuid uuid;
    unsigned properties = 0;  // CharacteristicProperties
};

struct VPLATFORM_EXPORT GattService {
    Uuid uuid;
    bool primary = true;
    std::vector<GattCharacteristic> characteristics;
};

struct VPLATFORM_EXPORT ScanOptions {
    bool allowDuplicates = false;  // report every advertisement, not only a peripheral's first
};

inline constexpr const char* CBErrorDomain = "CBErrorDomain";
enum CBError : long {
    CBErrorUnknown = 0,
    CBErrorInvalidParameters = 1,
    CBErrorInvalidHandle = 2,
    CBErrorNotConnected = 3,
    CBErrorOperationCancelled = 5,
    CBErrorConnectionTimeout = 6,
    CBErrorPeripheralDisconnected = 7,
    CBErrorConnectionFailed = 10,
};

inline constexpr const char* CBATTErrorDomain = "CBATTErrorDomain";
enum CBATTError : long {
    CBATTErrorReadNotPermitted = 2,
    CBATTErrorWriteNotPermitted = 3,
    CBATTErrorRequestNotSupported = 6,
    CBATTErrorAttributeNotFound = 10,
    CBATTErrorInvalidAttributeValueLength = 13,
    CBATTErrorUnlikelyError = 14,
};

}  // namespace vplatform::ble
