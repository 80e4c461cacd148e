/*
 * Builds receipt contents and printed text for three US card-acquirer layouts on top of shared
 * base classes. In each layout, createValues maps tokens to wording, and populateRecieptData lets
 * the base fill in the fields before adding, removing or moving entries by key. The last stage
 * takes the base's finished text and cuts out or appends blocks such as the signature line,
 * trailer and copy legend. The steps share receiptFields_, order_ and the tag maps, so a field
 * used as an anchor has to be in place before anything is inserted after it. Blocks are cut by
 * exact text match, so the search string must be built the same way as the printed one.
 */
#include "tillora/services/receipts/us_large_acquirer_receipt_data.h"

#include <algorithm>
#include <cctype>

#include "platform/core/ascii_case.h"
#include "tillora/common/transaction_result.h"
#include "tillora/services/receipts/receipt_text.h"

namespace vendamo {
namespace {

using receipt_text::kDots;
using receipt_text::kLongAgreement;
using receipt_text::put;
using vplatform::asciiUpper;

// Continues searching from the point of the last erase, so a match formed across the join and
// starting earlier is not found: erasing "ab" from "aabb" leaves "ab".
void eraseAll(std::string& text, std::string_view what) {
    // An empty pattern is found at every position and erases nothing, so without this return the
    // loop would never end.
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// Returns true for an empty string as well. The lambda takes unsigned char because std::isspace is
// undefined for negative char values.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Skips leading whitespace and reads digits up to the first other character: " 07" gives 7 and
// "12a" gives 12. Absent text, or text with no leading digits, gives 0, so callers cannot tell
// those cases from a real zero.
std::int64_t leadingInteger(const OptionalText& text) {
    std::int64_t v = 0;
    if (!text) return 0;
    std::size_t i = 0;
    while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
    // The bound is checked before each digit is added, so the largest possible result is
    // 9,999,999,999, which fits in 64 bits. Digits beyond that point are ignored.
    for (; i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])) && v < 1'000'000'000;
         ++i) {
        v = v * 10 + ((*text)[i] - '0');
    }
    return v;
}

}  // namespace

// ------------------------------------------------------------------ Global

std::map<std::string, std::string> UsGlobalReceiptData::createValues() {
    // Starts from the base wording and then sets this layout's own. details_ is dereferenced
    // without a check, so it must already point to the transaction, because several texts depend
    // on its process type and result.
    auto v = UsOfflineDeclineReceiptData::createValues();
    const auto& d = *details_;
    // Types 4 and 5 select cash and cheque wording; every other type, including unknown ones,
    // reads as a card sale or card refund.
    const int p = d.processType();
    put(v, kTLRReceiptValueSale, p == 4 ? "CASH SALE" : p == 5 ? "CHEQUE SALE" : "CARD SALE");
    put(v, kTLRReceiptValueRefund, p == 4 ? "CASH REFUND" : p == 5 ? "CHEQUE REFUND" : "CARD REFUND");
    put(v, kTLRReceiptValueICC, "CONTACT\nCHIP READ");
    put(v, kTLRReceiptValueSwipe, "CONTACT\nSWIPE");
    put(v, kTLRReceiptValueFSwipe, "CONTACT\nFALLBACK SWIPE");
    put(v, kTLRReceiptValueContactless, "CONTACTLESS\nCHIP READ");
    put(v, kTLRReceiptValueVisaContactless, "CONTACTLESS\nCHIP READ");
    put(v, kTLRReceiptValueContactlessSwipe, "CONTACTLESS\nSWIPE");
    put(v, kTLRReceiptValueNoCVM, "NO SIGNATURE REQUIRED");
    // A declined transaction drops the "PIN VERIFIED" line but still says that no signature is
    // needed.
    put(v, kTLRReceiptValuePINVerified,
        d.result() == kTransactionResultDeclined ? "NO SIGNATURE REQUIRED"
                                                 : "PIN VERIFIED\nNO SIGNATURE REQUIRED");
    put(v, kTLRReceiptValuePINAndSignatureVerified, "SIGNATURE");
    put(v, kTLRReceiptValueAgreement, std::string(kLongAgreement));
    put(v, kTLRReceiptValueDescription, "\n\n");
    // Set only on a decline; for other results the token keeps whatever the base gave it.
    if (d.result() == kTransactionResultDeclined)
        put(v, kTLRReceiptValueDeclined, d.isOffline() ? "DECLINED BY CARD" : "DECLINED BY ISSUER");
    put(v, kTLRReceiptValueRefundPolicy, "\nNo Refunds\nStore Credit Only\n");
    put(v, kTLRReceiptValueTrailerLine, "\nThank You\nPlease Come Again\n");
    return v;
}

