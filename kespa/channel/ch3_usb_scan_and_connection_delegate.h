#pragma once

// USB reports of the channel controller. This system has no USB transport, so nothing calls them; the
// protocol stays so that protocol controllers written against it keep compiling.

#include <cstdint>
#include <string>

namespace draviton {

class CH3_UsbScanAndConnectionDelegate {
  public:
    virtual ~CH3_UsbScanAndConnectionDelegate() = default;

    virtual void onUsbConnected() {}
    virtual void onUsbDisconnected() {}
    virtual void onUsbRemoval() {}
    virtual void onUsbErrorErrorMessage(std::int32_t errorCode, const std::string& errorMessage) {}
};

}  // namespace draviton
