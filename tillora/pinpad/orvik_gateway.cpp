// The Orvik driver's gateway work: online authorisation, confirmations, voids and notifications,
// offline storage, and the operator questions a transaction waits on.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/store/device_info.h"
#include "tillora/config/offline_record.h"
#include "tillora/config/offline_utils.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/config/tlv_utils.h"
#include "tillora/config/utf8_text.h"
#include "tillora/config/utils.h"
#include "tillora/engine/cc_card_scheme_id.h"
#include "tillora/engine/terminal_management_client.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/engine/transaction_details.h"
#include "tillora/engine/transaction_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

const VureDuduXml& OrvikPinPad::gateway() {
    if (!vureDuduXml_) vureDuduXml_ = VureDuduXml::initWithConfiguration(properties());
    return *vureDuduXml_;
}

void OrvikPinPad::parseIccTags(VureDuduXml::IccTags& tags, VureDuduXml::ExtendedProperties& extended) {
    if (iccTags_.empty()) return;
    std::map<std::string, bool> seen;
    for (const auto& item : iccTags_) {
        if (!item || !item->tag()) continue;
        const std::string& name = *item->tag();
        const std::string value = vplatform::asciiUpper(item->value().value_or(""));
        auto kept = std::make_shared<CEXIccTag>(*item);
        if (name == "0xdfae02") {
            kept->setTag(std::string("ENCRYPTEDCARDDETAILS"));
        } else if (name == "0xdfae03") {
            extended.push_back(orvikProperty("dukptproduct", "MI01"));
            extended.push_back(orvikProperty("dukptksn", value));
            continue;
        } else if (name == "0xdfae5a") {
            continue;
        } else if (name == "0xdfae04" && (p2peStatus_ & 0x02)) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.onlinePinPresent = true; });
            extended.push_back(orvikProperty("onlinepin-type", "DUKPT"));
            extended.push_back(orvikProperty("onlinepin-product", "MI01"));
            extended.push_back(orvikProperty("onlinepin-block", value));
            continue;
        } else if (name == "0xdfae05") {
            extended.push_back(orvikProperty("onlinepin-dukptksn", value));
            continue;
        } else if (name == "0xdfae57") {
            setMaskedTrack2(value);
            continue;
        } else if (name == "0xdfae6b") {
            setMaskedTrack2(value);
        }
        seen[vplatform::asciiLower(*kept->tag())] = true;
        tags.push_back(formatIccTagData(kept));
    }
    if (interfaceType() == 2) return;
    if (!seen.count("0x95"))
        tags.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x95"), std::string("0000000000")));
    if (!seen.count("0x9f03"))
        tags.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x9F03"), std::string("000000000000")));
    tags = setTerminalCapabilitiesTilloraProperties(tags, properties());
}

void OrvikPinPad::performOnlineAuthorisation() {
    logLine("Action: OnlineAuthorisation");
    delegateProcessUpdated(8002);
    VureDuduXml::IccTags tags;
    VureDuduXml::ExtendedProperties extended;
    parseIccTags(tags, extended);
    if (interfaceType() == 2 && keySerialNumber_ && !keySerialNumber_->empty()) {
        extended.push_back(orvikProperty("dukptproduct", "MI01"));
        extended.push_back(orvikProperty("dukptksn", *keySerialNumber_));
    }
    if (auto location = takeTransactionLocation(); location.fix) {
        transactionLocation_ = location.fix;
        extended.insert(extended.end(), location.properties.begin(), location.properties.end());
    }
    const OnlineAuthRequest request(
        transactionType(), TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_), amountType_,
        TransactionUtils::getAmountMinor(gratuity_), reference_, track2_,
        transactionCheckList().isGetCardDetails ? std::nullopt : maskedTrack2(), std::nullopt,
        interfaceType(), tags, extended, transactionCheckList().msrFallback);
    setAuthResponse(gateway().performAuth(request));
}

