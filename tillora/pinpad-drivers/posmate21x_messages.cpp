// The PIN pad's requests that involve the gateway or the operator: go online (46), complete
// transaction (47), process swiped card (52), referral performed (45) and signature verified (54).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/core/ascii_case.h"
#include "platform/core/log.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/config/tlv_utils.h"
#include "tillora/engine/delegate_callback.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/transaction_details.h"
#include "tillora/engine/transaction_utils.h"
#include "tillora/pinpad-drivers/posmate21x.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"

namespace vendamo {

namespace {

std::shared_ptr<CEXExtendedProperty> posMateProperty(std::string name, std::string value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), std::move(value));
}

// The two parts of a value split at its first US; the second is absent when there is no US.
std::pair<std::string, std::optional<std::string>> posMateSplitAtUs(std::string_view value) {
    const auto at = value.find(kPosMateUs);
    if (at == std::string_view::npos) return {std::string(value), std::nullopt};
    return {std::string(value.substr(0, at)), std::string(value.substr(at + 1))};
}

}  // namespace

VureDuduXml::ExtendedProperties PosMate21x::locationProperties() {
    if (transactionType_ != 1) return {};
    auto location = takeTransactionLocation();
    if (location.fix) transactionLocation_ = location.fix;
    return std::move(location.properties);
}

OnlineAuthRequest PosMate21x::authRequest(VureDuduXml::IccTags tags,
                                          VureDuduXml::ExtendedProperties properties,
                                          std::uint64_t interfaceType, const OptionalText& maskedTrack2,
                                          bool fallback) const {
    return OnlineAuthRequest(
        transactionType_, TransactionUtils::getTotalAmountMinorGratuity(authorisedAmount_, gratuityAmount_),
        amountType_, TransactionUtils::getAmountMinor(gratuityAmount_), reference_, track2_, maskedTrack2,
        std::nullopt, interfaceType, std::move(tags), std::move(properties), fallback);
}

// ---- 46, go online ----

