#pragma once

// Accessories outside the process: a device (or a bridge to one) on a TCP port, or behind a serial
// device such as a Bluetooth RFCOMM port or a USB adapter. Each call connects the accessory to the
// AccessoryManager under `info`, as a device announces itself, so the libraries find it by name,
// model and protocol like any other; it stays connected while its link is up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/accessory/accessory.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

// The domain of the errors below; each names the address or device path that failed.
inline constexpr const char* kLinkErrorDomain = "NSPOSIXErrorDomain";

// An accessory reached at a host and port, for example an emulator in another process.
VPLATFORM_EXPORT std::shared_ptr<Accessory> connectTcpAccessory(AccessoryInfo info, const std::string& host,
                                                                std::uint16_t port,
                                                                std::optional<Error>* error = nullptr);

// An accessory behind a serial device, opened raw at `baudRate` (1200 to 921600).
VPLATFORM_EXPORT std::shared_ptr<Accessory> openSerialAccessory(AccessoryInfo info,
                                                                const std::string& devicePath,
                                                                int baudRate = 115200,
                                                                std::optional<Error>* error = nullptr);

}  // namespace vplatform::accessory
