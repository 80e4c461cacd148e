// The PIN pad's requests that involve the gateway or the operator: go online (46), complete
// transaction (47), process swiped card (52), referral performed (45) and signature verified (54).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/core/ascii_case.h"
#include "platform/core/log.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/pinpad-drivers/posmate21x.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

std::shared_ptr<CEXExtendedProperty> posMateProperty(std::string name, std::string value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), std::move(value));
}

// The two parts of a value split at its first US; the second is absent when there is no US.
std::pair<std::string, std::optional<std::string>> posMateSplitAtUs(std::string_view value) {
    // Only the first US splits: a US at the very end gives a second part that is present but
    // empty, and further US characters stay inside the second part. Callers rely on the difference
    // between absent and empty.
    const auto at = value.find(kPosMateUs);
    if (at == std::string_view::npos) return {std::string(value), std::nullopt};
    return {std::string(value.substr(0, at)), std::string(value.substr(at + 1))};
}

}  // namespace

VureDuduXml::ExtendedProperties PosMate21x::locationProperties() {
    // For other transaction types the pending location is not even taken. A location without a fix
    // still gives its properties but leaves an earlier transactionLocation_ in place.
    if (transactionType_ != 1) return {};
    auto location = takeTransactionLocation();
    if (location.fix) transactionLocation_ = location.fix;
    return std::move(location.properties);
}

// Builds the request shared by chip and swiped cards. The total already includes the gratuity,
// which is also passed on its own. Chip callers pass tags, interface type 0 and no masked track;
// the swipe caller passes no tags, interface type 2 and the masked track.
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
    const std::string header = PosMateMessages::answerHeader(message);
    const std::uint8_t seq = posMateSequenceNumber(message);
    PosMateMessageReader reader(message, 3);
    // The exchange has two parts. Sequence 1 brings the request and is answered by asking the pad
    // for its authorisation tags; sequence 2 brings those tags, and only then is the gateway
    // called.
    if (seq == 1) return readGoOnlineRequest(message, reader);
    if (seq == 2)
        authorisationTags_ = PosMateMessages::getSupplementaryResponse(
            reader, PosMateMessages::authorisationTagList(), &applicationLabel_, &applicationPreferredName_);
    auto cardData = onlineCardData();
    // Checked before the progress update, so no online authorisation is announced when the card
    // data cannot be sent.
    if (!cardData) return header + "3";
    delegateProcessUpdated(OnlineAuthorisation);
    for (auto& p : locationProperties()) cardData->push_back(std::move(p));
    return goOnlineAnswer(header, authoriseChipCard(*cardData));
}

// Handles the first part of the go-online request. The reader moves forward through the message,
// so the reads and skips must stay in the order of the fields, including those whose value is
// dropped.
std::string PosMate21x::readGoOnlineRequest(const std::string& message, PosMateMessageReader& reader) {
    iccAID_ = std::string(reader.readVariable());
    reader.skip();
    reader.readFixed(1);
    bool gratuityRead = false;
    // The gratuity and PIN fields are optional as a block. The PIN block runs up to a US and its
    // key serial number follows; an empty one leaves the member as it was.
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
    const std::int64_t maximum = properties()->maximumAmount();
    // A maximum of -1 means no limit. With a maximum of 5000 and an authorised amount of 4800, a
    // gratuity of 300 makes 5100 and is refused with "3", while 200 reaches exactly 5000 and
    // passes. Without a gratuity field there is nothing to check here.
    if (gratuityRead && maximum != -1 && authorisedAmount_ + gratuityAmount_ > maximum) {
        addError(kErrorAmountAboveMaximum);
        return PosMateMessages::answerHeader(message) + "3";
    }
    log("Retrieving Chip Card Additional Data");
    return PosMateMessages::getSupplementaryMessage(message, PosMateMessages::authorisationTagList());
}

