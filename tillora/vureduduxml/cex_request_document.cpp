/*
 * Turns a CEXRequest into its VureDuduXML text. CEXRequest::generateRequestXml at the end wraps
 * the request and a caller's writer in a DocumentWriter, whose write() walks the tree from top to
 * bottom and sends each piece straight to the writer. There is no tree in memory, so the order of
 * the calls is the order of the output, and each opened element must be closed by the same method
 * before it returns. Attributes go out right after their element is opened, ahead of its text or
 * children. Fields that are not set are mostly left out together with their wrapper elements, and
 * an enumerated value becomes text through codeText.
 */
#include "tillora/vureduduxml/cex_request.h"
#include "tillora/vureduduxml/cex_sdk_info.h"

namespace vendamo {
namespace {

// A list can be lacking in three ways: the optional is unset, the vector has no entries, or an
// entry is a null pointer. Code that walks one has to handle each of them.
template <class T>
using List = std::optional<std::vector<std::shared_ptr<T>>>;

// Looks at the number of entries and not at what they hold. A list with one null pointer counts as
// non-empty, so its wrapper element is still written, with nothing inside.
template <class T>
bool nonEmpty(const List<T>& list) {
    return list && !list->empty();
}

// A null pointer and a record that reports itself empty are treated alike, so callers can
// dereference the record once this has returned true.
template <class Record>
bool nonEmptyRecord(const std::shared_ptr<Record>& record) {
    return record && !record->isEmpty();
}

// Writes one request into a writer. The writer is never given an absent text: a missing value that
// the tree needs anyway (a conversion rate, an ICC tag's value) is written as an empty element.
class DocumentWriter {
  public:
    // Both arguments are kept as references, so the request and the writer must outlive this
    // object. generateRequestXml meets this by using a temporary that ends within one statement.
    DocumentWriter(const CEXRequest& request, CEXXmlWriter& writer) : r_(request), w_(writer) {}

    void write() {
        w_.writeStartDocument(true);
        w_.writeStartElement("Request");
        w_.writeAttributeValue("type", "VureDuduXML");
        w_.writeAttributeValue("version", CEXRequest::kVureDuduXmlVersion);
        transactionDetails();
        terminalDetails();
        // The other two sections are written for each request. This one depends on both the
        // request type and the card data, and when it is skipped, the card holder, verification
        // and 3-D Secure fields are left out with it.
        if (carriesCardDetails()) cardDetails();
        w_.writeEndElement();
        w_.writeEndDocument();
    }

  private:
    void element(std::string_view name, const OptionalText& text) {
        w_.writeElementText(name, text.value_or(""));
    }
    // Tests presence, not content: a text that is set but empty still produces an empty element.
    // Only an unset one leaves no trace.
    void elementIfPresent(std::string_view name, const OptionalText& text) {
        if (text) w_.writeElementText(name, *text);
    }
    void attributeIfPresent(std::string_view name, const OptionalText& value) {
        if (value) w_.writeAttributeValue(name, *value);
    }
    // A date with its layout, both present.
    void datedElement(std::string_view name, const OptionalText& date, const OptionalText& layout) {
        // Half a pair is dropped without an error. The wrapper around it may already be open by
        // then: an action date without its layout gives a Recurring element with no ActionDate.
        // For recurring requests the Validator refuses such pairs beforehand.
        if (!date || !layout) return;
        w_.writeStartElement(name);
        w_.writeAttributeValue("format", *layout);
        w_.writeString(*date);
        w_.writeEndElement();
    }
    // The attribute appears for major units alone. With another unit it is left out, so a reader
    // of the XML has to take a missing unit as "not major". Compare recurringAmount, which names
    // the unit each time.
    void majorUnitAttribute(CEXAmountUnit unit) {
        if (unit == CEXAmountUnitMajor) w_.writeAttributeValue("unit", "major");
    }