// Adds to the base's list. The list holds resolved wording rather than tokens, so it depends on
// the values from createValues, including those that vary with the transaction.
std::vector<std::string> UsGlobalReceiptData::createMandatedValues() {
    auto out = UsOfflineDeclineReceiptData::createMandatedValues();
    for (const auto token :
         {kTLRReceiptValueICC, kTLRReceiptValueFSwipe, kTLRReceiptValueSale, kTLRReceiptValueNoCVM,
          kTLRReceiptValuePINVerified, kTLRReceiptValuePINAndSignatureVerified, kTLRReceiptValueSwipe,
          kTLRReceiptValueContactless, kTLRReceiptValueVisaContactless, kTLRReceiptValueContactlessSwipe,
          kTLRReceiptValueDescription, kTLRReceiptValueAgreement, kTLRReceiptValueDeclined,
          kTLRReceiptValueRefund}) {
        out.push_back(valueText(token));
    }
    return out;
}

// These two tags supply the counter and cryptogram lines in populateRecieptData, which looks them
// up in receiptIccTags_ under exactly this upper-case spelling.
std::vector<std::string> UsGlobalReceiptData::createRequiredIccIds() {
    auto ids = UsOfflineDeclineReceiptData::createRequiredIccIds();
    ids.push_back("0X9F36");
    ids.push_back("0X9F26");
    return ids;
}

// Replaces the base's list instead of extending it. Entries are in upper case because
// populateRecieptData upper-cases each tag id before comparing.
std::vector<std::string> UsGlobalReceiptData::createRequiredOfflineIccIds() {
    return {"0X5F2A", "0X82",   "0X84",   "0X9A",   "0X9C",   "0X9F1A", "0X9F1E",
            "0X9F02", "0X9F03", "0X9F09", "0X9F10", "0X9F12", "0X9F26", "0X9F27",
            "0X9F33", "0X9F34", "0X9F35", "0X9F36", "0X9F37", "0X95"};
}

// Decides whether a contactless read is printed as a swipe rather than a chip read. One 0X9F39 tag
// whose number is not 7 is enough: "07" does not count, "91" does, and a tag without a value reads
// as 0 and so counts too. With no such tag the answer is false.
bool UsGlobalReceiptData::isContactlessMag() const {
    for (const auto& tag : details_->iccTags()) {
        if (!tag || !tag->tag() || asciiUpper(*tag->tag()) != "0X9F39") continue;
        if (leadingInteger(tag->value()) != 7) return true;
    }
    return false;
}