// Turns the pad's tags into what the gateway expects, changing authorisationTags_ in place: the
// entry of tag 0xd7 is replaced by the encrypted card data, and 0xd8 leaves the list to become a
// property. authoriseChipCard sends the list afterwards, so this must run first.
std::optional<VureDuduXml::ExtendedProperties> PosMate21x::onlineCardData() {
    // The encrypted card data becomes the gateway's card data; without it there is nothing to send.
    auto d7 = std::find_if(authorisationTags_.begin(), authorisationTags_.end(), [](const auto& t) {
        return t && vplatform::asciiLower(t->tag().value_or("")) == "0xd7";
    });
    if (d7 == authorisationTags_.end()) {
        log("Go online request without encrypted card data");
        return std::nullopt;
    }
    const auto [cardData, cardKsn] = posMateSplitAtUs((*d7)->value().value_or(""));
    // Only a missing US separator is refused; a serial number that is present but empty goes
    // through.
    if (!cardKsn) {
        log("Go online request without the card data's key serial number");
        return std::nullopt;
    }
    *d7 = CEXIccTag::iccTagWithTagTypeValue("EncryptedCardDetails", CEXIccTagValueTypeAsciiHex, cardData);
    std::string d8Value;
    const auto d8 = std::find_if(authorisationTags_.begin(), authorisationTags_.end(), [](const auto& t) {
        return t && vplatform::asciiLower(t->tag().value_or("")) == "0xd8";
    });
    if (d8 != authorisationTags_.end()) {
        d8Value = (*d8)->value().value_or("");
        // Erasing from the list invalidates the iterators into it, so the entry found through d7
        // has to be replaced before this and not touched after.
        authorisationTags_.erase(d8);
    }
    VureDuduXml::ExtendedProperties props{posMateProperty("dukptproduct", "TR01"),
                                          posMateProperty("dukptksn", *cardKsn),
                                          posMateProperty("decryptedcarddetailslength", d8Value)};
    // An online PIN is sent only as a pair: a PIN block without its key serial number, or the
    // reverse, adds none of the four properties.
    if (encryptedPin_ && dukptKeySerialNumber_) {
        props.push_back(posMateProperty("onlinepin-type", "dukpt"));
        props.push_back(posMateProperty("onlinepin-product", "TR01"));
        props.push_back(posMateProperty("onlinepin-block", *encryptedPin_));
        props.push_back(posMateProperty("onlinepin-dukptksn", *dukptKeySerialNumber_));
    }
    return props;
}

// Sends the chip card online and keeps the answer. When the authorisation entity is the acquirer
// or the card acceptor, the result is then turned into a decline for the card. approvedOnline_ has
// to be set before that: if the gateway had approved, voidCardDecline can still see that there is
// something to void.
std::shared_ptr<AuthResponse> PosMate21x::authoriseChipCard(const VureDuduXml::ExtendedProperties& cardData) {
    const auto answer =
        vureDuduXml_->performAuth(authRequest(authorisationTags_, cardData, 0, std::nullopt, false));
    setAuth(answer);
    // The gateway's own verdict decides a later void, whatever the card is told below.
    approvedOnline_ = answer && answer->onlineResultCode() == kOnlineResultApproved;
    if (answer && (answer->getAuthorisationEntity() == CEXAuthorisationEntityAcquirer ||
                   answer->getAuthorisationEntity() == CEXAuthorisationEntityCardAcceptor))
        answer->setOnlineResultCode(kOnlineResultDeclined);
    return answer;
}