    void transactionDetails() {
        w_.writeStartElement("TransactionDetails");
        w_.writeStartElement("MessageType");
        if (r_.autoConfirm()) w_.writeAttributeValue("autoconfirm", "true");
        // Written just for a confirmation that forbids further ones. When several are allowed, or
        // the request has another type, the attribute is absent and no "true" is sent.
        if (r_.requestType() == CEXRequestTypeConf && !r_.allowMultipleConfirms()) {
            w_.writeAttributeValue("allowMultipleConfirm", "false");
        }
        attributeIfPresent("subtype", r_.subType());
        w_.writeString(codeText(RequestTypeToString, r_.requestType()));
        w_.writeEndElement();

        // Unlike datedElement, this writes the date even if its layout is missing, and just omits
        // the format attribute. Validator::commonRules is what insists on the layout.
        if (r_.offlineDateTime()) {
            w_.writeStartElement("OfflineDateTime");
            attributeIfPresent("format", r_.offlineDateTimeFormat());
            w_.writeString(*r_.offlineDateTime());
            w_.writeEndElement();
        }
        recurring();
        elementIfPresent("OriginatingIP", r_.originatingIpAddress());
        elementIfPresent("Reference", r_.userReference());
        party("Delivery", r_.deliveryAddress(), r_.deliveryName(), r_.deliveryEmailAddresses(),
              r_.deliveryPhoneNumbers());
        extendedProperties();
        party("Invoice", r_.invoiceAddress(), r_.invoiceName(), r_.invoiceEmailAddresses(),
              r_.invoicePhoneNumbers());
        products();
        elementIfPresent("BatchReference", r_.batchReference());
        elementIfPresent("VureDuduReference", r_.vureDuduReference());
        // The other, fee and tip amounts are attributes of this element, so they have nowhere to
        // go without a main amount and are then not sent.
        if (r_.amount()) {
            w_.writeStartElement("Amount");
            majorUnitAttribute(r_.amountUnit());
            if (r_.amountType() != CEXAmountTypeUnknown) {
                w_.writeAttributeValue("type", codeText(AmountTypeToString, r_.amountType()));
            }
            attributeIfPresent("other", r_.amountOther());
            attributeIfPresent("otherTransactionFee", r_.amountOtherTransactionFee());
            attributeIfPresent("tip", r_.amountTip());
            w_.writeString(*r_.amount());
            w_.writeEndElement();
        }
        elementIfPresent("CurrencyCode", r_.currencyCode());
        // A DCC block without an amount is skipped whole, including its currency and rates.
        if (r_.cexDcc() && r_.cexDcc()->amount()) dcc(*r_.cexDcc());
        const auto type = r_.requestType();
        if (type == CEXRequestTypeVoiceReferralNotification) {
            w_.writeElementText("CEXVoiceReferralResult",
                                codeText(VoiceReferralResultToString, r_.voiceReferralResult()));
        }
        // An authorisation code is sent for these three types alone. If one is set on, say, a
        // refund, it is ignored here and no error is raised.
        if ((type == CEXRequestTypeOffline || type == CEXRequestTypeVoiceReferralNotification ||
             type == CEXRequestTypeDeferredAuth) &&
            r_.authCode()) {
            w_.writeElementText("AuthCode", *r_.authCode());
        }
        // Depends on the reason and not on the request type, so a reason set on a request that is
        // not a void is written too.
        if (r_.voidReason() != CEXVoidReasonUnset) {
            w_.writeElementText("CEXVoidReason", codeText(VoidReasonToString, r_.voidReason()));
        }
        w_.writeEndElement();
    }

    // Decides whether the Regular element exists. The amount's unit and the frequency's rounding
    // do not count, as they only qualify other values. Zero maximum payments means "not set".
    // Validator::regularSet tests the same fields, and the two must change together, or a request
    // could be checked under one view and written under another.
    bool anyRegularValue() const {
        return r_.recurringRegularAmount() || r_.recurringRegularEndDate() ||
               r_.recurringRegularEndDateFormat() || r_.recurringRegularFrequency() != CEXFrequencyUnset ||
               r_.recurringRegularMaximumPayments() != 0 || r_.recurringRegularStartDate() ||
               r_.recurringRegularStartDateFormat();
    }
    bool anyInitialValue() const {
        return r_.recurringInitialAmount() || r_.recurringInitialDate() || r_.recurringInitialDateFormat();
    }
    bool anyFinalValue() const {
        return r_.recurringFinalAmount() || r_.recurringFinalDate() || r_.recurringFinalDateFormat();
    }

    // Names the unit whichever it is, in contrast to majorUnitAttribute. A unit without an amount
    // yields nothing.
    void recurringAmount(const OptionalText& amount, CEXAmountUnit unit) {
        if (!amount) return;
        w_.writeStartElement("Amount");
        w_.writeAttributeValue("unit", codeText(AmountUnitToString, unit));
        w_.writeString(*amount);
        w_.writeEndElement();
    }

