/*
 * Turns one transaction into a map of receipt fields plus a separate print order, and renders both
 * as plain text. Construction parses the additional XML data, builds the label and value tables,
 * and then adds fields; the tables must exist first because the fields take their wording from
 * them. Rendering walks the print order and settles each label and value at that moment, so the
 * stored fields keep the receipt's own texts and one receipt can be printed with different text
 * managers. Derived layouts change the result by overriding single steps.
 */
#include "tillora/services/receipts/receipt_data.h"

#include <algorithm>

#include "platform/core/ascii_case.h"
#include "platform/core/log.h"
#include "tillora/common/transaction_result.h"
#include "tillora/services/receipts/receipt_text.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

using vplatform::asciiUpper;

// The stored amounts carry no currency; keys accepted here get the currency code put in front when
// the value is rendered. A new amount field must be listed here to be printed the same way.
bool isAmountKey(std::string_view key) {
    return key == kTLRReceiptFieldTransactionTotal ||
           key == kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount ||
           key == kTLRReceiptFieldTransactionPartialAmountAuthorised || key == kTLRReceiptFieldGratuityAmount;
}

using TextOp = OptionalText (ReceiptTextManager::*)() const;

}  // namespace

// Runs from make(), after the object is fully constructed, so the virtual steps reach the derived
// layout's overrides; called from the base constructor they would not. The details must not be
// null, because the first step already dereferences them.
void ReceiptData::initWithTransactionDetails(Details details) {
    details_ = std::move(details);
    std::optional<vplatform::Error> error;
    if (!parseAdditionalReceiptData(&error)) {
        // A failed parse is logged and construction goes on, so the receipt still gets its regular
        // fields. Items delivered before the failure stay in additionalReceiptData_.
        vplatform::log(vplatform::LogLevel::Warning, "Tillora",
                       "ReceiptData: Failed to parse additional receipt data - " +
                           (error ? error->localizedDescription : std::string("(null)")));
    }
    mandatoryReceiptLabels_ = createMandatoryLabels();
    // The value table must be filled before the next two steps: createDefaultValues copies texts
    // out of it, and the populate step reads it through valueText, which would give "(null)" for
    // an empty table.
    values_ = createValues();
    defaults_ = createDefaultValues();
    receiptIccTags_.clear();
    populateRecieptData(*details_);
}

// Absent or empty XML counts as success, since the data is optional. The success flag is not
// touched in that case and keeps its initial false, so the return value and the flag differ.
bool ReceiptData::parseAdditionalReceiptData(std::optional<vplatform::Error>* error) {
    const auto& xml = details_->additionalReceiptDataXml();
    if (!xml || xml->empty()) return true;
    // Cleared first, so that a parse which ends without reporting success counts as a failure. The
    // parser sets it through parserFinishedParsingSuccessfully.
    additionalReceiptDataParsingSuccess_ = false;
    AdditionalReceiptDataXmlParser parser(*xml);
    parser.setDelegate(this);
    parser.parse();
    // The caller's error is written only when the parser has one to give; a failure without it
    // leaves the error empty, and the log line then shows "(null)".
    if (!additionalReceiptDataParsingSuccess_ && parser.parsingErrors() && error)
        *error = parser.parsingErrors();
    return additionalReceiptDataParsingSuccess_;
}

// Items are keyed by their id, and a later item with the same id replaces the earlier one. The
// item must not be null.
void ReceiptData::parserFinishedParsingAdditionalReceiptDataItem(
    AdditionalReceiptDataXmlParser&, std::shared_ptr<AdditionalReceiptDataItem> item) {
    const std::string id = item->itemId();
    additionalReceiptData_[id] = std::move(item);
}

