#pragma once

// The firmware-update controller an app may hand to the Kespa SDK. The controller only relays to it
// (EmvDevice3_OTARelay): every operation is optional and is called only when respondsTo() answers yes
// for its selector
// (written as "receiveOTAResponse:", "updateConnectionStatus:", "instantStopOtaAction",
// "handleSessionError:"). Calls arrive on the thread of the event that triggers them.

#include <memory>
#include <string_view>
#include <utility>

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

// The controller's one way to the app's firmware-update controller: each call goes to the object the
// command state record holds, when there is one and it takes the call; otherwise nothing happens. The
// controller's layers call the relay, and only the relay asks the app's object what it takes.
class EmvDevice3_OTARelay {
  public:
    explicit EmvDevice3_OTARelay(std::shared_ptr<EmvDevice3_OTAController> controller)
        : controller_(std::move(controller)) {}

    bool isSet() const { return controller_ != nullptr; }
    void receiveOTAResponse(const vplatform::Value& response) const {
        if (takes("receiveOTAResponse:")) controller_->receiveOTAResponse(response);
    }
    void updateConnectionStatus(const vplatform::Value& status) const {
        if (takes("updateConnectionStatus:")) controller_->updateConnectionStatus(status);
    }
    void instantStopOtaAction() const {
        if (takes("instantStopOtaAction")) controller_->instantStopOtaAction();
    }
    void handleSessionError(const vplatform::Value& error) const {
        if (takes("handleSessionError:")) controller_->handleSessionError(error);
    }

  private:
    bool takes(std::string_view selector) const { return controller_ && controller_->respondsTo(selector); }

    std::shared_ptr<EmvDevice3_OTAController> controller_;
};

}  // namespace draviton
