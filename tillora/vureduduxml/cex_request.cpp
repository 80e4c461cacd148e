/*
 * Fills the optional lists of a request and turns the whole request into a readable dump. The add
 * methods here go through appendTo, which creates a list on its first non-null entry, so a list
 * that nobody filled stays absent. description() reads the fields one by one; secrets pass through
 * maskedOrNull, single records through describeRecord and lists through describeList, each of
 * which yields an optional text. addPropertyString writes that text as one line, and the helpers
 * keep "absent" apart from "present but empty" right through to the output.
 */
#include "tillora/vureduduxml/cex_request.h"

#include "tillora/codec/utf8_text.h"

namespace vendamo {
namespace {

// Changes the list in place. The entry comes by value, so the caller's share of ownership is moved
// into the list. T is deduced from both arguments, so an entry of another record type does not
// compile.
template <class T>
void appendTo(std::optional<std::vector<std::shared_ptr<T>>>& list, std::shared_ptr<T> entry) {
    // Has to come before the list is created: a null entry given to an absent list must leave it
    // absent, since description() prints an absent list and an empty one differently.
    if (!entry) return;
    // Only when absent: emplace() on an existing list would destroy the entries already in it.
    // Adding A, then null, then B gives a list of A and B.
    if (!list) list.emplace();
    list->push_back(std::move(entry));
}

// "label: value" or, for an absent value, "label:".
void addPropertyString(std::string& out, std::string_view label, const OptionalText& value) {
    out += label;
    // Tests presence, not content. A present but empty text gives the label, a colon and a space,
    // while an absent one gives the label and the colon alone.
    if (value) {
        out += ": ";
        out += *value;
    } else {
        out += ':';
    }
    out += '\n';
}

// Keeps an absent text absent, so the dump still shows whether a secret was set without showing
// the secret. The result is a new text; the field keeps its real value.
OptionalText maskedOrNull(const OptionalText& text) {
    if (!text) return std::nullopt;
    return maskedText(*text);
}

// Works for records whose description() returns a plain string or an optional one, as both convert
// to OptionalText. A null record becomes an absent value, for example the line "DeliveryName:".
template <class Record>
OptionalText describeRecord(const std::shared_ptr<Record>& record) {
    if (!record) return std::nullopt;
    return record->description();
}

// A product's dump is its description text, which may be absent.
std::string dumpText(const std::string& text) { return text; }
// The overload pair lets describeList treat both kinds of description() alike. Keep both above
// that template: for standard library argument types, its call finds only overloads declared
// before it.
std::string dumpText(const OptionalText& text) { return textOrNull(text); }

// Joins the descriptions in list order: two entries "a" and "b" give "a, b". An empty list gives
// an empty text, an absent list gives no value.
template <class Record>
OptionalText describeList(const std::optional<std::vector<std::shared_ptr<Record>>>& list) {
    if (!list) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out += ", ";
        // A null entry is printed as a marker and not dereferenced. The add methods in this file
        // drop nulls, but lists passed whole to a setter, and tags given to addIccTag, can still
        // contain them.
        out += (*list)[i] ? dumpText((*list)[i]->description()) : std::string("(null)");
    }
    return out;
}

}  // namespace

// Appends behind whatever setExtendedProperties stored earlier. The reverse order loses entries,
// because the setter replaces the whole list.
void CEXRequest::addExtendedProperty(std::shared_ptr<CEXExtendedProperty> property) {
    appendTo(extendedProperties_, std::move(property));
}

// Card holder, delivery and invoice contacts are kept in separate lists. An address added here
// does not show up in the other two.
void CEXRequest::addCardHolderEmailAddress(std::shared_ptr<CEXEmailAddress> address) {
    appendTo(cardHolderEmailAddresses_, std::move(address));
}

void CEXRequest::addCardHolderPhoneNumber(std::shared_ptr<CEXPhoneNumber> number) {
    appendTo(cardHolderPhoneNumbers_, std::move(number));
}

void CEXRequest::addDeliveryEmailAddress(std::shared_ptr<CEXEmailAddress> address) {
    appendTo(deliveryEmailAddresses_, std::move(address));
}

void CEXRequest::addDeliveryPhoneNumber(std::shared_ptr<CEXPhoneNumber> number) {
    appendTo(deliveryPhoneNumbers_, std::move(number));
}

