#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/vureduduxml/cex_code_tables.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/cex_response.h"

namespace vendamo {

// Online results of an answer.
inline constexpr std::int32_t kOnlineResultNone = 0;
inline constexpr std::int32_t kOnlineResultDeclined = 1;
inline constexpr std::int32_t kOnlineResultApproved = 2;
inline constexpr std::int32_t kOnlineResultPartiallyApproved = 3;
inline constexpr std::int32_t kOnlineResultReferral = 4;

// The gateway's answer to one request as the rest of the library reads it. Filled on the thread that
// ran the exchange, then handed over; not shared between threads while it changes.
class RequestResponse {
  public:
    RequestResponse() = default;
    virtual ~RequestResponse() = default;
    RequestResponse(const RequestResponse&) = default;
    RequestResponse& operator=(const RequestResponse&) = default;

    // Copies the response's details: references, date-times, extended properties, card hash and
    // reference, scheme identifier, the amount approved in minor units of `currency`, the
    // payment-provider code, and the currency itself.
    virtual void setCEXResponseDetailsCurrency(const CEXResponse& response,
                                               std::shared_ptr<CurrencyImpl> currency);

    const OptionalText& vureDuduReference() const { return vureDuduReference_; }
    void setVureDuduReference(OptionalText v) { vureDuduReference_ = std::move(v); }
    const OptionalText& dateTime() const { return dateTime_; }
    void setDateTime(OptionalText v) { dateTime_ = std::move(v); }
    const OptionalText& dateTimeUTC() const { return dateTimeUTC_; }
    void setDateTimeUTC(OptionalText v) { dateTimeUTC_ = std::move(v); }
    std::int32_t onlineResultCode() const { return onlineResultCode_; }
    void setOnlineResultCode(std::int32_t v) { onlineResultCode_ = v; }
    const OptionalText& amountApproved() const { return amountApproved_; }
    void setAmountApproved(OptionalText v) { amountApproved_ = std::move(v); }
    const std::vector<vplatform::Error>& errors() const { return errors_; }
    void setErrors(std::vector<vplatform::Error> v) { errors_ = std::move(v); }
    // Appends a library error of the "Tillora" domain.
    void addErrorCode(long code);
    const std::vector<std::shared_ptr<CEXExtendedProperty>>& extendedProperties() const {
        return extendedProperties_;
    }
    void setExtendedProperties(std::vector<std::shared_ptr<CEXExtendedProperty>> v) {
        extendedProperties_ = std::move(v);
    }
    const OptionalText& cardReference() const { return cardReference_; }
    void setCardReference(OptionalText v) { cardReference_ = std::move(v); }
    const OptionalText& cardHash() const { return cardHash_; }
    void setCardHash(OptionalText v) { cardHash_ = std::move(v); }
    const OptionalText& cardSchemeId() const { return cardSchemeId_; }
    void setCardSchemeId(OptionalText v) { cardSchemeId_ = std::move(v); }
    std::int32_t ppErrorCode() const { return ppErrorCode_; }
    void setPpErrorCode(std::int32_t v) { ppErrorCode_ = v; }
    const std::shared_ptr<CurrencyImpl>& currency() const { return currency_; }
    // The gateway recognised the request as a copy of one it had already answered: this is that
    // first answer again, not a second outcome (an approval here charged nothing new).
    bool duplicate() const { return duplicate_; }
    void setDuplicate(bool v) { duplicate_ = v; }

    // True when one of the errors has this code.
    bool hasErrorCode(long code) const;

    // Minor units of a major-unit amount text: its leading number times ten to the exponent, to the
    // nearest whole number (ties to even); "0" when the text does not start with a number. Exact
    // decimal arithmetic throughout.
    static std::string minorUnitsFromMajor(std::string_view amount, std::uint64_t exponent);