std::string PosMate21x::getGoOnlineMessage(const std::string& message) {
    log("Processing Chip Card Request");
    const auto snapshot = properties();
    const std::string header = PosMateMessages::answerHeader(message);
    const std::uint8_t seq = posMateSequenceNumber(message);
    PosMateMessageReader reader(message, 3);
    if (seq == 1) {
        iccAID_ = std::string(reader.readVariable());
        reader.skip();
        reader.readFixed(1);
        bool gratuityRead = false;
        if (!reader.atEnd()) {
            reader.skip();
            gratuityAmount_ = reader.readNumber();
            gratuityRead = true;
            reader.skip();
            const auto pin = reader.readVariable(kPosMateUs);
            reader.skip();
            const auto pinKsn = reader.readVariable();
            if (!pin.empty()) encryptedPin_ = std::string(pin);
            if (!pinKsn.empty()) dukptKeySerialNumber_ = std::string(pinKsn);
        }
        const std::int64_t maximum = snapshot->maximumAmount();
        if (gratuityRead && maximum != -1 && authorisedAmount_ + gratuityAmount_ > maximum) {
            addError(5008);
            return header + "3";
        }
        log("Retrieving Chip Card Additional Data");
        return PosMateMessages::getSupplementaryMessage(message, PosMateMessages::authorisationTagList());
    }
    if (seq == 2)
        authorisationTags_ = PosMateMessages::getSupplementaryResponse(
            reader, PosMateMessages::authorisationTagList(), &applicationLabel_, &applicationPreferredName_);

    // The encrypted card data becomes the gateway's card data; without it there is nothing to send.
    auto d7 = std::find_if(authorisationTags_.begin(), authorisationTags_.end(), [](const auto& t) {
        return t && vplatform::asciiLower(t->tag().value_or("")) == "0xd7";
    });
    if (d7 == authorisationTags_.end()) {
        log("Go online request without encrypted card data");
        return header + "3";
    }
    const auto [cardData, cardKsn] = posMateSplitAtUs((*d7)->value().value_or(""));
    if (!cardKsn) {
        log("Go online request without the card data's key serial number");
        return header + "3";
    }
    *d7 = CEXIccTag::iccTagWithTagTypeValue("EncryptedCardDetails", CEXIccTagValueTypeAsciiHex, cardData);
    std::string d8Value;
    const auto d8 = std::find_if(authorisationTags_.begin(), authorisationTags_.end(), [](const auto& t) {
        return t && vplatform::asciiLower(t->tag().value_or("")) == "0xd8";
    });
    if (d8 != authorisationTags_.end()) {
        d8Value = (*d8)->value().value_or("");
        authorisationTags_.erase(d8);
    }
    VureDuduXml::ExtendedProperties props{posMateProperty("dukptproduct", "TR01"),
                                          posMateProperty("dukptksn", *cardKsn),
                                          posMateProperty("decryptedcarddetailslength", d8Value)};
    if (encryptedPin_ && dukptKeySerialNumber_) {
        props.push_back(posMateProperty("onlinepin-type", "dukpt"));
        props.push_back(posMateProperty("onlinepin-product", "TR01"));
        props.push_back(posMateProperty("onlinepin-block", *encryptedPin_));
        props.push_back(posMateProperty("onlinepin-dukptksn", *dukptKeySerialNumber_));
    }
    delegateProcessUpdated(OnlineAuthorisation);
    for (auto& p : locationProperties()) props.push_back(std::move(p));

    const auto answer =
        vureDuduXml_->performAuth(authRequest(authorisationTags_, props, 0, std::nullopt, false));
    setAuth(answer);
    // The gateway's own verdict decides a later void, whatever the card is told below.
    approvedOnline_ = answer && answer->onlineResultCode() == kOnlineResultApproved;
    if (answer && (answer->getAuthorisationEntity() == CEXAuthorisationEntityAcquirer ||
                   answer->getAuthorisationEntity() == CEXAuthorisationEntityCardAcceptor))
        answer->setOnlineResultCode(kOnlineResultDeclined);

    if (!answer) {
        std::string out = header + "00";
        if (onlineResult_ == 2) out += "205";
        out += kPosMateFs;
        out += kPosMateFs;
        return out;
    }
    addErrorsOf(answer);
    switch (answer->onlineResultCode()) {
        case kOnlineResultNone:
            return header + "00";
        case kOnlineResultDeclined:
            onlineResult_ = 2;
            break;
        case kOnlineResultApproved:
            onlineResult_ = 1;
            break;
        case kOnlineResultReferral: {
            const auto phone = answer->voiceReferralTelephoneNumber();
            if (phone) log("Call " + *phone + " for Voice Referral");
            delegateProcessUpdated(VoiceReferralStarted);
            delegateVoiceReferral(phone);
            onlineResult_ = 3;
            break;
        }
        default:
            log("Processing Swipe - Auth response error - :" + std::to_string(answer->errors().size()) +
                " errors");
            return header + "3";
    }
    OptionalText responseCode;
    std::string issuerAuthentication;
    std::string issuerScript;
    for (const auto& tag : answer->getIccTags()) {
        if (!tag) continue;
        const std::string name = vplatform::asciiLower(tag->tag().value_or(""));
        if (name == "0x8a")
            responseCode = posMateDecodeAsciiHex(tag->value().value_or(""));
        else if (name == "0x91")
            issuerAuthentication = tag->value().value_or("");
        else if (name == "issuerscriptdata")
            issuerScript = tag->value().value_or("");
    }
    std::int32_t resultDigit = onlineResult_;
    if (responseCode && vplatform::asciiLower(*responseCode) == "08") {
        carryOutIDVerification();
        bool verified = false;
        {
            std::lock_guard lock(callbackMutex_);
            verified = idVerified_;
        }
        responseCode = verified ? "00" : "05";
        if (!verified) resultDigit = 2;
    } else if (!responseCode && onlineResult_ == 2) {
        responseCode = "05";
    }
    std::string out = header + "02";
    if (responseCode && onlineResult_ != -1) {
        out += std::to_string(resultDigit);
        out += responseCode->substr(0, 2);
    }
    out += kPosMateFs;
    out += issuerAuthentication;
    out += kPosMateFs;
    out += issuerScript;
    return out;
}

