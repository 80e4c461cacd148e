/*
 * Shapes the receipts of four US acquirers on top of shared base layouts. Each class takes the
 * inherited texts and overwrites some, lists which texts are mandated, and runs the inherited
 * populate step before adding or removing lines, because insertions are placed relative to lines
 * already there. Elavon and Chase also edit the finished text, since the agreement and signature
 * line differ between the merchant and customer copies. Those edits search for exact wording, so
 * the text that is inserted and the text that is searched for must stay identical.
 */
#include "tillora/services/receipts/us_acquirer_receipt_data.h"

#include "platform/core/ascii_case.h"
#include "tillora/services/receipts/receipt_text.h"

namespace vendamo {
namespace {

using receipt_text::kDots;
using receipt_text::kLongAgreement;
using receipt_text::put;
using vplatform::asciiUpper;

// Resumes searching after the inserted text, which lets the replacement contain the search text:
// turning A into AB in "A" leaves "AB", where searching again from the start of the match would
// never end. Neither view may point into text, as replacing changes its buffer.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    // An empty search text matches at every position and would loop forever.
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// The upper-case 0X matches the form of the keys looked up in receiptIccTags_, so 9F10 becomes
// 0X9F10.
std::vector<std::string> withPrefix(std::initializer_list<std::string_view> tags) {
    std::vector<std::string> out;
    for (const auto tag : tags) out.push_back("0X" + std::string(tag));
    return out;
}

}  // namespace

// ------------------------------------------------------------------ Elavon

std::map<std::string, std::string> UsElavonReceiptData::createValues() {
    auto v = UsReceiptData::createValues();
    put(v, kTLRReceiptValueFSwipe, "FALLBACK SWIPE");
    put(v, kTLRReceiptValueICC, "CHIP");
    put(v, kTLRReceiptValueSale, "PURCHASE");
    put(v, kTLRReceiptValueNoCVM, "NONE");
    put(v, kTLRReceiptValuePINVerified, "VERIFIED BY PIN");
    put(v, kTLRReceiptValuePINAndSignatureVerified, "SIGN");
    put(v, kTLRReceiptValueSignatureVerified, "SIGN");
    put(v, kTLRReceiptValueIssuer, "ONLINE");
    put(v, kTLRReceiptValueCard, "OFFLINE");
    put(v, kTLRReceiptValueAgreement, std::string(kLongAgreement));
    return v;
}

// Reads the wording back through valueText, so this list follows createValues and needs those
// texts in place first. The inherited list is not included, unlike in Chase's version.
std::vector<std::string> UsElavonReceiptData::createMandatedValues() {
    std::vector<std::string> out;
    for (const auto token :
         {kTLRReceiptValueFSwipe, kTLRReceiptValueICC, kTLRReceiptValueSale, kTLRReceiptValueNoCVM,
          kTLRReceiptValuePINVerified, kTLRReceiptValuePINAndSignatureVerified,
          kTLRReceiptValueSignatureVerified, kTLRReceiptValueAgreement}) {
        out.push_back(valueText(token));
    }
    return out;
}

// A payment verified by PIN alone gets no agreement, and neither does a declined one: approved
// with a signature gives true, declined with a signature gives false.
bool UsElavonReceiptData::isAgreementDue() const {
    return (isNoCvmTransaction() || details_->signatureVerified()) && !isDeclined();
}

void UsElavonReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsReceiptData::populateRecieptData(d);
    insertCardSchemeLine();
    applyFallbackSwipeSource();
    if (isAgreementDue())
        insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldAgreement, agreementField(),
                                             kTLRReceiptFieldDateTime);
}

OptionalText UsElavonReceiptData::getValueForFieldWithKeyTextManager(
    const ReceiptField& field, std::string_view key, const ReceiptTextManager* textManager) const {
    // This call is not told which copy is being printed, so the merchant form goes in here and the
    // customer copy has it cut out afterwards.
    if (key == kTLRReceiptFieldAgreement)
        return getPreformattedSignatureLineMerchantReceipt(textManager, true);
    return UsReceiptData::getValueForFieldWithKeyTextManager(field, key, textManager);
}

std::string UsElavonReceiptData::getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager*,
                                                                             bool merchantReceipt) const {
    if (!merchantReceipt) return "";
    return asciiUpper("\t" + valueText(kTLRReceiptValueAgreement) + "\n\n\n" + std::string(kDots) + "\n");
}

std::string UsElavonReceiptData::getPreformattedReceiptTextMerchantReceipt(
    const ReceiptTextManager* textManager, bool merchantReceipt) const {
    auto text = UsReceiptData::getPreformattedReceiptTextMerchantReceipt(textManager, merchantReceipt);
    // Cuts the whole block, agreement and dotted line, from the customer copy. The search text
    // comes from the same method that rendered the block, so a change to its spacing or case
    // reaches both.
    if (!merchantReceipt && isAgreementDue()) {
        replaceAll(text, getPreformattedSignatureLineMerchantReceipt(textManager, true),
                   getPreformattedSignatureLineMerchantReceipt(textManager, false));
    }
    return text;
}