// Rendering finds a token again by comparing a field's text with this table, so texts that the
// host can replace should stay distinct. If two tokens shared one text, the first match in the
// renderer's list would decide which replacement is asked for.
std::map<std::string, std::string> ReceiptData::createValues() {
    return {
        {std::string(kTLRReceiptValueSale), "SALE"},
        {std::string(kTLRReceiptValueRefund), "REFUND"},
        {std::string(kTLRReceiptValueCash), "CASH"},
        {std::string(kTLRReceiptValueCheque), "CHEQUE"},
        {std::string(kTLRReceiptValueSwipe), "SWIPE"},
        {std::string(kTLRReceiptValueContactless), "CONTACTLESS"},
        {std::string(kTLRReceiptValueVisaContactless), "VISA CONTACTLESS"},
        {std::string(kTLRReceiptValueICC), "ICC"},
        {std::string(kTLRReceiptValueNoCVM), "NO CARDHOLDER VERIFICATION"},
        {std::string(kTLRReceiptValuePINAndSignatureVerified), "PIN & SIGNATURE VERIFIED"},
        {std::string(kTLRReceiptValuePINVerified), "PIN VERIFIED"},
        {std::string(kTLRReceiptValueSignatureVerified), "SIGNATURE VERIFIED"},
        {std::string(kTLRReceiptValueConsumerDeviceVerification), "Consumer Device Verification"},
        {std::string(kTLRReceiptValueApproved), "APPROVED"},
        {std::string(kTLRReceiptValuePartialApproval), "***PARTIAL APPROVAL***"},
        {std::string(kTLRReceiptValueDeclined), "DECLINED"},
        {std::string(kTLRReceiptValueRetentionReminder), "Please retain for your records"},
        {std::string(kTLRReceiptValueSignRequest), "Please sign below"},
        {std::string(kTLRReceiptValueMerchantCopy), "Merchant Copy"},
        {std::string(kTLRReceiptValueCustomerCopy), "Customer Copy"},
    };
}

// Collects texts, not tokens: the list holds "SALE", not "kTLRReceiptValueSale". A value found in
// this list is open to replacement by the host. "VISA CONTACTLESS" is not among them and so keeps
// its own text.
std::vector<std::string> ReceiptData::createDefaultValues() const {
    std::vector<std::string> out;
    for (const auto token :
         {kTLRReceiptValueCash, kTLRReceiptValueCheque, kTLRReceiptValueSwipe, kTLRReceiptValueICC,
          kTLRReceiptValueContactless, kTLRReceiptValueSale, kTLRReceiptValueRefund, kTLRReceiptValueNoCVM,
          kTLRReceiptValuePINAndSignatureVerified, kTLRReceiptValuePINVerified,
          kTLRReceiptValueSignatureVerified, kTLRReceiptValueConsumerDeviceVerification,
          kTLRReceiptValueApproved, kTLRReceiptValuePartialApproval, kTLRReceiptValueDeclined,
          kTLRReceiptValueRetentionReminder}) {
        // A token the layout has no text for is skipped; going through valueText would put
        // "(null)" into the list.
        if (const auto it = values_.find(std::string(token)); it != values_.end()) out.push_back(it->second);
    }
    return out;
}

std::string ReceiptData::valueText(std::string_view token) const {
    const auto it = values_.find(std::string(token));
    return it == values_.end() ? std::string("(null)") : it->second;
}

// Keeps the rule that a key in order_ has a field in the map, which rendering relies on. Add a key
// once: a second call replaces the field but appends the key again, so the new value would print
// at both places.
void ReceiptData::addField(std::string_view key, OptionalText label, OptionalText value,
                           std::int32_t inclusion) {
    receiptFields_.insert_or_assign(std::string(key),
                                    ReceiptField(std::move(label), std::move(value), inclusion));
    order_.emplace_back(key);
}

// Keeps the last four characters, so "12345678" becomes "****5678". An absent identifier gives the
// text "(null)", so the terminal line is printed in either case.
std::string ReceiptData::maskedTerminalId(const OptionalText& id) {
    if (!id) return "(null)";
    // Four asterisks whatever the length; an identifier of four characters or fewer shows whole.
    return "****" + (id->size() > 4 ? id->substr(id->size() - 4) : *id);
}

// Unlike the terminal mask, this returns an identifier of five characters or fewer unchanged,
// without asterisks, and an absent one stays absent. "1234567" becomes "*****34567"; the five
// asterisks do not show how many characters were dropped.
OptionalText ReceiptData::maskedMerchantId(const OptionalText& id) {
    if (!id || id->size() <= 5) return id;
    return "*****" + id->substr(id->size() - 5);
}

