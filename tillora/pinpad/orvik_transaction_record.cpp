/*
 * Builds the record of a finished or signature-pending transaction and works out from the card's
 * own data whether a PIN was verified. The driver copies its state into a facts structure, and the
 * build step then works from that copy alone. It first makes the record from amounts, codes and
 * the gateway's answer. A chip or contactless record then passes its tags one by one through a
 * filter that fills fields and decides which tags are kept, while any other record takes two flags
 * from the check list. Separately, a chip sale's answer is searched for the response code that
 * asks for an identity check.
 */
#include "tillora/pinpad/orvik_transaction_record.h"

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
#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

// The method sits in the low six bits of the first byte and the result in the third. For a chip
// card 410302 gives method 01 with result 02, so true; 420300 gives method 02, which is true only
// if the gateway approved in full or in part.
bool OrvikTransactionRecord::cvmResultsShowPinVerified(std::string_view cvmResults, bool contactless,
                                                       std::int32_t onlineResultCode) {
    const auto bytes = TlvUtils::hexToBytes(cvmResults);
    // Exactly three bytes are needed before the first and third are read below. Text that fails
    // any of these tests counts as no verified PIN.
    if (!bytes || bytes->size() != 3 ||
        !std::all_of(cvmResults.begin(), cvmResults.end(), vplatform::hex::isDigit))
        return false;
    // The mask drops the top two bits, which do not name the method: 42 and 02 both give 02.
    const int method = (*bytes)[0] & 0x3F;
    const int result = (*bytes)[2];
    const bool approvedOnline = onlineResultCode == kOrvikApproved || onlineResultCode == kOrvikPartial;
    if (method == 0x02) return approvedOnline;  // enciphered PIN checked online
    // Placed after the online PIN so that a tap can still count one; the methods checked by the
    // card count for inserted cards alone.
    if (contactless) return false;
    if (method == 0x01 || method == 0x04) return result == 0x02;  // checked by the card, successful
    // Looser than the line above because the one result byte also covers the signature: 030000
    // counts as verified and 030001 does not, whereas 010000 does not count either.
    if (method == 0x03 || method == 0x05) return result != 0x01;  // with signature, not failed
    return false;
}