void OrvikPinPad::performNotification(std::int32_t kind) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.merchantCanTerminate = false; });
    if (kind == ActionTypeOfflineNotification && transactionCheckList().terminatingTransaction) {
        setApproved(false);
        return;
    }
    std::optional<vplatform::Error> error;
    const std::string document = generateNotificationRequestXml(kind, &error);
    if (document.empty()) {
        // No document: the failure stands as the answer, a decline when it is a transaction error.
        const long code = error ? error->code : 0;
        auto failed = std::make_shared<AuthResponse>();
        failed->setErrors({tilloraError(code)});
        failed->setOnlineResultCode(code >= 5001 && code <= 5998 ? kOrvikDeclined : 0);
        setAuthResponse(failed);
        return;
    }
    setDefaultZeroFilledCvmResultsForCTLS();
    const auto config = properties();
    if ((kind == ActionTypeOfflineNotification || kind == ActionTypeDeferredAuthNotification) && config &&
        config->isOfflineProcessingSupported()) {
        auto none = std::make_shared<AuthResponse>();
        none->setOnlineResultCode(0);
        setRequestResponse(none);
    } else {
        const auto answer = gateway().performRequestWithRequestXml(document);
        setRequestResponse(answer);
        if (kind == ActionTypeVoiceReferralNotification) {
            if (const auto auth = authResponse(); auth && answer) {
                std::lock_guard lock(callbackMutex_);
                auth->setVureDuduReference(answer->vureDuduReference());
                auth->setDateTime(answer->dateTime());
            }
        }
    }
    if (!shouldStoreOfflineTransaction(kind)) return;
    const auto auth = authResponse();
    const OfflineTransactionRecord record(
        document, OfflineUtils::sdkStringFromDate(vplatform::wallClockNow()),
        config && config->serverUrl() ? *config->serverUrl() : std::string(),
        config ? config->serverTimeout() : 0,
        TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_), std::to_string(gratuity_),
        reference_.value_or(""), 0, getOfflineRequestTypeWithActionType(kind), getAuthType(kind),
        std::string(TLROfflineTransactionScopePublic), auth ? auth->vureDuduReference() : std::nullopt);
    std::optional<vplatform::Error> storeError;
    try {
        SQLiteHelper::init().insertTransactionRecordError(record, &storeError);
    } catch (const std::exception&) {
        storeError = tilloraError(9004);
    }
    if (storeError) {
        addTransactionError(*storeError);
    } else {
        updateTransactionCheckList([](TransactionCheckList& c) { c.offlineRequestStored = true; });
    }
}

std::string OrvikPinPad::generateNotificationRequestXml(std::int32_t kind,
                                                        std::optional<vplatform::Error>* error) {
    VureDuduXml::IccTags tags;
    VureDuduXml::ExtendedProperties extended;
    parseIccTags(tags, extended);
    if (const auto signature = getSignature()) {
        extended.push_back(orvikProperty("signature-image", signature->getPNG().value_or("")));
        extended.push_back(orvikProperty("signature-image-media-type", "image/png"));
    }
    const auto auth = authResponse();
    const AuthResponse none;
    const auto checks = transactionCheckList();
    if (kind == ActionTypeVoiceReferralNotification)
        return gateway()
            .generateVoiceNotificationRequestXMLWithAuthResponseVoiceReferralResultExtendedPropertiesError(
                auth ? *auth : none,
                checks.transactionApproved ? CEXVoiceReferralResultCode0 : CEXVoiceReferralResultCode1,
                extended, error);
    if (interfaceType() == 2 && keySerialNumber_ && !keySerialNumber_->empty()) {
        extended.push_back(orvikProperty("dukptproduct", "MI01"));
        extended.push_back(orvikProperty("dukptksn", *keySerialNumber_));
    }
    switch (kind) {
        case ActionTypeOnlineConfirmation:
            return gateway()
                .generateConfRequestXMLWithAuthResponseIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionTypeError(
                    auth ? *auth : none, tags, extended, track2_,
                    transactionType() == 1 &&
                        TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled(),
                    transactionType(), error);
        case ActionTypeOnlineVoid:
            return gateway().generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
                auth ? auth->vureDuduReference() : std::nullopt, tags, extended, track2_, error);
        case ActionTypeOfflineNotification:
            if (checks.forcedAccepted) extended.push_back(orvikProperty("force-accept", "true"));
            return generateOfflineRequestXml(tags, kind, extended, error);
        case ActionTypeDeferredAuthNotification:
            return generateOfflineRequestXml(tags, kind, extended, error);
        default:
            return {};
    }
}

std::string OrvikPinPad::generateOfflineRequestXml(const VureDuduXml::IccTags& tags, std::int32_t actionType,
                                                   const VureDuduXml::ExtendedProperties& extended,
                                                   std::optional<vplatform::Error>* error) {
    const std::string total = TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_);
    const std::string now = OfflineUtils::sdkStringFromDate(vplatform::wallClockNow());
    offlineAuthCode_ =
        OfflineUtils::generateAuthCodeWithDateTimeAmountPan(now, total, getMaskedPan().value_or(""));
    const CEXRequestType type = transactionType() == 2 ? CEXRequestTypeRefund
                                : actionType == ActionTypeDeferredAuthNotification
                                    ? CEXRequestTypeDeferredAuth
                                    : CEXRequestTypeOffline;
    return gateway()
        .generateAuthRequestXMLWithRequestTypeAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
            type, total, amountType_, TransactionUtils::getAmountMinor(gratuity_), reference_, track2_,
            maskedTrack2(), offlineAuthCode_, interfaceType(), tags, extended,
            transactionCheckList().msrFallback, error);
}

bool OrvikPinPad::shouldStoreOfflineTransaction(std::int32_t kind) {
    const auto answer = requestResponse();
    if (answer && answer->onlineResultCode() != 0) return false;
    const auto config = properties();
    if (!config || !config->isOfflineProcessingSupported()) return false;
    if (interfaceType() == 1 && !isICCCardInDate()) return false;
    if (isContactless() && !isContactlessCardInDate()) return false;
    if (kind != ActionTypeOfflineNotification && kind != ActionTypeDeferredAuthNotification) return true;
    return config->offlineAuthsSupported() &&
           isStorageAvailableForAmount(TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_));
}

