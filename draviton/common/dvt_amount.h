#pragma once

// A money amount in the major currency unit, normally with two decimal places. No currency is
// stored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "draviton/common/decimal_number.h"
#include "libinfo/draviton_export.h"
#include "platform/core/value.h"

namespace draviton {

class DRAVITON_EXPORT DVTAmount {
  public:
    // Places kept by the rounding applied throughout: half to even, two places.
    static constexpr int kScale = 2;

    DVTAmount() = default;  // holds no value
    // Not-a-number and negative numbers become 0.00; others are rounded half to even to two places;
    // nothing gives an amount without a value.
    explicit DVTAmount(std::optional<DecimalNumber> decimalNumber);
    static DVTAmount amountWithDecimalNumber(std::optional<DecimalNumber> decimalNumber) {
        return DVTAmount(std::move(decimalNumber));
    }
    // A double enters through its shortest decimal text, so 1.005 rounds as the decimal 1.005.
    static DVTAmount amountWithDouble(double value) { return DVTAmount(DecimalNumber::fromDouble(value)); }
    // A count of cents, stored as cents × 10^-2 without further rounding.
    static DVTAmount initWithInteger(std::int64_t cents);

    static DecimalNumber roundedDecimalNumber(const DecimalNumber& number);

    const std::optional<DecimalNumber>& decimalValue() const { return decimalValue_; }
    // Stores any number as it is, unrounded.
    void setDecimalValue(std::optional<DecimalNumber> value) { decimalValue_ = std::move(value); }

    // value × 100 rounded half to even to two places; nothing when the value is missing or NaN.
    std::optional<DecimalNumber> centsDecimalValue() const;

    // Numerically equal values; an amount without a value equals only another without one.
    bool isEqualToAmount(const DVTAmount* other) const;
    bool operator==(const DVTAmount& other) const { return isEqualToAmount(&other); }
    std::size_t hash() const;

    // "DVTAmount [Decimal Value: $1,234.50]"
    std::string description() const;

    // Archived form: {"decimalValue": "<decimal text>"} (absent without a value).
    vplatform::Value encode() const;
    static DVTAmount decode(const vplatform::Value& object);

  private:
    std::optional<DecimalNumber> decimalValue_;
};

// Currency text of a decimal in the en_US style: "$1,234.50", "-$5.00".
DRAVITON_EXPORT std::string currencyText(const DecimalNumber& number);

}  // namespace draviton
