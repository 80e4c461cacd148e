/*
 * Turns payment operations into gateway request documents, sends them and translates the outcome
 * into library answers. Builders fill a request and serialise it; an empty document signals
 * failure, which exchange() reports as a decline without sending. Most operations go through
 * exchange(), which raises short time-outs and passes the result to answerOf(). Sales and refunds
 * are also announced to a gateway step observer before they leave, and a sale may have a recovery
 * void stored first. The connection test, device events and look-ups drive their own client.
 */
#include "tillora/vureduduxml/vure_dudu_xml.h"

#include <algorithm>
#include <ctime>

#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/store/gateway_steps.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/settings/tillora_properties.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vendamo {

namespace {

constexpr std::string_view kVureDuduXmlTag = "VureDuduXML";
// Shortest wait in seconds that exchange, lookUpOperation and the void kept by noteSaleLeaving
// will use; lower values are raised to it.
constexpr std::int64_t kMinimumTimeoutSeconds = 30;
constexpr std::int64_t kTestTimeoutMs = 45000;

// Treats empty text like missing text, so optional request fields are left unset instead of being
// set to an empty value.
bool isPresent(const OptionalText& text) { return text && !text->empty(); }

// The message of a client error, as its user information carries it.
OptionalText messageOf(const vplatform::Error& error) {
    const auto it = error.userInfo.find(std::string(VureDuduXmlErrorMessageKey));
    if (it != error.userInfo.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

OptionalText userInfoText(const vplatform::Error& error, std::string_view key) {
    const auto it = error.userInfo.find(std::string(key));
    if (it != error.userInfo.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// The library code of a client error: 2 unreadable answer, 1 no request, anything else the link.
long libraryCodeOfClientError(const vplatform::Error& error) {
    if (error.code == kVureDuduXmlErrorXmlParsing) return kErrorResponseUnreadable;
    if (error.code == kVureDuduXmlErrorRequest) return kErrorRequestNotMade;
    return kErrorCommunication;
}

// Builds the answer for a request that never left. Callers pair it with a declined result, since
// the gateway cannot have acted on it.
std::shared_ptr<AuthResponse> failedAnswer(long code, std::int32_t onlineResult) {
    auto answer = std::make_shared<AuthResponse>();
    answer->addErrorCode(code);
    answer->setOnlineResultCode(onlineResult);
    return answer;
}

// Gives the terminal's local time as fourteen digits. The layout has to stay in step with the
// "yyyyMMddHHmmss" format text that the offline request declares beside it.
std::string offlineDateTimeNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(vplatform::wallClockNow());
    std::tm local{};
    ::localtime_r(&now, &local);
    // Fourteen digits and the terminating null take 15 of the 16 characters. If a longer format
    // did not fit, strftime would return 0 and the text would be empty.
    char text[16];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return std::string(text, n);
}

}  // namespace

// ---------------------------------------------------------------- building requests

void VureDuduXml::setRequestHeaders(CEXRequest& request) const {
    // Software name and version come from static settings, so they are set even when there are no
    // properties. Terminal id and transaction key need the properties and are otherwise left out.
    request.setSoftwareName(TilloraProperties::softwareName());
    request.setSoftwareVersion(TilloraProperties::softwareVersion());
    if (!properties_) return;
    request.setTerminalId(properties_->vureDuduTerminalId());
    request.setTransactionKey(properties_->vureDuduTransactionKey());
    if (isPresent(properties_->pinpadName())) request.setMachineReference(properties_->pinpadName());
    if (const auto& poi = properties_->getPoiInformation()) {
        // Makes a new point of interaction from the stored one for this request.
        request.setPointOfInteraction(
            std::make_shared<CEXPointOfInteraction>(CEXPointOfInteraction::initWithCoder(*poi)));
    }
}

// Values 0 to 2 are cast directly, so they must stay equal to the enumerators. Anything else, such
// as -1 or 3, becomes the actual amount type.
CEXAmountType VureDuduXml::getCEXAmountType(std::int64_t amountType) {
    if (amountType >= 0 && amountType <= 2) return static_cast<CEXAmountType>(amountType);
    return CEXAmountTypeActual;
}

// Tells the gateway whether this is a mobile point of sale by adding an "mpos" entry, plus a card
// reader type when it is. The request is changed in place and the same pointer is returned; a
// missing request or missing properties leave everything as it was.
std::shared_ptr<CEXRequest> VureDuduXml::addMobilePosIndicatorExtendedPropertiesTlrProperties(
    std::shared_ptr<CEXRequest> request, const std::shared_ptr<TilloraPropertiesImpl>& properties) {
    if (!request || !properties) return request;
    if (const auto existing = request->extendedProperties()) {
        // The early return also skips the card reader type, so a caller that supplies "mpos" must
        // supply that entry too if it is wanted. Null entries in the list are passed over.
        for (const auto& p : *existing)
            if (p && p->name() == "mpos") return request;  // the caller's own entry wins
    }
    const bool mobile = properties->isMobilePos();
    request->addExtendedProperty(
        std::make_shared<CEXExtendedProperty>(std::string("mpos"), std::string(mobile ? "true" : "false")));
    if (mobile) {
        request->addExtendedProperty(std::make_shared<CEXExtendedProperty>(
            std::string("mpos-cardreader-type"), std::string("separate")));
    }
    return request;
}

std::shared_ptr<CEXRequest> VureDuduXml::addExtendedPropertiesTlrPropertiesExtendedProperties(
    std::shared_ptr<CEXRequest> request, const std::shared_ptr<TilloraPropertiesImpl>& properties,
    const ExtendedProperties& extendedProperties) {
    // The caller's entries go in before the mobile indicator is considered. In the other order the
    // check for an existing "mpos" entry could not see them.
    if (request && !extendedProperties.empty()) request->setExtendedProperties(extendedProperties);
    return addMobilePosIndicatorExtendedPropertiesTlrProperties(std::move(request), properties);
}

// Builds the full request for authorisations, refunds and offline notifications. It returns null,
// with the error set, only when the service code refuses the card. The headers are set here, so
// the result goes straight to getRequestXmlFromRequestError rather than through
// generateRequestXMLIccTagsExtendedPropertiesTrack2Error.
std::shared_ptr<CEXRequest> VureDuduXml::
    generateRequestAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
        CEXRequestType requestType, const OptionalText& amount, std::int64_t amountType,
        const OptionalText& gratuity, const OptionalText& reference, const OptionalText& track2,
        const OptionalText& maskedTrack2, const OptionalText& offlineAuthCode, std::uint64_t interfaceType,
        const IccTags& iccTags, const ExtendedProperties& properties, bool fallback, Error* error) const {
    // Service code of ISO/IEC 7813 track 2: a third digit of 3 (ATM only) or 4 (cash only) refuses the card.
    if (isPresent(maskedTrack2)) {
        // After the separator come four expiry digits and then three service code digits, so the
        // third one sits at eq + 7. In "1234=2512203" eq is 4 and index 11 holds '3', which is
        // refused, while "1234=2512201" passes. A track with no separator or too few digits is not
        // checked.
        const auto eq = maskedTrack2->find('=');
        if (eq != std::string::npos && eq + 7 < maskedTrack2->size()) {
            const char third = (*maskedTrack2)[eq + 7];
            if (third == '3' || third == '4') {
                vplatform::setError(error, tilloraError(kErrorServiceCodeRefused));
                return nullptr;
            }
        }
    }
    auto request = std::make_shared<CEXRequest>();
    setRequestHeaders(*request);
    request->setRequestType(requestType);
    // Auto confirm decides whether a later confirmation is needed. Refunds complete at once,
    // authorisations wait for a confirm or a void, and offline sales complete at once unless
    // end-of-day tipping is enabled. Other request types leave the field untouched.
    if (requestType == CEXRequestTypeRefund) {
        request->setAutoConfirm(true);
    } else if (requestType == CEXRequestTypeOffline) {
        request->setOfflineDateTimeFormat(std::string("yyyyMMddHHmmss"));
        request->setOfflineDateTime(offlineDateTimeNow());
        request->setAutoConfirm(!TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled());
    } else if (requestType == CEXRequestTypeAuth) {
        request->setAutoConfirm(false);
    }
    request->setAmount(amount);
    request->setAmountType(getCEXAmountType(amountType));
    // Amounts are in the currency's smallest unit: 1050 means 10.50 where the currency has two
    // decimals.
    request->setAmountUnit(CEXAmountUnitMinor);
    request->setIccFallback(fallback);
    if (isPresent(gratuity)) request->setAmountTip(gratuity);
    if (isPresent(offlineAuthCode)) request->setAuthCode(offlineAuthCode);
    // Only interface types 3 and 4 count as contactless: 3 is sent as EMV and 4 as MSD. For other
    // values neither field is set.
    if (interfaceType == 3 || interfaceType == 4) {
        request->setContactless(true);
        request->setIccType(std::string(interfaceType == 3 ? "EMV" : "MSD"));
    }
    if (properties_ && properties_->currency())
        request->setCurrencyCode(properties_->currency()->numericCode());
    if (isPresent(reference)) request->setUserReference(reference);
    if (!iccTags.empty()) request->setIccTags(iccTags);
    // The return value can be dropped because the function changes the request this pointer
    // already refers to.
    addExtendedPropertiesTlrPropertiesExtendedProperties(request, properties_, properties);
    if (isPresent(track2)) request->setTrack2(track2);
    return request;
}

// Uses a client only to serialise the request; no server is added to it. Whatever the client
// reports, the caller sees kErrorRequestNotMade and an empty string.
std::string VureDuduXml::getRequestXmlFromRequestError(const std::shared_ptr<CEXRequest>& request,
                                                       Error* error) const {
    CEXClient client;
    client.setRequest(request);
    std::optional<vplatform::Error> clientError;
    const OptionalText document = client.requestAsString(&clientError);
    if (!document) {
        vplatform::setError(error, tilloraError(kErrorRequestNotMade));
        return {};
    }
    return *document;
}

// Common last step for requests assembled by hand: adds the headers, card data and extended
// properties, then serialises. Callers set only what is particular to their operation. A null
// request gives an empty string and kErrorRequestNotMade.
std::string VureDuduXml::generateRequestXMLIccTagsExtendedPropertiesTrack2Error(
    const std::shared_ptr<CEXRequest>& request, const IccTags& iccTags, const ExtendedProperties& properties,
    const OptionalText& track2, Error* error) const {
    if (!request) {
        vplatform::setError(error, tilloraError(kErrorRequestNotMade));
        return {};
    }
    setRequestHeaders(*request);
    if (!iccTags.empty()) request->setIccTags(iccTags);
    addExtendedPropertiesTlrPropertiesExtendedProperties(request, properties_, properties);
    if (isPresent(track2)) request->setTrack2(track2);
    return getRequestXmlFromRequestError(request, error);
}

std::string VureDuduXml::
    generateAuthRequestXMLWithRequestTypeAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
        CEXRequestType requestType, const OptionalText& amount, std::int64_t amountType,
        const OptionalText& gratuity, const OptionalText& reference, const OptionalText& track2,
        const OptionalText& maskedTrack2, const OptionalText& offlineAuthCode, std::uint64_t interfaceType,
        const IccTags& iccTags, const ExtendedProperties& properties, bool fallback, Error* error) const {
    const auto request =
        generateRequestAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
            requestType, amount, amountType, gratuity, reference, track2, maskedTrack2, offlineAuthCode,
            interfaceType, iccTags, properties, fallback, error);
    // The builder has already set the error, for example for a refused service code, so it is
    // passed on unchanged.
    if (!request) return {};
    return getRequestXmlFromRequestError(request, error);
}

