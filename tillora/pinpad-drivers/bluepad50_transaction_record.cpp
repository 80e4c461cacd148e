/*
 * Turns a finished card transaction into a TransactionDetails record and, on request, keeps it.
 * The long-named Bluepad50Utils function packs its arguments into an Input, passes it to build()
 * and then calls save() only when saveToDatabase is set. build() fills the common fields from the
 * driver's data and the gateway's answer, and returns early for a plain swipe. For chip or
 * contactless it goes on to cardTags(), which both filters the tags and writes fields on the same
 * record. The process type must be set before that call, because cardTags() may replace it with
 * the Visa one.
 */
#include "tillora/pinpad-drivers/bluepad50_transaction_record.h"

#include <algorithm>
#include <cctype>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/pinpad/transaction_check_list.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// Process types of the record.
constexpr std::int32_t kChip = 0;
constexpr std::int32_t kSwiped = 1;
constexpr std::int32_t kContactless = 2;
constexpr std::int32_t kVisaContactless = 3;

// Contactless Visa applications keep the first 14 characters of their AID.
constexpr std::string_view kVisaAidPrefix = "A000000003";
// Counted in hex characters, so 14 is seven bytes: "A000000003101001" is stored as
// "A0000000031010".
constexpr std::size_t kVisaAidKept = 14;

// Treats a missing text and an empty one alike, so either lets the choice of name fall through to
// the next candidate.
bool nonEmpty(const OptionalText& t) { return t && !t->empty(); }

}  // namespace

// Byte one holds the method, byte three its result. "410302" gives method 1 and result 2, a PIN
// the card accepted. "420300" gives method 2, so the third byte is ignored and only the gateway's
// result decides.
bool Bluepad50TransactionRecord::pinVerified(std::string_view cvmResults, bool contactless,
                                             std::int32_t onlineResultCode) {
    const auto bytes = TlvUtils::hexToBytes(cvmResults);
    // The null test comes first because the size test dereferences. A text of another length, or
    // with a character that is not a hex digit, counts as no verified PIN.
    if (!bytes || bytes->size() != 3 ||
        !std::all_of(cvmResults.begin(), cvmResults.end(), vplatform::hex::isDigit))
        return false;
    // The mask drops the two top bits, which are not part of the method number: 0x42 and 0x02 both
    // give 2.
    const int method = (*bytes)[0] & 0x3F;
    const int result = (*bytes)[2];
    constexpr int kFailed = 1;
    constexpr int kSuccessful = 2;
    constexpr std::int32_t kOnlineApproved = 2;
    // Must stay ahead of the contactless test: online PIN is the one method that can count for a
    // contactless card.
    if (method == 2) return onlineResultCode == kOnlineApproved;  // online PIN
    if (contactless) return false;
    if (method == 1 || method == 4) return result == kSuccessful;  // offline PIN by the card
    // An unknown result (0) is accepted here, unlike for PIN alone, because the terminal cannot
    // judge the signature half of the method. Only an explicit failure is refused.
    if (method == 3 || method == 5) return result != kFailed;      // offline PIN and signature
    return false;
}