void PosMate21x::carryOutIDVerification() {
    {
        std::lock_guard lock(callbackMutex_);
        waitingForIdVerification_ = true;
        timesOperatorPinRetried_ = 0;
    }
    delegateProcessUpdated(IdVerificationStarted);
    delegateVerifyID();
    {
        // The threads may have been cancelled before the question was asked (during the gateway
        // call): that cancellation ends the wait too.
        std::unique_lock lock(callbackMutex_);
        callbackCondition_.wait(lock, [&] { return !waitingForIdVerification_ || threadCancelled(); });
        waitingForIdVerification_ = false;
    }
    delegateProcessUpdated(IdVerificationCompleted);
}

// ---- 47, complete transaction ----

VureDuduXml::ExtendedProperties PosMate21x::prepareTagsForOnlineProcessing(VureDuduXml::IccTags& tags) const {
    std::string cardData;
    std::string cardKsn;
    std::string d8Value;
    auto d7 = tags.end();
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (!*it) continue;
        const std::string name = vplatform::asciiLower((*it)->tag().value_or(""));
        if (name == "0xd7" && d7 == tags.end()) d7 = it;
        if (name == "0xd8" && d8Value.empty()) d8Value = (*it)->value().value_or("");
    }
    if (d7 != tags.end()) {
        auto [data, k] = posMateSplitAtUs((*d7)->value().value_or(""));
        cardData = std::move(data);
        cardKsn = k.value_or("");
        *d7 = CEXIccTag::iccTagWithTagTypeValue("EncryptedCardDetails", CEXIccTagValueTypeAsciiHex, cardData);
    }
    std::erase_if(tags, [](const auto& t) {
        if (!t) return false;
        const std::string name = vplatform::asciiLower(t->tag().value_or(""));
        return name == "0xd8" || name == "0x50" || name == "0x9f12";
    });
    return {posMateProperty("dukptproduct", "TR01"), posMateProperty("dukptksn", cardKsn),
            posMateProperty("decryptedcarddetailslength", d8Value)};
}

