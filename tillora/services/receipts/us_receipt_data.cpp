/*
 * Builds the part of a receipt that the US layouts share, with the tools their subclasses edit it
 * with. A receipt is held in two structures, order_ for the sequence of keys and receiptFields_
 * for the field of each key, and the insert and remove helpers change both together. Population
 * calls the base first, then collects the wanted card tags and places lines relative to keys
 * already in the order. At rendering, mandated texts are let through before other texts can
 * replace them.
 */
#include "tillora/services/receipts/us_receipt_data.h"

#include <algorithm>

#include "platform/core/ascii_case.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/services/merchant_account/tms_merchant_accounts_impl.h"
#include "tillora/services/receipts/receipt_text.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

using vplatform::asciiUpper;

// A malformed sequence shows as U+FFFD decoded from one non-ASCII byte. A genuine U+FFFD in the
// text takes three bytes and passes, which is why the step length is checked as well.
bool isValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const bool ascii = static_cast<unsigned char>(text[pos]) < 0x80;
        if (nextCodePoint(text, pos) == U'\uFFFD' && !ascii && pos - start == 1) return false;
    }
    return true;
}

// The authorisation response code is sent as the hex of its characters ("3030" is "00").
OptionalText arcText(const OptionalText& hex) {
    // Text that is not hex gives an empty value, and bytes that are not UTF-8 give none; the line
    // is added to the receipt in both cases.
    const auto bytes = TlvUtils::hexToBytes(hex.value_or(""));
    if (!bytes) return std::string();
    const std::string text(bytes->begin(), bytes->end());
    if (!isValidUtf8(text)) return std::nullopt;
    return asciiUpper(text);
}

}  // namespace

std::map<std::string, std::string> UsReceiptData::createValues() {
    auto values = ReceiptData::createValues();
    values[std::string(kTLRReceiptValueCard)] = "CARD";
    values[std::string(kTLRReceiptValueIssuer)] = "ISSUER";
    return values;
}

// The texts themselves are listed, not their keys, because isMandated compares what is about to be
// printed.
std::vector<std::string> UsReceiptData::createMandatedValues() {
    return {valueText(kTLRReceiptValueCard), valueText(kTLRReceiptValueIssuer)};
}

// Ids are in upper case, prefix included, to match the upper-cased tag in populateIccTags. 0X4F is
// collected in receiptIccTags_ but gets no line in populateRecieptData.
std::vector<std::string> UsReceiptData::createRequiredIccIds() {
    return {"0X4F", "0X95", "0X9F10", "0X9B", "0X8A"};
}

bool UsReceiptData::isMandated(const OptionalText& value) const {
    return value &&
           std::find(mandatedValues_.begin(), mandatedValues_.end(), *value) != mandatedValues_.end();
}

void UsReceiptData::populateRecieptData(const TransactionDetails& d) {
    ReceiptData::populateRecieptData(d);
    // Both lists are set before the early return, so mandated texts also hold for process types
    // that get no chip lines.
    mandatedValues_ = createMandatedValues();
    iccIDs_ = createRequiredIccIds();
    if (d.processType() != 0 && d.processType() != 2 && d.processType() != 3) return;
    // An offline transaction names the card as the authoriser, an online one the issuer. The line
    // follows the CVM line, or goes last if there is none.
    insertReceiptFieldAfterFieldAfterKey(
        kTLRReceiptFieldAuthMode,
        ReceiptField(std::string(kTLRReceiptLabelAuthMode),
                     valueText(d.isOffline() ? kTLRReceiptValueCard : kTLRReceiptValueIssuer), 1),
        kTLRReceiptFieldCVM);
    populateIccTags();
    struct Line {
        const char* id;
        std::string_view key;
        std::string_view label;
    };
    static constexpr Line kLines[] = {
        {"0X95", kTLRReceiptFieldTerminalVerificationResult, kTLRReceiptLabelTvr},
        {"0X9F10", kTLRReceiptFieldIssuerApplicationData, kTLRReceiptLabelIad},
        {"0X9B", kTLRReceiptFieldTransactionStatusInformation, kTLRReceiptLabelTsi},
        {"0X8A", kTLRReceiptFieldAuthorisationResponseCode, kTLRReceiptLabelArc},
    };
    Fields fields;
    // Carries the order of kLines into the receipt. A tag that was not collected leaves no gap, as
    // keys and fields are added together.
    std::vector<std::string> keys;
    for (const auto& line : kLines) {
        const auto it = receiptIccTags_.find(line.id);
        if (it == receiptIccTags_.end()) continue;
        const auto& value = it->second->value();
        OptionalText text = line.key == kTLRReceiptFieldAuthorisationResponseCode
                                ? arcText(value)
                                : OptionalText(asciiUpper(value.value_or("")));
        fields.insert_or_assign(std::string(line.key),
                                ReceiptField(std::string(line.label), std::move(text), 1));
        keys.emplace_back(line.key);
    }
    if (!fields.empty())
        insertAllReceiptFieldsAfterFieldOrderAfterKey(fields, keys, kTLRReceiptFieldApplicationId);
}

void UsReceiptData::populateIccTags() {
    for (const auto& tag : details_->iccTags()) {
        if (!tag || !tag->tag()) continue;
        const auto id = asciiUpper(*tag->tag());
        if (std::find(iccIDs_.begin(), iccIDs_.end(), id) != iccIDs_.end()) receiptIccTags_[id] = tag;
    }
}