// The process type is the index into this table, so the order of the entries is fixed: 0 gives
// ICC, 3 contactless Visa, 5 cheque. Absence, not "(null)", is returned when there is no text,
// which lets the caller leave the line out.
OptionalText ReceiptData::transactionSourceValue(const TransactionDetails& d) const {
    static constexpr std::string_view kSources[] = {
        kTLRReceiptValueICC,         kTLRReceiptValueSwipe,
        kTLRReceiptValueContactless, kTLRReceiptValueVisaContactless,
        kTLRReceiptValueCash,        kTLRReceiptValueCheque};
    // Must come before the lookup, because the type indexes a six-entry array directly.
    if (d.processType() < 0 || d.processType() > 5) return std::nullopt;
    const auto it = values_.find(std::string(kSources[d.processType()]));
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// Process types 0 to 3 are the card sources in the table of transactionSourceValue; cash (4) and
// cheque (5) never count as lacking cardholder verification.
bool ReceiptData::isNoCvmTransaction() const {
    const auto& d = *details_;
    return !d.pinVerified() && !d.signatureVerified() && !d.consumerDeviceVerificationCarriedOut() &&
           d.processType() >= 0 && d.processType() <= 3;
}

// The sequence of addField calls is the print order, so moving a block moves its line on the
// receipt.
void ReceiptData::populateRecieptTop(const TransactionDetails& d) {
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
    // Type 0 prints as a sale and 1 as a refund; for other types the line is left out.
    if (d.transactionType() == 0 || d.transactionType() == 1) {
        addField(kTLRReceiptFieldTransactionType, std::nullopt,
                 valueText(d.transactionType() == 0 ? kTLRReceiptValueSale : kTLRReceiptValueRefund), 1);
    }
    if (d.gratuity() > 0) {
        addField(kTLRReceiptFieldGratuityAmount, std::string(kTLRReceiptLabelGratuity),
                 d.getGratuityAmountMajor(), 1);
    }
    // Among the fields, never in the print order.
    receiptFields_.insert_or_assign(
        std::string(kTLRReceiptFieldTransactionCurrency),
        ReceiptField(std::nullopt, d.currency() ? OptionalText(d.currency()->charCode()) : std::nullopt, 1));
    // The two amounts exclude each other: a partial approval shows the authorised part and has no
    // total line.
    if (d.result() == kTransactionResultPartiallyApproved) {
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
}

// Adds the lines in print order. populateRecieptMid is called between the reference and the
// terminal number, so a layout that overrides it changes the lines at that point without repeating
// the rest.
void ReceiptData::populateRecieptData(const TransactionDetails& d) {
    const auto config = TilloraPropertiesImpl::init();
    populateRecieptTop(d);
    std::optional<std::string_view> cvm;
    // A declined signature outside the US layout blocks the "no verification" text. If none of the
    // verification flags is set either, the branches below fail too and the receipt has no
    // verification line.
    if ((!d.signatureDeclined() || isUsLayout()) && isNoCvmTransaction()) {
        cvm = kTLRReceiptValueNoCVM;
    } else if (d.pinVerified() && d.signatureVerified()) {
        // Tested before the single checks; otherwise a transaction with both PIN and signature
        // would print as "PIN VERIFIED".
        cvm = kTLRReceiptValuePINAndSignatureVerified;
    } else if (d.pinVerified()) {
        cvm = kTLRReceiptValuePINVerified;
    } else if (d.signatureVerified()) {
        cvm = kTLRReceiptValueSignatureVerified;
    } else if (d.consumerDeviceVerificationCarriedOut()) {
        cvm = kTLRReceiptValueConsumerDeviceVerification;
    }
    if (cvm) addField(kTLRReceiptFieldCVM, std::nullopt, valueText(*cvm), 1);
    // The result is used directly as the array index, so the constants from approved to declined
    // must be 0, 1 and 2 in the order of this table. A result outside the range gets no line.
    if (d.result() >= kTransactionResultApproved && d.result() <= kTransactionResultDeclined) {
        static constexpr std::string_view kResults[] = {
            kTLRReceiptValueApproved, kTLRReceiptValuePartialApproval, kTLRReceiptValueDeclined};
        addField(kTLRReceiptFieldTransactionResult, std::nullopt, valueText(kResults[d.result()]), 1);
    }
    if (d.authCode())
        addField(kTLRReceiptFieldAuthCode, std::string(kTLRReceiptLabelAuthCode), d.authCode(), 1);
    // Prints at most the first 12 characters: "ABCDEFGHIJKLMNOP" is cut to "ABCDEFGHIJKL", and a
    // shorter reference is kept whole.
    if (const auto& ref = d.vureDuduReference()) {
        addField(kTLRReceiptFieldVureDuduReference, std::string(kTLRReceiptLabelVureDuduReference),
                 ref->substr(0, 12), 1);
    }
    populateRecieptMid(d);
    addField(kTLRReceiptFieldTerminalID, std::string(kTLRReceiptLabelTerminalID),
             maskedTerminalId(d.terminalIdentifier()), 1);
    addField(kTLRReceiptFieldDateTime, std::nullopt, d.dateTime(), 1);
    addField(kTLRReceiptFieldRetentionReminder, std::nullopt, valueText(kTLRReceiptValueRetentionReminder),
             2);
    if (config->receiptFooter()) addField(kTLRReceiptFieldFooter, std::nullopt, config->receiptFooter(), 2);
}

void ReceiptData::populateRecieptMid(const TransactionDetails& d) {
    if (const auto mid = d.getMerchantIdentifier()) {
        addField(kTLRReceiptFieldMerchantNumber, std::string(kTLRReceiptLabelMerchantNumber),
                 maskedMerchantId(mid), 1);
    }
}

// Gives the zero-based print position, ignoring ASCII case, or kNotFound. The currency field is in
// the map but not in the print order, so it is not found here.
std::size_t ReceiptData::indexOfReceiptFieldWithKey(std::string_view key) const {
    const auto wanted = asciiUpper(key);
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (asciiUpper(order_[i]) == wanted) return i;
    }
    return kNotFound;
}

// Writes the layout's imposed labels into the stored fields, so that callers reading the fields
// directly see them as well; the base label lookup applies them anyway. It works on existing
// fields and so belongs after population.
void ReceiptData::updateReceiptFieldLabels() {
    for (const auto& key : order_) {
        const auto imposed = mandatoryReceiptLabels_.find(key);
        const auto field = receiptFields_.find(key);
        if (imposed == mandatoryReceiptLabels_.end() || field == receiptFields_.end()) continue;
        if (field->second.labelString() == imposed->second) continue;
        // ReceiptField has no setters, so the field is replaced whole, with value and inclusion
        // carried over.
        field->second = ReceiptField(imposed->second, field->second.value(), field->second.inclusion());
    }
}

// Returns copies sorted by key, not in print order. The mandatory set includes the currency field,
// which has no printed line.
ReceiptData::Fields ReceiptData::fieldsOfInclusion(std::int32_t inclusion) const {
    Fields out;
    for (const auto& [key, field] : receiptFields_) {
        if (field.inclusion() == inclusion) out.insert_or_assign(key, field);
    }
    return out;
}

// Three sources in falling priority: the layout's imposed label, the host's replacement, then the
// label stored with the field. An imposed label cannot be reworded by the host.
OptionalText ReceiptData::getLabelForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                             const ReceiptTextManager* textManager) const {
    if (const auto it = mandatoryReceiptLabels_.find(std::string(key)); it != mandatoryReceiptLabels_.end()) {
        return it->second;
    }
    if (textManager) {
        static const std::pair<std::string_view, TextOp> kLabels[] = {
            {kTLRReceiptFieldMaskedCardNumber, &ReceiptTextManager::getCardText},
            {kTLRReceiptFieldPANSequenceNumber, &ReceiptTextManager::getPanSequenceNoText},
            {kTLRReceiptFieldGratuityAmount, &ReceiptTextManager::getGratuityText},
            {kTLRReceiptFieldTransactionTotal, &ReceiptTextManager::getTotalText},
            {kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount,
             &ReceiptTextManager::getAvailableOfflineSpendingAmountText},
            {kTLRReceiptFieldTransactionPartialAmountAuthorised,
             &ReceiptTextManager::getPartialAmountAuthorisedText},
            {kTLRReceiptFieldAuthCode, &ReceiptTextManager::getAuthCodeText},
            {kTLRReceiptFieldVureDuduReference, &ReceiptTextManager::getReferenceText},
            {kTLRReceiptFieldMerchantNumber, &ReceiptTextManager::getMerchantText},
            {kTLRReceiptFieldTerminalActionCodeDefault, &ReceiptTextManager::getTacDefaultText},
            {kTLRReceiptFieldTerminalActionCodeDenial, &ReceiptTextManager::getTacDenialText},
            {kTLRReceiptFieldTerminalActionCodeOnline, &ReceiptTextManager::getTacOnlineText},
        };
        for (const auto& [k, op] : kLabels) {
            if (k != key) continue;
            // An empty text still counts as an answer and would print as a bare ": "; only an
            // absent one falls back to the stored label.
            if (auto text = (textManager->*op)()) return text;
            break;
        }
    }
    return field.labelString();
}