std::string PosMate21x::getCompleteTransactionMessage(const std::string& message) {
    log("Processing Chip Card Result");
    const auto snapshot = properties();
    const std::uint8_t seq = posMateSequenceNumber(message);
    PosMateMessageReader reader(message, 3);
    const bool quickRefund = transactionType_ == 2 && snapshot->isQuickRefundsSupported();
    std::optional<PosMateMessages::TagList> second;
    if (quickRefund)
        second = PosMateMessages::completionTagListSeqNumTwoQuickRefundAndOffline(secureMode_.load() == 1);
    else if (iccTransactionResult_ > 1)
        second.reset();
    else if (onlineResult_ == 1)
        second = PosMateMessages::completionTagListSeqNumTwoSuplementaryInformation(secureMode_.load() == 1);
    else if (iccTransactionResult_ == 0 && iccCompletionAction_ == 4)
        second = PosMateMessages::completionTagListSeqNumTwoQuickRefundAndOffline(secureMode_.load() == 1);

    if (seq == 1) {
        iccAID_ = std::string(reader.readVariable());
        reader.skip();
        iccTransactionResult_ = static_cast<std::int32_t>(reader.readNumber(1));
        iccCompletionAction_ = static_cast<std::int32_t>(reader.readNumber(1));
        if (!reader.atEnd()) {
            cardChecks_ = static_cast<std::int32_t>(reader.readNumber(1));
            reader.skip();
            gratuityAmount_ = reader.readNumber();
        }
        log("Retrieving Chip Card Additional Data");
        return PosMateMessages::getSupplementaryMessage(message,
                                                        PosMateMessages::completionTagListSeqNumOne());
    }
    if (seq == 2) {
        auto tags =
            PosMateMessages::getSupplementaryResponse(reader, PosMateMessages::completionTagListSeqNumOne(),
                                                      &applicationLabel_, &applicationPreferredName_);
        completionTags_.insert(completionTags_.end(), tags.begin(), tags.end());
        codeTableIndex_.reset();
        bool tableSeen = false;
        std::optional<vplatform::Bytes> cvm;
        for (const auto& tag : completionTags_) {
            if (!tag) continue;
            const std::string name = vplatform::asciiLower(tag->tag().value_or(""));
            if (name == "0x9f11" && !tableSeen) {
                codeTableIndex_ = tag->value();
                tableSeen = true;
            }
            if (name == "0x9f34" && !cvm)
                cvm = TlvUtils::hexToBytes(tag->value().value_or("")).value_or(vplatform::Bytes{});
        }
        if (cvm && cvm->size() == 3) {
            const int method = (*cvm)[0] & 0x3F;
            const int result = (*cvm)[2];
            if (method == 1 || method == 4) pinVerified_ = pinVerified_ || result == 2;
            if (method == 2) pinVerified_ = pinVerified_ || onlineResult_ == 1;
            if (method == 3 || method == 5) pinVerified_ = pinVerified_ || result != 1;
            if (method == 0x1F && snapshot->signatureCheckRequiredWhenNoCvm()) cardChecks_ = 1;
        }
        if (second) {
            log("Retrieving Chip Card Additional Data");
            return PosMateMessages::getSupplementaryMessage(message, *second);
        }
    } else if (seq == 3 && second) {
        iccData_ = PosMateMessages::getSupplementaryResponse(reader, *second, &applicationLabel_,
                                                             &applicationPreferredName_);
    }

    // Finish.
    extendedProps_ = prepareTagsForOnlineProcessing(iccData_);
    std::int32_t t = 0;
    const auto answer = auth();
    const bool cardApproved = iccTransactionResult_ == 0 || iccTransactionResult_ == 2;
    switch (iccTransactionResult_) {
        case 0: {
            if (cardChecks_ == 1) break;  // settled once the signature has been checked (54)
            if (answer && !quickRefund) {
                if (answer->onlineResultCode() == kOnlineResultApproved) {
                    const auto conf =
                        vureDuduXml_
                            ->performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
                                *answer, iccData_, extendedProps_, std::nullopt,
                                transactionType_ == 1 &&
                                    TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled(),
                                transactionType_);
                    if (conf && conf->onlineResultCode() == kOnlineResultApproved) {
                        transactionState_ = kTransactionStateCommitted;
                    } else {
                        transactionState_ = 0;
                        addErrorsOf(conf);
                        log("Online Conf errors:" + std::to_string(conf ? conf->errors().size() : 0));
                    }
                    transactionApproved_ = true;
                    transactionFinished_ = true;
                }
                break;
            }
            std::shared_ptr<AuthResponse> reply;
            if (transactionType_ == 2) {
                reply =
                    vureDuduXml_->performAuth(authRequest(iccData_, extendedProps_, 0, std::nullopt, false));
            } else {
                reply =
                    vureDuduXml_
                        ->performOfflineNotificationOnAmountTypeGratuityReferenceInterfaceTypeIccTagsExtendedPropertiesFallback(
                            TransactionUtils::getTotalAmountMinorGratuity(authorisedAmount_, gratuityAmount_),
                            amountType_, TransactionUtils::getAmountMinor(gratuityAmount_), reference_, 0,
                            iccData_, extendedProps_, false);
            }
            setAuth(reply);
            if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
                transactionState_ = kTransactionStateCommitted;
                transactionApproved_ = true;
            } else {
                t = 3;
                if (!reply || reply->onlineResultCode() != kOnlineResultDeclined)
                    processState_ = kProcessFailed;
            }
            addErrorsOf(reply);
            transactionFinished_ = true;
            break;
        }
        case 1:
            // The gateway's verdict, not the answer the card was given, decides the void.
            if (answer && approvedOnline_) {
                voidResponse_ = vureDuduXml_->performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
                    answer->vureDuduReference(), iccData_, extendedProps_, std::nullopt);
                if (voidResponse_ && voidResponse_->onlineResultCode() == kOnlineResultApproved) {
                    transactionState_ = kTransactionStateVoid;
                } else {
                    transactionState_ = 3;
                    addErrorsOf(voidResponse_);
                    log("Online Void errors:" +
                        std::to_string(voidResponse_ ? voidResponse_->errors().size() : 0));
                }
                transactionFinished_ = true;
            }
            break;
        case 2:
            if (cardChecks_ == 0 && answer && answer->onlineResultCode() == kOnlineResultReferral) {
                const auto reply =
                    vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(
                        *answer, CEXVoiceReferralResultCode0, {});
                if (reply) {
                    std::lock_guard lock(callbackMutex_);
                    answer->setVureDuduReference(reply->vureDuduReference());
                    answer->setDateTime(reply->dateTime());
                }
                if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
                    transactionState_ = kTransactionStateCommitted;
                } else {
                    transactionState_ = 0;
                    addErrorsOf(reply);
                    log("Online VoiceReferralResultApproved errors");
                }
                transactionApproved_ = true;
                transactionFinished_ = true;
            }
            break;
        case 3:
            if (answer && answer->onlineResultCode() == kOnlineResultReferral) {
                const auto reply =
                    vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(
                        *answer, CEXVoiceReferralResultCode1, {});
                if (reply) {
                    std::lock_guard lock(callbackMutex_);
                    answer->setVureDuduReference(reply->vureDuduReference());
                    answer->setDateTime(reply->dateTime());
                }
                addErrorsOf(reply);
                if (reply && !reply->errors().empty()) log("Online VoiceReferralResultDeclined errors");
                transactionFinished_ = true;
            }
            break;
        default:
            break;
    }
    std::string out = PosMateMessages::answerHeader(message) + std::to_string(t);
    // A card that declined is never asked about its signature: the answer could only settle a sale
    // that the card refused.
    if (cardChecks_ == 1 && cardApproved) {
        delegateProcessUpdated(SignatureVerificationStarted);
        if (!delegateVerifySignature()) return out;
        out += '1';
    } else if (processState_.load() != kProcessFailed) {
        processState_ = kProcessFinished;
    }
    return out;
}