// Edits the field list the base has just built, so the base call must come first. The order of the
// later steps matters too, because many inserts use a field placed or kept by an earlier one as
// their anchor. isContactlessMag and createValues read details_ rather than d, so both must
// describe the same transaction.
void UsGlobalReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsOfflineDeclineReceiptData::populateRecieptData(d);
    removeReceiptField(kTLRReceiptFieldAuthMode);
    removeReceiptField(kTLRReceiptFieldMerchantNumber);

    // Stays empty for an unrecognised process type, in which case the base's transaction source
    // line is left as it was.
    std::optional<std::string_view> source;
    switch (d.processType()) {
        case 0:
            source = kTLRReceiptValueICC;
            break;
        case 1:
            source = d.isFallback() ? kTLRReceiptValueFSwipe : kTLRReceiptValueSwipe;
            break;
        case 2:
            source = isContactlessMag() ? kTLRReceiptValueContactlessSwipe : kTLRReceiptValueContactless;
            break;
        case 3:
            source = kTLRReceiptValueVisaContactless;
            break;
        case 4:
            source = kTLRReceiptValueCash;
            break;
        case 5:
            source = kTLRReceiptValueCheque;
            break;
        default:
            break;
    }
    if (source)
        replaceReceiptField(kTLRReceiptFieldTransactionSource,
                            ReceiptField(std::nullopt, valueText(*source), 1));

    // Gives no value when the tag is missing or has none, so the line built from it still goes in,
    // with its label but no value. Values are printed in upper case.
    const auto tagValue = [this](const char* id) -> OptionalText {
        const auto it = receiptIccTags_.find(id);
        if (it == receiptIccTags_.end() || !it->second->value()) return std::nullopt;
        return asciiUpper(*it->second->value());
    };
    if (d.processType() == 0 || d.processType() == 2 || d.processType() == 3) {
        insertReceiptFieldAfterFieldAfterKey(
            kTLRReceiptFieldApplicationTransactionCounter,
            ReceiptField(std::string(kTLRReceiptLabelAtc), tagValue("0X9F36"), 1),
            kTLRReceiptFieldAuthorisationResponseCode);
        // Uses the same anchor as the counter inserted just before, so the cryptogram comes
        // between the response code and the counter.
        insertReceiptFieldAfterFieldAfterKey(
            kTLRReceiptFieldApplicationCryptogram,
            ReceiptField(std::string(kTLRReceiptLabelAc), tagValue("0X9F26"), 1),
            kTLRReceiptFieldAuthorisationResponseCode);
    }
    const std::tuple<const char*, std::string_view, std::string_view> kItems[] = {
        {"ItemNumber", kTLRReceiptFieldItemNumber, kTLRReceiptLabelItemNumber},
        {"BatchNumber", kTLRReceiptFieldBatchNumber, kTLRReceiptLabelBatchNumber},
        {"TransReference", kTLRReceiptFieldAcquirerTransactionReference,
         kTLRReceiptLabelTransactionReference},
        {"ValidationCode", kTLRReceiptFieldValidationCode, kTLRReceiptLabelValCode},
    };
    // Every row goes in right after the authorisation code, so the printed order is the reverse of
    // the table: validation code, reference, batch number, item number. Items absent from
    // additionalReceiptData_ get no line at all.
    for (const auto& [id, key, label] : kItems) {
        const auto it = additionalReceiptData_.find(id);
        if (it == additionalReceiptData_.end()) continue;
        insertReceiptFieldAfterFieldAfterKey(key, ReceiptField(std::string(label), it->second->value(), 1),
                                             kTLRReceiptFieldAuthCode);
    }
    insertCardSchemeLine();
    // This spacer line is also the anchor for the total, the gratuity and, with a verified
    // signature, the agreement, so it has to exist before those are inserted.
    insertReceiptFieldAfterFieldAfterKey(
        kTLRReceiptFieldDescription,
        ReceiptField(std::string(kTLRReceiptLabelDescription), valueText(kTLRReceiptValueDescription), 1),
        kTLRReceiptFieldVureDuduReference);

    // The terminal id and date are removed here so that they can be rebuilt below in new
    // positions, the id also in masked form.
    removeReceiptField(kTLRReceiptFieldTerminalID);
    removeReceiptField(kTLRReceiptFieldDateTime);
    // Copies the field before removing it, since removal ends the life of the map entry the
    // iterator refers to. An absent field gives an empty result, and the matching insert further
    // down is then skipped.
    const auto takeOut = [this](std::string_view key) -> std::optional<ReceiptField> {
        const auto it = receiptFields_.find(std::string(key));
        if (it == receiptFields_.end()) return std::nullopt;
        auto field = it->second;
        removeReceiptField(key);
        return field;
    };
    const auto total = takeOut(kTLRReceiptFieldTransactionTotal);
    const auto gratuity = takeOut(kTLRReceiptFieldGratuityAmount);
    const auto cvm = takeOut(kTLRReceiptFieldCVM);

    // Shows only the last three characters behind a fixed five stars: "12345678" becomes
    // "*****678". An id of three characters or fewer appears whole after the stars, and an absent
    // id leaves the line without a value.
    const auto& tid = d.terminalIdentifier();
    const OptionalText maskedTid =
        tid ? OptionalText("*****" + (tid->size() > 3 ? tid->substr(tid->size() - 3) : *tid)) : std::nullopt;
    insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldTerminalID,
                                         ReceiptField(std::string(kTLRReceiptLabelTerminalID), maskedTid, 1),
                                         kTLRReceiptFieldMerchantNameAndAddress);
    // Order index 0 makes the date the first line, ahead of the header and address.
    insertReceiptFieldFieldOrderIndex(kTLRReceiptFieldDateTime, ReceiptField(std::nullopt, d.dateTime(), 1),
                                      0);
    if (total)
        insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldTransactionTotal, *total,
                                             kTLRReceiptFieldDescription);
    // Inserted after the total but behind the same anchor, which puts the gratuity above the
    // total.
    if (gratuity)
        insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldGratuityAmount, *gratuity,
                                             kTLRReceiptFieldDescription);
    // The agreement is added only if the base produced a CVM line. A verified signature anchors it
    // to the description, otherwise it follows the total; the CVM line comes straight after it in
    // both cases. The total must therefore be back in place by now.
    if (cvm) {
        insertReceiptFieldAfterFieldAfterKey(
            kTLRReceiptFieldAgreement, agreementField(),
            d.signatureVerified() ? kTLRReceiptFieldDescription : kTLRReceiptFieldTransactionTotal);
        insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldCVM, *cvm, kTLRReceiptFieldAgreement);
    }
    // A card-side decline prints its chip data through populateOfflineIccTags. Lines already
    // present for those tags, and the three action codes, are cleared first so that the new block
    // does not meet older entries.
    if (d.isOffline() && d.result() == kTransactionResultDeclined) {
        for (const auto& tag : d.iccTags()) {
            if (!tag || !tag->tag()) continue;
            if (std::find(offlineIccIds_.begin(), offlineIccIds_.end(), asciiUpper(*tag->tag())) ==
                offlineIccIds_.end()) {
                continue;
            }
            // Field keys for tags have no prefix, so "0x9f26" becomes "9F26". The search is for a
            // lower-case "0x", which is why upper-casing comes after it.
            std::string key = *tag->tag();
            for (auto at = key.find("0x"); at != std::string::npos; at = key.find("0x")) key.erase(at, 2);
            removeReceiptField(asciiUpper(key));
        }
        removeReceiptField(kTLRReceiptFieldTerminalActionCodeDefault);
        removeReceiptField(kTLRReceiptFieldTerminalActionCodeDenial);
        removeReceiptField(kTLRReceiptFieldTerminalActionCodeOnline);
        populateOfflineIccTags();
    }
}