    // The wrapper opens when at least one of the four groups holds a value, and each group then
    // decides for itself. With just a regular amount set, the result is Recurring containing
    // Regular containing Amount, and no ActionDate, Initial or Final.
    void recurring() {
        const bool action = r_.recurringActionDate() || r_.recurringActionDateFormat();
        if (!action && !anyInitialValue() && !anyRegularValue() && !anyFinalValue()) return;
        w_.writeStartElement("Recurring");
        datedElement("ActionDate", r_.recurringActionDate(), r_.recurringActionDateFormat());
        if (anyInitialValue()) {
            w_.writeStartElement("Initial");
            recurringAmount(r_.recurringInitialAmount(), r_.recurringInitialAmountUnit());
            datedElement("Date", r_.recurringInitialDate(), r_.recurringInitialDateFormat());
            w_.writeEndElement();
        }
        if (anyRegularValue()) {
            w_.writeStartElement("Regular");
            recurringAmount(r_.recurringRegularAmount(), r_.recurringRegularAmountUnit());
            datedElement("EndDate", r_.recurringRegularEndDate(), r_.recurringRegularEndDateFormat());
            // The rounding is an attribute of the frequency, so it is sent only along with one.
            if (r_.recurringRegularFrequency() != CEXFrequencyUnset) {
                w_.writeStartElement("CEXFrequency");
                w_.writeAttributeValue(
                    "rounding", codeText(FrequencyRoundingToString, r_.recurringRegularFrequencyRounding()));
                w_.writeString(codeText(FrequencyToString, r_.recurringRegularFrequency()));
                w_.writeEndElement();
            }
            // Zero stands for "no limit given" and is left out. A negative number would pass this
            // test, and it is Validator::recurringSetupRules that turns it away for a setup
            // request.
            if (r_.recurringRegularMaximumPayments() != 0) {
                w_.writeElementText("MaximumPayments", std::to_string(r_.recurringRegularMaximumPayments()));
            }
            datedElement("StartDate", r_.recurringRegularStartDate(), r_.recurringRegularStartDateFormat());
            w_.writeEndElement();
        }
        if (anyFinalValue()) {
            w_.writeStartElement("Final");
            recurringAmount(r_.recurringFinalAmount(), r_.recurringFinalAmountUnit());
            datedElement("Date", r_.recurringFinalDate(), r_.recurringFinalDateFormat());
            w_.writeEndElement();
        }
        w_.writeEndElement();
    }

    // Writes the element without asking whether the address holds anything. That choice belongs to
    // the caller: party() filters out empty addresses, while cardDetails() checks only for null.
    void address(const CEXAddress& a) {
        w_.writeStartElement("Address");
        w_.writeAttributeValue("format", "standard");
        // Writes one element per entry with an id counted from 1, so the lines "Flat 2" and "High
        // Street" get ids 1 and 2. An empty string keeps its element and its number, which leaves
        // the later lines on their own ids.
        const auto numbered = [&](std::string_view name,
                                  const std::optional<std::vector<std::string>>& lines) {
            if (!lines) return;
            for (std::size_t i = 0; i < lines->size(); ++i) {
                w_.writeStartElement(name);
                w_.writeAttributeValue("id", std::to_string(i + 1));
                w_.writeString((*lines)[i]);
                w_.writeEndElement();
            }
        };
        numbered("Recipient", a.recipients());
        numbered("Line", a.lines());
        elementIfPresent("City", a.city());
        elementIfPresent("State", a.state());
        elementIfPresent("ZipCode", a.zipCode());
        elementIfPresent("Country", a.country());
        w_.writeEndElement();
    }

