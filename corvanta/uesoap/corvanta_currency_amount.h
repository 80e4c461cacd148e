#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vendamo {

// The middleware's fixed-point decimal: `amount` units of ten to the power of minus `precision`.
// Values stay exact; only rescaling to fewer fraction digits rounds (halves away from zero). Results
// beyond the 64-bit range saturate. add, sub and divide rescale their operands in place, as the
// gateway's own arithmetic does, so an amount belongs to one thread at a time.
class CorvantaCurrencyAmount {
  public:
    CorvantaCurrencyAmount() = default;
    // initWithAmount:precision:
    CorvantaCurrencyAmount(std::int64_t amount, std::uint32_t precision)
        : amount_(amount), precision_(precision) {}

    // initWithString: every "$" is ignored; the precision is the length of the text between the first
    // and a second "."; the amount is all decimal digits joined, negative when the text begins with "-".
    static CorvantaCurrencyAmount initWithString(std::optional<std::string_view> text);
    static std::shared_ptr<CorvantaCurrencyAmount> currencyamountWithString(
        std::optional<std::string_view> text);

    std::int64_t amount() const { return amount_; }
    std::uint32_t precision() const { return precision_; }
    void setPrecision(std::uint32_t precision);

    CorvantaCurrencyAmount add(CorvantaCurrencyAmount& other);
    CorvantaCurrencyAmount sub(CorvantaCurrencyAmount& other);
    CorvantaCurrencyAmount addInt(std::int32_t whole) const;
    CorvantaCurrencyAmount subInt(std::int32_t whole) const;
    CorvantaCurrencyAmount multiply(const CorvantaCurrencyAmount& other) const;
    CorvantaCurrencyAmount multiplyByInt(std::int32_t factor) const;
    // Quotient at twice the larger precision, truncated toward zero; a zero divisor gives 0.
    CorvantaCurrencyAmount divide(CorvantaCurrencyAmount& other);
    CorvantaCurrencyAmount divideByInt(std::int32_t divisor) const;

    // Plain decimal text: "-", the whole part, "." and exactly `precision` fraction digits.
    std::string toString() const;
    // "$" currency text rounded to cents ("$1,234.50", "-$0.05"); the receiver keeps its precision.
    std::string toCurrencyString() const;

    bool operator==(const CorvantaCurrencyAmount& o) const {
        return amount_ == o.amount_ && precision_ == o.precision_;
    }

    // True for decimal text a gateway amount field may carry: optional "-", digits, optionally "."
    // and digits.
    static bool isDecimalText(std::string_view text);

  private:
    std::int64_t amount_ = 0;
    std::uint32_t precision_ = 0;
};

}  // namespace vendamo
