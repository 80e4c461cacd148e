/*
 * Builds and prints the receipt a cardholder signs. Populating runs first and fixes the line
 * order; printing then walks that order and adds the signature block straight after the total. The
 * inherited populate step is replaced, not extended, so a line added there does not appear here by
 * itself.
 */
#include "tillora/services/receipts/signature_receipt_data.h"

#include "platform/core/ascii_case.h"
#include "tillora/services/receipts/receipt_text.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

using vplatform::asciiUpper;

}  // namespace

void SignatureReceiptData::populateRecieptData(const TransactionDetails& d) {
    const auto config = TilloraPropertiesImpl::init();
    populateRecieptTop(d);
    populateRecieptMid(d);
    addField(kTLRReceiptFieldTerminalID, std::string(kTLRReceiptLabelTerminalID),
             maskedTerminalId(d.terminalIdentifier()), 1);
    addField(kTLRReceiptFieldDateTime, std::nullopt, d.dateTime(), 1);
    addField(kTLRReceiptFieldRetentionReminder, std::nullopt, valueText(kTLRReceiptValueRetentionReminder),
             2);
    if (config->receiptFooter()) addField(kTLRReceiptFieldFooter, std::nullopt, config->receiptFooter(), 2);
}

std::string SignatureReceiptData::getPreformattedReceiptTextMerchantReceipt(
    const ReceiptTextManager* textManager, bool) const {
    std::string text;
    for (const auto& key : order_) {
        // at() throws when order_ names a key without a field, so the two must be changed
        // together.
        const auto& field = receiptFields_.at(key);
        const auto value = getValueForFieldWithKeyTextManager(field, key, textManager);
        const auto label = getLabelForFieldWithKeyTextManager(field, key, textManager);
        if (label) text += *label + ": ";
        text += textOrNull(value) + "\n";
        if (key == kTLRReceiptFieldTransactionTotal) {
            // The text manager's caption wins; without a manager, or when it returns nothing, the
            // built-in sign request is printed.
            OptionalText caption = textManager ? textManager->getPleaseSignBelowText() : std::nullopt;
            text += asciiUpper(caption ? *caption : valueText(kTLRReceiptValueSignRequest)) + "\n";
            text += "\n\n\n\n.............................\n";
        }
    }
    return text;
}

}  // namespace vendamo
