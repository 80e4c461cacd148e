/*
 * Turns a snapshot of one transaction into what the gateway is sent, and into the record kept when
 * sending has to wait. cardData() is the base of both routes: the driver passes its result to
 * authRequest(), while notification() runs it again for itself and writes the XML for the given
 * action. If that XML is empty, unwritten() makes the answer from the error. Otherwise the driver
 * obtains an answer, storedOffline() judges it, and offlineRecord() packs the same XML with the
 * labels from requestType() and authType().
 */
#include "tillora/pinpad/orvik_gateway_requests.h"

#include <map>

#include "platform/core/ascii_case.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad/concrete_pin_pad.h"
#include "tillora/pinpad/orvik_command.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

std::shared_ptr<CEXExtendedProperty> property(std::string name, std::string value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), std::move(value));
}

// The authorisation, the offline approval code and the stored record all take their amount from
// here, so they cannot differ for the same facts.
std::string total(const OrvikGatewayFacts& facts) {
    return TransactionUtils::getTotalAmountMinorGratuity(facts.amount, facts.gratuity);
}

// A stripe's encryption travels with its key serial number.
void addStripeKey(const OrvikGatewayFacts& facts, OrvikGatewayRequests::Extended& extended) {
    // Other interfaces are skipped because their key serial number arrives as tag 0xdfae03, which
    // cardData() turns into the same two properties.
    if (facts.interfaceType != 2 || !facts.keySerialNumber || facts.keySerialNumber->empty()) return;
    extended.push_back(property("dukptproduct", "MI01"));
    extended.push_back(property("dukptksn", *facts.keySerialNumber));
}

}  // namespace

// The new list holds the same tag objects as the old one, so setting the value of 0x9f33 also
// changes the tag in the caller's list. For example, with E0F8C8 from the pad and E0B0C8
// configured, 0x9f33 becomes E0B0C8 and DynamicTerminalCapabilities is added with E0F8C8.
OrvikGatewayRequests::IccTags OrvikGatewayRequests::withTerminalCapabilities(
    const IccTags& tags, const std::shared_ptr<TilloraPropertiesImpl>& config) {
    const auto caps =
        TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(tags, config);
    // With nothing configured the pad's own value stays in 0x9f33, and no dynamic tag is added.
    if (!caps) return tags;
    IccTags out;
    out.reserve(tags.size() + 1);
    bool found = false;
    bool dynamicPresent = false;
    OptionalText previous;
    for (const auto& tag : tags) {
        out.push_back(tag);
        // A null or unnamed tag keeps its place in the output and is only left out of the name
        // matching.
        if (!tag || !tag->tag()) continue;
        const std::string name = vplatform::asciiLower(*tag->tag());
        if (name == "0x9f33") {
            // The pad's value has to be read before the next line overwrites it, or the dynamic
            // tag would repeat the configured one.
            previous = tag->value();
            tag->setValue(caps);
            found = true;
        } else if (name == "dynamicterminalcapabilities") {
            dynamicPresent = true;
        }
    }
    // A dynamic tag already in the list is left alone, so running this again on its own output
    // does not replace the pad's value with the configured one.
    if (found && !dynamicPresent)
        out.push_back(CEXIccTag::iccTagWithTagValue(std::string("DynamicTerminalCapabilities"), previous));
    if (!found) out.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x9f33"), caps));
    return out;
}

// One pass sorts the pad's tags: a branch that ends in continue takes its tag out of the list, and
// a tag that reaches the end of the loop is kept. Defaults and capabilities are added afterwards,
// because only then is it known what the pad left out.
OrvikGatewayRequests::CardData OrvikGatewayRequests::cardData(const OrvikGatewayFacts& facts) {
    CardData card;
    // With no tags at all the result is fully blank: the defaults below are not added either, so a
    // transaction without card data sends none.
    if (facts.iccTags.empty()) return card;
    std::map<std::string, bool> seen;
    for (const auto& item : facts.iccTags) {
        if (!item || !item->tag()) continue;
        const std::string& name = *item->tag();
        // A tag without a value counts as an empty string. The upper-casing serves the properties
        // and the masked track; a kept tag goes on with the value it came with.
        const std::string value = vplatform::asciiUpper(item->value().value_or(""));
        // Working on a copy leaves the transaction's tag under the name the pad gave it. That
        // matters because performNotification() sorts the same tags twice.
        auto kept = std::make_shared<CEXIccTag>(*item);
        if (name == "0xdfae02") {
            kept->setTag(std::string("ENCRYPTEDCARDDETAILS"));
        } else if (name == "0xdfae03") {
            card.extended.push_back(property("dukptproduct", "MI01"));
            card.extended.push_back(property("dukptksn", value));
            continue;
        } else if (name == "0xdfae5a") {
            continue;
        } else if (name == "0xdfae04" && facts.padTakesPin) {
            // The PIN block goes as the online PIN, never as a tag; it is never logged.
            card.onlinePinPresent = true;
            card.extended.push_back(property("onlinepin-type", "DUKPT"));
            card.extended.push_back(property("onlinepin-product", "MI01"));
            card.extended.push_back(property("onlinepin-block", value));
            continue;
        } else if (name == "0xdfae05") {
            card.extended.push_back(property("onlinepin-dukptksn", value));
            continue;
        } else if (name == "0xdfae57") {
            card.maskedTrack2 = value;
            continue;
        } else if (name == "0xdfae6b") {
            // Unlike 0xdfae57, this tag gives the masked track and also stays in the list. If the
            // card sends both, the later one sets the track.
            card.maskedTrack2 = value;
        }
        // Names are noted in lower case, so 0x9F03 from the pad is found by the 0x9f03 lookup
        // below and gets no second, zero entry.
        seen[vplatform::asciiLower(*kept->tag())] = true;
        card.tags.push_back(ConcretePinPad::formatIccTagData(kept));
    }
    // A stripe card stops here, before the chip defaults and the terminal capabilities.
    if (facts.interfaceType == 2) return card;
    // The gateway gets these tags even when the pad omits them, as zeros of full length: ten
    // digits for five bytes here, twelve for six bytes in 0x9F03.
    if (!seen.count("0x95"))
        card.tags.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x95"), std::string("0000000000")));
    if (!seen.count("0x9f03"))
        card.tags.push_back(
            CEXIccTag::iccTagWithTagValue(std::string("0x9F03"), std::string("000000000000")));
    card.tags = withTerminalCapabilities(card.tags, facts.configuration);
    return card;
}

