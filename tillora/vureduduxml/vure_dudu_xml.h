#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "tillora/config/optional_text.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/vureduduxml/cex_client.h"
#include "tillora/vureduduxml/cex_request.h"
#include "tillora/vureduduxml/online_auth_request.h"
#include "tillora/vureduduxml/recovery_void.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

// Deferred-authorisation reasons of an answer.
inline constexpr std::int32_t kDeferredReasonRetry = 0;
inline constexpr std::int32_t kDeferredReasonNoAction = 1;
inline constexpr std::int32_t kDeferredReasonCommunication = 2;
inline constexpr std::int32_t kDeferredReasonProviderOffline = 3;

// The one place where a payment step becomes a gateway request and a gateway answer a result. Each
// perform operation builds the request (headers from the configuration snapshot), writes it, sends it
// through a new CEXClient on the calling thread and answers; none raises. The generate operations
// build and write only. An object holds its snapshot and nothing else; without one (stored requests
// are replayed so) no configured header, mobile indicator or currency is added.
//
// When a reliability exchange asks for a void, the void of the sent document is stored in the
// encrypted database for the store-and-forward scheduler. Documents are never logged.
class VureDuduXml {
  public:
    using Error = std::optional<vplatform::Error>;
    using IccTags = std::vector<std::shared_ptr<CEXIccTag>>;
    using ExtendedProperties = std::vector<std::shared_ptr<CEXExtendedProperty>>;
    using Answer = std::shared_ptr<AuthResponse>;

    VureDuduXml() = default;
    explicit VureDuduXml(std::shared_ptr<TilloraPropertiesImpl> properties)
        : properties_(std::move(properties)) {}
    static VureDuduXml initWithConfiguration(std::shared_ptr<TilloraPropertiesImpl> properties) {
        return VureDuduXml(std::move(properties));
    }

    const std::shared_ptr<TilloraPropertiesImpl>& properties() const { return properties_; }