void CEXRequest::addInvoiceEmailAddress(std::shared_ptr<CEXEmailAddress> address) {
    appendTo(invoiceEmailAddresses_, std::move(address));
}

void CEXRequest::addInvoicePhoneNumber(std::shared_ptr<CEXPhoneNumber> number) {
    appendTo(invoicePhoneNumbers_, std::move(number));
}

// Keeps the order of the calls and does not look for duplicates: the same product added twice is
// listed twice.
void CEXRequest::addProduct(std::shared_ptr<CEXProduct> product) { appendTo(products_, std::move(product)); }

// Adds one line per value, ordered by label with case ignored. A field new to the class appears
// only once a line is added here, and a secret one must go through maskedOrNull, because
// addPropertyString prints what it is given unchanged.
std::string CEXRequest::description() const {
    std::string out;
    addPropertyString(out, "REQUEST", std::string());
    addPropertyString(out, "Address", address_);
    addPropertyString(out, "Amount", amount_);
    // The table turns the enum value into its text. The wrapping std::string is always a present
    // value, so enum lines never take the "label:" form.
    addPropertyString(out, "AmountUnit", std::string(codeText(AmountUnitToString, amountUnit_)));
    addPropertyString(out, "AuthCode", authCode_);
    // Flags are printed as 0 or 1; a new request gives "AutoConfirm: 0".
    addPropertyString(out, "AutoConfirm", std::to_string(static_cast<int>(autoConfirm_)));
    addPropertyString(out, "BatchReference", batchReference_);
    addPropertyString(out, "CardHash", maskedOrNull(cardHash_));
    addPropertyString(out, "CardHolderAddress", describeRecord(cardHolderAddress_));
    addPropertyString(out, "CardHolderEmailAddresses", describeList(cardHolderEmailAddresses_));
    addPropertyString(out, "CardHolderName", describeRecord(cardHolderName_));
    addPropertyString(out, "CardHolderPhoneNumbers", describeList(cardHolderPhoneNumbers_));
    addPropertyString(out, "CardReference", maskedOrNull(cardReference_));
    addPropertyString(out, "Contactless", std::to_string(static_cast<int>(contactless_)));
    addPropertyString(out, "CSC", maskedOrNull(csc_));
    addPropertyString(out, "CurrencyCode", currencyCode_);
    addPropertyString(out, "DeliveryAddress", describeRecord(deliveryAddress_));
    addPropertyString(out, "DeliveryEmailAddresses", describeList(deliveryEmailAddresses_));
    addPropertyString(out, "DeliveryName", describeRecord(deliveryName_));
    addPropertyString(out, "DeliveryPhoneNumbers", describeList(deliveryPhoneNumbers_));
    addPropertyString(out, "ExpiryDate", expiryDate_);
    addPropertyString(out, "ExpiryDateFormat", expiryDateFormat_);
    addPropertyString(out, "ExtendedProperties", describeList(extendedProperties_));
    addPropertyString(out, "IccFallback", std::to_string(static_cast<int>(iccFallback_)));
    // The tag list is a plain vector, and template deduction does not convert it to the optional
    // that describeList expects, so it is wrapped here. This copies the pointers, not the tags.
    // With no tags the line still counts as present.
    addPropertyString(out, "ICCTags", describeList(std::optional(iccTags_)));
    addPropertyString(out, "IccType", iccType_);
    addPropertyString(out, "InvoiceAddress", describeRecord(invoiceAddress_));
    addPropertyString(out, "InvoiceEmailAddresses", describeList(invoiceEmailAddresses_));
    addPropertyString(out, "InvoiceName", describeRecord(invoiceName_));
    addPropertyString(out, "InvoicePhoneNumbers", describeList(invoicePhoneNumbers_));
    addPropertyString(out, "IssueNumber", issueNumber_);
    addPropertyString(out, "MachineReference", machineReference_);
    addPropertyString(out, "ManualType", manualType_);
    addPropertyString(out, "OfflineDataTimeFormat", offlineDateTimeFormat_);
    addPropertyString(out, "OfflineDateTime", offlineDateTime_);
    addPropertyString(out, "OriginatingIpAddress", originatingIpAddress_);
    addPropertyString(out, "PAN", maskedOrNull(pan_));
    addPropertyString(out, "Products", describeList(products_));
    addPropertyString(out, "RecurringActionDate", recurringActionDate_);
    addPropertyString(out, "RecurringActionDateFormat", recurringActionDateFormat_);
    addPropertyString(out, "RecurringFinalAmount", recurringFinalAmount_);
    addPropertyString(out, "RecurringFinalAmountUnit",
                      std::string(codeText(AmountUnitToString, recurringFinalAmountUnit_)));
    addPropertyString(out, "RecurringFinalDate", recurringFinalDate_);
    addPropertyString(out, "RecurringFinalDateFormat", recurringFinalDateFormat_);
    addPropertyString(out, "RecurringInitialAmount", recurringInitialAmount_);
    addPropertyString(out, "RecurringInitialAmountUnit",
                      std::string(codeText(AmountUnitToString, recurringInitialAmountUnit_)));
    addPropertyString(out, "RecurringInitialDate", recurringInitialDate_);
    addPropertyString(out, "RecurringInitialDateFormat", recurringInitialDateFormat_);
    addPropertyString(out, "RecurringRegularAmount", recurringRegularAmount_);
    addPropertyString(out, "RecurringRegularAmountUnit",
                      std::string(codeText(AmountUnitToString, recurringRegularAmountUnit_)));
    addPropertyString(out, "RecurringRegularEndDate", recurringRegularEndDate_);
    addPropertyString(out, "RecurringRegularEndDateFormat", recurringRegularEndDateFormat_);
    addPropertyString(out, "RecurringRegularFrequency",
                      std::string(codeText(FrequencyToString, recurringRegularFrequency_)));
    addPropertyString(out, "RecurringRegularFrequencyRounding",
                      std::string(codeText(FrequencyRoundingToString, recurringRegularFrequencyRounding_)));
    addPropertyString(out, "RecurringRegularMaximumPayments",
                      std::to_string(static_cast<int>(recurringRegularMaximumPayments_)));
    addPropertyString(out, "RecurringRegularStartDate", recurringRegularStartDate_);
    addPropertyString(out, "RecurringRegularStartDateFormat", recurringRegularStartDateFormat_);
    addPropertyString(out, "RequestType", std::string(codeText(RequestTypeToString, requestType_)));
    addPropertyString(out, "SoftwareName", softwareName_);
    addPropertyString(out, "SoftwareVersion", softwareVersion_);
    addPropertyString(out, "StartDate", startDate_);
    addPropertyString(out, "StartDateFormat", startDateFormat_);
    addPropertyString(out, "SubType", subType_);
    addPropertyString(out, "TerminalID", terminalId_);
    addPropertyString(
        out, "ThreeDSecureCardHolderEnrolled",
        std::string(codeText(ThreeDSecureCardHolderEnrolledToString, threeDSecureCardHolderEnrolled_)));
    addPropertyString(out, "ThreeDSecureECI", threeDSecureECI_);
    addPropertyString(out, "ThreeDSecureIAV", threeDSecureIAV_);
    addPropertyString(out, "ThreeDSecureIAVAlgorithm", threeDSecureIAVAlgorithm_);
    addPropertyString(out, "ThreeDSecureIAVFormat",
                      std::string(codeText(IAVFormatToString, threeDSecureIAVFormat_)));
    addPropertyString(
        out, "ThreeDSecureTransactionStatus",
        std::string(codeText(ThreeDSecureTransactionStatusToString, threeDSecureTransactionStatus_)));
    addPropertyString(out, "ThreeDSecureXID", threeDSecureXID_);
    addPropertyString(out, "ThreeDSecureXIDFormat",
                      std::string(codeText(XIDFormatToString, threeDSecureXIDFormat_)));
    // Each track is masked on its own, so the dump still tells which of the three were set.
    addPropertyString(out, "Track1", maskedOrNull(track1_));
    addPropertyString(out, "Track2", maskedOrNull(track2_));
    addPropertyString(out, "Track3", maskedOrNull(track3_));
    addPropertyString(out, "TransactionKey", maskedOrNull(transactionKey_));
    addPropertyString(out, "UserReference", userReference_);
    addPropertyString(out, "VoiceReferralResult",
                      std::string(codeText(VoiceReferralResultToString, voiceReferralResult_)));
    addPropertyString(out, "VoidReason", std::string(codeText(VoidReasonToString, voidReason_)));
    addPropertyString(out, "VureDuduReference", vureDuduReference_);
    addPropertyString(out, "ZipCode", zipCode_);
    // The last line ends in a newline as well, so text appended by a caller starts on a new line.
    return out;
}

}  // namespace vendamo