// The caller passes the card data it has already noted, so the driver and the request work from
// the same sorting. The properties keep a fixed order: the card's, the stripe key, then the
// location.
OnlineAuthRequest OrvikGatewayRequests::authRequest(const OrvikGatewayFacts& facts, const CardData& card,
                                                    Extended location) {
    Extended extended = card.extended;
    addStripeKey(facts, extended);
    extended.insert(extended.end(), location.begin(), location.end());
    const OptionalText masked = card.maskedTrack2 ? card.maskedTrack2 : facts.maskedTrack2;
    // When only the card's details are being read, the masked track is withheld from the request.
    // The gratuity goes in twice, within total() and as a value of its own.
    return OnlineAuthRequest(facts.transactionType, total(facts), facts.amountType,
                             TransactionUtils::getAmountMinor(facts.gratuity), facts.reference, facts.track2,
                             facts.checks.isGetCardDetails ? std::nullopt : masked, std::nullopt,
                             facts.interfaceType, card.tags, extended, facts.checks.msrFallback);
}

// Exactly one document is written, chosen by the action. The gateway reports a failure through
// document.error, and the caller recognises it by the empty XML, not by the error being set.
OrvikGatewayRequests::Document OrvikGatewayRequests::notification(const VureDuduXml& gateway,
                                                                  std::int32_t kind,
                                                                  const OrvikGatewayFacts& facts,
                                                                  std::chrono::system_clock::time_point now) {
    Document document;
    document.card = cardData(facts);
    Extended extended = document.card.extended;
    // The signature is added before the kinds part ways, so a voice referral carries it as well.
    if (facts.signaturePng) {
        extended.push_back(property("signature-image", *facts.signaturePng));
        extended.push_back(property("signature-image-media-type", "image/png"));
    }
    const AuthResponse none;
    // Without an online authorisation a blank answer takes its place, as the confirmation and
    // voice referral generators need an object to refer to. It is declared in this scope so that
    // the reference stays valid until the document is written.
    const AuthResponse& auth = facts.authorisation ? *facts.authorisation : none;
    // A voice referral reports only the decision and the properties, so it leaves before the
    // stripe key and masked track are worked out. The result code follows transactionApproved.
    if (kind == ActionTypeVoiceReferralNotification) {
        document.xml =
            gateway
                .generateVoiceNotificationRequestXMLWithAuthResponseVoiceReferralResultExtendedPropertiesError(
                    auth,
                    facts.checks.transactionApproved ? CEXVoiceReferralResultCode0
                                                     : CEXVoiceReferralResultCode1,
                    extended, &document.error);
        return document;
    }
    addStripeKey(facts, extended);
    const OptionalText masked = document.card.maskedTrack2 ? document.card.maskedTrack2 : facts.maskedTrack2;
    // The approval code is made first because the XML has to contain it, and it is also returned
    // so that the driver can keep the same one. The properties are captured by reference, so
    // additions made before the call are included.
    const auto offline = [&](CEXRequestType type) {
        const std::string amount = total(facts);
        document.offlineAuthCode = OfflineUtils::generateAuthCodeWithDateTimeAmountPan(
            OfflineUtils::sdkStringFromDate(now), amount, facts.maskedPan.value_or(""));
        // A refund overrides the type passed in: a deferred refund is written as
        // CEXRequestTypeRefund, while a deferred sale stays CEXRequestTypeDeferredAuth.
        document.xml =
            gateway
                .generateAuthRequestXMLWithRequestTypeAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
                    facts.transactionType == 2 ? CEXRequestTypeRefund : type, amount, facts.amountType,
                    TransactionUtils::getAmountMinor(facts.gratuity), facts.reference, facts.track2, masked,
                    document.offlineAuthCode, facts.interfaceType, document.card.tags, extended,
                    facts.checks.msrFallback, &document.error);
    };
    switch (kind) {
        case ActionTypeOnlineConfirmation:
            // The confirmation is partial only for a sale with end-of-day tipping switched on; a
            // refund is confirmed in full whatever that setting says.
            document.xml =
                gateway
                    .generateConfRequestXMLWithAuthResponseIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionTypeError(
                        auth, document.card.tags, extended, facts.track2,
                        facts.transactionType == 1 &&
                            TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled(),
                        facts.transactionType, &document.error);
            break;
        case ActionTypeOnlineVoid:
            // A void names the payment by the authorisation's reference; without an authorisation
            // the reference is passed as absent.
            document.xml =
                gateway.generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
                    facts.authorisation ? facts.authorisation->vureDuduReference() : std::nullopt,
                    document.card.tags, extended, facts.track2, &document.error);
            break;
        case ActionTypeOfflineNotification:
            // This must come before offline() is called, since the XML is written inside that
            // call.
            if (facts.checks.forcedAccepted) extended.push_back(property("force-accept", "true"));
            offline(CEXRequestTypeOffline);
            break;
        case ActionTypeDeferredAuthNotification:
            offline(CEXRequestTypeDeferredAuth);
            break;
        // An action with no document leaves both the XML and the error unset, which unwritten()
        // then treats as code 0.
        default:
            break;
    }
    return document;
}

