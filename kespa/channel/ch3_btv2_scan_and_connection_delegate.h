#pragma once

// Classic-Bluetooth scan and connection reports of the channel controller to the protocol controller
// above it; every callback has an empty default.

#include <cstdint>
#include <memory>
#include <vector>

namespace vplatform::accessory {
class Accessory;
}

namespace draviton {

class CH3_BTv2ScanAndConnectionDelegate {
  public:
    virtual ~CH3_BTv2ScanAndConnectionDelegate() = default;

    virtual void onBTv2ScanTimeout() {}
    virtual void onBTv2DeviceConnected() {}
    virtual void onBTv2DeviceDisconnected() {}
    // The connected accessory (or null) and the accessories found.
    virtual void onBTv2DeviceListRefreshFoundDevices(
        const std::shared_ptr<vplatform::accessory::Accessory>& connected,
        const std::vector<std::shared_ptr<vplatform::accessory::Accessory>>& foundDevices) {}
    // An error code of the classic-Bluetooth link.
    virtual void onBTv2Error(std::int32_t errorCode) {}
};

}  // namespace draviton