// ---- 52, process swiped card ----

std::string PosMate21x::getProcessSwipedCardMessage(const std::string& message) {
    log("Processing Swipe Card Request");
    const auto snapshot = properties();
    const std::string header = PosMateMessages::answerHeader(message);
    PosMateMessageReader reader(message, 3);
    const bool fallback = reader.readNumber(1) == 1;
    const std::string field(reader.readVariable());
    terminalIDTrack2_ = snapshot->vureDuduTerminalId();
    OptionalText maskedTrack2;
    if (secureMode_.load() == 1) {
        const auto first = field.find(kPosMateUs);
        const auto second =
            first == std::string::npos ? std::string::npos : field.find(kPosMateUs, first + 1);
        if (second == std::string::npos) {
            // Without both separators there is no encrypted track to send.
            log("Swiped card data without its encrypted track");
            return header + "3";
        }
        maskedTrack2 = field.substr(0, first);
        track2_ = field.substr(first + 1, second - first - 1);
        const std::string k = field.substr(second + 1);
        if (!k.empty()) ksn_ = k;
        extendedProps_ = {posMateProperty("dukptproduct", "TR01"),
                          posMateProperty("dukptksn", ksn_.value_or(""))};
    } else {
        const std::string track = !field.empty() && field.back() == '?'
                                      ? field
                                      : field.substr(0, field.size() ? field.size() - 1 : 0);
        track2_ = track;
        maskedTrack2 = track;
    }
    // The PAN's merchant account is looked up on the card data; it is not kept.
    (void)snapshot->getMerchantIdentifierTrack2(track2_);
    if (!reader.atEnd()) {
        reader.skip();
        gratuityAmount_ = reader.readNumber();
        const std::int64_t maximum = snapshot->maximumAmount();
        if (maximum != -1 && authorisedAmount_ + gratuityAmount_ > maximum) {
            addError(5008);
            return header + "3";
        }
    }
    delegateProcessUpdated(OnlineAuthorisation);
    if (transactionType_ == 1) {
        auto location = locationProperties();
        extendedProps_.insert(extendedProps_.end(), location.begin(), location.end());
    }
    const auto answer = vureDuduXml_->performAuth(authRequest({}, extendedProps_, 2, maskedTrack2, fallback));
    setAuth(answer);
    addErrorsOf(answer);
    approvedOnline_ = answer && answer->onlineResultCode() == kOnlineResultApproved;
    int digit = 0;
    switch (answer ? answer->onlineResultCode() : -1) {
        case kOnlineResultDeclined:
            digit = 1;
            break;
        case kOnlineResultReferral:
            digit = 4;
            break;
        case kOnlineResultApproved:
            if (transactionType_ == 2) {
                transactionApproved_ = true;
                transactionState_ = kTransactionStateCommitted;
                digit = 0;
            } else if (snapshot->signatureCheckRequired()) {
                digit = 5;
            } else {
                transactionApproved_ = true;
                if (secureMode_.load() == 1)
                    extendedProps_ = {posMateProperty("dukptproduct", "TR01"),
                                      posMateProperty("dukptksn", ksn_.value_or(""))};
                const auto conf =
                    vureDuduXml_
                        ->performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
                            *answer, {}, extendedProps_, track2_,
                            TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled(),
                            transactionType_);
                if (conf && conf->onlineResultCode() == kOnlineResultApproved)
                    transactionState_ = kTransactionStateCommitted;
                transactionFinished_ = true;
                digit = 0;
            }
            break;
        default:
            log("Processing Swipe - Auth response error - :" +
                std::to_string(answer ? answer->errors().size() : 0) + " errors");
            return header + "3";
    }
    if (digit == 0 || digit == 1) {
        processState_ = kProcessFinished;
    } else if (digit == 4) {
        const auto phone = answer->voiceReferralTelephoneNumber();
        if (phone) log("Call " + *phone + " for Voice Referral");
        delegateProcessUpdated(VoiceReferralStarted);
        delegateVoiceReferral(phone);
    } else if (digit == 5) {
        delegateProcessUpdated(SignatureVerificationStarted);
        if (!delegateVerifySignature()) return header + "05";
    }
    return header + "0" + std::to_string(digit);
}