// ------------------------------------------------------------------ First Data

std::map<std::string, std::string> UsFirstDataReceiptData::createValues() {
    auto v = UsOfflineDeclineReceiptData::createValues();
    put(v, kTLRReceiptValuePINVerified, "VERIFIED BY PIN");
    put(v, kTLRReceiptValuePINAndSignatureVerified, "VERIFIED BY PIN AND SIGNATURE");
    put(v, kTLRReceiptValueICC, "CHIP READ");
    put(v, kTLRReceiptValueSwipe, "SWIPED");
    put(v, kTLRReceiptValueFSwipe, "FSWIPE");
    put(v, kTLRReceiptValueNoCVM, "NO CVM");
    put(v, kTLRReceiptValueSale, "PURCHASE");
    put(v, kTLRReceiptValueAgreement, std::string(kLongAgreement));
    put(v, kTLRReceiptValueSignRequest, "CARDHOLDER SIGNATURE");
    return v;
}

// Names all nine texts set above; one added there is not mandated until it is added here as well.
std::vector<std::string> UsFirstDataReceiptData::createMandatedValues() {
    std::vector<std::string> out;
    for (const auto token :
         {kTLRReceiptValuePINVerified, kTLRReceiptValuePINAndSignatureVerified, kTLRReceiptValueICC,
          kTLRReceiptValueSwipe, kTLRReceiptValueFSwipe, kTLRReceiptValueNoCVM, kTLRReceiptValueSale,
          kTLRReceiptValueAgreement, kTLRReceiptValueSignRequest}) {
        out.push_back(valueText(token));
    }
    return out;
}

std::vector<std::string> UsFirstDataReceiptData::createRequiredOfflineIccIds() {
    return withPrefix({"50",   "5F2A", "5F34", "82",   "95",   "9A",   "9C",   "9F21", "9F02", "9F03", "9F07",
                       "9F0D", "9F0E", "9F0F", "9F12", "9F1A", "9F26", "9F27", "9F34", "9F36", "9F37"});
}

void UsFirstDataReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsOfflineDeclineReceiptData::populateRecieptData(d);
    applyFallbackSwipeSource();
    // Same condition as Elavon's isAgreementDue, but written out here, so a change to one does not
    // reach the other.
    if ((isNoCvmTransaction() || d.signatureVerified()) && !isDeclined()) {
        insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldAgreement, agreementField(),
                                             kTLRReceiptFieldDateTime);
    }
    if ((d.processType() == 2 || d.processType() == 3) && !receiptIccTags_.count("0X9B")) {
        // Picks the anchor by the chip tags present: with 0X95 but no 0X9F10 the line follows the
        // terminal verification result, and with neither it follows the authorization mode.
        const auto after = receiptIccTags_.count("0X9F10") ? kTLRReceiptFieldIssuerApplicationData
                           : receiptIccTags_.count("0X95") ? kTLRReceiptFieldTerminalVerificationResult
                                                           : kTLRReceiptFieldAuthMode;
        insertReceiptFieldAfterFieldAfterKey(
            kTLRReceiptFieldTransactionStatusInformation,
            ReceiptField(std::string(kTLRReceiptLabelTsi), std::string("N/A"), 1), after);
    }
}

// Prints the merchant number as received; without one the line is dropped rather than left blank.
void UsFirstDataReceiptData::populateRecieptMid(const TransactionDetails& d) {
    if (const auto mid = d.getMerchantIdentifier()) {
        addField(kTLRReceiptFieldMerchantNumber, std::string(kTLRReceiptLabelMerchantNumber), mid, 1);
    }
}

std::string UsFirstDataReceiptData::getPreformattedSignatureLineMerchantReceipt(
    const ReceiptTextManager* textManager, bool) const {
    return "\n\n\n\n\n" + std::string(kDots) + "\n" + asciiUpper(signRequestCaption(textManager));
}

// ------------------------------------------------------------------ TSYS

std::map<std::string, std::string> UsTsysReceiptData::createValues() {
    auto v = UsOfflineDeclineReceiptData::createValues();
    put(v, kTLRReceiptValueSwipe, "SWIPED");
    put(v, kTLRReceiptValueFSwipe, "FALLBACK SWIPE");
    put(v, kTLRReceiptValueSignatureVerified, "SIGN");
    put(v, kTLRReceiptValueICC, "CHIP READ");
    put(v, kTLRReceiptValueNoCVM, "NONE");
    put(v, kTLRReceiptValueSale, "PURCHASE");
    return v;
}

std::vector<std::string> UsTsysReceiptData::createMandatedValues() {
    std::vector<std::string> out;
    for (const auto token : {kTLRReceiptValueSwipe, kTLRReceiptValueFSwipe, kTLRReceiptValueSignatureVerified,
                             kTLRReceiptValueICC, kTLRReceiptValueNoCVM, kTLRReceiptValueSale}) {
        out.push_back(valueText(token));
    }
    return out;
}