namespace {

// The names the card gives its application, for the record's preferred name.
struct OrvikRecordAppNames {
    OptionalText label;
    OptionalText preferredName;
    OptionalText codeTableIndex;
};

// Whether the CVM outcome the pad reports (tag DF28, one byte as hex) shows a verified PIN, or for a
// tap a verification on the consumer's device.
void orvikRecordCvmOutcome(TransactionDetails& record, const OptionalText& value, bool contactless,
                           std::int32_t onlineCode) {
    const auto bytes = TlvUtils::hexToBytes(value.value_or(""));
    // A missing, unreadable or longer value becomes -1, which matches no outcome below and leaves
    // the record as it was.
    const int outcome = bytes && bytes->size() == 1 ? (*bytes)[0] : -1;
    const bool approvedOnline = onlineCode == kOrvikApproved || onlineCode == kOrvikPartial;
    if (contactless) {
        // A tap reporting outcome 02 sets nothing here; its online PIN is recognised through tag
        // 9F34 instead. Both tags only ever set the flag, so either is enough and their order does
        // not matter.
        if (outcome == 0x03) record.setConsumerDeviceVerificationCarriedOut(true);
    } else if (outcome == 0x01 || outcome == 0x04 || (outcome == 0x02 && approvedOnline)) {
        record.setPinVerified(true);
    }
}

// Reads one card tag into the record. False when the tag is not kept in the record's tag list: taken
// into a field of its own, or never stored (the full PAN is kept as its last four digits, in `kept`).
bool orvikRecordCardTag(TransactionDetails& record, const CEXIccTag& tag, bool contactless,
                        std::int32_t onlineCode, OrvikRecordAppNames& names,
                        std::vector<std::shared_ptr<CEXIccTag>>& kept) {
    // Names are compared in lower case, so a literal added below must be lower case or it will not
    // match.
    const std::string name = vplatform::asciiLower(tag.tag().value_or(""));
    const OptionalText& value = tag.value();
    // The three naming tags are only collected here, since they may come in any order; the choice
    // is made after the last tag. They stay in the tag list too.
    if (name == "0x50") {
        names.label = value;
    } else if (name == "0x9f12") {
        names.preferredName = value;
    } else if (name == "0x9f11") {
        names.codeTableIndex = value;
    } else if (name == "0x9f06") {
        const std::string aid = vplatform::asciiUpper(value.value_or(""));
        // A Visa tap is cut to 14 characters, that is seven bytes: A000000003101001 becomes
        // A0000000031010. It also replaces the contactless process type the record was made with.
        if (contactless && aid.starts_with("A000000003")) {
            record.setApplicationIdentifier(aid.substr(0, 14));
            record.setProcessType(kOrvikProcessVisaContactless);
        } else {
            record.setApplicationIdentifier(aid);
        }
    } else if (name == "0xdfae5a") {
        const std::string pan = TransactionUtils::stripFPaddingFromPan(value.value_or(""));
        record.setIccPan(pan);
        // The replacement goes into the list directly and the original is refused by the false
        // below. The minimum keeps the subtraction from wrapping when the number has fewer than
        // four digits; such a number is taken whole.
        kept.push_back(CEXIccTag::iccTagWithTagValue(
            std::string("0x5a"), pan.substr(pan.size() - std::min<std::size_t>(4, pan.size()))));
        return false;
    } else if (name == "0x5f34") {
        record.setIccIssueNumber(value);
    } else if (name == "0x9f34") {
        if (value && OrvikTransactionRecord::cvmResultsShowPinVerified(*value, contactless, onlineCode))
            record.setPinVerified(true);
    } else if (name == "0xdf28") {
        orvikRecordCvmOutcome(record, value, contactless, onlineCode);
    } else if (name == "encryptedcarddetails" || name == "0xdfae04" || name == "0x5f20" ||
               name == "0xdfae57") {
        return false;
    } else if (name == "0xff0d") {
        record.setTerminalActionCodeDefault(value);
        return false;
    } else if (name == "0xff0e") {
        record.setTerminalActionCodeDenial(value);
        return false;
    } else if (name == "0xff0f") {
        record.setTerminalActionCodeOnline(value);
        return false;
    }
    // Names not handled above end here and are kept, so a tag that must stay out of the record
    // needs its own branch returning false.
    return true;
}

// A chip or contactless record: what the card's tags say, the tags it keeps, its preferred name.
void orvikRecordCardTags(TransactionDetails& record, const OrvikRecordFacts& facts, bool contactless,
                         std::int32_t onlineCode) {
    OrvikRecordAppNames names;
    std::vector<std::shared_ptr<CEXIccTag>> kept;
    kept.reserve(facts.iccTags.size() + 1);
    for (const auto& tag : facts.iccTags) {
        if (!tag || !orvikRecordCardTag(record, *tag, contactless, onlineCode, names, kept)) continue;
        kept.push_back(tag);
        // A tap takes the offline flag once a tag of its has been kept; a chip card takes it after
        // the loop, whatever its tags.
        if (contactless) record.setIsOffline(facts.checks.isOffline);
    }
    const OptionalText preferredText = PinPadUtils::textOfHex(names.preferredName);
    const OptionalText labelText = PinPadUtils::textOfHex(names.label);
    // The preferred name is used only with code table 01 and when it converts to text. With table
    // 02, for example, the label is used instead, and if neither serves the name is left unset.
    if (names.codeTableIndex == "01" && names.preferredName && !names.preferredName->empty() &&
        preferredText) {
        record.setApplicationPreferredName(preferredText);
    } else if (names.label && !names.label->empty() && labelText) {
        record.setApplicationPreferredName(labelText);
    }
    if (contactless) {
        // Read from the driver's full list, not the filtered one, so a tag refused above can still
        // supply the amount.
        record.setAvailableOfflineSpendingAmountMinor(
            TransactionUtils::getOfflineSpendingAmount(&facts.iccTags));
    } else {
        record.setIsOffline(facts.checks.isOffline);
    }
    record.setIccTags(std::move(kept));
}

}  // namespace