// ---- 45, referral performed ----

std::string PosMate21x::getReferralPerformedMessage(const std::string& message) {
    log("Processing Referral Result");
    delegateProcessUpdated(VoiceReferralCompleted);
    PosMateMessageReader reader(message, 3);
    reader.readFixed(1);
    std::int64_t outcome = 0;
    if (!reader.atEnd()) {
        const std::string code(reader.readVariable());
        if (const auto answer = auth()) {
            std::lock_guard lock(callbackMutex_);
            answer->setAuthCode(code);
        }
        reader.skip();
        outcome = reader.readNumber(1);
    }
    if (processType_.load() == kTypeSwipe) {
        if (outcome == 1) {
            delegateProcessUpdated(SignatureVerificationStarted);
            delegateVerifySignature();
        } else {
            const auto answer = auth();
            if (answer && answer->onlineResultCode() == kOnlineResultReferral) {
                const auto reply =
                    vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(
                        *answer, CEXVoiceReferralResultCode1, {});
                if (reply) {
                    std::lock_guard lock(callbackMutex_);
                    answer->setVureDuduReference(reply->vureDuduReference());
                    answer->setDateTime(reply->dateTime());
                }
                transactionFinished_ = true;
            }
            processState_ = kProcessFinished;
        }
    }
    return PosMateMessages::answerHeader(message) + "0";
}

// ---- 54, signature verified ----