  private:
    OptionalText vureDuduReference_;
    OptionalText dateTime_;
    OptionalText dateTimeUTC_;
    std::int32_t onlineResultCode_ = kOnlineResultNone;
    OptionalText amountApproved_;
    std::vector<vplatform::Error> errors_;
    std::vector<std::shared_ptr<CEXExtendedProperty>> extendedProperties_;
    OptionalText cardReference_;
    OptionalText cardHash_;
    OptionalText cardSchemeId_;
    std::int32_t ppErrorCode_ = 0;
    std::shared_ptr<CurrencyImpl> currency_;
    bool duplicate_ = false;
};

// The answer to an authorisation (and to everything else the request layer sends).
class AuthResponse : public RequestResponse {
  public:
    void setCEXResponseDetailsCurrency(const CEXResponse& response,
                                       std::shared_ptr<CurrencyImpl> currency) override;

    const std::vector<std::shared_ptr<CEXIccTag>>& getIccTags() const { return iccTags_; }
    void setIccTags(std::vector<std::shared_ptr<CEXIccTag>> v) { iccTags_ = std::move(v); }
    const OptionalText& getCardScheme() const { return cardScheme_; }
    void setCardScheme(OptionalText v) { cardScheme_ = std::move(v); }
    const OptionalText& getPan() const { return pan_; }
    const OptionalText& getIssueNumber() const { return issueNumber_; }
    void setIssueNumber(OptionalText v) { issueNumber_ = std::move(v); }
    CEXAuthorisationEntity getAuthorisationEntity() const { return authorisationEntity_; }
    // The value of the first extended property named "receipt-data".
    OptionalText getReceiptData() const;

    const OptionalText& voiceReferralTelephoneNumber() const { return voiceReferralTelephoneNumber_; }
    void setVoiceReferralTelephoneNumber(OptionalText v) { voiceReferralTelephoneNumber_ = std::move(v); }
    const OptionalText& authCode() const { return authCode_; }
    void setAuthCode(OptionalText v) { authCode_ = std::move(v); }
    const OptionalText& acquirerResponseCode() const { return acquirerResponseCode_; }
    void setAcquirerResponseCode(OptionalText v) { acquirerResponseCode_ = std::move(v); }
    std::int32_t potentialDeferredAuthReason() const { return potentialDeferredAuthReason_; }
    void setPotentialDeferredAuthReason(std::int32_t v) { potentialDeferredAuthReason_ = v; }

  private:
    std::vector<std::shared_ptr<CEXIccTag>> iccTags_;
    OptionalText cardScheme_;
    OptionalText pan_;
    OptionalText issueNumber_;
    CEXAuthorisationEntity authorisationEntity_ = CEXAuthorisationEntityUnset;
    OptionalText voiceReferralTelephoneNumber_;
    OptionalText authCode_;
    OptionalText acquirerResponseCode_;
    std::int32_t potentialDeferredAuthReason_ = 0;
};

// Payment-provider error codes: 0 none or unknown, 1 "config_error", 2 "host_connection_error",
// 3 "host_connection_timeout", 4 "host_request_rejected", 5 "host_response_timeout",
// 6 "host_response_invalid".
class PPUtils {
  public:
    static std::int32_t stringToErrorCode(const OptionalText& text);
    static std::string errorCodeToString(std::int32_t code);
    // The provider could not be reached or did not answer: the card may be taken offline.
    static bool allowsOffline(std::int32_t code);
};

// The gateway's hash of a card, with the numbers its user gives it.
class CCCardHash {
  public:
    CCCardHash(std::string value, std::uint64_t scope, std::uint64_t source)
        : value_(std::move(value)), scope_(scope), source_(source) {}
    static CCCardHash initWithScopeSource(std::string value, std::uint64_t scope, std::uint64_t source) {
        return {std::move(value), scope, source};
    }
    const std::string& value() const { return value_; }
    std::uint64_t scope() const { return scope_; }
    std::uint64_t source() const { return source_; }

  private:
    std::string value_;
    std::uint64_t scope_;
    std::uint64_t source_;
};

}  // namespace vendamo