std::string VureDuduXml::
    generateConfRequestXMLWithAuthResponseIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionTypeError(
        const RequestResponse& answer, const IccTags& iccTags, const ExtendedProperties& properties,
        const OptionalText& track2, bool isPartialConfirm, std::int64_t transactionType, Error* error) const {
    auto request = std::make_shared<CEXRequest>();
    // A partial confirm needs both the caller's wish and end-of-day tipping support. If either is
    // lacking, or there are no properties, a full confirm is made instead.
    const bool partial = isPartialConfirm && properties_ && properties_->isEndOfDayTippingSupported();
    request->setRequestType(partial ? CEXRequestTypePartialConfirm : CEXRequestTypeConf);
    request->setVureDuduReference(answer.vureDuduReference());
    // Further confirms are ruled out only for a full confirm whose transaction type is not 2. In
    // the other cases the field is left unset.
    if (!partial && transactionType != 2) request->setAllowMultipleConfirms(false);
    return generateRequestXMLIccTagsExtendedPropertiesTrack2Error(request, iccTags, properties, track2,
                                                                  error);
}

// Names the transaction to undo by its gateway reference alone, so no amount is set.
std::string VureDuduXml::generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
    const OptionalText& vureDuduReference, const IccTags& iccTags, const ExtendedProperties& properties,
    const OptionalText& track2, Error* error) const {
    auto request = std::make_shared<CEXRequest>();
    request->setRequestType(CEXRequestTypeVoid);
    request->setVureDuduReference(vureDuduReference);
    request->setVoidReason(CEXVoidReasonCode01);
    return generateRequestXMLIccTagsExtendedPropertiesTrack2Error(request, iccTags, properties, track2,
                                                                  error);
}