// A chip or contactless record: what the card's tags say, and the tags it keeps (never the full PAN,
// the cardholder's name or encrypted card data).
Bluepad50TransactionRecord::IccTags Bluepad50TransactionRecord::cardTags(
    TransactionDetails& record, const Input& in, const TilloraPropertiesImpl& properties,
    std::int32_t onlineResult) {
    // Collected during the loop and judged after it, since the tags may come in any order and the
    // choice of name needs all three.
    OptionalText label;
    OptionalText preferredName;
    OptionalText codeTableIndex;
    IccTags kept;
    kept.reserve(in.iccTags.size());
    for (const auto& tag : in.iccTags) {
        if (!tag) continue;
        // Lower case makes "0x9F34" and "0x9f34" match the same test. A tag without a name becomes
        // an empty text, matches none of the tests and is kept as it is.
        const std::string name = vplatform::asciiLower(tag->tag().value_or(""));
        const OptionalText& value = tag->value();
        if (name == "encryptedcarddetails" || name == "0xc2" || name == "0x5f20") continue;
        if (name == "0xc6") {
            // The pad's masked PAN: kept on the record, and only its last four digits in the tags.
            const std::string pan =
                TransactionUtils::stripFPaddingFromPan(PinPadUtils::textOfHex(value).value_or(""));
            // Set even when the tag has no usable value; the record then gets an empty PAN and no
            // "0x5a" tag is added.
            record.setIccPan(pan);
            if (!pan.empty())
                kept.push_back(CEXIccTag::iccTagWithTagValue(
                    "0x5a", pan.substr(pan.size() - std::min<std::size_t>(4, pan.size()))));
            // Skips the push at the end of the loop, so the pad's own 0xc6 tag does not reach the
            // kept list.
            continue;
        }
        // From here on a tag is read and also kept. If a name is repeated, the last value wins.
        if (name == "0x50") label = value;
        if (name == "0x9f12") preferredName = value;
        if (name == "0x9f11") codeTableIndex = value;
        if (name == "0x5f34") record.setIccIssueNumber(value);
        // Only ever sets the flag to true, so a later 9F34 tag cannot undo an earlier verified
        // one.
        if (name == "0x9f34" && value && pinVerified(*value, in.contactless, onlineResult))
            record.setPinVerified(true);
        // The terminal identifier is looked up with the value exactly as it came, while the prefix
        // test and the stored AID use upper case. A contact chip Visa card keeps its full AID and
        // its chip process type.
        if (name == "0x9f06" && value) {
            record.setTerminalIdentifier(properties.getTerminalIdentifierAID(value));
            const std::string aid = vplatform::asciiUpper(*value);
            if (in.contactless && aid.starts_with(kVisaAidPrefix)) {
                record.setProcessType(kVisaContactless);
                record.setApplicationIdentifier(aid.substr(0, kVisaAidKept));
            } else {
                record.setApplicationIdentifier(aid);
            }
        }
        kept.push_back(tag);
    }
    const OptionalText preferredText = PinPadUtils::textOfHex(preferredName);
    const OptionalText labelText = PinPadUtils::textOfHex(label);
    // The index is compared as hex text, and a missing index is unequal to "01". The preferred
    // name is used only for code table 1 (ISO 8859-1); otherwise the label is taken, and with
    // neither the name stays unset.
    if (codeTableIndex == "01" && nonEmpty(preferredText)) {
        record.setApplicationPreferredName(preferredText);
    } else if (nonEmpty(labelText)) {
        record.setApplicationPreferredName(labelText);
    }
    // Works from the filtered list, so it has to follow the loop.
    if (in.contactless)
        record.setAvailableOfflineSpendingAmountMinor(TransactionUtils::getOfflineSpendingAmount(&kept));
    return kept;
}

std::shared_ptr<TransactionDetails> Bluepad50TransactionRecord::build(
    const Input& in, const TilloraPropertiesImpl& properties) {
    const AuthResponse* response = in.authResponse.get();
    // Reads one text of the answer, or nothing when there is no answer. The RequestResponse
    // getters fit the same parameter because a base class member pointer converts to one of the
    // derived class.
    const auto take = [&](const OptionalText& (AuthResponse::*get)() const) -> OptionalText {
        return response ? (response->*get)() : std::nullopt;
    };
    // The arguments are positional. A contactless transaction that is not emvCompatible is first
    // marked as swiped here and corrected further down.
    auto record = std::make_shared<TransactionDetails>(
        in.amount, in.currency, take(&AuthResponse::authCode), take(&RequestResponse::vureDuduReference),
        in.maskedPan, take(&AuthResponse::getIssueNumber), take(&AuthResponse::getCardScheme),
        TransactionUtils::getDateTimeLocalDate(response, in.date), in.gratuity, in.signatureVerified, false,
        in.location, in.transactionResult, in.transactionState, in.emvCompatible ? kChip : kSwiped,
        in.transactionType, take(&RequestResponse::amountApproved));
    const std::int32_t onlineResult = response ? response->onlineResultCode() : kOnlineResultNone;
    if (response) record->setIsVoiceReferral(onlineResult == kOnlineResultReferral);
    record->setSignatureCompleted(in.signatureCompleted);

    // A swipe has no AID to look a terminal identifier up by, so the general one from the settings
    // is used and the tags are not looked at.
    if (!in.emvCompatible && !in.contactless) {
        record->setTerminalIdentifier(properties.vureDuduTerminalId());
        return record;
    }

    if (in.emvCompatible) record->setProcessType(kChip);
    // Comes after the chip assignment, so contactless wins if both flags are set.
    if (in.contactless) {
        record->setProcessType(kContactless);
        record->setConsumerDeviceVerificationCarriedOut(in.onDeviceCVM);
    }
    record->setIccTags(cardTags(*record, in, properties, onlineResult));
    return record;
}