// Turns the gateway's answer into the pad's reply and sets onlineResult_ to 1 for approved, 2 for
// declined or 3 for referral. Later steps use that number: the choice of the second tag list, the
// online PIN check and the code given to the card.
std::string PosMate21x::goOnlineAnswer(const std::string& header,
                                       const std::shared_ptr<AuthResponse>& answer) {
    if (!answer) {
        std::string out = header + "00";
        // The inserted text is a result digit 2 followed by response code "05", the same layout
        // issuerAnswer uses, ahead of two empty fields.
        if (onlineResult_ == 2) out += "205";
        out += kPosMateFs;
        out += kPosMateFs;
        return out;
    }
    addErrorsOf(answer);
    switch (answer->onlineResultCode()) {
        // A result of none leaves onlineResult_ at the value it had, and the reply carries no
        // issuer data.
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
            // The operator is only told to call here. What came of the call arrives later in the
            // referral performed request, and for a chip card it is settled by the complete
            // transaction request.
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
    return issuerAnswer(header, *answer);
}

// Builds the reply for a card that got an online result: "02", then the result digit and two
// characters of response code, then issuer authentication and issuer script, each after an FS. An
// approval with decoded code "00" and neither issuer field gives "02", "1", "00", FS, FS after the
// header.
std::string PosMate21x::issuerAnswer(const std::string& header, const AuthResponse& answer) {
    OptionalText responseCode;
    std::string issuerAuthentication;
    std::string issuerScript;
    for (const auto& tag : answer.getIccTags()) {
        if (!tag) continue;
        // Names are compared in lower case. If a name occurs twice, the later tag wins.
        const std::string name = vplatform::asciiLower(tag->tag().value_or(""));
        if (name == "0x8a")
            responseCode = posMateDecodeAsciiHex(tag->value().value_or(""));
        else if (name == "0x91")
            issuerAuthentication = tag->value().value_or("");
        else if (name == "issuerscriptdata")
            issuerScript = tag->value().value_or("");
    }
    // A copy, so that a failed identity check can change what the card is told without changing
    // onlineResult_. An approval with code "08" whose check fails is sent as "205", while
    // onlineResult_ stays 1 for the completion that follows.
    std::int32_t resultDigit = onlineResult_;
    if (responseCode && vplatform::asciiLower(*responseCode) == "08") {
        // Honour with identification: the operator's check decides the code the card is given.
        carryOutIDVerification();
        bool verified = false;
        {
            // The verdict is shared with the host's callbacks, so it is copied under the lock
            // after the wait has ended.
            std::lock_guard lock(callbackMutex_);
            verified = idVerified_;
        }
        responseCode = verified ? "00" : "05";
        if (!verified) resultDigit = 2;
    } else if (!responseCode && onlineResult_ == 2) {
        // A decline without a response code from the issuer is still given one, as the block below
        // sends the digit only together with a code.
        responseCode = "05";
    }
    std::string out = header + "02";
    // Digit and code go out together or not at all. An approval without tag 0x8a sends neither,
    // and the two FS fields follow "02" directly.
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

// Asks the host to check the cardholder's identity and blocks this thread until the answer comes
// or the threads are cancelled. The verdict is not returned; issuerAnswer reads it from
// idVerified_.
void PosMate21x::carryOutIDVerification() {
    {
        std::lock_guard lock(callbackMutex_);
        // Set before the question is asked: an answer given at once clears the flag and the wait
        // below ends immediately. Set afterwards, it would wipe out that answer and the wait would
        // go on.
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
        // The first 0xd7 is used, and the first 0xd8 that has a value. Null entries are passed
        // over here and kept by the erase below.
        if (name == "0xd7" && d7 == tags.end()) d7 = it;
        if (name == "0xd8" && d8Value.empty()) d8Value = (*it)->value().value_or("");
    }
    // Unlike the go-online request, a list without 0xd7 is no reason to stop: the properties are
    // still returned, with an empty key serial number.
    if (d7 != tags.end()) {
        auto [data, k] = posMateSplitAtUs((*d7)->value().value_or(""));
        cardData = std::move(data);
        cardKsn = k.value_or("");
        *d7 = CEXIccTag::iccTagWithTagTypeValue("EncryptedCardDetails", CEXIccTagValueTypeAsciiHex, cardData);
    }
    // Must follow the replacement above, since erasing invalidates the d7 iterator. The value of
    // 0xd8 travels as a property instead; 0x50 and 0x9f12 are EMV's application label and
    // preferred name.
    std::erase_if(tags, [](const auto& t) {
        if (!t) return false;
        const std::string name = vplatform::asciiLower(t->tag().value_or(""));
        return name == "0xd8" || name == "0x50" || name == "0x9f12";
    });
    return {posMateProperty("dukptproduct", "TR01"), posMateProperty("dukptksn", cardKsn),
            posMateProperty("decryptedcarddetailslength", d8Value)};
}

// Answers the card's final result in two or three parts. Sequence 1 reads the result and asks for
// the first tag list; sequence 2 reads those tags and either asks for a second list or goes on to
// settle; sequence 3 reads the second list and settles. Settling happens while the reply is being
// built, because its digit is part of the reply.
std::string PosMate21x::getCompleteTransactionMessage(const std::string& message) {
    log("Processing Chip Card Result");
    const std::uint8_t seq = posMateSequenceNumber(message);
    PosMateMessageReader reader(message, 3);
    const bool quickRefund = transactionType_ == 2 && properties()->isQuickRefundsSupported();
    // Chosen by what the first part of the request said.
    const auto second = completionSecondTagList(quickRefund);
    if (seq == 1) return readCompletionRequest(message, reader);
    if (seq == 2) {
        readCompletionTags(reader);
        if (second) {
            log("Retrieving Chip Card Additional Data");
            return PosMateMessages::getSupplementaryMessage(message, *second);
        }
    } else if (seq == 3 && second) {
        iccData_ = PosMateMessages::getSupplementaryResponse(reader, *second, &applicationLabel_,
                                                             &applicationPreferredName_);
    }
    // Has to come before settleCompletion, which sends both iccData_ and these properties. The
    // call also edits iccData_ itself, taking out tags that are not sent to the gateway.
    extendedProps_ = prepareTagsForOnlineProcessing(iccData_);
    // Results 0 and 2 are the card's approvals, 2 being the one that settles an approved referral;
    // 1 and 3 are its declines.
    const bool cardApproved = iccTransactionResult_ == 0 || iccTransactionResult_ == 2;
    std::string out = PosMateMessages::answerHeader(message) + std::to_string(settleCompletion(quickRefund));
    // A card that declined is never asked about its signature: the answer could only settle a sale
    // that the card refused.
    if (cardChecks_ == 1 && cardApproved) {
        delegateProcessUpdated(SignatureVerificationStarted);
        // False means the wait for the signature was cancelled. The reply then goes out without
        // the final '1', and in both cases the process is not finished here, as the signature
        // verified request has still to come.
        if (!delegateVerifySignature()) return out;
        out += '1';
    } else if (processState_.load() != kProcessFailed) {
        moveProcessTo(kProcessFinished);
    }
    return out;
}

// Chooses which further tags the settlement needs, or none. A quick refund needs them whatever the
// card decided. After that, results 2 and 3 need none; an online approval needs them even when the
// card declined (result 1), because the void sends them too; and an approval by the card with
// completion action 4 needs the offline list.
std::optional<PosMateMessages::TagList> PosMate21x::completionSecondTagList(bool quickRefund) const {
    const bool secure = secureMode_.load() == 1;
    if (quickRefund) return PosMateMessages::completionTagListSeqNumTwoQuickRefundAndOffline(secure);
    if (iccTransactionResult_ > 1) return std::nullopt;
    if (onlineResult_ == 1) return PosMateMessages::completionTagListSeqNumTwoSuplementaryInformation(secure);
    if (iccTransactionResult_ == 0 && iccCompletionAction_ == 4)
        return PosMateMessages::completionTagListSeqNumTwoQuickRefundAndOffline(secure);
    return std::nullopt;
}

// Result and action are single digits with no separator between them. When the optional rest is
// missing, cardChecks_ and the gratuity keep their earlier values.
std::string PosMate21x::readCompletionRequest(const std::string& message, PosMateMessageReader& reader) {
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
    return PosMateMessages::getSupplementaryMessage(message, PosMateMessages::completionTagListSeqNumOne());
}

void PosMate21x::readCompletionTags(PosMateMessageReader& reader) {
    auto tags =
        PosMateMessages::getSupplementaryResponse(reader, PosMateMessages::completionTagListSeqNumOne(),
                                                  &applicationLabel_, &applicationPreferredName_);
    // Tags are added to the ones already collected, and the loop below looks through the whole
    // collection, not just the new part.
    completionTags_.insert(completionTags_.end(), tags.begin(), tags.end());
    codeTableIndex_.reset();
    bool tableSeen = false;
    std::optional<vplatform::Bytes> cvm;
    for (const auto& tag : completionTags_) {
        if (!tag) continue;
        const std::string name = vplatform::asciiLower(tag->tag().value_or(""));
        // The first 0x9f11, EMV's issuer code table index, settles the value even if it is empty;
        // later ones are ignored.
        if (name == "0x9f11" && !tableSeen) {
            codeTableIndex_ = tag->value();
            tableSeen = true;
        }
        // Text that is not valid hex becomes an empty value. That still counts as the first
        // 0x9f34, so a later one does not replace it, and the length check below then drops it.
        if (name == "0x9f34" && !cvm)
            cvm = TlvUtils::hexToBytes(tag->value().value_or("")).value_or(vplatform::Bytes{});
    }
    // EMV's CVM results are three bytes: method, condition and result. A value of another length
    // is not evaluated.
    if (cvm && cvm->size() == 3) noteCardholderVerification(*cvm);
}

// Derives from the CVM results whether a PIN was verified. pinVerified_ is only ever raised here,
// never taken back.
void PosMate21x::noteCardholderVerification(const vplatform::Bytes& cvmResults) {
    // The upper two bits of the method byte are not part of the method: 0x42 masked with 0x3F
    // gives 2, the PIN checked online.
    const int method = cvmResults[0] & 0x3F;
    const int result = cvmResults[2];
    // Offline PIN needs the explicit result 2, successful. With results 41 03 02 the method is 1
    // and the last byte 2, so the PIN counts as verified.
    if (method == 1 || method == 4) pinVerified_ = pinVerified_ || result == 2;
    // The terminal cannot judge an online PIN itself, so the gateway's approval stands for it.
    if (method == 2) pinVerified_ = pinVerified_ || onlineResult_ == 1;
    // These methods combine a PIN with a signature; anything but result 1, failed, is accepted as
    // a verified PIN.
    if (method == 3 || method == 5) pinVerified_ = pinVerified_ || result != 1;
    // 0x1F means no verification was required. Setting cardChecks_ here makes the completion hold
    // back the settlement and ask for a signature, which works because the tags are read before
    // settleCompletion runs.
    if (method == 0x1F && properties()->signatureCheckRequiredWhenNoCvm()) cardChecks_ = 1;
}

// Maps the card's result to its settlement and returns the digit for the pad. Only an approval by
// the card can give something other than 0; declines and referrals record their outcome in the
// transaction state and errors instead.
std::int32_t PosMate21x::settleCompletion(bool quickRefund) {
    switch (iccTransactionResult_) {
        case 0:
            return settleCardApproval(quickRefund);
        case 1:
            voidCardDecline();
            return 0;
        case 2:
            // A referral that needs a signature is left open here and settled by
            // settleVerifiedSignature or settleRefusedSignature once the signature has been
            // judged.
            if (cardChecks_ == 0) settleReferral(true);
            return 0;
        case 3:
            settleReferral(false);
            return 0;
        default:
            return 0;
    }
}

// Completes a sale or refund that the card approved. If the gateway was asked before, its approval
// is confirmed; without such an answer, or for a quick refund, the card's own approval is sent to
// the gateway now.
std::int32_t PosMate21x::settleCardApproval(bool quickRefund) {
    if (cardChecks_ == 1) return 0;  // settled once the signature has been checked (54)
    const auto answer = auth();
    if (answer && !quickRefund) {
        if (answer->onlineResultCode() != kOnlineResultApproved) return 0;
        const auto conf = confirmOnline(*answer, iccData_, extendedProps_, std::nullopt);
        if (conf && conf->onlineResultCode() == kOnlineResultApproved) {
            transactionState_ = kTransactionStateCommitted;
        } else {
            // A confirmation that fails does not undo the approval: the transaction stays approved
            // and finished but is marked uncommitted, with the errors added.
            transactionState_ = kTransactionStateUncommitted;
            addErrorsOf(conf);
            log("Online Conf errors:" + std::to_string(conf ? conf->errors().size() : 0));
        }
        transactionApproved_ = true;
        transactionFinished_ = true;
        return 0;
    }
    const auto reply = authoriseCardApproval();
    std::int32_t t = 0;
    if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
        transactionState_ = kTransactionStateCommitted;
        transactionApproved_ = true;
    } else {
        t = 3;
        // A clear decline is a normal outcome. A missing reply or another result code marks the
        // process as failed, which getCompleteTransactionMessage then leaves in place.
        if (!reply || reply->onlineResultCode() != kOnlineResultDeclined) moveProcessTo(kProcessFailed);
    }
    addErrorsOf(reply);
    transactionFinished_ = true;
    return t;
}

void PosMate21x::voidCardDecline() {
    // The gateway's verdict, not the answer the card was given, decides the void.
    const auto answer = auth();
    if (!answer || !approvedOnline_) return;
    // The response is kept because settleRefusedSignature looks at it, so that one authorisation
    // is not voided twice.
    voidResponse_ = vureDuduXml_->performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
        answer->vureDuduReference(), iccData_, extendedProps_, std::nullopt);
    if (voidResponse_ && voidResponse_->onlineResultCode() == kOnlineResultApproved) {
        transactionState_ = kTransactionStateVoid;
    } else {
        // When the void is refused or gets no reply, the state says so, and the transaction is
        // still finished.
        transactionState_ = kTransactionStateUncommittedVoid;
        addErrorsOf(voidResponse_);
        log("Online Void errors:" + std::to_string(voidResponse_ ? voidResponse_->errors().size() : 0));
    }
    transactionFinished_ = true;
}