std::string
VureDuduXml::generateVoiceNotificationRequestXMLWithAuthResponseVoiceReferralResultExtendedPropertiesError(
    const AuthResponse& answer, CEXVoiceReferralResult result, const ExtendedProperties& properties,
    Error* error) const {
    auto request = std::make_shared<CEXRequest>();
    request->setRequestType(CEXRequestTypeVoiceReferralNotification);
    request->setVoiceReferralResult(result);
    request->setAuthCode(answer.authCode());
    request->setVureDuduReference(answer.vureDuduReference());
    // Follows the same rule as offline sales: with end-of-day tipping enabled, the transaction is
    // not confirmed automatically.
    request->setAutoConfirm(!TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled());
    return generateRequestXMLIccTagsExtendedPropertiesTrack2Error(request, {}, properties, std::nullopt,
                                                                  error);
}

// Builds a request for a payment without a card, marked by its subtype and confirmed
// automatically, so no confirm has to follow.
std::string VureDuduXml::generateCashChequeRequestXMLWithAmountReferenceProcessTypeTransactionTypeError(
    const OptionalText& amount, const OptionalText& reference, std::int64_t processType,
    std::int64_t transactionType, Error* error) const {
    auto request = std::make_shared<CEXRequest>();
    // Here transaction type 1 is the refund and other values give an authorisation. performAuth
    // uses a different numbering, where 1 is the sale.
    request->setRequestType(transactionType == 1 ? CEXRequestTypeRefund : CEXRequestTypeAuth);
    // Process type 4 is cash and 5 is cheque; with any other value the request carries no subtype.
    if (processType == 4) request->setSubType(std::string(SubTypeCash));
    if (processType == 5) request->setSubType(std::string(SubTypeCheque));
    request->setAmount(amount);
    request->setAmountUnit(CEXAmountUnitMinor);
    request->setAutoConfirm(true);
    request->setIccFallback(false);
    if (properties_ && properties_->currency())
        request->setCurrencyCode(properties_->currency()->numericCode());
    if (isPresent(reference)) request->setUserReference(reference);
    return generateRequestXMLIccTagsExtendedPropertiesTrack2Error(request, {}, {}, std::nullopt, error);
}

// ---------------------------------------------------------------- sending

VureDuduXml::Answer VureDuduXml::performAuth(const OnlineAuthRequest& r) const {
    Error error;
    const auto request =
        generateRequestAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
            r.transactionType() == 1 ? CEXRequestTypeAuth : CEXRequestTypeRefund, r.amount(), r.amountType(),
            r.gratuity(), r.reference(), r.track2(), r.maskedTrack2(), r.offlineAuthCode(), r.interfaceType(),
            r.iccTags(), r.extendedProperties(), r.iccFallback(), &error);
    // A card refused by its service code ends here as a decline with that error code, and nothing
    // is sent.
    if (!request) return failedAnswer(error ? error->code : kErrorRequestNotMade, kOnlineResultDeclined);
    // The error is not asked for because an empty document makes exchange return the same
    // kErrorRequestNotMade code.
    const OptionalText xml = getRequestXmlFromRequestError(request, nullptr);
    const OptionalText url = properties_ ? properties_->serverUrl() : std::nullopt;
    const std::int64_t timeout = effectiveTimeoutSeconds();
    if (r.transactionType() != 1) return exchangeFollowUp(xml, kRefundStep, std::nullopt);
    // A sale is noted before it leaves, with a recovery void that can undo it once its operation is
    // issued, so that a process killed before its outcome is kept can void it at its next start.
    return exchange(xml, url, timeout,
                    [this, &xml, &url, timeout](const OptionalText& guid, const OptionalText&) {
                        // Runs inside exchange, which owns the client, so the references to these
                        // local variables remain valid. A false result means the sale must not be
                        // sent.
                        return noteSaleLeaving(xml.value_or(""), guid, url, timeout);
                    });
}

