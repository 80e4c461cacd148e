/*
 * Adds the card's chip data to US receipts of offline declines and renders the text of both
 * copies. Population runs the base layout first, then appends tag fields and terminal action codes
 * to the shared order_ and receiptFields_. Rendering walks order_ and tells those fields from the
 * ordinary ones by key alone, so the keys written during population and the test in
 * isOfflineIccKey must agree.
 */
#include "tillora/services/receipts/us_offline_decline_receipt_data.h"

#include <algorithm>
#include <cctype>

#include "platform/core/ascii_case.h"
#include "tillora/common/transaction_result.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/services/receipts/receipt_text.h"

namespace vendamo {
namespace {

using vplatform::asciiUpper;

// The tag's value read as a decimal integer, as the platform reads text: leading digits only.
std::int64_t decimalValue(const OptionalText& text) {
    // Digits stop being taken once v reaches 10^17, so the result has at most 18 digits and cannot
    // overflow. "000000001250" gives 1250; missing text, or text that starts with a sign, gives 0.
    std::int64_t v = 0;
    if (!text) return 0;
    std::size_t i = 0;
    while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
    for (; i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])) &&
           v < 100'000'000'000'000'000;
         ++i) {
        v = v * 10 + ((*text)[i] - '0');
    }
    return v;
}

}  // namespace

void UsOfflineDeclineReceiptData::populateRecieptData(const TransactionDetails& d) {
    UsReceiptData::populateRecieptData(d);
    offlineIccIds_ = createRequiredOfflineIccIds();
    if (d.isOffline() && d.result() == kTransactionResultDeclined) populateOfflineIccTags();
    // getRetentionReminder supplies this text below the legend, so a field left in the order would
    // print it a second time.
    removeReceiptField(kTLRReceiptFieldRetentionReminder);
}

void UsOfflineDeclineReceiptData::populateOfflineIccTags() {
    const auto& d = *details_;
    // An index past the end makes the insert append, so the fields keep the order in which the
    // tags came, followed by the action codes.
    const auto pastEnd = [this] { return static_cast<std::int64_t>(order_.size()) + 1; };
    for (const auto& tag : d.iccTags()) {
        if (!tag || !tag->tag()) continue;
        const auto id = asciiUpper(*tag->tag());
        if (std::find(offlineIccIds_.begin(), offlineIccIds_.end(), id) == offlineIccIds_.end()) continue;
        receiptIccTags_[id] = tag;
        // For a tag "0x9f02" the id is "0X9F02" and the key "9F02": the id serves for matching,
        // and isOfflineIccKey turns the key back into an id.
        std::string key = *tag->tag();
        for (auto at = key.find("0x"); at != std::string::npos; at = key.find("0x")) key.erase(at, 2);
        key = asciiUpper(key);
        OptionalText value;
        // A 0X9F03 text "000000000500" is passed on as 500 with the currency's exponent, or 0
        // without a currency. The next three cases take their value from the transaction details,
        // not from the tag's own text.
        if (id == "0X9F03") {
            value = TransactionUtils::getTotalAmountMajorGratuityExponent(
                0, decimalValue(tag->value()), d.currency() ? d.currency()->exponent() : 0);
        } else if (id == "0X9F02") {
            value = d.getTotalAmountMajor();
        } else if (id == "0X9F12") {
            value = d.applicationPreferredName();
        } else if (id == "0X5A") {
            value = d.getPan();
        } else {
            value = asciiUpper(tag->value().value_or(""));
        }
        insertReceiptFieldFieldOrderIndex(key, ReceiptField(key, std::move(value), 1), pastEnd());
    }
    const std::pair<std::string_view, std::string_view> kTacs[] = {
        {kTLRReceiptFieldTerminalActionCodeDefault, kTLRReceiptLabelTacDefault},
        {kTLRReceiptFieldTerminalActionCodeDenial, kTLRReceiptLabelTacDenial},
        {kTLRReceiptFieldTerminalActionCodeOnline, kTLRReceiptLabelTacOnline},
    };
    // Same order as kTacs: the loop pairs key, label and code by index.
    const OptionalText* codes[] = {&d.terminalActionCodeDefault(), &d.terminalActionCodeDenial(),
                                   &d.terminalActionCodeOnline()};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!*codes[i] || (*codes[i])->empty()) continue;
        insertReceiptFieldFieldOrderIndex(
            kTacs[i].first, ReceiptField(std::string(kTacs[i].second), asciiUpper(**codes[i]), 1), pastEnd());
    }
}

// Reverses the key made in populateOfflineIccTags: "9F02" is looked up as "0X9F02". The action
// codes have keys of their own and count without the list.
bool UsOfflineDeclineReceiptData::isOfflineIccKey(std::string_view key) const {
    if (key == kTLRReceiptFieldTerminalActionCodeDefault || key == kTLRReceiptFieldTerminalActionCodeDenial ||
        key == kTLRReceiptFieldTerminalActionCodeOnline) {
        return true;
    }
    const std::string id = "0X" + std::string(key);
    return std::find(offlineIccIds_.begin(), offlineIccIds_.end(), id) != offlineIccIds_.end();
}

std::string UsOfflineDeclineReceiptData::getRetentionReminder(const ReceiptTextManager* textManager) const {
    const auto reminder = valueText(kTLRReceiptValueRetentionReminder);
    if (isMandated(reminder)) return reminder;
    if (textManager) {
        if (auto text = textManager->getRetentionReminderString()) return *text;
    }
    return reminder;
}

// A decline never asks for a signature. Otherwise one is due if a signature was the verification,
// or if no PIN was verified and the process type lies in 0 to 3.
bool UsOfflineDeclineReceiptData::isSignatureLineDue() const {
    const auto& d = *details_;
    if (d.result() == kTransactionResultDeclined) return false;
    const bool card = d.processType() >= 0 && d.processType() <= 3;
    return d.signatureVerified() || (!d.pinVerified() && card);
}

std::string UsOfflineDeclineReceiptData::getPreformattedReceiptTextMerchantReceipt(
    const ReceiptTextManager* textManager, bool merchantReceipt) const {
    std::string main;
    std::string block;
    for (const auto& key : order_) {
        if (merchantReceipt && key == kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount) continue;
        // at() throws for a key without a field, so order_ and receiptFields_ must be changed
        // together.
        const auto& field = receiptFields_.at(key);
        const auto value = getValueForFieldWithKeyTextManager(field, key, textManager);
        const auto label = getLabelForFieldWithKeyTextManager(field, key, textManager);
        if (isOfflineIccKey(key)) {
            block += textOrNull(label) + " " + textOrNull(value) + "\n";
        } else {
            if (label) main += *label + ": ";
            main += textOrNull(value) + "\n";
        }
    }
    if (isSignatureLineDue() && (merchantReceipt || customerCopySignatureLineEnabled())) {
        main += getPreformattedSignatureLineMerchantReceipt(textManager, merchantReceipt) + "\n";
    }
    main += getReceiptLegendMerchantReceipt(textManager, merchantReceipt) + "\n";
    main += getRetentionReminder(textManager) + "\n\n";
    return main + block;
}

}  // namespace vendamo