// Takes the copy legend out of the base text so that it can close the receipt, after the refund
// policy and trailer. Without cardholder verification the signature block is cut as well. Both
// cuts rely on the same calls producing the same text that the base printed, followed by a
// newline.
std::string UsGlobalReceiptData::getPreformattedReceiptTextMerchantReceipt(
    const ReceiptTextManager* textManager, bool merchantReceipt) const {
    auto text =
        UsOfflineDeclineReceiptData::getPreformattedReceiptTextMerchantReceipt(textManager, merchantReceipt);
    const auto legend = getReceiptLegendMerchantReceipt(textManager, merchantReceipt);
    eraseAll(text, legend + "\n");
    if (isNoCvmTransaction())
        eraseAll(text, getPreformattedSignatureLineMerchantReceipt(textManager, merchantReceipt) + "\n");
    // Text from the text manager wins if it is not empty and gets one newline; the built-in
    // wording gets two. A null manager counts as having no text.
    const auto closing = [&](OptionalText hosts, std::string_view token) {
        if (hosts && !hosts->empty()) return *hosts + "\n";
        return valueText(token) + "\n\n";
    };
    text +=
        closing(textManager ? textManager->getRefundPolicy() : std::nullopt, kTLRReceiptValueRefundPolicy);
    text += closing(textManager ? textManager->getTrailerLines() : std::nullopt, kTLRReceiptValueTrailerLine);
    return text + legend;
}

// ------------------------------------------------------------------ Worldpay

std::map<std::string, std::string> UsWorldpayReceiptData::createValues() {
    // Builds on the plain US wording, not the offline-decline one. The approved, partly approved
    // and declined texts are each set only for the matching result, with the card or the issuer
    // named according to whether the transaction was offline.
    auto v = UsReceiptData::createValues();
    const auto& d = *details_;
    const std::string disclaimer = std::string(kTLRReceiptValueCreditDisclaimerText) + "\n\n";
    put(v, kTLRReceiptValueICC, "C");
    put(v, kTLRReceiptValueSwipe, "S");
    put(v, kTLRReceiptValueFSwipe, "F");
    put(v, kTLRReceiptValueContactless, "N");
    put(v, kTLRReceiptValueVisaContactless, "N");
    put(v, kTLRReceiptValueNoCVM, disclaimer);
    put(v, kTLRReceiptValueSignatureVerified, disclaimer);
    put(v, kTLRReceiptValuePINVerified, "CARDHOLDER VERIFIED BY PIN");
    put(v, kTLRReceiptValuePINAndSignatureVerified, "CARDHOLDER VERIFIED BY PIN");
    put(v, kTLRReceiptValueSignRequest, "CARDHOLDER NAME");
    put(v, kTLRReceiptValueAgreement, std::string(kLongAgreement));
    put(v, kTLRReceiptValueTrailerLine, "\nThank You!\n");
    if (d.result() == kTransactionResultDeclined)
        put(v, kTLRReceiptValueDeclined, d.isOffline() ? "DENIED BY CARD" : "DENIED BY ISSUER");
    if (d.result() == kTransactionResultPartiallyApproved)
        put(v, kTLRReceiptValuePartialApproval, "PARTIALLY APPROVED BY ISSUER");
    if (d.result() == kTransactionResultApproved)
        put(v, kTLRReceiptValueApproved, d.isOffline() ? "APPROVED BY CARD" : "APPROVED BY ISSUER");
    return v;
}

// Starts from an empty list, so wording mandated by the base does not carry over.
std::vector<std::string> UsWorldpayReceiptData::createMandatedValues() {
    std::vector<std::string> out;
    for (const auto token :
         {kTLRReceiptValueICC, kTLRReceiptValueFSwipe, kTLRReceiptValueSwipe, kTLRReceiptValueContactless,
          kTLRReceiptValueVisaContactless, kTLRReceiptValuePINVerified,
          kTLRReceiptValuePINAndSignatureVerified, kTLRReceiptValueSignRequest,
          kTLRReceiptValueSignatureVerified, kTLRReceiptValueNoCVM, kTLRReceiptValueDeclined,
          kTLRReceiptValueApproved, kTLRReceiptValuePartialApproval}) {
        out.push_back(valueText(token));
    }
    return out;
}