// Sends a refund that is announced twice at most: once before it leaves and once when the gateway
// has answered. The text in "of" names the earlier transaction that a linked refund belongs to and
// is noted as empty for a stand-alone refund.
VureDuduXml::Answer VureDuduXml::exchangeFollowUp(const OptionalText& requestXml, const char* operation,
                                                  const OptionalText& of) const {
    const OptionalText url = properties_ ? properties_->serverUrl() : std::nullopt;
    // Both announcements share the operation name and the earlier reference, so that an observer
    // can match the answer to the departure.
    const auto step = [operation, &of](vplatform::GatewayStep::Kind kind, vplatform::Value facts) {
        vplatform::GatewayStep noted{kind, "vuredudu", std::move(facts)};
        noted.operation = operation;
        noted.of = of.value_or("");
        return vplatform::announceGatewayStep(noted);
    };
    // Noted before it leaves, by the operation the reliability mode issued for it, so that a process
    // killed before its outcome is kept can look it up at its next start; it is never voided or sent again.
    bool answered = false;
    auto answer = exchange(
        requestXml, url, effectiveTimeoutSeconds(),
        [&step](const OptionalText& guid, const OptionalText& token) {
            vplatform::Value facts = vplatform::Value::object();
            // Operation and token are noted only if they were issued. lookUpOperation needs the
            // token to ask for the outcome later.
            if (guid) facts["operation"] = *guid;
            if (token) facts["operationToken"] = *token;
            // The observer's verdict is returned to the client, as noteSaleLeaving does for a
            // sale.
            return step(vplatform::GatewayStep::Kind::Leaving, std::move(facts));
        },
        &answered);
    // Only the gateway's own answer is noted: a failed exchange leaves its outcome to the recovery void
    // it stores, or to a look-up.
    const std::int32_t result = answer ? answer->onlineResultCode() : kOnlineResultNone;
    // The flag stays false if exchange returns before sending. A response that carries errors
    // still counts as an answer and is noted as not approved, while a partial approval is noted as
    // approved. Results of none or referral are not noted.
    if (answered && (result == kOnlineResultApproved || result == kOnlineResultPartiallyApproved ||
                     result == kOnlineResultDeclined)) {
        vplatform::Value facts{{"approved", result != kOnlineResultDeclined}};
        if (answer->vureDuduReference()) facts["reference"] = *answer->vureDuduReference();
        step(vplatform::GatewayStep::Kind::Answered, std::move(facts));
    }
    return answer;
}

// Asks what became of an earlier operation without sending it again. Answered carries the
// translated answer, NoAnswer means there is none yet, Unreachable means no status came back, and
// Unknown covers the remaining cases.
VureDuduXml::OperationLookUp VureDuduXml::lookUpOperation(const std::string& operationToken) const {
    const OptionalText url = properties_ ? properties_->serverUrl() : std::nullopt;
    CEXClient client;
    // The floor is applied in seconds before conversion: a configured 10 becomes 30 and is passed
    // on as 30000 milliseconds.
    client.addServerUrl(url, std::max(effectiveTimeoutSeconds(), kMinimumTimeoutSeconds) * 1000);
    const auto error = client.fetchOperationAnswer(operationToken);
    if (!error) {
        if (!client.response()) return {OperationLookUp::Kind::Unknown, nullptr};
        // With no error given, answerOf cannot reach the branch that stores a recovery void. The
        // empty document and zero time-out are therefore never used.
        return {OperationLookUp::Kind::Answered, answerOf(std::nullopt, client.response(), "", url, 0)};
    }
    const auto status = error->userInfo.is_object()
                            ? error->userInfo.find(std::string(VureDuduXmlErrorKeyStatusCode))
                            : error->userInfo.end();
    // Without a whole-number status code there is no sign that the gateway replied, so nothing can
    // be said about the operation.
    if (status == error->userInfo.end() || !status->is_number_integer())
        return {OperationLookUp::Kind::Unreachable, nullptr};
    // Status 202 is HTTP's Accepted: the operation is known but has no result yet. Other codes are
    // reported as Unknown.
    if (status->get<long>() == 202) return {OperationLookUp::Kind::NoAnswer, nullptr};
    return {OperationLookUp::Kind::Unknown, nullptr};
}

// The configured value is returned as it is, even when too short, and the users of it apply the
// floor. Without properties the client's default in milliseconds is converted to seconds.
std::int64_t VureDuduXml::effectiveTimeoutSeconds() const {
    return properties_ ? properties_->serverTimeout() : CEXServerUrl::kDefaultTimeoutMs / 1000;
}

