/*
 * Sets out the calls a gateway driver must implement, so that the code above it can work with any
 * gateway through one base class. Requests travel as loosely typed values, and a refusal comes
 * back through the `error` pointer. The payment calls return nothing, so an outcome has to travel
 * through the delegate handed over at initialisation, which therefore comes before any payment.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facade/vendamo_delegate.h"
#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo {

// The one protocol of the gateway drivers; the facade forwards every payment call to it.
class VENDAMO_EXPORT CallOneProtocol {
  public:
    // Virtual so that destroying a driver through a pointer to this base also runs the driver's
    // own destructor.
    virtual ~CallOneProtocol() = default;

    // The gateway's configuration object, the merchant token, the maker-server address (nothing:
    // the driver's built-in one) and the app's delegate, which the driver does not retain.
    virtual void initwithWithTokenToServerAndDelegate(const vplatform::Value& configuration,
                                                      const std::string& token,
                                                      const std::optional<std::string>& server,
                                                      std::weak_ptr<VendamoDelegate> delegate) = 0;
    virtual std::vector<std::string> getPinPads() = 0;
    // The `error` pointer is the only way to report a failure here, so a caller passes an empty
    // optional and tests it afterwards.
    virtual void selectPinPadConfigurationError(const std::string& name,
                                                std::optional<vplatform::Error>* error) = 0;
    virtual void connectPinPad(std::optional<vplatform::Error>* error) = 0;
    virtual void processSaleWithError(const vplatform::Value& request,
                                      std::optional<vplatform::Error>* error) = 0;
    virtual void processReturnWithError(const vplatform::Value& request,
                                        std::optional<vplatform::Error>* error) = 0;
    virtual void processVoidWithError(const vplatform::Value& request,
                                      std::optional<vplatform::Error>* error) = 0;
    // Answers a question put through the delegate's voiceReferralWithphone. There is no `error`
    // parameter, so the caller gets no direct word of a failure.
    virtual void phoneReferralWithAuthcode(bool accepted, const std::string& authCode) = 0;
    virtual void processAuthorizationWithError(const vplatform::Value& request,
                                               std::optional<vplatform::Error>* error) = 0;
    virtual void processCaptureWithError(const vplatform::Value& request,
                                         std::optional<vplatform::Error>* error) = 0;
    virtual void terminateTransaction() = 0;
    virtual void applicationSelected(long index) = 0;
    // The image may be empty even when `accepted` is true, as for a till without a signature pad.
    virtual void signatureCapturedWithImag(bool accepted, const vplatform::Bytes& image) = 0;
};

}  // namespace vendamo