// Tells the gateway how a voice referral ended. It does nothing unless the stored answer is a
// referral, so a card result of 2 or 3 without one changes no state.
void PosMate21x::settleReferral(bool approved) {
    const auto answer = auth();
    if (!answer || answer->onlineResultCode() != kOnlineResultReferral) return;
    const auto reply = notifyVoiceReferral(
        *answer, approved ? CEXVoiceReferralResultCode0 : CEXVoiceReferralResultCode1, {});
    transactionFinished_ = true;
    if (!approved) {
        addErrorsOf(reply);
        if (reply && !reply->errors().empty()) log("Online VoiceReferralResultDeclined errors");
        return;
    }
    if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
        transactionState_ = kTransactionStateCommitted;
    } else {
        // The referral itself was approved, so a notification that fails leaves the transaction
        // approved but uncommitted.
        transactionState_ = kTransactionStateUncommitted;
        addErrorsOf(reply);
        log("Online VoiceReferralResultApproved errors");
    }
    transactionApproved_ = true;
}

// The reply takes the place of the stored answer even when there is none, so auth() returns this
// result from here on. Both calls send iccData_ and extendedProps_, which must be complete
// beforehand.
std::shared_ptr<AuthResponse> PosMate21x::authoriseCardApproval() {
    // Approved by the card alone: a refund is authorised now, a sale is notified as approved offline.
    std::shared_ptr<AuthResponse> reply;
    if (transactionType_ == 2) {
        reply = vureDuduXml_->performAuth(authRequest(iccData_, extendedProps_, 0, std::nullopt, false));
    } else {
        reply =
            vureDuduXml_
                ->performOfflineNotificationOnAmountTypeGratuityReferenceInterfaceTypeIccTagsExtendedPropertiesFallback(
                    TransactionUtils::getTotalAmountMinorGratuity(authorisedAmount_, gratuityAmount_),
                    amountType_, TransactionUtils::getAmountMinor(gratuityAmount_), reference_, 0, iccData_,
                    extendedProps_, false);
    }
    setAuth(reply);
    return reply;
}