// Prepares a sale for departure: stores its recovery void as a held record, then announces the
// step with the void's id. The order matters, because an announced sale without a stored void
// could not be undone after a crash. Returns false when the void cannot be kept or the observer
// refuses.
bool VureDuduXml::noteSaleLeaving(const std::string& requestXml, const OptionalText& operationGuid,
                                  const OptionalText& url, std::int64_t timeoutSeconds) const {
    vplatform::GatewayStep step{vplatform::GatewayStep::Kind::Leaving, "vuredudu",
                                vplatform::Value::object()};
    std::optional<std::int64_t> held;
    // Without an operation id there is nothing to void, and without an observer nobody would
    // release or delete the held record. The step is then announced with no facts.
    if (operationGuid && vplatform::gatewayStepsObserved()) {
        // The void carries the request's card data: it waits in the encrypted store, out of every replay
        // until the journal's owner releases or deletes it.
        if (const auto info = generateRecoveryVoidOperationToken(requestXml, operationGuid)) {
            // The record takes the sale's own address and a time-out of at least 30 seconds,
            // matching what exchange uses for the sale itself.
            const OfflineTransactionRecord record(
                info->recoveryVoidRequest(), StoredDate::storedForm(vplatform::wallClockNow()),
                url.value_or(""), std::max(timeoutSeconds, kMinimumTimeoutSeconds), "0", "0", "",
                kOfflineRecordStatePending, std::string(TLROfflineRequestTypeRecoveryVoid),
                kOfflineAuthTypeEmpty, std::string(TLROfflineTransactionScopePrivate),
                info->originalVureDuduRef());
            std::optional<vplatform::Error> error;
            try {
                held = SQLiteHelper::init().insertHeldTransactionRecordError(record, &error);
            } catch (const InitialisationException&) {
                // A store that cannot be opened is treated like a failed insert, so both lead to
                // the refusal below.
                held.reset();
            }
            if (!held) {
                vplatform::log(
                    vplatform::LogLevel::Error, kVureDuduXmlTag,
                    "VureDuduXML - the sale's recovery void could not be kept; the sale is not sent");
                // Nothing has been announced at this point, so there is no departure for the
                // observer to resolve.
                return false;
            }
        }
        step.facts["operation"] = *operationGuid;
        // If no void could be generated, the sale is still announced with its operation id but
        // without this entry.
        if (held) step.facts["heldVoid"] = *held;
    }
    if (vplatform::announceGatewayStep(step)) return true;
    // The sale will not leave, so its void must not stay behind. The deletion is a best effort and
    // its error does not change the result.
    if (held) {
        std::optional<vplatform::Error> ignored;
        SQLiteHelper::init().deleteTransactionRecordWithGuidError(*held, &ignored);
    }
    return false;
}

// Confirms an earlier answer through the plain path, with no announcement. A document that cannot
// be made arrives at exchange empty and comes back as a decline.
VureDuduXml::Answer VureDuduXml::performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
    const RequestResponse& answer, const IccTags& iccTags, const ExtendedProperties& properties,
    const OptionalText& track2, bool isPartialConfirm, std::int64_t transactionType) const {
    return performRequestWithRequestXml(
        generateConfRequestXMLWithAuthResponseIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionTypeError(
            answer, iccTags, properties, track2, isPartialConfirm, transactionType, nullptr));
}

// Refunds against an earlier transaction, identified by its gateway reference, so no card data is
// needed.
VureDuduXml::Answer VureDuduXml::performRefundOnVureDuduReferenceReferenceAmount(
    const OptionalText& vureDuduReference, const OptionalText& reference, const OptionalText& amount) const {
    auto request = std::make_shared<CEXRequest>();
    request->setRequestType(CEXRequestTypeRefund);
    request->setAmount(amount);
    request->setAmountUnit(CEXAmountUnitMinor);
    request->setVureDuduReference(vureDuduReference);
    if (isPresent(reference)) request->setUserReference(reference);
    // The reference is passed a second time so that the noted step records which transaction is
    // being refunded.
    return exchangeFollowUp(
        generateRequestXMLIccTagsExtendedPropertiesTrack2Error(request, {}, {}, std::nullopt, nullptr),
        kLinkedRefundStep, vureDuduReference);
}

VureDuduXml::Answer VureDuduXml::performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
    const OptionalText& vureDuduReference, const IccTags& iccTags, const ExtendedProperties& properties,
    const OptionalText& track2) const {
    return performRequestWithRequestXml(
        generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
            vureDuduReference, iccTags, properties, track2, nullptr));
}

// Reports a sale that was already accepted offline. Neither track is passed, so the service code
// check does not apply, and card data can come only from the ICC tags.
VureDuduXml::Answer VureDuduXml::
    performOfflineNotificationOnAmountTypeGratuityReferenceInterfaceTypeIccTagsExtendedPropertiesFallback(
        const OptionalText& amount, std::int64_t amountType, const OptionalText& gratuity,
        const OptionalText& reference, std::uint64_t interfaceType, const IccTags& iccTags,
        const ExtendedProperties& properties, bool fallback) const {
    Error error;
    const auto request =
        generateRequestAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
            CEXRequestTypeOffline, amount, amountType, gratuity, reference, std::nullopt, std::nullopt,
            std::nullopt, interfaceType, iccTags, properties, fallback, &error);
    if (!request) return failedAnswer(error ? error->code : kErrorRequestNotMade, kOnlineResultDeclined);
    return performRequestWithRequestXml(getRequestXmlFromRequestError(request, nullptr));
}

VureDuduXml::Answer VureDuduXml::performVoiceNotificationOnVoiceReferralResultExtendedProperties(
    const AuthResponse& answer, CEXVoiceReferralResult result, const ExtendedProperties& properties) const {
    return performRequestWithRequestXml(
        generateVoiceNotificationRequestXMLWithAuthResponseVoiceReferralResultExtendedPropertiesError(
            answer, result, properties, nullptr));
}