    void contact(const std::shared_ptr<CEXName>& name, const List<CEXEmailAddress>& emails,
                 const List<CEXPhoneNumber>& phones) {
        // cardDetails() calls this without a check of its own, so the test is needed here although
        // party() makes a similar one. Without it a request with no contact data would carry an
        // empty Contact element.
        if (!nonEmpty(emails) && !nonEmptyRecord(name) && !nonEmpty(phones)) return;
        w_.writeStartElement("Contact");
        if (nonEmpty(emails)) {
            w_.writeStartElement("EmailAddressList");
            std::size_t id = 0;
            for (const auto& email : *emails) {
                // The count goes up before a null entry is skipped, so an id gives the entry's
                // place in the caller's list. For the entries A, null, B the ids written are 1 and
                // 3.
                ++id;
                if (!email) continue;
                w_.writeStartElement("EmailAddress");
                w_.writeAttributeValue("id", std::to_string(id));
                w_.writeAttributeValue("type", codeText(EmailAddressTypeToString, email->type()));
                w_.writeString(email->address().value_or(""));
                w_.writeEndElement();
            }
            w_.writeEndElement();
        }
        if (nonEmptyRecord(name)) {
            w_.writeStartElement("Name");
            elementIfPresent("Title", name->title());
            elementIfPresent("FirstName", name->firstName());
            elementIfPresent("Initials", name->initials());
            elementIfPresent("LastName", name->lastName());
            w_.writeEndElement();
        }
        if (nonEmpty(phones)) {
            w_.writeStartElement("PhoneNumberList");
            std::size_t id = 0;
            for (const auto& phone : *phones) {
                // Counted ahead of the null test, as for the email addresses, to keep ids equal to
                // list positions.
                ++id;
                if (!phone) continue;
                w_.writeStartElement("PhoneNumber");
                w_.writeAttributeValue("id", std::to_string(id));
                w_.writeAttributeValue("type", codeText(PhoneNumberTypeToString, phone->type()));
                w_.writeString(phone->number().value_or(""));
                w_.writeEndElement();
            }
            w_.writeEndElement();
        }
        w_.writeEndElement();
    }

    // Shared by the Delivery and Invoice blocks, which differ just in the element name and the
    // fields passed in.
    void party(std::string_view element, const std::shared_ptr<CEXAddress>& addr,
               const std::shared_ptr<CEXName>& name, const List<CEXEmailAddress>& emails,
               const List<CEXPhoneNumber>& phones) {
        // Has to cover everything that address() and contact() could write. If a new kind of
        // detail is added to either, it must be added here as well, or a party with that detail
        // alone would be lost.
        if (!nonEmptyRecord(addr) && !nonEmpty(emails) && !nonEmptyRecord(name) && !nonEmpty(phones)) return;
        w_.writeStartElement(element);
        if (nonEmptyRecord(addr)) address(*addr);
        contact(name, emails, phones);
        w_.writeEndElement();
    }

    void extendedProperties() {
        const auto properties = r_.extendedProperties();
        if (!nonEmpty(properties)) return;
        w_.writeStartElement("ExtendedPropertyList");
        for (const auto& property : *properties) {
            if (!property) continue;
            w_.writeStartElement("ExtendedProperty");
            // The property's name travels as the id attribute, not as a position number like the
            // ids of products and phone numbers. Cards paid through a digital wallet are
            // recognised by this name in Validator::cardDetailRules.
            w_.writeAttributeValue("id", property->name().value_or(""));
            w_.writeString(property->value().value_or(""));
            w_.writeEndElement();
        }
        w_.writeEndElement();
    }

    void products() {
        // Tests presence alone, so a product list that is set but has no entries gives an empty
        // ProductList element. The extended properties, by contrast, vanish when their list is
        // empty.
        if (!r_.products()) return;
        w_.writeStartElement("ProductList");
        std::size_t id = 0;
        for (const auto& product : *r_.products()) {
            // Raised before the null test, so a skipped product leaves a gap in the ids instead of
            // renumbering those after it.
            ++id;
            if (!product) continue;
            w_.writeStartElement("Product");
            w_.writeAttributeValue("id", std::to_string(id));
            if (product->amount()) {
                w_.writeStartElement("Amount");
                majorUnitAttribute(product->amountUnit());
                w_.writeString(*product->amount());
                w_.writeEndElement();
            }
            elementIfPresent("Category", product->category());
            elementIfPresent("Code", product->code());
            elementIfPresent("Description", product->description());
            elementIfPresent("CurrencyCode", product->currencyCode());
            elementIfPresent("Name", product->name());
            elementIfPresent("Quantity", product->quantity());
            // Risk is the one child written for each product, whatever its value. The others
            // depend on being set.
            w_.writeElementText("Risk", codeText(ProductRiskToString, product->risk()));
            elementIfPresent("Type", product->type());
            w_.writeEndElement();
        }
        w_.writeEndElement();
    }