// Confirms an earlier approval. For transaction type 1 with end-of-day tipping enabled the
// confirmation is only partial; other types are confirmed in full. Chip settlement at completion
// passes no track, the swipe and signature paths pass track2_.
std::shared_ptr<AuthResponse> PosMate21x::confirmOnline(const AuthResponse& answer,
                                                        const VureDuduXml::IccTags& tags,
                                                        const VureDuduXml::ExtendedProperties& extended,
                                                        const OptionalText& track2) {
    return vureDuduXml_->performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
        answer, tags, extended, track2,
        transactionType_ == 1 && TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled(),
        transactionType_);
}

// Reports the end of a voice referral and moves the reply's reference and time into the original
// answer, so later readers of that answer see the newer ones. The gateway call is made outside the
// lock, which is held only for the two changes. Without a reply the answer stays as it was.
std::shared_ptr<AuthResponse> PosMate21x::notifyVoiceReferral(
    AuthResponse& answer, CEXVoiceReferralResult result, const VureDuduXml::ExtendedProperties& extended) {
    auto reply = vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(answer, result,
                                                                                               extended);
    if (reply) {
        // The host may read the answer meanwhile: the reference and time change under its lock.
        std::lock_guard lock(callbackMutex_);
        answer.setVureDuduReference(reply->vureDuduReference());
        answer.setDateTime(reply->dateTime());
    }
    return reply;
}