// Confirms with a final amount and gratuity, unlike performConfirm, which sends only the
// reference. Multiple confirms are switched off, which makes this the last one.
VureDuduXml::Answer VureDuduXml::performCloseTransactionAmountGratuityReference(
    const OptionalText& vureDuduReference, const OptionalText& amount, const OptionalText& gratuity,
    const OptionalText& reference) const {
    auto request = std::make_shared<CEXRequest>();
    request->setRequestType(CEXRequestTypeConf);
    request->setAmount(amount);
    request->setAmountTip(gratuity);
    request->setAmountUnit(CEXAmountUnitMinor);
    request->setVureDuduReference(vureDuduReference);
    request->setAllowMultipleConfirms(false);
    if (isPresent(reference)) request->setUserReference(reference);
    return performRequestWithRequestXml(
        generateRequestXMLIccTagsExtendedPropertiesTrack2Error(request, {}, {}, std::nullopt, nullptr));
}

// Checks the connection against the fixed test endpoints instead of the configured server. It
// bypasses both exchange and answerOf, because success here is a result code that an ordinary
// payment would count as a decline.
VureDuduXml::Answer VureDuduXml::performTest() const {
    auto request = std::make_shared<CEXRequest>();
    request->setRequestType(CEXRequestTypeTest);
    // The request goes to the client as an object rather than through the shared document builder,
    // so headers and the mobile indicator have to be added here.
    setRequestHeaders(*request);
    addMobilePosIndicatorExtendedPropertiesTlrProperties(request, properties_);

    const auto settings = VureDuduGatewaySettings::current();
    // Missing properties select the test-mode endpoint.
    const bool live = properties_ && properties_->liveMode();
    CEXClient client;
    client.addServerUrl(live ? settings.liveTestEndpoint : settings.testTestEndpoint, kTestTimeoutMs);
    client.setRequest(request);
    const auto error = client.processRequest();

    auto answer = std::make_shared<AuthResponse>();
    if (error) {
        // No result means the link or the request failed, as opposed to a decline, where the
        // gateway did respond.
        answer->setOnlineResultCode(kOnlineResultNone);
        answer->addErrorCode(libraryCodeOfClientError(*error));
        return answer;
    }
    const auto& response = client.response();
    if (!response) {
        answer->setOnlineResultCode(kOnlineResultNone);
        answer->addErrorCode(kErrorNoResponse);
        return answer;
    }
    answer->setCEXResponseDetailsCurrency(*response, nullptr);
    // Code 99 is the expected reply to a test request; every other code is a failed test.
    if (response->resultCode() == CEXResultCodeCode99) {
        answer->setOnlineResultCode(kOnlineResultApproved);
        return answer;
    }
    answer->setOnlineResultCode(kOnlineResultDeclined);
    for (const auto& e : response->errors()) answer->addErrorCode(getTransactionErrorCode(e ? e->code() : 0));
    // Ensures that a failed test carries at least one error, even if the gateway listed none.
    if (answer->errors().empty()) answer->addErrorCode(kErrorTestNotApproved);
    return answer;
}

// Sends to the configured server with the configured time-out. Confirms, voids, notifications and
// closing a transaction all come through here.
VureDuduXml::Answer VureDuduXml::performRequestWithRequestXml(const OptionalText& requestXml) const {
    const OptionalText url = properties_ ? properties_->serverUrl() : std::nullopt;
    return performRequestWithRequestXmlUrlTimeout(requestXml, url, effectiveTimeoutSeconds());
}

VureDuduXml::Answer VureDuduXml::performRequestWithRequestXmlUrlTimeout(const OptionalText& requestXml,
                                                                        const OptionalText& url,
                                                                        std::int64_t timeoutSeconds) const {
    // The empty callback means that nothing is noted before the request leaves.
    return exchange(requestXml, url, timeoutSeconds, {});
}

// The shared route for sending a finished document. It refuses an empty one, raises a short
// time-out, lets the callback act before departure and has answerOf translate the result. The
// optional flag tells the caller whether the gateway itself answered, which the returned answer
// alone does not show.
VureDuduXml::Answer VureDuduXml::exchange(const OptionalText& requestXml, const OptionalText& url,
                                          std::int64_t timeoutSeconds, CEXClient::BeforeLeaving beforeLeaving,
                                          bool* answered) const {
    // Declined rather than left open, because nothing was sent and there is no outcome to find
    // out.
    if (!isPresent(requestXml)) return failedAnswer(kErrorRequestNotMade, kOnlineResultDeclined);
    if (timeoutSeconds < kMinimumTimeoutSeconds) {
        vplatform::log(
            vplatform::LogLevel::Info, kVureDuduXmlTag,
            "Invalid timeout: " + std::to_string(timeoutSeconds) + " seconds. Default to: 30 seconds");
        timeoutSeconds = kMinimumTimeoutSeconds;
    }
    CEXClient client;
    client.setBeforeLeaving(std::move(beforeLeaving));
    // The client counts in milliseconds: the floor of 30 seconds becomes 30000.
    client.addServerUrl(url, timeoutSeconds * 1000);
    const auto error = client.processRequest(requestXml);
    // True only for a response without a client error. The early return above leaves the caller's
    // initial value in place.
    if (answered) *answered = !error && client.response();
    // The time-out passed on is the raised one, so a recovery void stored by answerOf never holds
    // less than 30 seconds.
    return answerOf(error, client.response(), *requestXml, url, timeoutSeconds);
}

// Replays a stored request with the address and time-out kept in its record, so a later change of
// configuration does not redirect it.
VureDuduXml::Answer VureDuduXml::performStoredTransactionRequest(
    const OfflineTransactionRecord& record) const {
    return performRequestWithRequestXmlUrlTimeout(record.requestXML(), record.serverURL(),
                                                  record.serverTimeout());
}