    // --- perform ---
    Answer performAuth(const OnlineAuthRequest& request) const;
    Answer performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
        const RequestResponse& answer, const IccTags& iccTags, const ExtendedProperties& properties,
        const OptionalText& track2, bool isPartialConfirm, std::int64_t transactionType) const;
    Answer performRefundOnVureDuduReferenceReferenceAmount(const OptionalText& vureDuduReference,
                                                           const OptionalText& reference,
                                                           const OptionalText& amount) const;
    Answer performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
        const OptionalText& vureDuduReference, const IccTags& iccTags, const ExtendedProperties& properties,
        const OptionalText& track2) const;
    Answer
    performOfflineNotificationOnAmountTypeGratuityReferenceInterfaceTypeIccTagsExtendedPropertiesFallback(
        const OptionalText& amount, std::int64_t amountType, const OptionalText& gratuity,
        const OptionalText& reference, std::uint64_t interfaceType, const IccTags& iccTags,
        const ExtendedProperties& properties, bool fallback) const;
    Answer performVoiceNotificationOnVoiceReferralResultExtendedProperties(
        const AuthResponse& answer, CEXVoiceReferralResult result,
        const ExtendedProperties& properties) const;
    Answer performCloseTransactionAmountGratuityReference(const OptionalText& vureDuduReference,
                                                          const OptionalText& amount,
                                                          const OptionalText& gratuity,
                                                          const OptionalText& reference) const;
    Answer performTest() const;

    // What the gateway holds of a reliability operation, fetched by its token from the snapshot's server:
    // the answer to its request, none yet (its request never came), an operation it does not know, or no
    // way to ask.
    struct OperationLookUp {
        enum class Kind { Answered, NoAnswer, Unknown, Unreachable };
        Kind kind;
        Answer answer;  // Answered
    };
    OperationLookUp lookUpOperation(const std::string& operationToken) const;
    // How a refund's steps are named to the host's journal (vplatform::GatewayStep::operation): a refund
    // with the card, and a refund naming an earlier transaction.
    static constexpr const char* kRefundStep = "refund";
    static constexpr const char* kLinkedRefundStep = "linkedRefund";
    // To the snapshot's server URL with its time-out (seconds).
    Answer performRequestWithRequestXml(const OptionalText& requestXml) const;
    // A time-out under 30 seconds is raised to 30.
    Answer performRequestWithRequestXmlUrlTimeout(const OptionalText& requestXml, const OptionalText& url,
                                                  std::int64_t timeoutSeconds) const;
    // The stored document as it stands: every send of a record is the same request, byte for byte, so
    // that the gateway can recognise a copy.
    Answer performStoredTransactionRequest(const OfflineTransactionRecord& record) const;
    // The record's time-out counts in milliseconds; below 30000 it is raised to 30000.
    Answer performDeviceEventRequest(const OfflineRecord& record) const;

    // --- generate (the document, or "" with the error) ---
    std::string
    generateAuthRequestXMLWithRequestTypeAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
        CEXRequestType requestType, const OptionalText& amount, std::int64_t amountType,
        const OptionalText& gratuity, const OptionalText& reference, const OptionalText& track2,
        const OptionalText& maskedTrack2, const OptionalText& offlineAuthCode, std::uint64_t interfaceType,
        const IccTags& iccTags, const ExtendedProperties& properties, bool fallback, Error* error) const;
    std::string
    generateConfRequestXMLWithAuthResponseIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionTypeError(
        const RequestResponse& answer, const IccTags& iccTags, const ExtendedProperties& properties,
        const OptionalText& track2, bool isPartialConfirm, std::int64_t transactionType, Error* error) const;
    std::string generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
        const OptionalText& vureDuduReference, const IccTags& iccTags, const ExtendedProperties& properties,
        const OptionalText& track2, Error* error) const;
    std::string generateVoiceNotificationRequestXMLWithAuthResponseVoiceReferralResultExtendedPropertiesError(
        const AuthResponse& answer, CEXVoiceReferralResult result, const ExtendedProperties& properties,
        Error* error) const;
    // Process types 4 cash, 5 cheque; transaction types 0 sale, 1 refund.
    std::string generateCashChequeRequestXMLWithAmountReferenceProcessTypeTransactionTypeError(
        const OptionalText& amount, const OptionalText& reference, std::int64_t processType,
        std::int64_t transactionType, Error* error) const;
    std::string generateRequestXMLIccTagsExtendedPropertiesTrack2Error(
        const std::shared_ptr<CEXRequest>& request, const IccTags& iccTags,
        const ExtendedProperties& properties, const OptionalText& track2, Error* error) const;
    // The request of a transaction, not written. Error 5087 and nothing for a card whose service code
    // says ATM only or cash only.
    std::shared_ptr<CEXRequest>
    generateRequestAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
        CEXRequestType requestType, const OptionalText& amount, std::int64_t amountType,
        const OptionalText& gratuity, const OptionalText& reference, const OptionalText& track2,
        const OptionalText& maskedTrack2, const OptionalText& offlineAuthCode, std::uint64_t interfaceType,
        const IccTags& iccTags, const ExtendedProperties& properties, bool fallback, Error* error) const;
    // Error 5003 and "" when the request does not pass its validation.
    std::string getRequestXmlFromRequestError(const std::shared_ptr<CEXRequest>& request, Error* error) const;

    // --- class operations ---
    static CEXAmountType getCEXAmountType(std::int64_t amountType);
    static std::shared_ptr<CEXRequest> addExtendedPropertiesTlrPropertiesExtendedProperties(
        std::shared_ptr<CEXRequest> request, const std::shared_ptr<TilloraPropertiesImpl>& properties,
        const ExtendedProperties& extendedProperties);
    static std::shared_ptr<CEXRequest> addMobilePosIndicatorExtendedPropertiesTlrProperties(
        std::shared_ptr<CEXRequest> request, const std::shared_ptr<TilloraPropertiesImpl>& properties);
    // The library code of a gateway error value; 5001 for one outside the table.
    static long getTransactionErrorCode(std::int32_t errorCode);
    static const std::map<std::int32_t, long>& errorCodeMappings();
    static std::int32_t getPotentialDeferredAuthReasonRecoveryAction(const vplatform::Error& error,
                                                                     const OptionalText& recoveryAction);
    static bool exceptionIndicatesCommsFails(const OptionalText& message);
    static std::optional<RecoveryVoidInfo> generateRecoveryVoidOperationToken(
        std::string_view requestXml, const OptionalText& operationReference);
    static std::optional<std::pair<std::size_t, std::size_t>> getRangeOfTagValueXmlString(
        std::string_view tag, std::string_view xml);

  private:
    void setRequestHeaders(CEXRequest& request) const;
    // The exchange's outcome as an answer; stores the recovery void an exchange asks for.
    Answer answerOf(const std::optional<vplatform::Error>& error,
                    const std::shared_ptr<CEXResponse>& response, const std::string& requestXml,
                    const OptionalText& url, std::int64_t timeoutSeconds) const;
    // The exchange of a refund's document, its steps noted as `operation` (acting on `of`): before it
    // leaves, with the operation the reliability mode issued, and once the gateway answered.
    Answer exchangeFollowUp(const OptionalText& requestXml, const char* operation,
                            const OptionalText& of) const;
    // The exchange of one document, with `beforeLeaving` called as CEXClient does; `answered` says whether
    // the gateway's answer came.
    Answer exchange(const OptionalText& requestXml, const OptionalText& url, std::int64_t timeoutSeconds,
                    CEXClient::BeforeLeaving beforeLeaving, bool* answered = nullptr) const;
    std::int64_t effectiveTimeoutSeconds() const;
    // Keeps a held recovery void of a sale about to leave and announces it; false when either cannot be
    // kept (the sale then does not leave).
    bool noteSaleLeaving(const std::string& requestXml, const OptionalText& operationGuid,
                         const OptionalText& url, std::int64_t timeoutSeconds) const;
    void storeRecoveryVoid(const std::string& requestXml, const OptionalText& operationReference,
                           const OptionalText& url, std::int64_t timeoutSeconds) const;

    std::shared_ptr<TilloraPropertiesImpl> properties_;
};

}  // namespace vendamo