// ---- 52, process swiped card ----

std::string PosMate21x::getProcessSwipedCardMessage(const std::string& message) {
    log("Processing Swipe Card Request");
    const auto snapshot = properties();
    const std::string header = PosMateMessages::answerHeader(message);
    PosMateMessageReader reader(message, 3);
    const bool fallback = reader.readNumber(1) == 1;
    terminalIDTrack2_ = snapshot->vureDuduTerminalId();
    // Also sets track2_ and, in secure mode, the key properties that the request below sends, so
    // it must run before the location is added to them.
    const auto maskedTrack2 = readSwipedTrack(std::string(reader.readVariable()));
    if (!maskedTrack2) return header + "3";
    // The PAN's merchant account is looked up on the card data; it is not kept.
    (void)snapshot->getMerchantIdentifierTrack2(track2_);
    if (!reader.atEnd()) {
        reader.skip();
        gratuityAmount_ = reader.readNumber();
        const std::int64_t maximum = snapshot->maximumAmount();
        // The same rule as for chip cards: -1 is no limit, and a total equal to the maximum
        // passes. The refusal comes before the gateway is called.
        if (maximum != -1 && authorisedAmount_ + gratuityAmount_ > maximum) {
            addError(kErrorAmountAboveMaximum);
            return header + "3";
        }
    }
    delegateProcessUpdated(OnlineAuthorisation);
    if (transactionType_ == 1) {
        auto location = locationProperties();
        // Appended rather than assigned, to keep the key properties readSwipedTrack put there in
        // secure mode.
        extendedProps_.insert(extendedProps_.end(), location.begin(), location.end());
    }
    const auto answer =
        vureDuduXml_->performAuth(authRequest({}, extendedProps_, 2, *maskedTrack2, fallback));
    setAuth(answer);
    addErrorsOf(answer);
    approvedOnline_ = answer && answer->onlineResultCode() == kOnlineResultApproved;
    // The digit is 0 for settled, 1 for declined, 4 for a referral and 5 when a signature is
    // needed; no value means an error result and is answered with "3".
    const auto digit = settleSwipedCard(answer);
    if (!digit) return header + "3";
    // Only 0 and 1 end the process here. With 4 it goes on until the referral performed request,
    // with 5 until the signature verified one.
    if (*digit == 0 || *digit == 1) {
        moveProcessTo(kProcessFinished);
    } else if (*digit == 4) {
        // The answer exists here, as settleSwipedCard gives 4 only for one that asks for a
        // referral.
        const auto phone = answer->voiceReferralTelephoneNumber();
        if (phone) log("Call " + *phone + " for Voice Referral");
        delegateProcessUpdated(VoiceReferralStarted);
        delegateVoiceReferral(phone);
    } else if (*digit == 5) {
        delegateProcessUpdated(SignatureVerificationStarted);
        if (!delegateVerifySignature()) return header + "05";
    }
    return header + "0" + std::to_string(*digit);
}

// Splits the swiped card field into the track to send and the masked track it returns. No value
// means that the encrypted track is missing, and the caller then refuses the card.
OptionalText PosMate21x::readSwipedTrack(const std::string& field) {
    if (secureMode_.load() != 1) {
        // A field that does not end in the end sentinel '?' loses its last character: ";123=45?7"
        // becomes ";123=45?", while ";123=45?" is kept whole. An empty field stays empty.
        const std::string track = !field.empty() && field.back() == '?'
                                      ? field
                                      : field.substr(0, field.size() ? field.size() - 1 : 0);
        track2_ = track;
        return track;
    }
    // In secure mode the field holds three parts with a US between them. With M, E and K as the
    // parts, M is returned, E goes to track2_ and K to ksn_.
    const auto first = field.find(kPosMateUs);
    const auto second = first == std::string::npos ? std::string::npos : field.find(kPosMateUs, first + 1);
    if (second == std::string::npos) {
        // Without both separators there is no encrypted track to send.
        log("Swiped card data without its encrypted track");
        return std::nullopt;
    }
    track2_ = field.substr(first + 1, second - first - 1);
    const std::string k = field.substr(second + 1);
    // An empty serial number leaves the earlier ksn_ standing, and the properties below then carry
    // that one.
    if (!k.empty()) ksn_ = k;
    extendedProps_ = {posMateProperty("dukptproduct", "TR01"),
                      posMateProperty("dukptksn", ksn_.value_or(""))};
    return field.substr(0, first);
}