// Captions keyed by field. "Seq #" is also written out in populateRecieptData where that line is
// inserted, so a change to the caption has to be made in both places.
std::map<std::string, std::string> UsWorldpayReceiptData::createMandatoryLabels() {
    return {{std::string(kTLRReceiptFieldAuthCode), "Appr Code"},
            {std::string(kTLRReceiptFieldTransactionSource), "Entry Method"},
            {std::string(kTLRReceiptFieldTransactionSequenceCounter), "Seq #"},
            {std::string(kTLRReceiptFieldTerminalID), "Term ID"},
            {std::string(kTLRReceiptFieldMerchantNumber), "Merch ID"}};
}

// Fills in the fields first, then removes the unwanted ones, and only then sorts and labels them.
// The fields inserted here are all listed in setReceiptFieldOrder, so their final position comes
// from that list and not from the anchors given here.
void UsWorldpayReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsReceiptData::populateRecieptData(d);
    applyFallbackSwipeSource();
    // Reads the transaction's tags directly and ignores the case of their ids. Entries that are
    // null or have no id are skipped.
    for (const auto& tag : d.iccTags()) {
        if (!tag || !tag->tag()) continue;
        const auto id = asciiUpper(*tag->tag());
        if (id == "0X9F26") {
            insertReceiptFieldAfterFieldAfterKey(
                kTLRReceiptFieldApplicationCryptogram,
                ReceiptField(std::string(kTLRReceiptLabelAc), tag->value(), 1),
                kTLRReceiptFieldTransactionStatusInformation);
        } else if (id == "0X9F41") {
            insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldTransactionSequenceCounter,
                                                 ReceiptField(std::string("Seq #"), tag->value(), 1),
                                                 kTLRReceiptFieldTransactionSource);
        }
    }
    // An ordinary swipe has no chip data to report, so it gets no placeholder lines. A fallback
    // swipe does get them.
    const bool plainSwipe = d.processType() == 1 && !d.isFallback();
    if (!plainSwipe) {
        // Each row holds key, label and anchor, and from the second row on the anchor is the key
        // of the row above. The rows must stay in this order so that each anchor exists even when
        // every line was missing.
        const std::tuple<std::string_view, std::string_view, std::string_view> kLines[] = {
            {kTLRReceiptFieldApplicationId, kTLRReceiptLabelApplicationIdentifier,
             kTLRReceiptFieldMaskedCardNumber},
            {kTLRReceiptFieldTerminalVerificationResult, kTLRReceiptLabelTvr, kTLRReceiptFieldApplicationId},
            {kTLRReceiptFieldIssuerApplicationData, kTLRReceiptLabelIad,
             kTLRReceiptFieldTerminalVerificationResult},
            {kTLRReceiptFieldTransactionStatusInformation, kTLRReceiptLabelTsi,
             kTLRReceiptFieldIssuerApplicationData},
            {kTLRReceiptFieldApplicationCryptogram, kTLRReceiptLabelAc,
             kTLRReceiptFieldTransactionStatusInformation},
        };
        for (const auto& [key, label, after] : kLines) {
            if (receiptFields_.count(std::string(key))) continue;
            // A missing cryptogram is left blank for process type 0 and shown as "N/A" for the
            // others, so a type 2 transaction without tag 0X9F26 prints "N/A".
            const bool chipAc = key == kTLRReceiptFieldApplicationCryptogram && d.processType() == 0;
            insertReceiptFieldAfterFieldAfterKey(
                key, ReceiptField(std::string(label), std::string(chipAc ? "" : "N/A"), 1), after);
        }
    }
    insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldAgreement, agreementField(),
                                         kTLRReceiptFieldTransactionResult);
    const bool signatureOnly =
        d.signatureVerified() && !d.pinVerified() && !d.consumerDeviceVerificationCarriedOut();
    // In createValues the wording for no verification and for signature is the same disclaimer
    // that the agreement line prints, so keeping the CVM line would repeat it.
    if (isNoCvmTransaction() || signatureOnly) removeReceiptField(kTLRReceiptFieldCVM);
    removeReceiptField(kTLRReceiptFieldAuthorisationResponseCode);
    removeReceiptField(kTLRReceiptFieldAuthMode);
    removeReceiptField(kTLRReceiptFieldRetentionReminder);
    // Must follow all inserts and removals, since it only rearranges keys already in order_.
    setReceiptFieldOrder();
    updateReceiptFieldLabels();
}

