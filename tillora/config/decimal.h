#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendamo {

// An exact base-10 number for money and exchange rates: a sign, an unbounded digit string and a
// power of ten. Addition, subtraction and multiplication are exact; division and rounding take an
// explicit scale and rounding mode. No binary floating point is involved anywhere.
class Decimal {
  public:
    enum class Rounding {
        Bankers,     // ties to the even digit
        TowardZero,  // drop the rest
        HalfUp,      // ties away from zero
    };

    Decimal() = default;
    explicit Decimal(std::int64_t value);

    // Plain decimal text: optional sign, digits with an optional point ("12", "-0.5", ".25", "10.").
    static std::optional<Decimal> fromString(std::string_view text);
    // Throws std::invalid_argument for text that fromString refuses.
    static Decimal parse(std::string_view text);

    // Shortest plain text: no exponent, no trailing fractional zeros ("12.3", "-0.05", "0").
    std::string toString() const;
    // Exactly `places` decimals, rounded with `rounding` first ("12.30" for 12.3 and 2 places).
    std::string toStringWithPlaces(int places, Rounding rounding = Rounding::Bankers) const;

    bool isZero() const { return digits_.empty(); }
    bool isNegative() const { return negative_; }

    // Rounded to `scale` decimal places; a negative scale rounds to tens, hundreds and so on.
    Decimal rounded(int scale, Rounding rounding) const;
    // The value times ten to the power `power` (exact).
    Decimal scaledByPowerOfTen(int power) const;
    // a / b rounded to `scale` places from the exact quotient. Throws DecimalDivideByZero for b = 0.
    static Decimal divide(const Decimal& a, const Decimal& b, int scale, Rounding rounding);

    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal operator-() const;
    friend bool operator==(const Decimal& a, const Decimal& b);
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  private:
    using Digits = std::vector<std::uint8_t>;  // most significant first, no leading zeros; zero is empty

    Decimal(bool negative, Digits digits, std::int32_t exponent);
    void normalize();

    bool negative_ = false;
    Digits digits_;
    std::int32_t exponent_ = 0;  // value = digits * 10^exponent
};

// Raised for a division by zero.
class DecimalDivideByZero : public std::exception {
  public:
    const char* what() const noexcept override { return "Decimal division by zero"; }
};

}  // namespace vendamo