// Settles a swiped card as far as the gateway's answer allows. Only an approval goes past the
// switch; a missing answer counts as -1 and so takes the error branch.
std::optional<int> PosMate21x::settleSwipedCard(const std::shared_ptr<AuthResponse>& answer) {
    switch (answer ? answer->onlineResultCode() : -1) {
        case kOnlineResultDeclined:
            return 1;
        case kOnlineResultReferral:
            return 4;
        case kOnlineResultApproved:
            break;
        default:
            log("Processing Swipe - Auth response error - :" +
                std::to_string(answer ? answer->errors().size() : 0) + " errors");
            return std::nullopt;
    }
    if (transactionType_ == 2) {
        // A refund approved online is complete: no confirmation follows.
        transactionApproved_ = true;
        transactionState_ = kTransactionStateCommitted;
        return 0;
    }
    // Comes before the sale is marked approved: with a signature still to check, approval and
    // confirmation are left to settleVerifiedSignature.
    if (properties()->signatureCheckRequired()) return 5;
    transactionApproved_ = true;
    // Starts the properties afresh for the confirmation, so in secure mode it carries the key data
    // without the location that was added for the authorisation.
    if (secureMode_.load() == 1)
        extendedProps_ = {posMateProperty("dukptproduct", "TR01"),
                          posMateProperty("dukptksn", ksn_.value_or(""))};
    const auto conf = confirmOnline(*answer, {}, extendedProps_, track2_);
    if (conf && conf->onlineResultCode() == kOnlineResultApproved)
        transactionState_ = kTransactionStateCommitted;
    transactionFinished_ = true;
    return 0;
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
        // The code the operator was given goes into the stored answer under the lock, because the
        // host may be reading that answer.
        if (const auto answer = auth()) {
            std::lock_guard lock(callbackMutex_);
            answer->setAuthCode(code);
        }
        reader.skip();
        // Only 1 means approved. A request without the optional part leaves the outcome at 0 and
        // is handled as refused.
        outcome = reader.readNumber(1);
    }
    // A chip card's referral is left alone here, since settleReferral deals with it when the card
    // gives its final result.
    if (processType_.load() == kTypeSwipe) {
        // The gateway is not told yet: an approved referral on a swiped card still needs the
        // signature, and settleVerifiedSignature sends the notification.
        if (outcome == 1) {
            delegateProcessUpdated(SignatureVerificationStarted);
            delegateVerifySignature();
        } else {
            const auto answer = auth();
            if (answer && answer->onlineResultCode() == kOnlineResultReferral) {
                notifyVoiceReferral(*answer, CEXVoiceReferralResultCode1, {});
                transactionFinished_ = true;
            }
            moveProcessTo(kProcessFinished);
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
    // The details were stored by delegateVerifySignature for as long as the signature was pending;
    // that ends with this request, whatever the verdict.
    snapshot->setLastSignatureTransactionDetails(nullptr);
    delegateProcessUpdated(SignatureVerificationCompleted);
    VureDuduXml::ExtendedProperties withSignature;
    // The image is optional. Without a captured signature the list stays empty and the settlement
    // goes on without it.
    if (const auto signature = getSignature()) {
        withSignature.push_back(posMateProperty("signature-image", signature->getPNG().value_or("")));
        withSignature.push_back(posMateProperty("signature-image-media-type", "image/png"));
    }
    const auto answer = auth();
    // A chip card that declined is never settled as approved, whatever the merchant says.
    const bool cardDeclined =
        processType_.load() == kTypeChip && (iccTransactionResult_ == 1 || iccTransactionResult_ == 3);
    int a = 0;
    // Any verdict but 1 counts as a refusal. So does an accepted signature when the chip card
    // declined, which sends it to the branch that can void an online approval.
    if (verdict == 1 && !cardDeclined) {
        signatureVerified_ = true;
        a = settleVerifiedSignature(answer, withSignature);
    } else {
        settleRefusedSignature(answer, withSignature);
    }
    // A 3 tells the pad that the settlement did not succeed, and the process is then not marked as
    // finished here. A refused signature keeps 0 and does finish it.
    if (a != 3) moveProcessTo(kProcessFinished);
    return PosMateMessages::answerHeader(message) + std::to_string(a);
}

// Works on a copy, so extendedProps_ is unchanged and can be used again. The key properties are
// added only when a serial number is held.
VureDuduXml::ExtendedProperties PosMate21x::signedSaleProperties(
    const VureDuduXml::ExtendedProperties& withSignature) const {
    VureDuduXml::ExtendedProperties all = extendedProps_;
    all.insert(all.end(), withSignature.begin(), withSignature.end());
    if (ksn_ && !ksn_->empty()) {
        all.push_back(posMateProperty("dukptproduct", "TR01"));
        all.push_back(posMateProperty("dukptksn", *ksn_));
    }
    return all;
}

// Settles a transaction whose signature was accepted, by what the gateway said before: a referral
// is notified as approved, an approval is confirmed, and a chip card with neither has its own
// approval sent now. A swiped card with any other result is left as it is and gives 0.
int PosMate21x::settleVerifiedSignature(const std::shared_ptr<AuthResponse>& answer,
                                        const VureDuduXml::ExtendedProperties& withSignature) {
    const std::int32_t code = answer ? answer->onlineResultCode() : -1;
    int a = 0;
    if (code == kOnlineResultReferral) {
        const auto reply = notifyVoiceReferral(*answer, CEXVoiceReferralResultCode0, withSignature);
        if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
            transactionApproved_ = true;
            transactionState_ = kTransactionStateCommitted;
        } else {
            addErrorsOf(reply);
            if (reply && reply->onlineResultCode() == kOnlineResultDeclined)
                addError(kErrorReferralNotificationDeclined);
            // Here, unlike a failed confirmation below, the missing approval means the transaction
            // is not marked approved, and the pad is told with 3.
            a = 3;
        }
        transactionFinished_ = true;
    } else if (code == kOnlineResultApproved) {
        transactionApproved_ = true;
        const auto conf = confirmOnline(*answer, iccData_, signedSaleProperties(withSignature), track2_);
        if (conf && conf->onlineResultCode() == kOnlineResultApproved) {
            transactionState_ = kTransactionStateCommitted;
        } else {
            // The authorisation already stands, so a failed confirmation still returns 0 and
            // leaves the sale approved, only uncommitted.
            transactionState_ = kTransactionStateUncommitted;
            log("Online Conf errors:" + std::to_string(conf ? conf->errors().size() : 0));
        }
        transactionFinished_ = true;
    } else if (processType_.load() == kTypeChip) {
        // Added to the member itself, because authoriseCardApproval takes its properties from
        // there and has no parameter for the signature.
        extendedProps_.insert(extendedProps_.end(), withSignature.begin(), withSignature.end());
        const auto reply = authoriseCardApproval();
        if (reply && reply->onlineResultCode() == kOnlineResultApproved) {
            transactionState_ = kTransactionStateCommitted;
            transactionApproved_ = true;
        } else {
            if (reply && reply->onlineResultCode() == kOnlineResultDeclined)
                addError(kErrorNotificationDeclined);
            a = 3;
        }
        transactionFinished_ = true;
    }
    return a;
}

