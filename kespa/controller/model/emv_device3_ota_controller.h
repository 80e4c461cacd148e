#pragma once

// The firmware-update controller an app may hand to the Kespa SDK. The controller only relays to it:
// every operation is optional and is called only when respondsTo() answers yes for its selector
// (written as "receiveOTAResponse:", "updateConnectionStatus:", "instantStopOtaAction",
// "handleSessionError:"). Calls arrive on the thread of the event that triggers them.

#include <string_view>

#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_OTAController {
  public:
    virtual ~EmvDevice3_OTAController() = default;

    virtual bool respondsTo(std::string_view selector) const { return true; }

    virtual void receiveOTAResponse(const vplatform::Value& response) {}
    virtual void updateConnectionStatus(const vplatform::Value& status) {}
    virtual void instantStopOtaAction() {}
    virtual void handleSessionError(const vplatform::Value& error) {}
};

}  // namespace draviton
