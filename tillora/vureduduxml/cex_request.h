/*
 * Holds the values of one gateway request between the code that fills it and the code that sends
 * it. A new object starts from the defaults given at the fields; the setters only store, without
 * checking a value or adjusting related ones. validate(), generateRequestXml() and description()
 * are const and work from the stored state, so the usual order is fill, validate, then write, and
 * the caller has to keep to it. A missing value is an absent optional, a null pointer or an enum's
 * own unset or empty value, depending on the field. Records are held by shared pointer, so a
 * caller that keeps one can still change it from outside.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_code_tables.h"
#include "tillora/vureduduxml/cex_dcc.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/cex_xml_writer.h"

namespace vendamo {

// Sub-type texts of the requests that take one (compared exactly, with case).
inline constexpr std::string_view SubTypeCash = "Cash";
inline constexpr std::string_view SubTypeCheque = "Cheque";
// The text is shorter than the constant's name: the words for the request kind appear in the name
// only. Store the constant's text as the sub-type, not its name.
inline constexpr std::string_view SubTypeICCManagementPublicKeyUpdate = "PublicKeyUpdate";
inline constexpr std::string_view SubTypeQueryCardScheme = "CardScheme";
inline constexpr std::string_view SubTypeQueryFraudState = "FraudState";
inline constexpr std::string_view SubTypeQuerySettlementState = "SettlementState";
inline constexpr std::string_view SubTypeQuerySupportedCardScheme = "SupportedCardScheme";
// The three recurring sub-types share the one subType_ field with all the others, so a request
// holds one sub-type at a time.
inline constexpr std::string_view SubTypeRecurringAdHoc = "AdHoc";
inline constexpr std::string_view SubTypeRecurringCancel = "Cancel";
inline constexpr std::string_view SubTypeRecurringSetup = "Setup";
inline constexpr std::string_view SubTypeUpdateFraud = "Fraud";

// One gateway request in memory: every value a request document can carry, with the defaults a new
// request starts with. It is filled, validated and written on one thread (the one that sends it)
// and then dropped; it takes no lock, so it must not be shared between threads.
class CEXRequest {
  public:
    using IccTagList = std::vector<std::shared_ptr<CEXIccTag>>;
    using ExtendedPropertyList = std::vector<std::shared_ptr<CEXExtendedProperty>>;

    // Belongs to the class and not to a request, so no setter changes it. It is text with three
    // parts; comparing it as text would place "1.10.0" before "1.5.0".
    static constexpr std::string_view kVureDuduXmlVersion = "1.5.0";

    // Message.
    CEXRequestType requestType() const { return requestType_; }
    // Leaves the sub-type as it is. Code that changes the type of a request already filled must
    // also set or clear subType_, or the old sub-type stays with the new type.
    void setRequestType(CEXRequestType value) { requestType_ = value; }
    const OptionalText& subType() const { return subType_; }
    // Like the other text setters, takes its argument by value and moves it in, so a temporary is
    // not copied again. Passing std::nullopt makes the value absent.
    void setSubType(OptionalText value) { subType_ = std::move(value); }
    bool autoConfirm() const { return autoConfirm_; }
    // Independent of allowMultipleConfirms_: setting one flag never changes the other.
    void setAutoConfirm(bool value) { autoConfirm_ = value; }
    bool allowMultipleConfirms() const { return allowMultipleConfirms_; }
    void setAllowMultipleConfirms(bool value) { allowMultipleConfirms_ = value; }
    const OptionalText& userReference() const { return userReference_; }
    void setUserReference(OptionalText value) { userReference_ = std::move(value); }
    const OptionalText& batchReference() const { return batchReference_; }
    void setBatchReference(OptionalText value) { batchReference_ = std::move(value); }
    const OptionalText& vureDuduReference() const { return vureDuduReference_; }
    void setVureDuduReference(OptionalText value) { vureDuduReference_ = std::move(value); }
    const OptionalText& authCode() const { return authCode_; }
    void setAuthCode(OptionalText value) { authCode_ = std::move(value); }
    const OptionalText& offlineDateTime() const { return offlineDateTime_; }
    // Stored as given. The text has to be written in the pattern held by offlineDateTimeFormat_,
    // since changing either one does not convert the other.
    void setOfflineDateTime(OptionalText value) { offlineDateTime_ = std::move(value); }
    const OptionalText& offlineDateTimeFormat() const { return offlineDateTimeFormat_; }
    void setOfflineDateTimeFormat(OptionalText value) { offlineDateTimeFormat_ = std::move(value); }
    CEXVoiceReferralResult voiceReferralResult() const { return voiceReferralResult_; }
    // There is no separate call to clear this: set CEXVoiceReferralResultUnset again. The void
    // reason works the same way with its own unset value.
    void setVoiceReferralResult(CEXVoiceReferralResult value) { voiceReferralResult_ = value; }
    CEXVoidReason voidReason() const { return voidReason_; }
    void setVoidReason(CEXVoidReason value) { voidReason_ = value; }
    const OptionalText& originatingIpAddress() const { return originatingIpAddress_; }
    void setOriginatingIpAddress(OptionalText value) { originatingIpAddress_ = std::move(value); }

    // Amounts.
    const OptionalText& amount() const { return amount_; }
    // Kept as text, so no rounding happens here. The unit is a separate field and nothing is
    // rescaled: after setAmount("1050"), a call to setAmountUnit leaves the text "1050" and
    // changes only how it is to be read.
    void setAmount(OptionalText value) { amount_ = std::move(value); }
    CEXAmountUnit amountUnit() const { return amountUnit_; }
    void setAmountUnit(CEXAmountUnit value) { amountUnit_ = value; }
    CEXAmountType amountType() const { return amountType_; }
    void setAmountType(CEXAmountType value) { amountType_ = value; }
    const OptionalText& amountTip() const { return amountTip_; }
    // The tip, the other amount and the transaction fee are stored beside amount_ and are neither
    // added to it nor taken from it here.
    void setAmountTip(OptionalText value) { amountTip_ = std::move(value); }
    const OptionalText& amountOther() const { return amountOther_; }
    void setAmountOther(OptionalText value) { amountOther_ = std::move(value); }
    const OptionalText& amountOtherTransactionFee() const { return amountOtherTransactionFee_; }
    void setAmountOtherTransactionFee(OptionalText value) { amountOtherTransactionFee_ = std::move(value); }
    const OptionalText& currencyCode() const { return currencyCode_; }
    void setCurrencyCode(OptionalText value) { currencyCode_ = std::move(value); }
    const std::shared_ptr<CEXDcc>& cexDcc() const { return cexDcc_; }
    // Shares the object with the caller, so a change made through the caller's pointer after this
    // call is seen by the request too. Null removes it.
    void setCexDcc(std::shared_ptr<CEXDcc> value) { cexDcc_ = std::move(value); }
    const std::optional<std::vector<std::shared_ptr<CEXProduct>>>& products() const { return products_; }
    // Replaces the whole list, including products added earlier. std::nullopt makes it absent,
    // while an empty vector makes it present with no entries. Null entries are stored as they
    // come, unlike in addProduct().
    void setProducts(std::optional<std::vector<std::shared_ptr<CEXProduct>>> value) {
        products_ = std::move(value);
    }

    // Terminal.
    const OptionalText& terminalId() const { return terminalId_; }
    void setTerminalId(OptionalText value) { terminalId_ = std::move(value); }
    // Returns the real key. Masking happens only in description(), so code that logs a request
    // should use the dump and not this getter.
    const OptionalText& transactionKey() const { return transactionKey_; }
    void setTransactionKey(OptionalText value) { transactionKey_ = std::move(value); }
    const OptionalText& machineReference() const { return machineReference_; }
    void setMachineReference(OptionalText value) { machineReference_ = std::move(value); }
    const OptionalText& softwareName() const { return softwareName_; }
    void setSoftwareName(OptionalText value) { softwareName_ = std::move(value); }
    const OptionalText& softwareVersion() const { return softwareVersion_; }
    void setSoftwareVersion(OptionalText value) { softwareVersion_ = std::move(value); }
    // Null until set, so check it before use. The reference is to the request's own pointer; copy
    // the pointer to keep the object alive beyond the request.
    const std::shared_ptr<CEXPointOfInteraction>& pointOfInteraction() const { return pointOfInteraction_; }
    void setPointOfInteraction(std::shared_ptr<CEXPointOfInteraction> value) {
        pointOfInteraction_ = std::move(value);
    }

    // Card details.
    const OptionalText& iccType() const { return iccType_; }
    // Passing std::nullopt removes the default text and does not bring it back, as the getter has
    // no fallback. This goes for the other texts that start with a default too.
    void setIccType(OptionalText value) { iccType_ = std::move(value); }
    // A plain flag without an "unknown" state: a request on which it was never set looks the same
    // as one where it was set to false.
    bool contactless() const { return contactless_; }
    void setContactless(bool value) { contactless_ = value; }
    bool iccFallback() const { return iccFallback_; }
    void setIccFallback(bool value) { iccFallback_ = value; }
    const OptionalText& track1() const { return track1_; }
    // The tracks are stored as given. Setting one fills neither the card number nor the expiry
    // date, which have setters of their own.
    void setTrack1(OptionalText value) { track1_ = std::move(value); }
    const OptionalText& track2() const { return track2_; }
    void setTrack2(OptionalText value) { track2_ = std::move(value); }
    const OptionalText& track3() const { return track3_; }
    void setTrack3(OptionalText value) { track3_ = std::move(value); }
    // Returns the full card number by reference. The reference follows later calls of setPan() and
    // must not outlive the request, so take a copy if the value is needed longer.
    const OptionalText& pan() const { return pan_; }
    void setPan(OptionalText value) { pan_ = std::move(value); }
    const OptionalText& expiryDate() const { return expiryDate_; }
    void setExpiryDate(OptionalText value) { expiryDate_ = std::move(value); }
    const OptionalText& expiryDateFormat() const { return expiryDateFormat_; }
    // Describes the text in expiryDate_ and converts nothing. Under the default "yyMM", December
    // 2027 is written "2712"; with "MMyy" the caller would have to store "1227".
    void setExpiryDateFormat(OptionalText value) { expiryDateFormat_ = std::move(value); }
    const OptionalText& startDate() const { return startDate_; }
    void setStartDate(OptionalText value) { startDate_ = std::move(value); }
    const OptionalText& startDateFormat() const { return startDateFormat_; }
    // Separate from the expiry date's format. A caller that changes one pattern and writes both
    // dates the same way must change the other as well.
    void setStartDateFormat(OptionalText value) { startDateFormat_ = std::move(value); }
    const OptionalText& issueNumber() const { return issueNumber_; }
    void setIssueNumber(OptionalText value) { issueNumber_ = std::move(value); }
    const OptionalText& manualType() const { return manualType_; }
    void setManualType(OptionalText value) { manualType_ = std::move(value); }
    const OptionalText& cardReference() const { return cardReference_; }
    void setCardReference(OptionalText value) { cardReference_ = std::move(value); }
    const OptionalText& cardHash() const { return cardHash_; }
    void setCardHash(OptionalText value) { cardHash_ = std::move(value); }
    const OptionalText& csc() const { return csc_; }
    void setCsc(OptionalText value) { csc_ = std::move(value); }
    const OptionalText& address() const { return address_; }
    // A single text, separate from the CEXAddress record in cardHolderAddress_. Setting one does
    // not fill the other, and the same goes for zipCode_.
    void setAddress(OptionalText value) { address_ = std::move(value); }
    const OptionalText& zipCode() const { return zipCode_; }
    void setZipCode(OptionalText value) { zipCode_ = std::move(value); }

    // 3-D Secure.
    CEXThreeDSecureCardHolderEnrolled threeDSecureCardHolderEnrolled() const {
        return threeDSecureCardHolderEnrolled_;
    }
    // The "not given" state is the enum's Empty value, not an absent optional, so pass that value
    // to clear the field.
    void setThreeDSecureCardHolderEnrolled(CEXThreeDSecureCardHolderEnrolled value) {
        threeDSecureCardHolderEnrolled_ = value;
    }
    CEXThreeDSecureTransactionStatus threeDSecureTransactionStatus() const {
        return threeDSecureTransactionStatus_;
    }
    void setThreeDSecureTransactionStatus(CEXThreeDSecureTransactionStatus value) {
        threeDSecureTransactionStatus_ = value;
    }
    const OptionalText& threeDSecureECI() const { return threeDSecureECI_; }
    void setThreeDSecureECI(OptionalText value) { threeDSecureECI_ = std::move(value); }
    const OptionalText& threeDSecureIAV() const { return threeDSecureIAV_; }
    void setThreeDSecureIAV(OptionalText value) { threeDSecureIAV_ = std::move(value); }
    const OptionalText& threeDSecureIAVAlgorithm() const { return threeDSecureIAVAlgorithm_; }
    void setThreeDSecureIAVAlgorithm(OptionalText value) { threeDSecureIAVAlgorithm_ = std::move(value); }
    CEXIAVFormat threeDSecureIAVFormat() const { return threeDSecureIAVFormat_; }
    // Only labels how the text in threeDSecureIAV_ is encoded; the text is not re-encoded. Set
    // both together when the encoding differs from the default.
    void setThreeDSecureIAVFormat(CEXIAVFormat value) { threeDSecureIAVFormat_ = value; }
    const OptionalText& threeDSecureXID() const { return threeDSecureXID_; }
    void setThreeDSecureXID(OptionalText value) { threeDSecureXID_ = std::move(value); }
    CEXXIDFormat threeDSecureXIDFormat() const { return threeDSecureXIDFormat_; }
    void setThreeDSecureXIDFormat(CEXXIDFormat value) { threeDSecureXIDFormat_ = value; }

    // Contacts.
    const std::shared_ptr<CEXAddress>& cardHolderAddress() const { return cardHolderAddress_; }
    // The card holder, delivery and invoice addresses are separate pointers and none stands in for
    // another. One object may be set for several of them, but a change to it then shows in all.
    void setCardHolderAddress(std::shared_ptr<CEXAddress> value) { cardHolderAddress_ = std::move(value); }
    const std::shared_ptr<CEXAddress>& deliveryAddress() const { return deliveryAddress_; }
    void setDeliveryAddress(std::shared_ptr<CEXAddress> value) { deliveryAddress_ = std::move(value); }
    const std::shared_ptr<CEXAddress>& invoiceAddress() const { return invoiceAddress_; }
    void setInvoiceAddress(std::shared_ptr<CEXAddress> value) { invoiceAddress_ = std::move(value); }
    const std::shared_ptr<CEXName>& cardHolderName() const { return cardHolderName_; }
    void setCardHolderName(std::shared_ptr<CEXName> value) { cardHolderName_ = std::move(value); }
    const std::shared_ptr<CEXName>& deliveryName() const { return deliveryName_; }
    void setDeliveryName(std::shared_ptr<CEXName> value) { deliveryName_ = std::move(value); }
    const std::shared_ptr<CEXName>& invoiceName() const { return invoiceName_; }
    void setInvoiceName(std::shared_ptr<CEXName> value) { invoiceName_ = std::move(value); }
    // Returns a reference to the live list. Adding an address can move the vector's storage, so do
    // not keep iterators or entry references across addCardHolderEmailAddress() or the setter.
    const std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>>& cardHolderEmailAddresses() const {
        return cardHolderEmailAddresses_;
    }
    // Replaces the list and keeps null entries, whereas the add method appends and drops them.
    // Call this first when using both.
    void setCardHolderEmailAddresses(std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>> value) {
        cardHolderEmailAddresses_ = std::move(value);
    }
    const std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>>& deliveryEmailAddresses() const {
        return deliveryEmailAddresses_;
    }
    void setDeliveryEmailAddresses(std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>> value) {
        deliveryEmailAddresses_ = std::move(value);
    }
    const std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>>& invoiceEmailAddresses() const {
        return invoiceEmailAddresses_;
    }
    void setInvoiceEmailAddresses(std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>> value) {
        invoiceEmailAddresses_ = std::move(value);
    }
    const std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>>& cardHolderPhoneNumbers() const {
        return cardHolderPhoneNumbers_;
    }
    // Accepts std::nullopt to go back to "no list", which the add method cannot do.
    void setCardHolderPhoneNumbers(std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>> value) {
        cardHolderPhoneNumbers_ = std::move(value);
    }
    const std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>>& deliveryPhoneNumbers() const {
        return deliveryPhoneNumbers_;
    }
    void setDeliveryPhoneNumbers(std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>> value) {
        deliveryPhoneNumbers_ = std::move(value);
    }
    const std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>>& invoicePhoneNumbers() const {
        return invoicePhoneNumbers_;
    }
    void setInvoicePhoneNumbers(std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>> value) {
        invoicePhoneNumbers_ = std::move(value);
    }

    // Recurring payments.
    const OptionalText& recurringActionDate() const { return recurringActionDate_; }
    void setRecurringActionDate(OptionalText value) { recurringActionDate_ = std::move(value); }
    const OptionalText& recurringActionDateFormat() const { return recurringActionDateFormat_; }
    // Starts absent, unlike the formats of the offline, expiry and start dates, so a caller that
    // sets the date has to set its pattern too if one is needed.
    void setRecurringActionDateFormat(OptionalText value) { recurringActionDateFormat_ = std::move(value); }
    const OptionalText& recurringInitialAmount() const { return recurringInitialAmount_; }
    void setRecurringInitialAmount(OptionalText value) { recurringInitialAmount_ = std::move(value); }
    CEXAmountUnit recurringInitialAmountUnit() const { return recurringInitialAmountUnit_; }
    // The initial, regular and final amounts each have their own unit. setAmountUnit() affects
    // none of them.
    void setRecurringInitialAmountUnit(CEXAmountUnit value) { recurringInitialAmountUnit_ = value; }
    const OptionalText& recurringInitialDate() const { return recurringInitialDate_; }
    void setRecurringInitialDate(OptionalText value) { recurringInitialDate_ = std::move(value); }
    const OptionalText& recurringInitialDateFormat() const { return recurringInitialDateFormat_; }
    void setRecurringInitialDateFormat(OptionalText value) { recurringInitialDateFormat_ = std::move(value); }
    const OptionalText& recurringRegularAmount() const { return recurringRegularAmount_; }
    void setRecurringRegularAmount(OptionalText value) { recurringRegularAmount_ = std::move(value); }
    CEXAmountUnit recurringRegularAmountUnit() const { return recurringRegularAmountUnit_; }
    void setRecurringRegularAmountUnit(CEXAmountUnit value) { recurringRegularAmountUnit_ = value; }
    CEXFrequency recurringRegularFrequency() const { return recurringRegularFrequency_; }
    // Stores the interval only. The rounding choice is a field of its own and keeps its value when
    // the frequency changes.
    void setRecurringRegularFrequency(CEXFrequency value) { recurringRegularFrequency_ = value; }
    CEXFrequencyRounding recurringRegularFrequencyRounding() const {
        return recurringRegularFrequencyRounding_;
    }
    void setRecurringRegularFrequencyRounding(CEXFrequencyRounding value) {
        recurringRegularFrequencyRounding_ = value;
    }
    std::int32_t recurringRegularMaximumPayments() const { return recurringRegularMaximumPayments_; }
    // Takes the number as it is, zero and negative values included; no range is enforced at this
    // point.
    void setRecurringRegularMaximumPayments(std::int32_t value) { recurringRegularMaximumPayments_ = value; }
    const OptionalText& recurringRegularStartDate() const { return recurringRegularStartDate_; }
    void setRecurringRegularStartDate(OptionalText value) { recurringRegularStartDate_ = std::move(value); }
    const OptionalText& recurringRegularStartDateFormat() const { return recurringRegularStartDateFormat_; }
    void setRecurringRegularStartDateFormat(OptionalText value) {
        recurringRegularStartDateFormat_ = std::move(value);
    }
    const OptionalText& recurringRegularEndDate() const { return recurringRegularEndDate_; }
    // Stored without comparing it with the start date, so the two may be set in either order.
    void setRecurringRegularEndDate(OptionalText value) { recurringRegularEndDate_ = std::move(value); }
    const OptionalText& recurringRegularEndDateFormat() const { return recurringRegularEndDateFormat_; }
    void setRecurringRegularEndDateFormat(OptionalText value) {
        recurringRegularEndDateFormat_ = std::move(value);
    }
    const OptionalText& recurringFinalAmount() const { return recurringFinalAmount_; }
    void setRecurringFinalAmount(OptionalText value) { recurringFinalAmount_ = std::move(value); }
    CEXAmountUnit recurringFinalAmountUnit() const { return recurringFinalAmountUnit_; }
    void setRecurringFinalAmountUnit(CEXAmountUnit value) { recurringFinalAmountUnit_ = value; }
    const OptionalText& recurringFinalDate() const { return recurringFinalDate_; }
    void setRecurringFinalDate(OptionalText value) { recurringFinalDate_ = std::move(value); }
    const OptionalText& recurringFinalDateFormat() const { return recurringFinalDateFormat_; }
    void setRecurringFinalDateFormat(OptionalText value) { recurringFinalDateFormat_ = std::move(value); }
    // ICC tags: the list always exists. Readers get a snapshot copy.
    IccTagList iccTags() const { return iccTags_; }
    // An absent argument becomes an empty list, which keeps the rule that the tag list always
    // exists. Tags added earlier are replaced.
    void setIccTags(std::optional<IccTagList> tags) { iccTags_ = tags ? std::move(*tags) : IccTagList(); }
    // Appends without a null check, unlike the other add methods. A null tag stays in the list, so
    // code that walks the tags must test each pointer.
    void addIccTag(std::shared_ptr<CEXIccTag> tag) { iccTags_.push_back(std::move(tag)); }

    // Extended properties: absent until set or added. Readers get a snapshot copy.
    std::optional<ExtendedPropertyList> extendedProperties() const { return extendedProperties_; }
    // Takes a plain list, so an empty one makes the properties present but empty. Once set, no
    // method of this class makes them absent again.
    void setExtendedProperties(ExtendedPropertyList properties) {
        extendedProperties_ = std::move(properties);
    }
    void addExtendedProperty(std::shared_ptr<CEXExtendedProperty> property);

    // Append one entry, creating the list when absent. A null entry is ignored.
    void addCardHolderEmailAddress(std::shared_ptr<CEXEmailAddress> address);
    void addCardHolderPhoneNumber(std::shared_ptr<CEXPhoneNumber> number);
    void addDeliveryEmailAddress(std::shared_ptr<CEXEmailAddress> address);
    void addDeliveryPhoneNumber(std::shared_ptr<CEXPhoneNumber> number);
    void addInvoiceEmailAddress(std::shared_ptr<CEXEmailAddress> address);
    void addInvoicePhoneNumber(std::shared_ptr<CEXPhoneNumber> number);
    void addProduct(std::shared_ptr<CEXProduct> product);

    // Nothing when every rule passes, else the error of the first rule that fails: domain
    // VureDuduXmlErrorDomain, code -1, the message under VureDuduXmlErrorKeyValidationError.
    std::optional<vplatform::Error> validate() const;

    // Writes the whole document into a fresh writer and returns it. Checks nothing: a request that
    // did not pass validate() is written as it stands.
    std::string generateRequestXml(CEXXmlWriter& writer) const;

    // A multi-line dump for diagnostics. The transaction key, card number, track data and card
    // security code are replaced by as many "*" as they have characters.
    std::string description() const;

    // Pattern tests of the validation rules; each matches the whole text, and an absent text
    // matches nothing.
    static vplatform::Error getErrorFor(std::string_view message);
    // These tests are static and take the value as an argument, so they can be used without a
    // request and do not depend on one that is only partly filled.
    static bool isLetterString(const OptionalText& text);
    static bool isNumericString(const OptionalText& text);
    static bool isValidAmount(const OptionalText& text);
    static bool isValidLuhn(const OptionalText& text);
    // Takes one whole code point. UTF-8 text has to be decoded first, as a single byte of a
    // multi-byte character is not a character in this sense.
    static bool isValidDateTimeFormatCharacter(char32_t character);
    static bool isValidEmailAddress(const OptionalText& text);

  private:
    // A new request already has a type: if setRequestType() is never called, it stays an auth
    // request.
    CEXRequestType requestType_ = CEXRequestTypeAuth;
    OptionalText subType_;
    bool autoConfirm_ = false;
    // Starts as true while autoConfirm_ starts as false, so a caller must switch this one off
    // explicitly.
    bool allowMultipleConfirms_ = true;
    OptionalText userReference_;
    OptionalText batchReference_;
    OptionalText vureDuduReference_;
    OptionalText authCode_;
    OptionalText offlineDateTime_;
    // Day, month and two-digit year, a space, then a 24-hour time. For example, 31 December 2024
    // at 23:59:58 is written "311224 235958".
    OptionalText offlineDateTimeFormat_ = "ddMMyy HHmmss";
    CEXVoiceReferralResult voiceReferralResult_ = CEXVoiceReferralResultUnset;
    CEXVoidReason voidReason_ = CEXVoidReasonUnset;
    OptionalText originatingIpAddress_;
    OptionalText amount_;
    // Applies to amount_ from the start, so a caller that stores an amount in another unit must
    // change this as well.
    CEXAmountUnit amountUnit_ = CEXAmountUnitMinor;
    CEXAmountType amountType_ = CEXAmountTypeUnknown;
    OptionalText amountTip_;
    OptionalText amountOther_;
    OptionalText amountOtherTransactionFee_;
    OptionalText currencyCode_;
    // The copy that the compiler generates for a request copies this pointer and not the object
    // behind it. Two copies of a request therefore share it, as they share the other records and
    // the list entries.
    std::shared_ptr<CEXDcc> cexDcc_;
    // Three states: absent, present but empty, and filled. Test the optional before reading its
    // size.
    std::optional<std::vector<std::shared_ptr<CEXProduct>>> products_;
    OptionalText terminalId_;
    OptionalText transactionKey_;
    OptionalText machineReference_;
    OptionalText softwareName_;
    OptionalText softwareVersion_;
    std::shared_ptr<CEXPointOfInteraction> pointOfInteraction_;
    OptionalText iccType_ = "EMV";
    bool contactless_ = false;
    bool iccFallback_ = false;
    OptionalText track1_;
    OptionalText track2_;
    OptionalText track3_;
    OptionalText pan_;
    OptionalText expiryDate_;
    // Year before month, as in "2712" for December 2027. A text stored month first needs another
    // pattern here.
    OptionalText expiryDateFormat_ = "yyMM";
    OptionalText startDate_;
    OptionalText startDateFormat_ = "yyMM";
    OptionalText issueNumber_;
    OptionalText manualType_ = "cnp";
    OptionalText cardReference_;
    OptionalText cardHash_;
    OptionalText csc_;
    OptionalText address_;
    OptionalText zipCode_;
    CEXThreeDSecureCardHolderEnrolled threeDSecureCardHolderEnrolled_ =
        CEXThreeDSecureCardHolderEnrolledEmpty;
    CEXThreeDSecureTransactionStatus threeDSecureTransactionStatus_ = CEXThreeDSecureTransactionStatusEmpty;
    OptionalText threeDSecureECI_;
    OptionalText threeDSecureIAV_;
    OptionalText threeDSecureIAVAlgorithm_;
    // The default here is Base64, while the XID's default is Ascii. A caller that encodes both
    // values alike must set at least one of the two formats.
    CEXIAVFormat threeDSecureIAVFormat_ = CEXIAVFormatBase64;
    OptionalText threeDSecureXID_;
    CEXXIDFormat threeDSecureXIDFormat_ = CEXXIDFormatAscii;
    std::shared_ptr<CEXAddress> cardHolderAddress_;
    std::shared_ptr<CEXAddress> deliveryAddress_;
    std::shared_ptr<CEXAddress> invoiceAddress_;
    std::shared_ptr<CEXName> cardHolderName_;
    std::shared_ptr<CEXName> deliveryName_;
    std::shared_ptr<CEXName> invoiceName_;
    // Absent in a new request. The first non-null address passed to the add method creates the
    // list.
    std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>> cardHolderEmailAddresses_;
    std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>> deliveryEmailAddresses_;
    std::optional<std::vector<std::shared_ptr<CEXEmailAddress>>> invoiceEmailAddresses_;
    std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>> cardHolderPhoneNumbers_;
    std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>> deliveryPhoneNumbers_;
    std::optional<std::vector<std::shared_ptr<CEXPhoneNumber>>> invoicePhoneNumbers_;
    OptionalText recurringActionDate_;
    OptionalText recurringActionDateFormat_;
    OptionalText recurringInitialAmount_;
    CEXAmountUnit recurringInitialAmountUnit_ = CEXAmountUnitMinor;
    OptionalText recurringInitialDate_;
    OptionalText recurringInitialDateFormat_;
    OptionalText recurringRegularAmount_;
    CEXAmountUnit recurringRegularAmountUnit_ = CEXAmountUnitMinor;
    CEXFrequency recurringRegularFrequency_ = CEXFrequencyUnset;
    // Already has a usable value although the frequency itself starts unset, so a set rounding
    // does not mean that a frequency was chosen.
    CEXFrequencyRounding recurringRegularFrequencyRounding_ = CEXFrequencyRoundingDown;
    // Zero is also what a request has when nobody set a limit; the two cases cannot be told apart
    // from this field.
    std::int32_t recurringRegularMaximumPayments_ = 0;
    OptionalText recurringRegularStartDate_;
    OptionalText recurringRegularStartDateFormat_;
    OptionalText recurringRegularEndDate_;
    OptionalText recurringRegularEndDateFormat_;
    OptionalText recurringFinalAmount_;
    CEXAmountUnit recurringFinalAmountUnit_ = CEXAmountUnitMinor;
    OptionalText recurringFinalDate_;
    OptionalText recurringFinalDateFormat_;
    // A plain vector and not an optional, so "no tags" has the single form of an empty list. The
    // getter copies the vector but not the tags: a caller's copy keeps its length when tags are
    // added later, yet points to the same tag objects.
    IccTagList iccTags_;
    // Optional, unlike the tag list above, so code that reads it has to handle the absent case
    // before walking the entries.
    std::optional<ExtendedPropertyList> extendedProperties_;
};

}  // namespace vendamo
