/*
 * Declares the records as plain holders of optional texts and code values. Setters take their
 * argument by value and move it into the field, and getters for texts and lists return references
 * into the record. Absent and empty are different states throughout: a missing text is not the
 * same as "". Fields are independent, so changing one never adjusts another. The static factories
 * that return shared pointers hand out objects whose changes are seen by each holder of the
 * pointer.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_code_tables.h"

namespace vendamo {

// The small value records that make up gateway requests and answers. Each is a plain object owned
// by whoever holds it; no record checks its input or takes a lock. Dumps print an absent text as
// "(null)".

// A postal address: recipient lines, address lines, city, state, zip code and country.
class CEXAddress {
  public:
    // Starts with both lists and all four texts absent, so isEmpty is true until something is set.
    CEXAddress() = default;
    // One recipient and one line; an absent one leaves its list absent.
    static std::shared_ptr<CEXAddress> initWithRecipient(OptionalText recipient, OptionalText line,
                                                         OptionalText city, OptionalText state,
                                                         OptionalText zipCode, OptionalText country);
    // Takes whole lists, for addresses with several recipients or lines. State comes after city
    // here and in the other factory, and since the four trailing texts share one type, swapped
    // arguments still compile.
    static std::shared_ptr<CEXAddress> initWithRecipients(std::optional<std::vector<std::string>> recipients,
                                                          std::optional<std::vector<std::string>> lines,
                                                          OptionalText city, OptionalText state,
                                                          OptionalText zipCode, OptionalText country);

    // The reference points into this address. Copy the list if it must outlive the address or a
    // later setRecipients call.
    const std::optional<std::vector<std::string>>& recipients() const { return recipients_; }
    // Replaces the whole list and does not append. Passing std::nullopt makes it absent again.
    void setRecipients(std::optional<std::vector<std::string>> value) { recipients_ = std::move(value); }
    const std::optional<std::vector<std::string>>& lines() const { return lines_; }
    void setLines(std::optional<std::vector<std::string>> value) { lines_ = std::move(value); }
    const OptionalText& city() const { return city_; }
    void setCity(OptionalText value) { city_ = std::move(value); }
    const OptionalText& country() const { return country_; }
    void setCountry(OptionalText value) { country_ = std::move(value); }
    const OptionalText& state() const { return state_; }
    void setState(OptionalText value) { state_ = std::move(value); }
    const OptionalText& zipCode() const { return zipCode_; }
    void setZipCode(OptionalText value) { zipCode_ = std::move(value); }

    // No field present and both lists absent or without entries; an empty text counts as present.
    bool isEmpty() const;
    // Recipients come first, then lines, then city, state, zip code and country, joined by colons.
    // Texts are not escaped, so a colon inside one cannot be told from a separator.
    std::string description() const;

  private:
    // Three states are possible: absent, present without entries, and filled. Code that walks the
    // list has to test for presence first.
    std::optional<std::vector<std::string>> recipients_;
    std::optional<std::vector<std::string>> lines_;
    OptionalText city_;
    OptionalText country_;
    OptionalText state_;
    OptionalText zipCode_;
};

// A person's name.
class CEXName {
  public:
    CEXName() = default;
    // The title is the first parameter but the last field. The initializers follow the field
    // order, so a new field belongs at the same position in both places.
    CEXName(OptionalText title, OptionalText firstName, OptionalText initials, OptionalText lastName)
        : firstName_(std::move(firstName)),
          initials_(std::move(initials)),
          lastName_(std::move(lastName)),
          title_(std::move(title)) {}

    const OptionalText& firstName() const { return firstName_; }
    void setFirstName(OptionalText value) { firstName_ = std::move(value); }
    const OptionalText& initials() const { return initials_; }
    void setInitials(OptionalText value) { initials_ = std::move(value); }
    const OptionalText& lastName() const { return lastName_; }
    void setLastName(OptionalText value) { lastName_ = std::move(value); }
    const OptionalText& title() const { return title_; }
    void setTitle(OptionalText value) { title_ = std::move(value); }

    // Tests presence and not length, so a name whose only text is "" is not empty.
    bool isEmpty() const { return !title_ && !firstName_ && !initials_ && !lastName_; }
    // Prints title, first name, initials and last name in that order, with a placeholder for each
    // absent part: only a last name "Doe" gives "(null):(null):(null):Doe".
    std::string description() const;

  private:
    OptionalText firstName_;
    OptionalText initials_;
    OptionalText lastName_;
    OptionalText title_;
};

// An e-mail address and its kind.
class CEXEmailAddress {
  public:
    CEXEmailAddress() = default;
    // The address text is taken as it is, and its form is not checked against the given type.
    CEXEmailAddress(OptionalText address, CEXEmailAddressType type)
        : type_(type), address_(std::move(address)) {}

    CEXEmailAddressType type() const { return type_; }
    void setType(CEXEmailAddressType value) { type_ = value; }
    const OptionalText& address() const { return address_; }
    void setAddress(OptionalText value) { address_ = std::move(value); }

    // The address comes first, then a colon and the text found for the type in its code table.
    std::string description() const;

  private:
    // The initializer matters for the default constructor: without it the enum would hold an
    // indeterminate value.
    CEXEmailAddressType type_ = CEXEmailAddressTypeUnset;
    OptionalText address_;
};

// A phone number and its kind.
class CEXPhoneNumber {
  public:
    CEXPhoneNumber() = default;
    // The number remains text, so leading zeros, a plus sign and spacing survive unchanged.
    CEXPhoneNumber(OptionalText number, CEXPhoneNumberType type) : type_(type), number_(std::move(number)) {}

    CEXPhoneNumberType type() const { return type_; }
    void setType(CEXPhoneNumberType value) { type_ = value; }
    const OptionalText& number() const { return number_; }
    void setNumber(OptionalText value) { number_ = std::move(value); }

    // Has the same shape as the e-mail dump: the number, a colon and the table text of the type.
    std::string description() const;

  private:
    CEXPhoneNumberType type_ = CEXPhoneNumberTypeUnset;
    OptionalText number_;
};

// One invoice line. Its description() is the product's description text; it has no other dump.
class CEXProduct {
  public:
    CEXProduct() = default;
    // Eight of the ten parameters are texts of one type, so the compiler does not notice swapped
    // arguments. Their order also differs from the field order below.
    CEXProduct(OptionalText amount, CEXAmountUnit amountUnit, OptionalText category, OptionalText code,
               OptionalText currencyCode, OptionalText description, OptionalText name, OptionalText quantity,
               CEXProductRisk risk, OptionalText type);

    CEXAmountUnit amountUnit() const { return amountUnit_; }
    // Sets the unit alone. The stored amount text is not rescaled, so a caller changing the unit
    // has to set a matching amount as well.
    void setAmountUnit(CEXAmountUnit value) { amountUnit_ = value; }
    CEXProductRisk risk() const { return risk_; }
    void setRisk(CEXProductRisk value) { risk_ = value; }
    const OptionalText& amount() const { return amount_; }
    void setAmount(OptionalText value) { amount_ = std::move(value); }
    const OptionalText& category() const { return category_; }
    void setCategory(OptionalText value) { category_ = std::move(value); }
    const OptionalText& code() const { return code_; }
    void setCode(OptionalText value) { code_ = std::move(value); }
    const OptionalText& currencyCode() const { return currencyCode_; }
    void setCurrencyCode(OptionalText value) { currencyCode_ = std::move(value); }
    // Unlike the description() of the neighbouring records, this returns a stored field by
    // reference. An absent description therefore stays absent and is not turned into "(null)".
    const OptionalText& description() const { return description_; }
    void setDescription(OptionalText value) { description_ = std::move(value); }
    const OptionalText& name() const { return name_; }
    void setName(OptionalText value) { name_ = std::move(value); }
    // Kept as text and not parsed, so nothing here guarantees that it is a number.
    const OptionalText& quantity() const { return quantity_; }
    void setQuantity(OptionalText value) { quantity_ = std::move(value); }
    const OptionalText& type() const { return type_; }
    void setType(OptionalText value) { type_ = std::move(value); }

  private:
    CEXAmountUnit amountUnit_ = CEXAmountUnitUnset;
    CEXProductRisk risk_ = CEXProductRiskUnset;
    OptionalText amount_;
    OptionalText category_;
    OptionalText code_;
    OptionalText currencyCode_;
    OptionalText description_;
    OptionalText name_;
    OptionalText quantity_;
    OptionalText type_;
};

// A name and value pair.
class CEXExtendedProperty {
  public:
    CEXExtendedProperty() = default;
    // Either text may be absent. Such a property can be stored and dumped, but it no longer equals
    // a copy of itself.
    CEXExtendedProperty(OptionalText name, OptionalText value)
        : name_(std::move(name)), value_(std::move(value)) {}

    const OptionalText& name() const { return name_; }
    // The name feeds hash() and isEqual(), as does the value. Changing either while the property
    // is a key in a hash container would leave it filed under its old hash.
    void setName(OptionalText value) { name_ = std::move(value); }
    const OptionalText& value() const { return value_; }
    void setValue(OptionalText value) { value_ = std::move(value); }

    // Same object, or equal name and value texts; a property missing either equals only itself.
    bool isEqual(const CEXExtendedProperty* other) const;
    // Agrees with isEqual: properties with equal names and values give the same number. It relies
    // on std::hash, whose results may differ between program runs or libraries, so it should not
    // be stored.
    std::size_t hash() const;
    std::string description() const;

  private:
    OptionalText name_;
    OptionalText value_;
};

// The currency of a gateway answer.
class CEXCurrencyData {
  public:
    // Leaves the three texts absent and the exponent at 0. No padding takes place, because there
    // is no code to pad.
    CEXCurrencyData() = default;
    // A numeric code of at most two characters is stored as its number in three digits ("36" gives
    // "036", a text without a leading number "000"); longer ones are kept.
    CEXCurrencyData(OptionalText numericCode, OptionalText symbol, OptionalText charCode,
                    std::uint64_t exponent);

    const OptionalText& numericCode() const { return numericCode_; }
    // Stores the text as given. The padding belongs to the constructor alone, so "36" set here
    // stays "36", whereas the constructor would have made it "036".
    void setNumericCode(OptionalText value) { numericCode_ = std::move(value); }
    const OptionalText& symbol() const { return symbol_; }
    void setSymbol(OptionalText value) { symbol_ = std::move(value); }
    const OptionalText& charCode() const { return charCode_; }
    void setCharCode(OptionalText value) { charCode_ = std::move(value); }
    std::uint64_t exponent() const { return exponent_; }
    // The type is unsigned, so a negative argument would be converted to a very large number.
    void setExponent(std::uint64_t value) { exponent_ = value; }

    // Numeric code, symbol and character code come first and the exponent last. With "036", "$",
    // "AUD" and 2 the result is "036:$:AUD:2".
    std::string description() const;

  private:
    OptionalText numericCode_;
    OptionalText symbol_;
    OptionalText charCode_;
    std::uint64_t exponent_ = 0;
};

// The terminal device as the gateway and terminal management know it.
class CEXPointOfInteraction {
  public:
    CEXPointOfInteraction() = default;
    // The five texts are told apart by position only. The archive reader passes its values in this
    // same order, so a changed order has to be changed there too.
    CEXPointOfInteraction(OptionalText make, OptionalText model, OptionalText firmwareName,
                          OptionalText firmwareVersion, OptionalText serialNumber)
        : make_(std::move(make)),
          model_(std::move(model)),
          firmwareName_(std::move(firmwareName)),
          firmwareVersion_(std::move(firmwareVersion)),
          serialNumber_(std::move(serialNumber)) {}

    // Keyed archive under "POIMake", "POIModel", "POIFirmwareName", "POIFirmwareVersion" and
    // "POISerialNumber"; a key missing from the archive leaves its field absent.
    static CEXPointOfInteraction initWithCoder(const vplatform::Value& archive);
    // Adds to the given archive and does not clear it first. Only present fields are written,
    // under the key names that the reader looks up.
    void encodeWithCoder(vplatform::Value& archive) const;

    const OptionalText& make() const { return make_; }
    void setMake(OptionalText value) { make_ = std::move(value); }
    const OptionalText& model() const { return model_; }
    void setModel(OptionalText value) { model_ = std::move(value); }
    const OptionalText& firmwareName() const { return firmwareName_; }
    void setFirmwareName(OptionalText value) { firmwareName_ = std::move(value); }
    const OptionalText& firmwareVersion() const { return firmwareVersion_; }
    void setFirmwareVersion(OptionalText value) { firmwareVersion_ = std::move(value); }
    const OptionalText& serialNumber() const { return serialNumber_; }
    void setSerialNumber(OptionalText value) { serialNumber_ = std::move(value); }

  private:
    OptionalText make_;
    OptionalText model_;
    OptionalText firmwareName_;
    OptionalText firmwareVersion_;
    OptionalText serialNumber_;
};

// One error item of a gateway answer.
class CEXError {
  public:
    CEXError() = default;
    CEXError(CEXErrorCode code, OptionalText message) : code_(code), message_(std::move(message)) {}
    // Leaves the message absent, so the dump ends in ":(null)".
    static std::shared_ptr<CEXError> errorWithCode(CEXErrorCode code);
    // Accepts an absent message too, which gives the same content as errorWithCode.
    static std::shared_ptr<CEXError> errorWithCodeMessage(CEXErrorCode code, OptionalText message);

    CEXErrorCode code() const { return code_; }
    // Changes the code alone. A message that was set for the earlier code remains.
    void setCode(CEXErrorCode value) { code_ = value; }
    const OptionalText& message() const { return message_; }
    void setMessage(OptionalText value) { message_ = std::move(value); }

    // The table text of the code comes first, then a colon and the message.
    std::string description() const;

  private:
    CEXErrorCode code_ = CEXErrorCodeUnset;
    OptionalText message_;
};
// The identity of the request in flight; read-only once made.
class CEXRequestInfo {
  public:
    // The only way to make one from scratch: declaring this constructor suppresses the default
    // one, so a request type must be supplied.
    CEXRequestInfo(OptionalText terminalID, OptionalText vureDuduReference, CEXRequestType requestType)
        : requestType_(requestType),
          terminalID_(std::move(terminalID)),
          vureDuduReference_(std::move(vureDuduReference)) {}

    CEXRequestType requestType() const { return requestType_; }
    // May be absent, since the constructor accepts a missing text without complaint. Callers have
    // to test it before use.
    const OptionalText& terminalID() const { return terminalID_; }
    const OptionalText& vureDuduReference() const { return vureDuduReference_; }

  private:
    // Has no default value, unlike the code fields of the other records, because the constructor
    // sets it.
    CEXRequestType requestType_;
    OptionalText terminalID_;
    OptionalText vureDuduReference_;
};

}  // namespace vendamo