// Sorts order_ into this layout's fixed sequence without adding or dropping a key; receiptFields_
// is not touched. Listed keys that are absent are passed over.
void UsWorldpayReceiptData::setReceiptFieldOrder() {
    static constexpr std::string_view kOrder[] = {kTLRReceiptFieldHeader,
                                                  kTLRReceiptFieldMerchantNameAndAddress,
                                                  kTLRReceiptFieldTransactionType,
                                                  kTLRReceiptFieldMerchantNumber,
                                                  kTLRReceiptFieldTerminalID,
                                                  kTLRReceiptFieldDateTime,
                                                  kTLRReceiptFieldVureDuduReference,
                                                  kTLRReceiptFieldBatchNumber,
                                                  kTLRReceiptFieldTransactionSource,
                                                  kTLRReceiptFieldTransactionSequenceCounter,
                                                  kTLRReceiptFieldAuthCode,
                                                  kTLRReceiptFieldAppPreferredName,
                                                  kTLRReceiptFieldMaskedCardNumber,
                                                  kTLRReceiptFieldPANSequenceNumber,
                                                  kTLRReceiptFieldApplicationId,
                                                  kTLRReceiptFieldTerminalVerificationResult,
                                                  kTLRReceiptFieldIssuerApplicationData,
                                                  kTLRReceiptFieldTransactionStatusInformation,
                                                  kTLRReceiptFieldApplicationCryptogram,
                                                  kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount,
                                                  kTLRReceiptFieldGratuityAmount,
                                                  kTLRReceiptFieldTransactionTotal,
                                                  kTLRReceiptFieldTransactionPartialAmountAuthorised,
                                                  kTLRReceiptFieldTransactionResult,
                                                  kTLRReceiptFieldAgreement,
                                                  kTLRReceiptFieldCVM,
                                                  kTLRReceiptFieldFooter};
    std::vector<std::string> ordered;
    for (const auto key : kOrder) {
        for (const auto& k : order_) {
            if (k == key) ordered.push_back(k);
        }
    }
    // Keys outside the list keep their relative order but end up after everything listed, even the
    // footer: {other, footer, header} becomes {header, footer, other}.
    for (const auto& k : order_) {
        if (std::find(std::begin(kOrder), std::end(kOrder), k) == std::end(kOrder)) ordered.push_back(k);
    }
    order_ = std::move(ordered);
}

// The agreement always prints the fixed disclaimer, whatever the field stores or the text manager
// offers.
OptionalText UsWorldpayReceiptData::getValueForFieldWithKeyTextManager(
    const ReceiptField& field, std::string_view key, const ReceiptTextManager* textManager) const {
    if (key == kTLRReceiptFieldAgreement) return std::string(kTLRReceiptValueCreditDisclaimerText);
    return UsReceiptData::getValueForFieldWithKeyTextManager(field, key, textManager);
}

// Prints a cross, a dotted line and an upper-case caption below it. The text manager can replace
// the caption only when the built-in one is not mandated and its own text is not blank.
std::string UsWorldpayReceiptData::getPreformattedSignatureLineMerchantReceipt(
    const ReceiptTextManager* textManager, bool) const {
    auto caption = valueText(kTLRReceiptValueSignRequest);
    if (!isMandated(caption) && textManager) {
        if (auto text = textManager->getPleaseSignBelowText(); text && !isBlank(*text)) caption = *text;
    }
    return "\n X\n" + std::string(kDots) + "\n  " + asciiUpper(caption) + "\n";
}

// Appends the signature block only for a verified signature that was not declined, then the
// trailer, and moves the legend from its place in the base text to the very end.
std::string UsWorldpayReceiptData::getPreformattedReceiptTextMerchantReceipt(
    const ReceiptTextManager* textManager, bool merchantReceipt) const {
    auto text = UsReceiptData::getPreformattedReceiptTextMerchantReceipt(textManager, merchantReceipt);
    const auto legend = getReceiptLegendMerchantReceipt(textManager, merchantReceipt);
    eraseAll(text, legend + "\n");
    if (details_->signatureVerified() && !isDeclined()) {
        text += getPreformattedSignatureLineMerchantReceipt(textManager, merchantReceipt) + "\n";
    }
    const auto trailer = textManager ? textManager->getTrailerLines() : std::nullopt;
    // The two extra newlines belong to the built-in trailer only; text from the text manager is
    // added as it stands.
    text += trailer && !trailer->empty() ? *trailer : valueText(kTLRReceiptValueTrailerLine) + "\n\n";
    return text + "\n\n" + legend;
}

// ------------------------------------------------------------------ Heartland