    // Called only when the DCC amount is set. The currency, exchange rate and margin rate go
    // through element(), so they appear even when unset, as empty elements, while the commission
    // is left out if it has no amount.
    void dcc(const CEXDcc& d) {
        w_.writeStartElement("DCC");
        element("CurrencyCode", d.currencyCode());
        w_.writeStartElement("Amount");
        majorUnitAttribute(d.amountUnit());
        attributeIfPresent("other", d.amountOther());
        attributeIfPresent("otherTransactionFee", d.amountOtherTransactionFee());
        attributeIfPresent("tip", d.amountTip());
        w_.writeString(d.amount().value_or(""));
        w_.writeEndElement();
        element("ExchangeRate", d.exchangeRate());
        element("MarginRate", d.marginRate());
        if (d.commissionAmount()) {
            w_.writeStartElement("CommissionAmount");
            majorUnitAttribute(d.commissionAmountUnit());
            w_.writeString(*d.commissionAmount());
            w_.writeEndElement();
        }
        w_.writeEndElement();
    }

    void terminalDetails() {
        w_.writeStartElement("TerminalDetails");
        elementIfPresent("TerminalID", r_.terminalId());
        elementIfPresent("TransactionKey", r_.transactionKey());
        elementIfPresent("MachineReference", r_.machineReference());
        // The version is an attribute of the name's element, so a version without a name is not
        // sent. The Validator asks for both.
        if (r_.softwareName()) {
            w_.writeStartElement("Software");
            attributeIfPresent("version", r_.softwareVersion());
            w_.writeString(*r_.softwareName());
            w_.writeEndElement();
        }
        if (const auto& poi = r_.pointOfInteraction()) {
            w_.writeStartElement("POI");
            attributeIfPresent("make", poi->make());
            attributeIfPresent("model", poi->model());
            attributeIfPresent("serialNumber", poi->serialNumber());
            attributeIfPresent("firmwareName", poi->firmwareName());
            attributeIfPresent("firmwareVersion", poi->firmwareVersion());
            w_.writeEndElement();
        }
        // Describes this SDK and not the caller's software, so its values come from CEXSdkInfo and
        // it is written for each request.
        w_.writeStartElement("Component");
        w_.writeAttributeValue("version", CEXSdkInfo::vureDuduXmlSdkVersion());
        w_.writeString(CEXSdkInfo::vureDuduXmlSdkName());
        w_.writeEndElement();
        w_.writeEndElement();
    }

    // Two conditions must hold: a type from the list, and at least one card source, which is ICC
    // tags, Track2, a PAN or a card reference. Track1, an expiry date or a card hash alone do not
    // count. A new request type falls into the default branch and sends no card data until it is
    // added to the list.
    bool carriesCardDetails() const {
        switch (r_.requestType()) {
            case CEXRequestTypeAuth:
            case CEXRequestTypeConf:
            case CEXRequestTypeOffline:
            case CEXRequestTypePartialConfirm:
            case CEXRequestTypePreAuth:
            case CEXRequestTypeQuery:
            case CEXRequestTypeRecurring:
            case CEXRequestTypeRefund:
            case CEXRequestTypeVoid:
            case CEXRequestTypeDeferredAuth:
                break;
            default:
                return false;
        }
        return !r_.iccTags().empty() || r_.track2() || r_.pan() || r_.cardReference();
    }

