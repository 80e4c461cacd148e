#pragma once

#include <string>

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

// The settings new BlueZ backends take (process-wide). They live in libvplatform, so that a host sets
// them without linking the backend's module, which libvplatform opens when a central picks it.
VPLATFORM_EXPORT void setBluezSettings(BluezSettings settings);
VPLATFORM_EXPORT BluezSettings bluezSettings();

}  // namespace vplatform::ble
