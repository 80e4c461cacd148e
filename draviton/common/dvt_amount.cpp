#include "draviton/common/dvt_amount.h"

namespace draviton {

DVTAmount::DVTAmount(std::optional<DecimalNumber> decimalNumber) {
    if (decimalNumber) decimalValue_ = roundedDecimalNumber(*decimalNumber);
}

DecimalNumber DVTAmount::roundedDecimalNumber(const DecimalNumber& number) {
    if (number.isNaN() || number.isNegative()) return DecimalNumber();
    return number.rounded(kScale);
}

DVTAmount DVTAmount::initWithInteger(std::int64_t cents) {
    DVTAmount amount;
    amount.decimalValue_ = DecimalNumber::fromInteger(cents).scaledByPowerOfTen(-kScale);
    return amount;
}

std::optional<DecimalNumber> DVTAmount::centsDecimalValue() const {
    if (!decimalValue_ || decimalValue_->isNaN()) return std::nullopt;
    return decimalValue_->scaledByPowerOfTen(kScale).rounded(kScale);
}

bool DVTAmount::isEqualToAmount(const DVTAmount* other) const {
    if (!other) return false;
    if (!decimalValue_ || !other->decimalValue_) return !decimalValue_ && !other->decimalValue_;
    return *decimalValue_ == *other->decimalValue_;
}

std::size_t DVTAmount::hash() const { return decimalValue_ ? decimalValue_->hash() : 0; }

std::string currencyText(const DecimalNumber& number) {
    if (number.isNaN()) return "NaN";
    std::string fixed = number.toFixed(2);
    const bool negative = !fixed.empty() && fixed[0] == '-';
    if (negative) fixed.erase(0, 1);
    const std::size_t point = fixed.find('.');
    std::string whole = fixed.substr(0, point);
    for (std::size_t i = whole.size(); i > 3;) {
        i -= 3;
        whole.insert(i, ",");
    }
    return std::string(negative ? "-" : "") + "$" + whole + fixed.substr(point);
}

std::string DVTAmount::description() const {
    return "DVTAmount [Decimal Value: " +
           (decimalValue_ ? currencyText(*decimalValue_) : std::string("(null)")) + "]";
}

vplatform::Value DVTAmount::encode() const {
    vplatform::Value object = vplatform::Value::object();
    if (decimalValue_) object["decimalValue"] = decimalValue_->toString();
    return object;
}

DVTAmount DVTAmount::decode(const vplatform::Value& object) {
    DVTAmount amount;
    if (object.is_object() && object.contains("decimalValue") && object["decimalValue"].is_string()) {
        amount.decimalValue_ = DecimalNumber::fromString(object["decimalValue"].get<std::string>());
    }
    return amount;
}

}  // namespace draviton