std::map<std::string, std::string> UsHeartlandReceiptData::createValues() {
    // Both contactless kinds read "TAP" and both PIN outcomes read "PIN VERIFIED", so the receipt
    // does not tell them apart. The agreement wording set here also feeds
    // getHeartlandSignatureLine.
    auto v = UsOfflineDeclineReceiptData::createValues();
    put(v, kTLRReceiptValueICC, "INSERT");
    put(v, kTLRReceiptValueSwipe, "SWIPE");
    put(v, kTLRReceiptValueFSwipe, "FALLBACK SWIPE");
    put(v, kTLRReceiptValueContactless, "TAP");
    put(v, kTLRReceiptValueVisaContactless, "TAP");
    put(v, kTLRReceiptValuePINVerified, "PIN VERIFIED");
    put(v, kTLRReceiptValuePINAndSignatureVerified, "PIN VERIFIED");
    put(v, kTLRReceiptValueNoCVM, "NO CVM REQUIRED");
    put(v, kTLRReceiptValueSale, "SALE");
    put(v, kTLRReceiptValueAgreement,
        "I AGREE TO PAY ABOVE TOTAL AMOUNT ACCORDING TO CARD ISSUER AGREEMENT.");
    put(v, kTLRReceiptValueCallIssuer, "CALL ISSUER");
    return v;
}

// Does not include the base's mandated wording; only the tokens named here are listed.
std::vector<std::string> UsHeartlandReceiptData::createMandatedValues() {
    std::vector<std::string> out;
    for (const auto token :
         {kTLRReceiptValueICC, kTLRReceiptValueSwipe, kTLRReceiptValueFSwipe, kTLRReceiptValueContactless,
          kTLRReceiptValueVisaContactless, kTLRReceiptValuePINVerified,
          kTLRReceiptValuePINAndSignatureVerified, kTLRReceiptValueNoCVM, kTLRReceiptValueSale,
          kTLRReceiptValueAgreement, kTLRReceiptValueCallIssuer}) {
        out.push_back(valueText(token));
    }
    return out;
}

// True for a transaction with no verification or with a signature, unless it was declined; PIN
// alone does not qualify. It governs both adding the agreement line and cutting it from the
// customer copy, so the two decisions stay in step.
bool UsHeartlandReceiptData::isAgreementDue() const {
    return (isNoCvmTransaction() || details_->signatureVerified()) && !isDeclined();
}

// Adjusts the base's fields and leaves the regrouping under the address to reorderReceiptItems,
// which must run last because it copies the fields as they stand at that moment.
void UsHeartlandReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsOfflineDeclineReceiptData::populateRecieptData(d);
    removeReceiptField(kTLRReceiptFieldAuthMode);
    removeReceiptField(kTLRReceiptFieldRetentionReminder);
    if (d.signatureVerified() && !d.pinVerified()) removeReceiptField(kTLRReceiptFieldCVM);
    applyFallbackSwipeSource();
    if (d.isVoiceReferral()) {
        insertReceiptFieldAfterFieldAfterKey(
            kTLRReceiptFieldVoiceReferral,
            ReceiptField(std::nullopt, valueText(kTLRReceiptValueCallIssuer), 1),
            kTLRReceiptFieldApplicationId);
    }
    receiptFields_.erase(std::string(kTLRReceiptFieldApplicationCryptogram));
    // The cryptogram line is rebuilt only when tag 0X9F27 has a value, because that value names
    // the line. "80" gives the label "ARQC"; a value other than the three known ones gives an
    // empty label. If 0X9F26 is missing the line has a label but an empty value.
    if (const auto cid = receiptIccTags_.find("0X9F27");
        cid != receiptIccTags_.end() && cid->second->value() && !cid->second->value()->empty()) {
        const auto& v = *cid->second->value();
        const std::string type = v == "00" ? "AAC" : v == "40" ? "TC" : v == "80" ? "ARQC" : "";
        const auto ac = receiptIccTags_.find("0X9F26");
        insertReceiptFieldAfterFieldAfterKey(
            kTLRReceiptFieldApplicationCryptogram,
            ReceiptField(type, ac != receiptIccTags_.end() ? ac->second->value().value_or("") : std::string(),
                         1),
            kTLRReceiptFieldApplicationId);
    }
    // Has to happen before reorderReceiptItems, which moves the date up under the address.
    // Inserted now, the agreement stays at the date's old position instead of following it.
    if (isAgreementDue())
        insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldAgreement, agreementField(),
                                             kTLRReceiptFieldDateTime);
    if (d.isOffline() && d.result() == kTransactionResultDeclined) {
        removeReceiptField(kTLRReceiptFieldTerminalActionCodeDefault);
        removeReceiptField(kTLRReceiptFieldTerminalActionCodeDenial);
        removeReceiptField(kTLRReceiptFieldTerminalActionCodeOnline);
    }
    reorderReceiptItems();
}