std::string PosMate21x::getSignatureVerifiedMessage(const std::string& message) {
    log("Processing Signature Result");
    const auto snapshot = properties();
    PosMateMessageReader reader(message, 3);
    const std::int64_t verdict = reader.readNumber(1);
    snapshot->setLastSignatureTransactionDetails(nullptr);
    delegateProcessUpdated(SignatureVerificationCompleted);
    VureDuduXml::ExtendedProperties withSignature;
    if (const auto signature = getSignature()) {
        withSignature.push_back(posMateProperty("signature-image", signature->getPNG().value_or("")));
        withSignature.push_back(posMateProperty("signature-image-media-type", "image/png"));
    }
    VureDuduXml::ExtendedProperties dukpt;
    if (ksn_ && !ksn_->empty())
        dukpt = {posMateProperty("dukptproduct", "TR01"), posMateProperty("dukptksn", *ksn_)};
    const auto joined = [&] {
        VureDuduXml::ExtendedProperties all = extendedProps_;
        all.insert(all.end(), withSignature.begin(), withSignature.end());
        all.insert(all.end(), dukpt.begin(), dukpt.end());
        return all;
    };
    int a = 0;
    const auto answer = auth();
    const std::int32_t code = answer ? answer->onlineResultCode() : -1;
    // A chip card that declined is never settled as approved, whatever the merchant says.
    const bool cardDeclined =
        processType_.load() == kTypeChip && (iccTransactionResult_ == 1 || iccTransactionResult_ == 3);
    if (verdict == 1 && !cardDeclined) {
        signatureVerified_ = true;
        if (code == kOnlineResultReferral) {
            const auto reply = vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(
                *answer, CEXVoiceReferralResultCode0, withSignature);
            if (reply) {
                std::lock_guard lock(callbackMutex_);
                answer->setVureDuduReference(reply->vureDuduReference());
                answer->setDateTime(reply->dateTime());
            }
            if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
                transactionApproved_ = true;
                transactionState_ = kTransactionStateCommitted;
            } else {
                addErrorsOf(reply);
                if (reply && reply->onlineResultCode() == kOnlineResultDeclined) addError(5085);
                a = 3;
            }
            transactionFinished_ = true;
        } else if (code == kOnlineResultApproved) {
            transactionApproved_ = true;
            const auto conf =
                vureDuduXml_->performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
                    *answer, iccData_, joined(), track2_,
                    transactionType_ == 1 &&
                        TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled(),
                    transactionType_);
            if (conf && conf->onlineResultCode() == kOnlineResultApproved) {
                transactionState_ = kTransactionStateCommitted;
            } else {
                transactionState_ = 0;
                log("Online Conf errors:" + std::to_string(conf ? conf->errors().size() : 0));
            }
            transactionFinished_ = true;
        } else if (processType_.load() == kTypeChip) {
            extendedProps_.insert(extendedProps_.end(), withSignature.begin(), withSignature.end());
            std::shared_ptr<AuthResponse> reply;
            if (transactionType_ == 2) {
                reply =
                    vureDuduXml_->performAuth(authRequest(iccData_, extendedProps_, 0, std::nullopt, false));
            } else {
                reply =
                    vureDuduXml_
                        ->performOfflineNotificationOnAmountTypeGratuityReferenceInterfaceTypeIccTagsExtendedPropertiesFallback(
                            TransactionUtils::getTotalAmountMinorGratuity(authorisedAmount_, gratuityAmount_),
                            amountType_, TransactionUtils::getAmountMinor(gratuityAmount_), reference_, 0,
                            iccData_, extendedProps_, false);
            }
            setAuth(reply);
            if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
                transactionState_ = kTransactionStateCommitted;
                transactionApproved_ = true;
            } else {
                if (reply && reply->onlineResultCode() == kOnlineResultDeclined) addError(5086);
                a = 3;
            }
            transactionFinished_ = true;
        }
    } else if (verdict != 1 || cardDeclined) {
        if (code == kOnlineResultReferral) {
            const auto reply = vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(
                *answer, CEXVoiceReferralResultCode1, withSignature);
            if (reply) {
                std::lock_guard lock(callbackMutex_);
                answer->setVureDuduReference(reply->vureDuduReference());
                answer->setDateTime(reply->dateTime());
            }
            transactionFinished_ = true;
        } else if (approvedOnline_ && !voidResponse_) {
            voidResponse_ = vureDuduXml_->performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
                answer->vureDuduReference(), iccData_, joined(), track2_);
            transactionState_ = voidResponse_ && voidResponse_->onlineResultCode() == kOnlineResultApproved
                                    ? kTransactionStateVoid
                                    : 3;
            transactionFinished_ = true;
        }
    }
    if (a != 3) processState_ = kProcessFinished;
    return PosMateMessages::answerHeader(message) + std::to_string(a);
}

// ---- operator prompts ----

bool PosMate21x::delegateVerifySignature() {
    const auto snapshot = properties();
    const auto details = createTransactionDetails();
    snapshot->setLastSignatureTransactionDetails(details);
    const bool capture = snapshot->signatureCaptureSupported();
    delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
        false, capture, false, ReceiptData::getSignatureReceiptDataWithTransactionDetails(details));
    if (!capture) return true;
    std::unique_lock lock(callbackMutex_);
    // The threads may have been cancelled before the question was asked (during a gateway call):
    // nothing would clear the flag again.
    waitingForSignatureCapture_ = !threadCancelled();
    callbackCondition_.wait(lock, [&] { return !waitingForSignatureCapture_ || threadCancelled(); });
    waitingForSignatureCapture_ = false;
    lock.unlock();
    return !threadCancelled();
}

void PosMate21x::delegateVoiceReferral(const OptionalText& phoneNumber) {
    delegateVoiceReferralPhoneNumberOperatorPinRequired(false, phoneNumber, false);
}

}  // namespace vendamo