// Undoes a transaction whose signature was refused. A referral is notified as declined; an online
// approval is voided. If the gateway approved nothing there is nothing to undo and no state
// changes.
void PosMate21x::settleRefusedSignature(const std::shared_ptr<AuthResponse>& answer,
                                        const VureDuduXml::ExtendedProperties& withSignature) {
    const std::int32_t code = answer ? answer->onlineResultCode() : -1;
    if (code == kOnlineResultReferral) {
        notifyVoiceReferral(*answer, CEXVoiceReferralResultCode1, withSignature);
        transactionFinished_ = true;
    } else if (approvedOnline_ && !voidResponse_) {
        voidResponse_ = vureDuduXml_->performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
            answer->vureDuduReference(), iccData_, signedSaleProperties(withSignature), track2_);
        transactionState_ = voidResponse_ && voidResponse_->onlineResultCode() == kOnlineResultApproved
                                ? kTransactionStateVoid
                                : 3;
        transactionFinished_ = true;
    }
}

// ---- operator prompts ----

bool PosMate21x::delegateVerifySignature() {
    const auto snapshot = properties();
    const auto details = createTransactionDetails();
    // Kept in the properties while the signature is pending; getSignatureVerifiedMessage clears
    // them.
    snapshot->setLastSignatureTransactionDetails(details);
    const bool capture = snapshot->signatureCaptureSupported();
    delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
        false, capture, false, ReceiptData::getSignatureReceiptDataWithTransactionDetails(details));
    // Without signature capture there is nothing to wait for, and true lets the caller go on to
    // answer the pad.
    if (!capture) return true;
    std::unique_lock lock(callbackMutex_);
    // The threads may have been cancelled before the question was asked (during a gateway call):
    // nothing would clear the flag again.
    waitingForSignatureCapture_ = !threadCancelled();
    // Blocks the calling thread until the capture is over or the threads are cancelled. Testing
    // for cancellation inside the predicate keeps a stop request from leaving this thread waiting
    // for an answer that will not come.
    callbackCondition_.wait(lock, [&] { return !waitingForSignatureCapture_ || threadCancelled(); });
    waitingForSignatureCapture_ = false;
    lock.unlock();
    // False is returned only after a cancellation, so callers can tell it from a finished capture.
    return !threadCancelled();
}

// The operator is asked to call even when the gateway gave no number; the absent value is passed
// on as it is.
void PosMate21x::delegateVoiceReferral(const OptionalText& phoneNumber) {
    delegateVoiceReferralPhoneNumberOperatorPinRequired(false, phoneNumber, false);
}

}  // namespace vendamo