// Sends a stored device event and reduces the reply to approved or declined. It does not use
// answerOf, so a failure stores no recovery void and sets no deferral reason. This record's
// time-out is used as milliseconds, while performStoredTransactionRequest passes its own as
// seconds.
VureDuduXml::Answer VureDuduXml::performDeviceEventRequest(const OfflineRecord& record) const {
    // A stored time-out below the client's floor would raise in the middle of a replay: use the floor.
    const std::int64_t timeoutMs = std::max(record.serverTimeout(), CEXServerUrl::kMinimumTimeoutMs);
    CEXClient client;
    client.addServerUrl(record.serverURL(), timeoutMs);
    const auto error = client.processRequest(record.requestXML());
    auto answer = std::make_shared<AuthResponse>();
    if (error) {
        // Only the error code is added; the online result is not set on this path or when no
        // response came.
        answer->addErrorCode(libraryCodeOfClientError(*error));
        return answer;
    }
    if (!client.response()) {
        answer->addErrorCode(kErrorNoResponse);
        return answer;
    }
    // Code 0 alone is success. Errors listed in the response are not looked at.
    answer->setOnlineResultCode(client.response()->resultCode() == CEXResultCodeCode0
                                    ? kOnlineResultApproved
                                    : kOnlineResultDeclined);
    return answer;
}

// ---------------------------------------------------------------- answers

VureDuduXml::Answer VureDuduXml::answerOf(const std::optional<vplatform::Error>& error,
                                          const std::shared_ptr<CEXResponse>& response,
                                          const std::string& requestXml, const OptionalText& url,
                                          std::int64_t timeoutSeconds) const {
    auto answer = std::make_shared<AuthResponse>();
    // Client errors are handled before the response is looked at. They leave the result open,
    // since the gateway may or may not have acted on the request.
    if (error) {
        answer->setOnlineResultCode(kOnlineResultNone);
        answer->addErrorCode(libraryCodeOfClientError(*error));
        // Errors other than a lost connection need no recovery, so the action is given as none.
        // The reason can still become a communication failure if the message contains one of the
        // known words.
        if (error->code != kVureDuduXmlErrorConnection) {
            answer->setPotentialDeferredAuthReason(
                getPotentialDeferredAuthReasonRecoveryAction(*error, std::string(CEXRecoveryActionNone)));
            return answer;
        }
        // The action may be missing; the reason then depends on the message and otherwise becomes
        // a retry.
        const OptionalText action = userInfoText(*error, VureDuduXmlRecoveryActionKey);
        answer->setPotentialDeferredAuthReason(getPotentialDeferredAuthReasonRecoveryAction(*error, action));
        if (action == CEXRecoveryActionVoid) {
            // The gateway may have carried out the request, so a void is built from the same
            // document and the operation reference and queued.
            storeRecoveryVoid(requestXml, userInfoText(*error, VureDuduXmlOperationReferenceKey), url,
                              timeoutSeconds);
            // Without offline processing there is no way to defer the payment, so the open result
            // becomes a decline. When there are no properties, it stays open.
            if (properties_ && !properties_->isOfflineProcessingSupported()) {
                answer->setOnlineResultCode(kOnlineResultDeclined);
            }
        }
        return answer;
    }
    if (!response) {
        answer->setOnlineResultCode(kOnlineResultNone);
        answer->addErrorCode(kErrorNoResponse);
        return answer;
    }
    // Listed errors win over the result code: the answer is a decline even if the code says
    // approved, and no response details are copied into it.
    const auto errors = response->errors();
    if (!errors.empty()) {
        // A null entry is looked up as code 0, which is not in the table and gives the unmapped
        // error.
        for (const auto& e : errors) answer->addErrorCode(getTransactionErrorCode(e ? e->code() : 0));
        answer->setOnlineResultCode(kOnlineResultDeclined);
        return answer;
    }
    // The currency named in the response comes first, then the configured one. With neither, the
    // pointer stays null.
    std::shared_ptr<CurrencyImpl> currency;
    if (const auto& data = response->currencyData()) {
        currency =
            std::make_shared<CurrencyImpl>(data->numericCode().value_or(""), data->charCode().value_or(""),
                                           data->exponent(), data->symbol().value_or(""));
    } else if (properties_) {
        currency = properties_->currency();
    }
    // Must come before the switch, because the branch for code 1 reads the provider error code
    // from the answer.
    answer->setCEXResponseDetailsCurrency(*response, currency);
    switch (response->resultCode()) {
        case CEXResultCodeCode0:
            answer->setOnlineResultCode(kOnlineResultApproved);
            break;
        case CEXResultCodeCode1:
            // Some provider error codes allow the payment to be accepted offline. The refusal is
            // then left open with a deferral reason instead of counting as a decline.
            if (PPUtils::allowsOffline(answer->ppErrorCode())) {
                answer->setOnlineResultCode(kOnlineResultNone);
                answer->setPotentialDeferredAuthReason(kDeferredReasonProviderOffline);
            } else {
                answer->setOnlineResultCode(kOnlineResultDeclined);
            }
            break;
        case CEXResultCodeCode2:
            answer->setOnlineResultCode(kOnlineResultReferral);
            // The cashier needs this number to ask for an authorisation by telephone.
            answer->setVoiceReferralTelephoneNumber(response->voiceReferralTelephoneNumber());
            break;
        case CEXResultCodeCode10: {
            // A family that cannot take a partial approval (the Thyron PIN pads) counts it as a decline.
            const PinPadFamilyRow* family =
                properties_ ? PinPadUtils::familyOf(properties_->pinpadName()) : nullptr;
            // An unknown family, or no properties, keeps the partial approval.
            answer->setOnlineResultCode(family && !family->takesPartialApproval
                                            ? kOnlineResultDeclined
                                            : kOnlineResultPartiallyApproved);
        } break;
        default:
            // Unlisted codes are declined, so a new code cannot pass as an approval by accident.
            answer->setOnlineResultCode(kOnlineResultDeclined);
            break;
    }
    return answer;
}