std::int64_t OrvikPinPad::getAuthType(std::int32_t kind) const {
    switch (kind) {
        case ActionTypeOfflineNotification:
            return 1;
        case ActionTypeVoiceReferralNotification:
            return 2;
        case ActionTypeDeferredAuthNotification:
            return 3;
        default:
            return 0;
    }
}

std::string OrvikPinPad::getOfflineRequestTypeWithActionType(std::int32_t kind) const {
    const bool sale = transactionType() == 1;
    switch (kind) {
        case ActionTypeOnlineConfirmation:
            return std::string(sale ? TLROfflineRequestTypeSaleConf : TLROfflineRequestTypeRefundConf);
        case ActionTypeOfflineNotification:
        case ActionTypeVoiceReferralNotification:
            return std::string(sale ? TLROfflineRequestTypeSale : TLROfflineRequestTypeRefund);
        case ActionTypeDeferredAuthNotification:
            return std::string(sale ? TLROfflineRequestTypeSale : TLROfflineRequestTypeRefundVoid);
        default:
            return std::string(sale ? TLROfflineRequestTypeSaleVoid : TLROfflineRequestTypeRefundVoid);
    }
}

void OrvikPinPad::signatureVerificationCallback() {
    logLine("ActionTypeSignatureVerificationCallback");
    const auto config = properties();
    const auto details = createTransactionDetails();
    if (config) config->setLastSignatureTransactionDetails(details);
    const auto receipt = ReceiptData::getSignatureReceiptDataWithTransactionDetails(details);
    askOperatorQuestion(8026, 8027, [&] {
        delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
            true, config && config->signatureCaptureSupported(),
            config && config->isOperatorPinRequiredForVerification(), receipt);
    });
    setState(OrvikStateSignatureVerificationComplete);
}

void OrvikPinPad::voiceReferralCallback() {
    logLine("ActionTypeVoiceReferralCallback");
    const auto config = properties();
    const auto answer = authResponse();
    askOperatorQuestion(8028, 8029, [&] {
        delegateVoiceReferralPhoneNumberOperatorPinRequired(
            true, answer ? answer->voiceReferralTelephoneNumber() : std::nullopt,
            config && config->isOperatorPinRequiredForVerification());
    });
    bool approved = false;
    {
        std::lock_guard lock(callbackMutex_);
        approved = voiceReferralAnswer_;
    }
    updateTransactionCheckList([approved](TransactionCheckList& c) { c.voiceReferralApproved = approved; });
    setState(OrvikStateVoiceReferralComplete);
}

void OrvikPinPad::deferredAuthorizationCallback() {
    logLine("ActionTypeDeferredAuthCallback");
    const bool onlinePin = transactionCheckList().onlinePinPresent;
    askOperatorQuestion(8041, 8042, [&] { delegateDeferredAuthorization(onlinePin); });
    bool approved = false;
    {
        std::lock_guard lock(callbackMutex_);
        approved = deferredAuthAnswer_;
    }
    updateTransactionCheckList([approved](TransactionCheckList& c) { c.deferredAuthApproved = approved; });
    setState(OrvikStateDeferredAuthorizationComplete);
}

void OrvikPinPad::idVerificationCallback() {
    logLine("ActionTypeIdVerificationCallback");
    askOperatorQuestion(8032, 8033, [&] { delegateVerifyID(); });
    bool verified = false;
    {
        std::lock_guard lock(callbackMutex_);
        verified = idVerifiedAnswer_;
    }
    updateTransactionCheckList([verified](TransactionCheckList& c) { c.idVerified = verified; });
    setState(OrvikStateIdVerificationComplete);
}

void OrvikPinPad::forcedAcceptanceCallback() {
    logLine("ActionTypeForcedAcceptanceCallback");
    // This question is guarded by the termination itself, not by the terminate request.
    if (!transactionCheckList().transactionTerminated)
        askOperatorQuestion(8034, 8035, [&] { delegateForcedAcceptance(); });
    bool accepted = false;
    {
        std::lock_guard lock(callbackMutex_);
        accepted = forcedAcceptedAnswer_;
    }
    updateTransactionCheckList([accepted](TransactionCheckList& c) { c.forcedAccepted = accepted; });
    setState(OrvikStateForcedAcceptanceComplete);
}

void OrvikPinPad::partailApprovalCallback() {
    logLine("ActionTypePartialApprovalCallback");
    const auto answer = authResponse();
    askOperatorQuestion(8036, 8037, [&] {
        delegateConfirmPartialApprovalPartiallyApprovedAmount(answer ? answer->amountApproved()
                                                                     : std::nullopt);
    });
    bool confirmed = false;
    {
        std::lock_guard lock(callbackMutex_);
        confirmed = partialApprovalAnswer_;
    }
    updateTransactionCheckList(
        [confirmed](TransactionCheckList& c) { c.partialApprovalConfirmed = confirmed; });
    setState(OrvikStatePartialApprovalConfirmationComplete);
}

}  // namespace vendamo
