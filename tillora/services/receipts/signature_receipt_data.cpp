#include "tillora/services/receipts/signature_receipt_data.h"

#include <cctype>

#include "tillora/config/tillora_properties_impl.h"

namespace vendamo {
namespace {

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void SignatureReceiptData::populateRecieptData(const TransactionDetails& d) {
    const auto config = TilloraPropertiesImpl::init();
    if (config->receiptHeader()) addField(kTLRReceiptFieldHeader, std::nullopt, config->receiptHeader(), 2);
    addField(kTLRReceiptFieldMerchantNameAndAddress, std::nullopt, config->merchantNameAddress(), 1);
    if (d.applicationIdentifier()) {
        addField(kTLRReceiptFieldApplicationId, std::string(kTLRReceiptLabelApplicationIdentifier),
                 d.applicationIdentifier(), 1);
    }
    if (d.applicationPreferredName()) {
        addField(kTLRReceiptFieldAppPreferredName, std::nullopt, d.applicationPreferredName(), 1);
    }
    if (const auto pan = d.getPan())
        addField(kTLRReceiptFieldMaskedCardNumber, std::string(kTLRReceiptLabelCardPAN), pan, 1);
    if (d.iccIssueNumber()) {
        addField(kTLRReceiptFieldPANSequenceNumber, std::string(kTLRReceiptLabelPANSequenceNumber),
                 d.iccIssueNumber(), 1);
    }
    if (const auto source = transactionSourceValue(d))
        addField(kTLRReceiptFieldTransactionSource, std::nullopt, source, 1);
    if (d.transactionType() == 0 || d.transactionType() == 1) {
        addField(kTLRReceiptFieldTransactionType, std::nullopt,
                 valueText(d.transactionType() == 0 ? kTLRReceiptValueSale : kTLRReceiptValueRefund), 1);
    }
    if (d.gratuity() > 0) {
        addField(kTLRReceiptFieldGratuityAmount, std::string(kTLRReceiptLabelGratuity),
                 d.getGratuityAmountMajor(), 1);
    }
    receiptFields_.insert_or_assign(
        std::string(kTLRReceiptFieldTransactionCurrency),
        ReceiptField(std::nullopt, d.currency() ? OptionalText(d.currency()->charCode()) : std::nullopt, 1));
    if (d.result() == 1) {
        addField(kTLRReceiptFieldTransactionPartialAmountAuthorised,
                 std::string(kTLRReceiptLabelPartialAmountAuthorised), d.getAmountPartiallyAuthorisedMajor(),
                 1);
    } else {
        addField(kTLRReceiptFieldTransactionTotal, std::string(kTLRReceiptLabelTotal),
                 d.getTotalAmountMajor(), 1);
    }
    if (d.availableOfflineSpendingAmountMinor()) {
        addField(kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount,
                 std::string(kTLRReceiptLabelAvailableOfflineSpendingAmount),
                 d.getAvailableOfflineSpendingAmountMajor(), 1);
    }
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
        const auto& field = receiptFields_.at(key);
        const auto value = getValueForFieldWithKeyTextManager(field, key, textManager);
        const auto label = getLabelForFieldWithKeyTextManager(field, key, textManager);
        if (label) text += *label + ": ";
        text += textOrNull(value) + "\n";
        if (key == kTLRReceiptFieldTransactionTotal) {
            OptionalText caption = textManager ? textManager->getPleaseSignBelowText() : std::nullopt;
            text += upper(caption ? *caption : valueText(kTLRReceiptValueSignRequest)) + "\n";
            text += "\n\n\n\n.............................\n";
        }
    }
    return text;
}

}  // namespace vendamo