// Queues a void for a request whose outcome is unknown. Unlike the held void of a sale, this
// record is inserted as an ordinary pending one. Failures are only logged, so the answer to the
// caller is the same whether or not the void was stored.
void VureDuduXml::storeRecoveryVoid(const std::string& requestXml, const OptionalText& operationReference,
                                    const OptionalText& url, std::int64_t timeoutSeconds) const {
    const auto info = generateRecoveryVoidOperationToken(requestXml, operationReference);
    // The generator has already logged the reason for stopping.
    if (!info) return;
    OfflineTransactionRecord record(
        info->recoveryVoidRequest(), StoredDate::storedForm(vplatform::wallClockNow()), url.value_or(""),
        timeoutSeconds, "0", "0", "", kOfflineRecordStatePending,
        std::string(TLROfflineRequestTypeRecoveryVoid), kOfflineAuthTypeEmpty,
        std::string(TLROfflineTransactionScopePrivate), info->originalVureDuduRef());
    std::optional<vplatform::Error> error;
    try {
        SQLiteHelper::init().insertTransactionRecordError(record, &error);
    } catch (const InitialisationException&) {
        // Turns the exception into an error code, so that a store that cannot be opened and a
        // failed insert are logged in the same way.
        error = tilloraError(kErrorOpenDatabase);
    }
    if (error) {
        vplatform::log(vplatform::LogLevel::Error, kVureDuduXmlTag, "Error: " + std::to_string(error->code));
        vplatform::log(vplatform::LogLevel::Error, kVureDuduXmlTag,
                       "VureDuduXML - Failed to added request to queue");
    }
}

// Translates a gateway error value to the library's code, for example 1 to 5006. A value outside
// the table gives a general code instead of failing.
long VureDuduXml::getTransactionErrorCode(std::int32_t errorCode) {
    const auto& table = errorCodeMappings();
    const auto it = table.find(errorCode);
    return it == table.end() ? kErrorUnmappedGatewayError : it->second;
}

const std::map<std::int32_t, long>& VureDuduXml::errorCodeMappings() {
    // Built once, on first use, however many threads ask at the same moment.
    static const auto& table = *new std::map<std::int32_t, long>([] {
        // The two runs add 5005 to the value: 1 to 21 become 5006 to 5026, and 24 to 46 become
        // 5029 to 5051. The remaining entries are set by hand because they do not follow that
        // rule.
        std::map<std::int32_t, long> t;
        // Gateway error values 1 to 48 in order; 5052 belongs to the engine, so "8005" (47) is 5053.
        for (std::int32_t value = 1; value <= 21; ++value) t[value] = 5005 + value;
        // Of these two, 1250 takes the higher code, 5028, and 1251 takes 5027, so they cannot be
        // folded into the runs.
        t[CEXErrorCodeCode1250] = 5028;
        t[CEXErrorCodeCode1251] = 5027;
        for (std::int32_t value = 24; value <= 46; ++value) t[value] = 5005 + value;
        t[CEXErrorCodeCode8005] = 5053;
        t[CEXErrorCodeCode8003] = 5054;
        return t;
    }());
    // The map is never freed, so the returned reference stays valid until the process ends.
    return table;
}

// Picks the reason a payment might be deferred; the order of the tests decides. A void always
// means a communication failure, then the message is searched, and only after that does an action
// of none count. A missing action with the message "HTTP 503" gives a communication failure, while
// one without any known word gives a retry.
std::int32_t VureDuduXml::getPotentialDeferredAuthReasonRecoveryAction(const vplatform::Error& error,
                                                                       const OptionalText& recoveryAction) {
    if (recoveryAction == CEXRecoveryActionVoid) return kDeferredReasonCommunication;
    if (exceptionIndicatesCommsFails(messageOf(error))) return kDeferredReasonCommunication;
    if (recoveryAction == CEXRecoveryActionNone) return kDeferredReasonNoAction;
    return kDeferredReasonRetry;
}

// Searches the message for fixed words, with upper and lower case kept apart: "Read timeout"
// matches but "Timeout" alone does not. The result depends on the client's wording, so changing
// those messages can change the deferral reason.
bool VureDuduXml::exceptionIndicatesCommsFails(const OptionalText& message) {
    if (!isPresent(message)) return false;
    for (const std::string_view word : {"timeout", "HTTP", "response", "request"})
        if (message->find(word) != std::string::npos) return true;
    return false;
}

// Builds the void that would undo the given request. A missing reference is passed on as empty
// text. On failure it logs and returns nothing: storeRecoveryVoid then stops, while
// noteSaleLeaving goes on without a held void.
std::optional<RecoveryVoidInfo> VureDuduXml::generateRecoveryVoidOperationToken(
    std::string_view requestXml, const OptionalText& operationReference) {
    auto info = RecoveryVoidBuilder::build(requestXml, operationReference.value_or(""));
    if (!info)
        vplatform::log(vplatform::LogLevel::Error, kVureDuduXmlTag,
                       "VureDuduXML: Unable to generate recovery void");
    return info;
}

std::optional<std::pair<std::size_t, std::size_t>> VureDuduXml::getRangeOfTagValueXmlString(
    std::string_view tag, std::string_view xml) {
    return RecoveryVoidBuilder::rangeOfTagValue(tag, xml);
}

}  // namespace vendamo