// Decides by the value's text whether the host may replace it, and by the key whether a currency
// is added. "SWIPE" and "ICC" count as defaults but have no entry in the table below, so they keep
// their own text.
OptionalText ReceiptData::getValueForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                             const ReceiptTextManager* textManager) const {
    OptionalText value = field.value();
    const bool isDefault = value && std::find(defaults_.begin(), defaults_.end(), *value) != defaults_.end();
    if (isDefault && textManager) {
        static const std::pair<std::string_view, TextOp> kValues[] = {
            {kTLRReceiptValueCash, &ReceiptTextManager::getCashText},
            {kTLRReceiptValueCheque, &ReceiptTextManager::getChequeText},
            {kTLRReceiptValueContactless, &ReceiptTextManager::getContactlessText},
            {kTLRReceiptValueSale, &ReceiptTextManager::getSaleText},
            {kTLRReceiptValueRefund, &ReceiptTextManager::getRefundText},
            {kTLRReceiptValuePINAndSignatureVerified, &ReceiptTextManager::getPINAndSignatureVerifiedText},
            {kTLRReceiptValuePINVerified, &ReceiptTextManager::getPINVerifiedText},
            {kTLRReceiptValueSignatureVerified, &ReceiptTextManager::getSignatureVerifiedText},
            {kTLRReceiptValueConsumerDeviceVerification,
             &ReceiptTextManager::getConsumerDeviceVerificationText},
            {kTLRReceiptValueNoCVM, &ReceiptTextManager::getNoCardholderVerificationText},
            {kTLRReceiptValueApproved, &ReceiptTextManager::getApprovedText},
            {kTLRReceiptValuePartialApproval, &ReceiptTextManager::getPartialApprovalText},
            {kTLRReceiptValueDeclined, &ReceiptTextManager::getDeclinedText},
            {kTLRReceiptValueRetentionReminder, &ReceiptTextManager::getRetentionReminderString},
        };
        // Works back from the text to its token: "REFUND" matches the table text of
        // kTLRReceiptValueRefund, so getRefundText is asked. The search ends at the first match
        // even if the host gives no text.
        for (const auto& [token, op] : kValues) {
            const auto it = values_.find(std::string(token));
            if (it == values_.end() || it->second != *value) continue;
            if (auto text = (textManager->*op)()) value = std::move(text);
            break;
        }
    }
    // Runs after any replacement. With currency code "GBP" and value "12.50" the result is
    // "GBP12.50", with no space between.
    if (isAmountKey(key)) {
        return textOrNull(details_->currency() ? OptionalText(details_->currency()->charCode())
                                               : std::nullopt) +
               textOrNull(value);
    }
    return value;
}

