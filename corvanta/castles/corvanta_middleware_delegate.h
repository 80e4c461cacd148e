#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace vendamo {

class CorvantaTransactionResponse;

// What the middleware reports to the gateway driver, on the main thread. Every operation is optional:
// the middleware calls one only when respondsTo answers true for its selector (for example
// "transactionComplete:"); a delegate that is gone is skipped.
class CorvantaMiddlewareDelegate {
  public:
    virtual ~CorvantaMiddlewareDelegate() = default;
    virtual bool respondsTo(std::string_view selector) const { return false; }

    virtual void deviceConnected() {}
    virtual void deviceDisconnected() {}
    virtual void startUpdatingTerminal() {}
    virtual void updateTerminalConfigComplete() {}
    // The terminal update ended without bringing the reader's files up to date
    // ("updateTerminalConfigFailed:").
    virtual void updateTerminalConfigFailed(const std::string& reason) {}
    // Nothing when the reader's answer did not parse.
    virtual void readDeviceInfoComplete(const std::optional<vplatform::Value>& info) {}
    virtual void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>& capabilities) {}
    virtual void createCertKeyComplete(const std::optional<vplatform::Value>& reply) {}
    // Null where the transaction ended on the reader without a gateway answer.
    virtual void transactionComplete(std::shared_ptr<CorvantaTransactionResponse> response) {}
    virtual void voidTransactionCompleted(std::shared_ptr<CorvantaTransactionResponse> reply) {}
    virtual void captureSignatureComplete(std::shared_ptr<CorvantaTransactionResponse> reply) {}
    virtual void adjustTranstionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) {}
    virtual void returnReceiptCompleted(const std::string& receipt) {}
};

}  // namespace vendamo