    // Writes exactly one source, the first found in the order ICC, Track2, manual. A request with
    // both ICC tags and a PAN therefore sends the tags and drops the PAN. The Validator refuses
    // such a mix for types that must carry card details, but for others, such as a refund, this
    // order decides.
    void cardDetails() {
        w_.writeStartElement("CardDetails");
        const auto tags = r_.iccTags();
        if (!tags.empty()) {
            w_.writeStartElement("ICC");
            if (r_.contactless()) w_.writeAttributeValue("contactless", "true");
            w_.writeAttributeValue("type", r_.iccType().value_or(""));
            for (const auto& tag : tags) {
                if (!tag) continue;
                w_.writeStartElement("ICCTag");
                w_.writeAttributeValue("tagid", tag->tag().value_or(""));
                // Only string values are marked. A tag of another value type has no type
                // attribute.
                if (tag->type() == CEXIccTagValueTypeString) w_.writeAttributeValue("type", "string");
                w_.writeString(tag->value().value_or(""));
                w_.writeEndElement();
            }
            w_.writeEndElement();
        } else if (r_.track2()) {
            w_.writeStartElement("CAT");
            if (r_.contactless()) w_.writeAttributeValue("contactless", "true");
            if (r_.iccFallback()) w_.writeAttributeValue("fallback", "true");
            elementIfPresent("Track1", r_.track1());
            elementIfPresent("Track2", r_.track2());
            elementIfPresent("Track3", r_.track3());
            w_.writeEndElement();
        } else {
            // Reached when carriesCardDetails() was satisfied by a PAN or a card reference alone.
            // The children do not exclude one another, so a request with both sends both.
            w_.writeStartElement("Manual");
            attributeIfPresent("type", r_.manualType());
            elementIfPresent("CardReference", r_.cardReference());
            elementIfPresent("CardHash", r_.cardHash());
            elementIfPresent("PAN", r_.pan());
            if (r_.expiryDate()) {
                w_.writeStartElement("ExpiryDate");
                attributeIfPresent("format", r_.expiryDateFormat());
                w_.writeString(*r_.expiryDate());
                w_.writeEndElement();
            }
            if (r_.startDate()) {
                w_.writeStartElement("StartDate");
                attributeIfPresent("format", r_.startDateFormat());
                w_.writeString(*r_.startDate());
                w_.writeEndElement();
            }
            elementIfPresent("IssueNumber", r_.issueNumber());
            w_.writeEndElement();
        }
        // One set value is enough to open the element, and the unset ones are left out of it.
        if (r_.address() || r_.csc() || r_.zipCode()) {
            w_.writeStartElement("AdditionalVerification");
            elementIfPresent("Address", r_.address());
            elementIfPresent("CSC", r_.csc());
            elementIfPresent("ZipCode", r_.zipCode());
            w_.writeEndElement();
        }
        if (r_.cardHolderAddress()) address(*r_.cardHolderAddress());
        contact(r_.cardHolderName(), r_.cardHolderEmailAddresses(), r_.cardHolderPhoneNumbers());
        threeDSecure();
        w_.writeEndElement();
    }

    // Enrolment or transaction status opens the element. An ECI, IAV or XID without either is not
    // written at all, which is why Validator::threeDSecureRules reports that case as an error.
    void threeDSecure() {
        const bool enrolled = r_.threeDSecureCardHolderEnrolled() != CEXThreeDSecureCardHolderEnrolledEmpty;
        const bool status = r_.threeDSecureTransactionStatus() != CEXThreeDSecureTransactionStatusEmpty;
        if (!enrolled && !status) return;
        w_.writeStartElement("ThreeDSecure");
        if (enrolled) {
            w_.writeElementText("CardHolderEnrolled", codeText(ThreeDSecureCardHolderEnrolledToString,
                                                               r_.threeDSecureCardHolderEnrolled()));
        }
        elementIfPresent("ECI", r_.threeDSecureECI());
        if (r_.threeDSecureIAV()) {
            // Attributes come first here too: the optional algorithm, then the format, then the
            // value as text.
            w_.writeStartElement("IAV");
            attributeIfPresent("algorithm", r_.threeDSecureIAVAlgorithm());
            w_.writeAttributeValue("format", codeText(IAVFormatToString, r_.threeDSecureIAVFormat()));
            w_.writeString(*r_.threeDSecureIAV());
            w_.writeEndElement();
        }
        if (status) {
            w_.writeElementText("TransactionStatus", codeText(ThreeDSecureTransactionStatusToString,
                                                              r_.threeDSecureTransactionStatus()));
        }
        if (r_.threeDSecureXID()) {
            w_.writeStartElement("XID");
            w_.writeAttributeValue("format", codeText(XIDFormatToString, r_.threeDSecureXIDFormat()));
            w_.writeString(*r_.threeDSecureXID());
            w_.writeEndElement();
        }
        w_.writeEndElement();
    }

    const CEXRequest& r_;
    CEXXmlWriter& w_;
};

}  // namespace

// close() returns the finished text, so it has to come after write() has ended the document.
// Nothing is validated on the way: a caller that wants the checks runs validate() first.
std::string CEXRequest::generateRequestXml(CEXXmlWriter& writer) const {
    DocumentWriter(*this, writer).write();
    return writer.close();
}

}  // namespace vendamo