// Here an empty host text is treated like an absent one, unlike in the label and value lookups, so
// the copy is marked with the layout's own wording.
std::string ReceiptData::getReceiptLegendMerchantReceipt(const ReceiptTextManager* textManager,
                                                         bool merchantReceipt) const {
    if (textManager) {
        auto text = merchantReceipt ? textManager->getMerchantCopyText() : textManager->getCustomerCopyText();
        if (text && !text->empty()) return *text;
    }
    return valueText(merchantReceipt ? kTLRReceiptValueMerchantCopy : kTLRReceiptValueCustomerCopy);
}

// Prints one line for each key in order, such as "Auth Code: 123456", or the value alone when
// there is no label, then the copy legend and a blank line.
std::string ReceiptData::getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                                   bool merchantReceipt) const {
    std::string text;
    for (const auto& key : order_) {
        // The available offline amount goes on the customer's copy only; the field itself stays in
        // the receipt.
        if (merchantReceipt && key == kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount) continue;
        // Throws std::out_of_range for a key without a field, so a layout that edits order_
        // directly must keep it in step with the map.
        const auto& field = receiptFields_.at(key);
        const auto value = getValueForFieldWithKeyTextManager(field, key, textManager);
        const auto label = getLabelForFieldWithKeyTextManager(field, key, textManager);
        if (label) text += *label + ": ";
        text += textOrNull(value) + "\n";
    }
    return text + getReceiptLegendMerchantReceipt(textManager, merchantReceipt) + "\n\n";
}

}  // namespace vendamo
