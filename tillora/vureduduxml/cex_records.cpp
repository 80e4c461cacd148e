/*
 * Builds, compares, dumps and archives the value records. The dumps share one helper that joins
 * texts with colons, and the typed records add a table text for their code. Two records do more
 * than hold values: the currency constructor pads short numeric codes, and the device record reads
 * and writes a keyed archive in which an absent field has no entry of its own.
 */
#include "tillora/vureduduxml/cex_records.h"

#include <cctype>
#include <cstdio>
#include <functional>

namespace vendamo {
namespace {

// Colons go between entries only, and an absent text still takes its place, so the number of parts
// is fixed by the call: "a" followed by an absent text gives "a:(null)".
std::string joinWithColons(std::initializer_list<const OptionalText*> texts) {
    std::string out;
    bool first = true;
    for (const auto* text : texts) {
        if (!first) out += ':';
        first = false;
        out += textOrNull(*text);
    }
    return out;
}

bool listIsEmpty(const std::optional<std::vector<std::string>>& list) { return !list || list->empty(); }

// The leading whole number of a text as a platform integer reading would take it: blanks skipped,
// optional sign, digits; 0 when there is none.
long long leadingInteger(const std::string& text) {
    // The character tests take an unsigned char because a negative char value is undefined input
    // for them.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // Either sign is stepped over, but only a minus sets the flag. One sign is accepted, so "-7x"
    // gives -7 and "--7" gives 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Stopping here prevents overflow: a value that passes the test is at most
        // 100,000,000,000, so the next step yields at most 1,000,000,000,009. Digits beyond that
        // point are ignored.
        if (value > 100'000'000'000LL) break;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::shared_ptr<CEXAddress> CEXAddress::initWithRecipient(OptionalText recipient, OptionalText line,
                                                          OptionalText city, OptionalText state,
                                                          OptionalText zipCode, OptionalText country) {
    auto address = std::make_shared<CEXAddress>();
    // An empty but present recipient still makes a list with one entry, so the address then no
    // longer counts as empty.
    if (recipient) address->recipients_ = std::vector<std::string>{std::move(*recipient)};
    if (line) address->lines_ = std::vector<std::string>{std::move(*line)};
    address->city_ = std::move(city);
    address->state_ = std::move(state);
    address->zipCode_ = std::move(zipCode);
    address->country_ = std::move(country);
    return address;
}

// The lists are stored as given, so a present list without entries stays distinct from an absent
// one in the getters, although isEmpty treats both alike.
std::shared_ptr<CEXAddress> CEXAddress::initWithRecipients(std::optional<std::vector<std::string>> recipients,
                                                           std::optional<std::vector<std::string>> lines,
                                                           OptionalText city, OptionalText state,
                                                           OptionalText zipCode, OptionalText country) {
    auto address = std::make_shared<CEXAddress>();
    address->recipients_ = std::move(recipients);
    address->lines_ = std::move(lines);
    address->city_ = std::move(city);
    address->state_ = std::move(state);
    address->zipCode_ = std::move(zipCode);
    address->country_ = std::move(country);
    return address;
}

bool CEXAddress::isEmpty() const {
    return !city_ && !country_ && !state_ && !zipCode_ && listIsEmpty(lines_) && listIsEmpty(recipients_);
}

// Each list entry brings its own trailing colon and an absent list prints nothing, so the number
// of parts varies. Recipients "A" and "B", line "C" and city "D" alone give
// "A:B:C:D:(null):(null):(null)".
std::string CEXAddress::description() const {
    std::string out;
    if (recipients_) {
        for (const auto& r : *recipients_) out += r + ":";
    }
    if (lines_) {
        for (const auto& l : *lines_) out += l + ":";
    }
    return out + joinWithColons({&city_, &state_, &zipCode_, &country_});
}

std::string CEXName::description() const {
    return joinWithColons({&title_, &firstName_, &initials_, &lastName_});
}

std::string CEXEmailAddress::description() const {
    return textOrNull(address_) + ":" + std::string(codeText(EmailAddressTypeToString, type_));
}

std::string CEXPhoneNumber::description() const {
    return textOrNull(number_) + ":" + std::string(codeText(PhoneNumberTypeToString, type_));
}

// The initializers follow the order in which the fields are declared, which is the order they run
// in, and not the order of the parameters.
CEXProduct::CEXProduct(OptionalText amount, CEXAmountUnit amountUnit, OptionalText category,
                       OptionalText code, OptionalText currencyCode, OptionalText description,
                       OptionalText name, OptionalText quantity, CEXProductRisk risk, OptionalText type)
    : amountUnit_(amountUnit),
      risk_(risk),
      amount_(std::move(amount)),
      category_(std::move(category)),
      code_(std::move(code)),
      currencyCode_(std::move(currencyCode)),
      description_(std::move(description)),
      name_(std::move(name)),
      quantity_(std::move(quantity)),
      type_(std::move(type)) {}

bool CEXExtendedProperty::isEqual(const CEXExtendedProperty* other) const {
    // Identity is tested before the missing-text check, so a property without a name or value
    // still equals itself.
    if (other == this) return true;
    if (!other || !name_ || !value_ || !other->name_ || !other->value_) return false;
    return *name_ == *other->name_ && *value_ == *other->value_;
}

// Built from the same two texts that isEqual compares, so equal properties hash alike. Distinct
// properties that lack both texts all hash to 0 yet remain unequal, which a hash permits.
std::size_t CEXExtendedProperty::hash() const {
    const std::size_t nameHash = name_ ? std::hash<std::string>{}(*name_) : 0;
    const std::size_t valueHash = value_ ? std::hash<std::string>{}(*value_) : 0;
    // The factor makes the order count, so swapping name and value usually changes the result. The
    // multiplication is unsigned and wraps on overflow.
    return (nameHash * 397u) ^ valueHash;
}

std::string CEXExtendedProperty::description() const { return joinWithColons({&name_, &value_}); }

CEXCurrencyData::CEXCurrencyData(OptionalText numericCode, OptionalText symbol, OptionalText charCode,
                                 std::uint64_t exponent)
    : numericCode_(std::move(numericCode)),
      symbol_(std::move(symbol)),
      charCode_(std::move(charCode)),
      exponent_(exponent) {
    // This tests the field because the parameter has already been moved from. An absent code stays
    // absent, while an empty one becomes "000". The width of three includes a sign, so "5" gives
    // "005" and "-5" gives "-05".
    if (numericCode_ && numericCode_->size() <= 2) {
        char padded[32];
        std::snprintf(padded, sizeof padded, "%03lld", leadingInteger(*numericCode_));
        numericCode_ = padded;
    }
}

std::string CEXCurrencyData::description() const {
    return joinWithColons({&numericCode_, &symbol_, &charCode_}) + ":" + std::to_string(exponent_);
}

CEXPointOfInteraction CEXPointOfInteraction::initWithCoder(const vplatform::Value& archive) {
    const auto read = [&](const char* key) -> OptionalText {
        // An archive that is not an object yields a record with every field absent, and a value
        // that is not a string is treated like a missing key. Neither case reports an error.
        if (!archive.is_object()) return std::nullopt;
        const auto it = archive.find(key);
        if (it == archive.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    return CEXPointOfInteraction(read("POIMake"), read("POIModel"), read("POIFirmwareName"),
                                 read("POIFirmwareVersion"), read("POISerialNumber"));
}

void CEXPointOfInteraction::encodeWithCoder(vplatform::Value& archive) const {
    const auto write = [&](const char* key, const OptionalText& text) {
        // An absent field leaves the archive untouched, so a value already stored under that key
        // stays there. Written to an empty object, the record reads back with the same fields
        // present.
        if (text) archive[key] = *text;
    };
    write("POIMake", make_);
    write("POIModel", model_);
    write("POIFirmwareName", firmwareName_);
    write("POIFirmwareVersion", firmwareVersion_);
    write("POISerialNumber", serialNumber_);
}

std::shared_ptr<CEXError> CEXError::errorWithCode(CEXErrorCode code) {
    return std::make_shared<CEXError>(code, std::nullopt);
}

std::shared_ptr<CEXError> CEXError::errorWithCodeMessage(CEXErrorCode code, OptionalText message) {
    return std::make_shared<CEXError>(code, std::move(message));
}

std::string CEXError::description() const {
    return std::string(codeText(ErrorCodeToString, code_)) + ":" + textOrNull(message_);
}

}  // namespace vendamo
