#pragma once

#include <memory>
#include <string_view>

#include "platform/ble/bluez_radio.h"
#include "platform/ble/radio_backend.h"
#include "platform/ble/uuid.h"
#include "platform/core/vplatform_export.h"

// The BlueZ backend itself, in its own module (libvplatform-bluez): what the module, the emulators and
// the tests that link it reach. Hosts pick the backend by name and never link the module.
namespace vplatform::ble {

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
