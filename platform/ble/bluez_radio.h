#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/ble/radio_backend.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ble {

// The radio backend on BlueZ, the Linux Bluetooth service, spoken to over D-Bus: its adapter's power
// and discovery, its device objects (advertisement data and RSSI while discovering), connections,
// the GATT objects it resolves, reads, writes with and without response, notifications, and the
// characteristics' MTU where the service gives one.
inline constexpr const char* kRadioBackendBluez = "bluez";

struct BluezSettings {
    std::string busAddress;                 // a D-Bus address; empty: the system bus
    std::string serviceName = "org.bluez";  // the bus name the service owns
    std::string adapter;                    // the adapter's object name ("hci0"); empty: the first one listed
};

// The settings new BlueZ backends take (process-wide).
VPLATFORM_EXPORT void setBluezSettings(BluezSettings settings);
VPLATFORM_EXPORT BluezSettings bluezSettings();

// A backend for one central. States: Unsupported while the bus, the service or the adapter is
// missing; PoweredOff or PoweredOn as the adapter's Powered property says; Resetting while the
// service has gone away after being seen. An adapter that goes away ends every connection and scan.
// The RSSI of a connected device is the last one the service reported while discovering (it offers
// no reading of its own); a write without response is limited by the smallest MTU of the connected
// devices' characteristics (23 when none is given).
VPLATFORM_EXPORT std::shared_ptr<RadioBackend> makeBluezRadio(
    const BluezSettings& settings = bluezSettings());

// What centrals call a device: the device's address in the first six bytes and the adapter's in the
// last six of a version-8 UUID, so the same device on the same adapter keeps its identifier.
// Addresses are written "AA:BB:CC:DD:EE:FF"; a malformed one gives the empty UUID.
VPLATFORM_EXPORT Uuid bluezPeripheralIdentifier(std::string_view adapterAddress,
                                                std::string_view deviceAddress);

}  // namespace vplatform::ble
