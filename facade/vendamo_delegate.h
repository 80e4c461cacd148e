#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo {

// What the app receives from the facade and the gateway drivers. The optional operations default to
// doing nothing; an app that implements one answers respondsTo for its selector.
class VENDAMO_EXPORT VendamoDelegate {
  public:
    virtual ~VendamoDelegate() = default;

    virtual void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) = 0;
    virtual void deviceconnectionComplete(const std::optional<vplatform::Error>& error) = 0;
    virtual void transactionSaleCompleted(const vplatform::Value& result) = 0;
    virtual void transAuthorizationCompleted(const vplatform::Value& result) = 0;
    virtual void transactionReturnCompleted(const vplatform::Value& result) = 0;
    virtual void transactionCaptureCompleted(const vplatform::Value& result) = 0;
    virtual void transactionVoidCompleted(const vplatform::Value& result) = 0;
    virtual void voiceReferralWithphone(bool referral, const std::string& phone) = 0;
    virtual void transactionMessageUpdate(const std::string& message) = 0;

    virtual void devicedisattached() {}
    virtual void deviceattached() {}
    virtual void EMVApplicationList(const vplatform::Value& applications) {}
    virtual void captureSignature() {}

    virtual bool respondsTo(std::string_view selector) const { return false; }
};

}  // namespace vendamo