// The record must not be null when chipOrContactless is true, as its tags are read through it.
void Bluepad50TransactionRecord::save(const std::shared_ptr<TransactionDetails>& record,
                                      bool chipOrContactless, TilloraPropertiesImpl& properties) {
    properties.setLastCompletedTransactionDetails(record);
    if (!chipOrContactless) return;
    TilloraPropertiesImpl::Error ignored;
    properties.setLastTransactionICCTagsConfigurationError(record->iccTags(), &ignored);
}

// Joins the driver's long argument list to build() and save(). The record is returned whether or
// not it was saved.
std::shared_ptr<TransactionDetails> Bluepad50Utils::
    createAndSaveTransactionDetailsAmountGratuityCurrencyDateLocationTransactionResultTransactionStateTransactionTypeSignatureVerifideEmvCompatablePropertiesIccTagsMaskedPanMaskedTrack2SaveToDatabaseContactlessOnDeviceCVMTransactionChecklist(
        std::shared_ptr<const AuthResponse> authResponse, std::string amount, std::int64_t gratuity,
        std::shared_ptr<CurrencyImpl> currency, std::chrono::system_clock::time_point date,
        std::optional<vplatform::location::Location> location, std::int32_t transactionResult,
        std::int32_t transactionState, std::int32_t transactionType, bool signatureVerifide,
        bool emvCompatable, TilloraPropertiesImpl& properties,
        std::vector<std::shared_ptr<CEXIccTag>> iccTags, OptionalText maskedPan,
        const OptionalText& /*maskedTrack2: the record keeps no track data*/, bool saveToDatabase,
        bool contactless, bool onDeviceCVM, const TransactionCheckList& transactionChecklist) {
    Bluepad50TransactionRecord::Input in;
    in.authResponse = std::move(authResponse);
    in.amount = std::move(amount);
    in.gratuity = gratuity;
    in.currency = std::move(currency);
    in.date = date;
    in.location = location;
    in.transactionResult = transactionResult;
    in.transactionState = transactionState;
    in.transactionType = transactionType;
    in.signatureVerified = signatureVerifide;
    in.emvCompatible = emvCompatable;
    in.contactless = contactless;
    in.onDeviceCVM = onDeviceCVM;
    in.iccTags = std::move(iccTags);
    in.maskedPan = std::move(maskedPan);
    in.signatureCompleted = transactionChecklist.signatureCompleted;
    auto record = Bluepad50TransactionRecord::build(in, properties);
    // The same chip-or-contactless condition as in build(), so tags are stored just for the
    // records that went through cardTags().
    if (saveToDatabase) Bluepad50TransactionRecord::save(record, emvCompatable || contactless, properties);
    return record;
}

// This getter and the four below accept a null response and answer it with nothing, so callers
// need no check of their own.
OptionalText Bluepad50Utils::getAuthCode(const AuthResponse* response) {
    return response ? response->authCode() : std::nullopt;
}
OptionalText Bluepad50Utils::getVureDuduReference(const AuthResponse* response) {
    return response ? response->vureDuduReference() : std::nullopt;
}
OptionalText Bluepad50Utils::getIssueNumber(const AuthResponse* response) {
    return response ? response->getIssueNumber() : std::nullopt;
}
OptionalText Bluepad50Utils::getCardSchemeCode(const AuthResponse* response) {
    return response ? response->getCardScheme() : std::nullopt;
}
OptionalText Bluepad50Utils::getPartialApprovalAmount(const AuthResponse* response) {
    return response ? response->amountApproved() : std::nullopt;
}

}  // namespace vendamo
