#pragma once

// The exact decimal number of the code base, for money and exchange rates: a sign, a decimal
// coefficient and a power of ten. Addition, subtraction and multiplication are exact; division and
// rounding take a scale and a rounding mode. No binary floating point enters any operation; a double
// only comes in through its shortest round-tripping text.
//
// Not-a-number stands for unreadable input and for results beyond the bounds below (so hostile text
// cannot ask for a huge coefficient); every operation on it gives it again.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/vplatform_export.h"

namespace vplatform {

class VPLATFORM_EXPORT Decimal {
  public:
    enum class Rounding {
        Bankers,     // ties to the even digit
        TowardZero,  // drop the rest
        HalfUp,      // ties away from zero
    };

    static constexpr int kMaxExponent = 4096;
    static constexpr std::size_t kMaxDigits = 1024;

    Decimal() = default;  // zero
    explicit Decimal(std::int64_t value);

    static Decimal notANumber();
    // Plain or scientific notation ("-12.50", ".25", "10.", "1e-3", "+7"); anything else is not-a-number.
    static Decimal fromString(std::string_view text);
    // Plain notation only (no exponent); nothing for any other text.
    static std::optional<Decimal> fromPlainString(std::string_view text);
    // fromPlainString, throwing std::invalid_argument for text it refuses.
    static Decimal parse(std::string_view text);
    // Through the shortest decimal text that reads back as the same double (1.005 stays 1.005);
    // infinities and NaN are not-a-number.
    static Decimal fromDouble(double value);
    static Decimal fromInteger(std::int64_t value) { return Decimal(value); }
    // mantissa × 10^exponent, negated when asked.
    static Decimal withMantissa(std::uint64_t mantissa, int exponent, bool negative);

    bool isNaN() const { return nan_; }
    bool isZero() const { return !nan_ && digits_.empty(); }
    bool isNegative() const { return !nan_ && negative_; }  // strictly below zero

    // The value times ten to the power `power` (exact).
    Decimal scaledByPowerOfTen(int power) const;
    // Rounded to `scale` places after the point; a negative scale rounds to tens, hundreds and so on.
    Decimal rounded(int scale, Rounding rounding = Rounding::Bankers) const;
    // a / b rounded to `scale` places from the exact quotient. Throws DecimalDivideByZero for b = 0.
    static Decimal divide(const Decimal& a, const Decimal& b, int scale, Rounding rounding);

    friend VPLATFORM_EXPORT Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend VPLATFORM_EXPORT Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal operator-() const;

    // Plain notation without trailing zeros after the point ("19.99", "100", "0.5", "-0.05"); "NaN".
    std::string toString() const;
    // Rounded, then written with exactly `places` decimals ("1.00"); "NaN".
    std::string toFixed(int places, Rounding rounding = Rounding::Bankers) const;
    // The value when it is a whole number that fits.
    std::optional<std::int64_t> int64Value() const;

    // Numeric order; not-a-number equals itself and sorts below every number.
    std::strong_ordering operator<=>(const Decimal& other) const;
    bool operator==(const Decimal& other) const { return (*this <=> other) == 0; }

    // Equal numbers hash alike, whatever their notation.
    std::size_t hash() const;

  private:
    static Decimal make(bool negative, std::string digits, long long exponent);
    // Sign, digits and point; `exponentAllowed` adds an "e" part. Nothing for other text.
    static std::optional<Decimal> read(std::string_view text, bool exponentAllowed);

    bool nan_ = false;
    bool negative_ = false;
    std::string digits_;  // coefficient in '0'..'9', no leading or trailing zeros; empty for zero
    int exponent_ = 0;    // value = digits × 10^exponent
};

// Raised for a division by zero.
class VPLATFORM_EXPORT DecimalDivideByZero : public std::exception {
  public:
    const char* what() const noexcept override { return "Decimal division by zero"; }
};

}  // namespace vplatform