// Moves the identifying lines into one block after the merchant's address. It copies the fields,
// removes the originals and inserts the copies together. The keys vector carries the order, since
// the map of copies does not. A swipe without chip fields gives date, type, card number, entry
// mode, authorisation code.
void UsHeartlandReceiptData::reorderReceiptItems() {
    Fields collected;
    std::vector<std::string> keys;
    // Skips absent fields, so every name in keys has an entry in collected.
    const auto collect = [&](std::string_view key) {
        const auto it = receiptFields_.find(std::string(key));
        if (it == receiptFields_.end()) return;
        collected.insert_or_assign(std::string(key), it->second);
        keys.emplace_back(key);
    };
    for (const auto key :
         {kTLRReceiptFieldDateTime, kTLRReceiptFieldTransactionType, kTLRReceiptFieldMaskedCardNumber,
          kTLRReceiptFieldAppPreferredName, kTLRReceiptFieldApplicationId,
          kTLRReceiptFieldApplicationCryptogram, kTLRReceiptFieldTransactionSource}) {
        collect(key);
    }
    // Builds the line anew rather than copying it, and places it between the entry mode and the
    // authorisation code. It is removed here, which is why the removal loop below does not name
    // it.
    if (details_->isVoiceReferral()) {
        removeReceiptField(kTLRReceiptFieldVoiceReferral);
        collected.insert_or_assign(std::string(kTLRReceiptFieldVoiceReferral),
                                   ReceiptField(std::nullopt, valueText(kTLRReceiptValueCallIssuer), 1));
        keys.emplace_back(kTLRReceiptFieldVoiceReferral);
    }
    collect(kTLRReceiptFieldAuthCode);
    // The originals must go before the block is inserted, because the same keys are used again.
    for (const auto key : {kTLRReceiptFieldDateTime, kTLRReceiptFieldTransactionType,
                           kTLRReceiptFieldMaskedCardNumber, kTLRReceiptFieldAppPreferredName,
                           kTLRReceiptFieldApplicationId, kTLRReceiptFieldApplicationCryptogram,
                           kTLRReceiptFieldTransactionSource, kTLRReceiptFieldAuthCode}) {
        removeReceiptField(key);
    }
    if (!keys.empty())
        insertAllReceiptFieldsAfterFieldOrderAfterKey(collected, keys,
                                                      kTLRReceiptFieldMerchantNameAndAddress);
}

// The six short captions take precedence over the base and the text manager. Other fields fall
// through, among them the cryptogram, whose label was set from its type when it was inserted.
OptionalText UsHeartlandReceiptData::getLabelForFieldWithKeyTextManager(
    const ReceiptField& field, std::string_view key, const ReceiptTextManager* textManager) const {
    static const std::pair<std::string_view, const char*> kLabels[] = {
        {kTLRReceiptFieldMaskedCardNumber, "ACCT"},   {kTLRReceiptFieldAuthCode, "APPROVAL"},
        {kTLRReceiptFieldTransactionSource, "ENTRY"}, {kTLRReceiptFieldAppPreferredName, "APP NAME"},
        {kTLRReceiptFieldApplicationId, "AID"},       {kTLRReceiptFieldTransactionTotal, "TOTAL"},
    };
    for (const auto& [k, label] : kLabels) {
        if (k == key) return std::string(label);
    }
    return UsOfflineDeclineReceiptData::getLabelForFieldWithKeyTextManager(field, key, textManager);
}

// Ignores the value stored in the agreement field and builds the text on demand, so the line
// matches what the customer copy later cuts out.
OptionalText UsHeartlandReceiptData::getValueForFieldWithKeyTextManager(
    const ReceiptField& field, std::string_view key, const ReceiptTextManager* textManager) const {
    if (key == kTLRReceiptFieldAgreement) return getHeartlandSignatureLine();
    return UsOfflineDeclineReceiptData::getValueForFieldWithKeyTextManager(field, key, textManager);
}

// Gives a tab, the agreement in upper case, blank space for signing and a dotted line. It is both
// the printed value and the search text for the customer copy, so any formatting applied to only
// one of them would stop the cut from matching.
std::string UsHeartlandReceiptData::getHeartlandSignatureLine() const {
    return asciiUpper("\t" + valueText(kTLRReceiptValueAgreement) + "\n\n\n" + std::string(kDots) + "\n");
}

// Only the merchant copy keeps the agreement and signature line. The customer copy has it erased
// under the same condition that added it, and the rest of the base text is unchanged.
std::string UsHeartlandReceiptData::getPreformattedReceiptTextMerchantReceipt(
    const ReceiptTextManager* textManager, bool merchantReceipt) const {
    auto text =
        UsOfflineDeclineReceiptData::getPreformattedReceiptTextMerchantReceipt(textManager, merchantReceipt);
    if (!merchantReceipt && isAgreementDue()) eraseAll(text, getHeartlandSignatureLine());
    return text;
}

}  // namespace vendamo