std::shared_ptr<TransactionDetails> OrvikTransactionRecord::build(const OrvikRecordFacts& facts) {
    const auto& checks = facts.checks;
    const auto& answer = facts.answer;
    // Reads a text from the answer, or gives none when there is no answer. It returns a copy, so
    // nothing refers back into the answer.
    const auto take = [&](const OptionalText& (AuthResponse::*get)() const) -> OptionalText {
        return answer ? ((*answer).*get)() : std::nullopt;
    };
    const std::int32_t onlineCode = answer ? answer->onlineResultCode() : 0;
    // 0 approved, 1 partially approved, 2 not approved. The check list is asked first: a partial
    // answer on a transaction that ended unapproved gives 2, and an approval without any answer
    // gives 0.
    const std::int32_t result = !checks.transactionApproved ? 2 : onlineCode == kOrvikPartial ? 1 : 0;
    const std::uint64_t i = facts.interfaceType;
    const bool contactless = i == 3 || i == 4;
    // Any interface other than 1, 3 or 4, including 0, is recorded as a swipe.
    const std::int32_t processType = i == 1        ? kOrvikProcessChip
                                     : contactless ? kOrvikProcessContactless
                                                   : kOrvikProcessSwipe;
    // The offline code also stands in when the gateway answered without a code of its own.
    // Transaction type 1 becomes 0 in the record and every other type becomes 1.
    auto record = std::make_shared<TransactionDetails>(
        std::to_string(facts.amount), facts.currency,
        answer && answer->authCode() ? answer->authCode() : facts.offlineAuthCode,
        take(&RequestResponse::vureDuduReference), facts.maskedPan, take(&AuthResponse::getIssueNumber),
        take(&AuthResponse::getCardScheme), TransactionUtils::getDateTimeLocalDate(answer, facts.date),
        facts.gratuity, facts.signatureVerified, false, facts.location, result, facts.transactionState,
        processType, facts.transactionType == 1 ? 0 : 1, take(&RequestResponse::amountApproved));
    if (answer) {
        record->setIsVoiceReferral(onlineCode == kOrvikReferral);
        record->setAdditionalReceiptDataXml(answer->getReceiptData());
    }
    record->setSignatureCompleted(checks.signatureCompleted);
    if (i == 1 || contactless) {
        orvikRecordCardTags(*record, facts, contactless, onlineCode);
    } else {
        // A swipe has no verification tags, so the PIN is inferred: one was required and the
        // gateway approved at least in part.
        if (checks.magstripeOnlinePinRequired &&
            (onlineCode == kOrvikApproved || onlineCode == kOrvikPartial))
            record->setPinVerified(true);
        record->setIsFallback(checks.msrFallback);
    }
    record->setTerminalIdentifier(facts.terminalIdentifier);
    return record;
}

std::shared_ptr<TransactionDetails> OrvikPinPad::createTransactionDetails() {
    OrvikRecordFacts facts;
    facts.amount = txn_.request().amount;
    facts.gratuity = txn_.data().gratuity;
    facts.currency = txn_.request().currency;
    facts.answer = authResponse();
    facts.offlineAuthCode = txn_.data().offlineAuthCode;
    facts.maskedPan = getMaskedPan();
    // A request without a date takes the time of this call, so building the record twice can give
    // two different times.
    facts.date = txn_.request().date.value_or(vplatform::wallClockNow());
    facts.signatureVerified = signatureVerified();
    facts.location = txn_.data().location;
    facts.transactionState = txn_.data().transactionState;
    facts.transactionType = transactionType();
    facts.interfaceType = interfaceType();
    facts.checks = transactionCheckList();
    facts.iccTags = txn_.data().iccTags;
    if (const auto config = properties()) facts.terminalIdentifier = config->vureDuduTerminalId();
    return OrvikTransactionRecord::build(facts);
}

bool OrvikPinPad::cvmResultsShowPinVerified(std::string_view cvmResults, bool contactless,
                                            std::int32_t onlineResultCode) {
    return OrvikTransactionRecord::cvmResultsShowPinVerified(cvmResults, contactless, onlineResultCode);
}

// Applies to chip sales with an answer. The first 8A tag decides and ends the search; its value
// 3038 is the ASCII text 08. The flag is only set here, never cleared.
void OrvikPinPad::recordHonourWithID() {
    if (interfaceType() != 1 || transactionType() != 1) return;
    const auto answer = authResponse();
    if (!answer) return;
    for (const auto& tag : answer->getIccTags()) {
        if (!tag || vplatform::asciiLower(tag->tag().value_or("")) != "0x8a") continue;
        if (vplatform::asciiLower(tag->value().value_or("")) == "3038")
            updateTransactionCheckList([](TransactionCheckList& c) { c.idVerificationRequired = true; });
        return;
    }
}

}  // namespace vendamo
