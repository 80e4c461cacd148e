#pragma once

// An exact decimal number for money: a sign, a decimal coefficient and a power of ten. No binary
// floating point is involved in any operation; a double only enters through its shortest
// round-tripping decimal text.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace draviton {

class DecimalNumber {
  public:
    // Exponents and lengths beyond these make the number not-a-number instead of a huge text.
    static constexpr int kMaxExponent = 4096;
    static constexpr std::size_t kMaxDigits = 1024;

    DecimalNumber() = default;  // zero

    static DecimalNumber notANumber();
    // Plain or scientific notation ("-12.50", "1e-3", "+7"); anything else is not-a-number.
    static DecimalNumber fromString(std::string_view text);
    // Through the shortest decimal text that reads back as the same double (1.005 stays 1.005);
    // infinities and NaN are not-a-number.
    static DecimalNumber fromDouble(double value);
    static DecimalNumber fromInteger(std::int64_t value);
    // mantissa × 10^exponent, negated when asked.
    static DecimalNumber withMantissa(std::uint64_t mantissa, int exponent, bool negative);

    bool isNaN() const { return nan_; }
    bool isZero() const { return !nan_ && digits_.empty(); }
    bool isNegative() const { return !nan_ && negative_; }  // strictly below zero

    DecimalNumber multiplyingByPowerOf10(int power) const;
    // Rounded half to even to `scale` places after the point (a negative scale rounds to tens, ...).
    DecimalNumber rounded(int scale) const;

    // Plain notation without trailing zeros after the point ("19.99", "100", "0.5"); "NaN".
    std::string stringValue() const;
    // Rounded half to even and written with exactly `scale` places ("1.00"); "NaN".
    std::string toFixed(int scale) const;
    // The value when it is a whole number that fits.
    std::optional<std::int64_t> int64Value() const;

    // Numeric order; not-a-number equals itself and sorts below every number.
    std::strong_ordering operator<=>(const DecimalNumber& other) const;
    bool operator==(const DecimalNumber& other) const { return (*this <=> other) == 0; }

    // Equal numbers hash alike, whatever their notation.
    std::size_t hash() const;

  private:
    static DecimalNumber make(bool negative, std::string digits, long long exponent);

    bool nan_ = false;
    bool negative_ = false;
    std::string digits_;  // coefficient without leading or trailing zeros; empty for zero
    int exponent_ = 0;
};

}  // namespace draviton