// Two tags more than First Data's list: 5A and 9F10.
std::vector<std::string> UsTsysReceiptData::createRequiredOfflineIccIds() {
    return withPrefix({"50",   "5A",   "5F2A", "5F34", "82",   "95",   "9A",   "9C",
                       "9F21", "9F02", "9F03", "9F07", "9F0D", "9F0E", "9F0F", "9F10",
                       "9F12", "9F1A", "9F26", "9F27", "9F34", "9F36", "9F37"});
}

void UsTsysReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsOfflineDeclineReceiptData::populateRecieptData(d);
    applyFallbackSwipeSource();
}

// ------------------------------------------------------------------ Chase

bool UsChaseReceiptData::declinedWithAuthCode() const {
    return isDeclined() && details_->authCode().has_value();
}

std::map<std::string, std::string> UsChaseReceiptData::createValues() {
    auto v = UsReceiptData::createValues();
    const auto& d = *details_;
    put(v, kTLRReceiptValueFSwipe, "CHIP/MAG");
    put(v, kTLRReceiptValueICC, "CHIP");
    put(v, kTLRReceiptValueSwipe, "MAG");
    // This exact text, tab included, is what the merchant copy is later searched for to place the
    // signature line.
    put(v, kTLRReceiptValueAgreement,
        d.pinVerified()
            ? "BY ENTERING A VERIFIED PIN, CARDHOLDER AGREES TO PAY ISSUER SUCH TOTAL IN ACCORDANCE WITH "
              "ISSUER'S AGREEMENT WITH CARDHOLDER"
            : "\t" + std::string(kLongAgreement));
    put(v, kTLRReceiptValueSignRequest, "CARDHOLDER NAME");
    const std::string approvedWithCode = "APPROVED [" + textOrNull(d.authCode()) + "]";
    // The code goes into the result text, since its own line is removed when populating: A12 gives
    // APPROVED [A12]. Type 1 keeps the inherited text.
    if (d.transactionType() != 1) put(v, kTLRReceiptValueApproved, approvedWithCode);
    // A decline that carries a code reads as a voided sale: with A12 the texts become VOID SALE
    // and APPROVED [A12]. Only the wording changes; isDeclined() still holds.
    if (declinedWithAuthCode()) {
        put(v, kTLRReceiptValueSale, "\nVOID SALE\n");
        put(v, kTLRReceiptValueDeclined, approvedWithCode);
    }
    return v;
}

std::vector<std::string> UsChaseReceiptData::createMandatedValues() {
    auto out = UsReceiptData::createMandatedValues();
    for (const auto token : {kTLRReceiptValueFSwipe, kTLRReceiptValueICC, kTLRReceiptValueSignRequest,
                             kTLRReceiptValueAgreement, kTLRReceiptValueApproved}) {
        out.push_back(valueText(token));
    }
    // These two texts are overwritten only in this case, so only then are they added to the
    // inherited list.
    if (declinedWithAuthCode()) {
        out.push_back(valueText(kTLRReceiptValueSale));
        out.push_back(valueText(kTLRReceiptValueDeclined));
    }
    return out;
}

// Replaces the inherited list. In EMV terms these are the terminal verification results, the
// transaction status information and the application expiration date.
std::vector<std::string> UsChaseReceiptData::createRequiredIccIds() { return {"0X95", "0X9B", "0X5F24"}; }

void UsChaseReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsReceiptData::populateRecieptData(d);
    insertCardSchemeLine();
    // Any payment that was not declined gets the agreement, whichever way the cardholder was
    // verified; a PIN only changes its wording.
    if (!isDeclined()) {
        insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldAgreement, agreementField(),
                                             kTLRReceiptFieldDateTime);
    }
    removeReceiptField(kTLRReceiptFieldAuthMode);
    removeReceiptField(kTLRReceiptFieldCVM);
    removeReceiptField(kTLRReceiptFieldAuthCode);
    applyFallbackSwipeSource();
}

std::string UsChaseReceiptData::getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager*,
                                                                            bool merchantReceipt) const {
    if (!merchantReceipt || details_->pinVerified()) return "";
    return "\n\n\n\n\n" + std::string(kDots) + "\n" + valueText(kTLRReceiptValueSignRequest);
}

std::string UsChaseReceiptData::getPreformattedReceiptTextMerchantReceipt(
    const ReceiptTextManager* textManager, bool merchantReceipt) const {
    auto text = UsReceiptData::getPreformattedReceiptTextMerchantReceipt(textManager, merchantReceipt);
    if (merchantReceipt && !isDeclined()) {
        const auto agreement = valueText(kTLRReceiptValueAgreement);
        // The replacement starts with the search text itself, which is why replaceAll must skip
        // past it. After a PIN the signature part is empty and the text stays the same.
        replaceAll(text, agreement,
                   agreement + getPreformattedSignatureLineMerchantReceipt(textManager, true));
    }
    return text;
}

}  // namespace vendamo