// An index from 0 to size - 1 puts the key before the one now there; any other, negative ones
// included, appends it. An existing key is not looked for: it would get a second place while its
// field is replaced.
void UsReceiptData::insertReceiptFieldFieldOrderIndex(std::string_view key, ReceiptField field,
                                                      std::int64_t orderIndex) {
    if (orderIndex >= 0 && static_cast<std::size_t>(orderIndex) < order_.size()) {
        order_.insert(order_.begin() + orderIndex, std::string(key));
    } else {
        order_.emplace_back(key);
    }
    receiptFields_.insert_or_assign(std::string(key), std::move(field));
}

void UsReceiptData::insertReceiptFieldAfterFieldAfterKey(std::string_view key, ReceiptField field,
                                                         std::string_view afterKey) {
    const auto p = indexOfReceiptFieldWithKey(afterKey);
    // With the anchor at index 4 the key goes to 5; without it, size + 1 falls outside the order
    // and appends.
    const auto at = p == kNotFound ? order_.size() + 1 : p + 1;
    insertReceiptFieldFieldOrderIndex(key, std::move(field), static_cast<std::int64_t>(at));
}

void UsReceiptData::insertAllReceiptFieldsAfterFieldOrderAfterKey(const Fields& fields,
                                                                  const std::vector<std::string>& keys,
                                                                  std::string_view afterKey) {
    const auto p = indexOfReceiptFieldWithKey(afterKey);
    // With the anchor at index 4, three keys go to 5, 6 and 7. Without it, the first index is size
    // + 2, and since the order grows by one per insert as n does, later indexes stay past the end
    // too and the keys are appended in sequence.
    const auto c = p == kNotFound ? order_.size() + 1 : p;
    for (std::size_t n = 0; n < keys.size(); ++n) {
        const auto it = fields.find(keys[n]);
        if (it == fields.end()) continue;
        insertReceiptFieldFieldOrderIndex(keys[n], it->second, static_cast<std::int64_t>(c + n + 1));
    }
}

// Both structures must lose the key: one left in order_ alone would make a renderer that reads
// receiptFields_ with at() throw. An unknown key changes nothing.
void UsReceiptData::removeReceiptField(std::string_view key) {
    std::erase(order_, std::string(key));
    receiptFields_.erase(std::string(key));
}

void UsReceiptData::replaceReceiptField(std::string_view key, ReceiptField field) {
    const auto it = receiptFields_.find(std::string(key));
    if (it != receiptFields_.end()) it->second = std::move(field);
}

void UsReceiptData::applyFallbackSwipeSource() {
    if (details_->processType() != 1 || !details_->isFallback()) return;
    replaceReceiptField(kTLRReceiptFieldTransactionSource,
                        ReceiptField(std::nullopt, valueText(kTLRReceiptValueFSwipe), 1));
}

void UsReceiptData::insertCardSchemeLine() {
    // The line is left out when the accounts are of another implementation, no account fits, or
    // the account has no scheme for the card number.
    const auto accounts =
        std::dynamic_pointer_cast<TmsMerchantAccountsImpl>(TilloraPropertiesImpl::init()->merchantAccounts());
    if (!accounts) return;
    const auto pan = details_->getFullMaskPan();
    const auto account = accounts->findMerchantAccountByPaymentMethod(
        kTLRPaymentMethodCard, details_->currency(), details_->applicationIdentifier(), pan);
    const auto* scheme = account ? account->getCardSchemeForIin(pan) : nullptr;
    if (!scheme) return;
    insertReceiptFieldAfterFieldAfterKey(kTLRReceiptFieldCardScheme,
                                         ReceiptField(std::nullopt, scheme->label(), 1),
                                         kTLRReceiptFieldMerchantNameAndAddress);
}

ReceiptField UsReceiptData::agreementField() const {
    return ReceiptField(std::nullopt, valueText(kTLRReceiptValueAgreement), 1);
}

OptionalText UsReceiptData::getValueForFieldWithKeyTextManager(const ReceiptField& field,
                                                               std::string_view key,
                                                               const ReceiptTextManager* textManager) const {
    // Checked first so that neither the amount prefix nor the base's lookup can alter a mandated
    // text.
    if (isMandated(field.value())) return field.value();
    if (key == kTLRReceiptFieldTransactionTotal ||
        key == kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount ||
        key == kTLRReceiptFieldTransactionPartialAmountAuthorised || key == kTLRReceiptFieldGratuityAmount) {
        // Code USD, symbol $ and value 12.50 give USD$12.50; without a currency the prefix is the
        // literal (null)(null).
        const auto& currency = details_->currency();
        return (currency ? currency->charCode() + currency->symbol() : std::string("(null)(null)")) +
               textOrNull(field.value());
    }
    return ReceiptData::getValueForFieldWithKeyTextManager(field, key, textManager);
}

std::string UsReceiptData::signRequestCaption(const ReceiptTextManager* textManager) const {
    const auto request = valueText(kTLRReceiptValueSignRequest);
    if (isMandated(request)) return request;
    if (textManager) {
        if (auto text = textManager->getPleaseSignBelowText()) return *text;
    }
    return request;
}

std::string UsReceiptData::getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager* textManager,
                                                                       bool) const {
    // The first line break ends the caption and the other four leave blank lines to sign in above
    // the dots.
    return asciiUpper(signRequestCaption(textManager)) + "\n\n\n\n\n.............................\n";
}

}  // namespace vendamo