std::shared_ptr<AuthResponse> OrvikGatewayRequests::unwritten(const std::optional<vplatform::Error>& error) {
    const long code = error ? error->code : 0;
    auto failed = std::make_shared<AuthResponse>();
    failed->setErrors({tilloraError(code)});
    // Both ends of the range count as declines: kTransactionErrorFirst gives result 1, the code
    // just below it gives 0. A missing error is judged as code 0.
    failed->setOnlineResultCode(code >= kTransactionErrorFirst && code <= kTransactionErrorLast ? 1 : 0);
    return failed;
}

// The tests run from cheap to reporting, and the first refusal ends them. An offline approval from
// a stripe card, for instance, skips the date check and is decided by the configuration and the
// room in the store.
bool OrvikGatewayRequests::storedOffline(std::int32_t kind, const OrvikGatewayFacts& facts,
                                         const std::shared_ptr<RequestResponse>& answer,
                                         const std::function<bool()>& cardInDate,
                                         const std::function<bool()>& storageAvailable) {
    // No answer at all counts as not taken and may be stored. An answer with any other result is
    // the gateway's decision, and storing the request then would send it twice.
    if (answer && answer->onlineResultCode() != kOnlineResultNone) return false;
    const auto& config = facts.configuration;
    if (!config || !config->isOfflineProcessingSupported()) return false;
    const bool card = facts.interfaceType == 1 || facts.interfaceType == 3 || facts.interfaceType == 4;
    if (card && !cardInDate()) return false;
    // Confirmations, voids and voice referrals are stored without asking for room or for offline
    // approvals, since they complete a transaction that has already been decided.
    if (kind != ActionTypeOfflineNotification && kind != ActionTypeDeferredAuthNotification) return true;
    return config->offlineAuthsSupported() && storageAvailable();
}

// The server address and timeout are copied into the record, so it keeps those in force when it
// was made. Without a configuration they are an empty string and 0.
OfflineTransactionRecord OrvikGatewayRequests::offlineRecord(std::int32_t kind,
                                                             const OrvikGatewayFacts& facts,
                                                             const std::string& document,
                                                             std::chrono::system_clock::time_point now) {
    const auto& config = facts.configuration;
    return OfflineTransactionRecord(
        document, OfflineUtils::sdkStringFromDate(now),
        config && config->serverUrl() ? *config->serverUrl() : std::string(),
        config ? config->serverTimeout() : 0, total(facts), std::to_string(facts.gratuity),
        facts.reference.value_or(""), 0, requestType(kind, facts.transactionType), authType(kind),
        std::string(TLROfflineTransactionScopePublic),
        facts.authorisation ? facts.authorisation->vureDuduReference() : std::nullopt);
}

// Confirmations and voids share 0, so this number alone cannot tell them apart; requestType() does
// that.
std::int64_t OrvikGatewayRequests::authType(std::int32_t kind) {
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

// Any transaction type other than 1 is labelled as a refund. A confirmation of type 2 gives
// TLROfflineRequestTypeRefundConf, and a void of type 1 falls to the default and gives
// TLROfflineRequestTypeSaleVoid.
std::string OrvikGatewayRequests::requestType(std::int32_t kind, std::int64_t transactionType) {
    const bool sale = transactionType == 1;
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

}  // namespace vendamo
