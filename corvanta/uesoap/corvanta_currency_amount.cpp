/*
 * Does decimal arithmetic on a 64-bit integer paired with a count of fraction digits, and converts
 * such amounts from and to text. Operations work in 128 bits and clamp back to 64, so overflow
 * ends at the limits instead of wrapping. Operands of different precision are first brought to a
 * common one through the same rescaling step, which is also where rounding happens. Text input is
 * lenient, while a separate strict check tells whether a text is plain decimal.
 */
#include "corvanta/uesoap/corvanta_currency_amount.h"

#include <algorithm>
#include <limits>

namespace vendamo {

namespace {

using Wide = __int128;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The narrowing cast is reached only for values inside the 64-bit range, so it loses nothing.
std::int64_t saturate(Wide v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<std::int64_t>(v);
}

// Ten to the power n, or nothing when it leaves the wide range.
std::optional<Wide> pow10(std::uint32_t n) {
    // 10^38 is the largest power of ten a signed 128-bit integer holds; its limit is about 1.7 *
    // 10^38.
    if (n > 38) return std::nullopt;
    Wide p = 1;
    for (std::uint32_t i = 0; i < n; ++i) p *= 10;
    return p;
}

// The result may exceed 64 bits, so the caller must saturate it. Zero returns early because it
// stays zero at any scale, even one whose power cannot be computed.
Wide scaleUp(Wide v, std::uint32_t by) {
    if (v == 0) return 0;
    const auto p = pow10(by);
    const Wide limit = static_cast<Wide>(kMax) + 1;
    // From 10^19 on, any nonzero value leaves the 64-bit range, so the limit is returned without
    // multiplying.
    if (!p || *p > limit) return v > 0 ? kMax : kMin;
    return v * *p;  // |v| <= 2^63 and p <= 2^63: fits in 127 bits
}

// Characters of a UTF-8 text (continuation bytes are not counted).
std::uint32_t characterCount(std::string_view s) {
    std::uint32_t n = 0;
    for (const unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

// "$1,234.50" gives amount 123450 with precision 2: the comma is skipped as a non-digit, and the
// two characters after the dot set the precision. No text gives zero with precision 0.
CorvantaCurrencyAmount CorvantaCurrencyAmount::initWithString(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string rest;
    rest.reserve(text->size());
    for (const char c : *text) {
        if (c != '$') rest.push_back(c);
    }
    std::uint32_t precision = 0;
    if (const auto dot = rest.find('.'); dot != std::string::npos) {
        const auto second = rest.find('.', dot + 1);
        const auto end = second == std::string::npos ? rest.size() : second;
        precision = characterCount(std::string_view(rest).substr(dot + 1, end - dot - 1));
    }
    Wide value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') continue;
        value = value * 10 + (c - '0');
        // Clamping after each digit keeps the next multiplication by ten far inside 128 bits,
        // however long the text is.
        if (value > kMax) value = kMax;
    }
    // The sign is taken from the original text, so "-$0.05" from toCurrencyString reads back as -5
    // with precision 2.
    if (!text->empty() && text->front() == '-') value = -value;
    return {static_cast<std::int64_t>(value), precision};
}

std::shared_ptr<CorvantaCurrencyAmount> CorvantaCurrencyAmount::currencyamountWithString(
    std::optional<std::string_view> text) {
    return std::make_shared<CorvantaCurrencyAmount>(initWithString(text));
}

// Dropping a digit from 12345 at precision 3 divides by 10: quotient 1234, remainder 5, and twice
// 5 reaches 10, so it becomes 1235. The negative amount becomes -1235. Digits lost this way do not
// return when the precision is raised again.
void CorvantaCurrencyAmount::setPrecision(std::uint32_t precision) {
    if (precision == precision_) return;
    if (precision > precision_) {
        amount_ = saturate(scaleUp(amount_, precision - precision_));
    } else {
        const auto divisor = pow10(precision_ - precision);
        if (!divisor) {
            // More than 38 dropped digits put any 64-bit amount far below one half, so it rounds
            // to zero.
            amount_ = 0;
        } else {
            const Wide a = amount_;
            Wide q = a / *divisor;
            const Wide r = a % *divisor;
            // Halves away from zero: compare twice the remainder with the divisor.
            if (r * 2 >= *divisor) ++q;
            if (r * 2 <= -*divisor) --q;
            amount_ = saturate(q);
        }
    }
    precision_ = precision;
}

// 1.5 plus 0.25 turns 15 into 150 and gives 175 at precision 2. The operand that was rescaled
// stays at 150 with precision 2 afterwards.
CorvantaCurrencyAmount CorvantaCurrencyAmount::add(CorvantaCurrencyAmount& other) {
    const auto p = std::max(precision_, other.precision_);
    if (precision_ != other.precision_) {
        setPrecision(p);
        other.setPrecision(p);
    }
    return {saturate(static_cast<Wide>(amount_) + other.amount_), p};
}

CorvantaCurrencyAmount CorvantaCurrencyAmount::sub(CorvantaCurrencyAmount& other) {
    const auto p = std::max(precision_, other.precision_);
    if (precision_ != other.precision_) {
        setPrecision(p);
        other.setPrecision(p);
    }
    return {saturate(static_cast<Wide>(amount_) - other.amount_), p};
}

// The whole number is scaled in a temporary, so the receiver stays as it is: 2.50 plus 3 is 250 +
// 300 = 550.
CorvantaCurrencyAmount CorvantaCurrencyAmount::addInt(std::int32_t whole) const {
    CorvantaCurrencyAmount temp(whole, 0);
    temp.setPrecision(precision_);
    return {saturate(static_cast<Wide>(amount_) + temp.amount_), precision_};
}

CorvantaCurrencyAmount CorvantaCurrencyAmount::subInt(std::int32_t whole) const {
    CorvantaCurrencyAmount temp(whole, 0);
    temp.setPrecision(precision_);
    return {saturate(static_cast<Wide>(amount_) - temp.amount_), precision_};
}

// Precisions add up because the scales multiply: 1.5 times 0.25 is 15 * 25 = 375 at precision 3,
// or 0.375.
CorvantaCurrencyAmount CorvantaCurrencyAmount::multiply(const CorvantaCurrencyAmount& other) const {
    return {saturate(static_cast<Wide>(amount_) * other.amount_), precision_ + other.precision_};
}

CorvantaCurrencyAmount CorvantaCurrencyAmount::multiplyByInt(std::int32_t factor) const {
    return {saturate(static_cast<Wide>(amount_) * factor), precision_};
}

// 1.00 / 3.00 rescales to 10000 and 30000 at precision 4, and 10000 * 10^4 / 30000 gives 3333, or
// 0.3333. Two whole amounts get no fraction digits: 7 / 2 is 3. Both operands keep the doubled
// precision.
CorvantaCurrencyAmount CorvantaCurrencyAmount::divide(CorvantaCurrencyAmount& other) {
    const auto p = std::max(precision_, other.precision_) * 2;
    setPrecision(p);
    other.setPrecision(p);
    if (other.amount_ == 0) return {0, p};
    // Both operands hold their value at precision p, so the quotient at precision p is a * 10^p / b.
    const auto scale = pow10(p);
    // Up to 10^18 the product with a 64-bit amount stays below 10^37 and fits 128 bits.
    if (scale && *scale <= *pow10(18)) {
        return {saturate(static_cast<Wide>(amount_) * *scale / other.amount_), p};
    }
    // Any quotient but zero leaves the 64-bit range at such a scale.
    if (amount_ == 0) return {0, p};
    return {(amount_ > 0) == (other.amount_ > 0) ? kMax : kMin, p};
}

CorvantaCurrencyAmount CorvantaCurrencyAmount::divideByInt(std::int32_t divisor) const {
    if (divisor == 0) return {0, precision_};
    // Widening matters for the lowest amount divided by -1, whose result is one above the 64-bit
    // maximum and saturates.
    return {saturate(static_cast<Wide>(amount_) / divisor), precision_};
}

std::string CorvantaCurrencyAmount::toString() const {
    const bool negative = amount_ < 0;
    // The magnitude of the most negative value does not fit a signed 64-bit integer.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(amount_ + 1)) + 1 : static_cast<std::uint64_t>(amount_);
    const std::string digits = std::to_string(magnitude);
    std::string out = negative ? "-" : "";
    if (precision_ == 0) return out + digits;
    // Without a digit left for the whole part, zeros fill in: 5 at precision 2 becomes "0.05".
    if (digits.size() > precision_) {
        out += digits.substr(0, digits.size() - precision_);
        out += '.';
        out += digits.substr(digits.size() - precision_);
    } else {
        out += "0.";
        out.append(precision_ - digits.size(), '0');
        out += digits;
    }
    return out;
}

// Rounds on a copy, and the sign is read after rounding, so -0.004 gives "$0.00" without a minus.
// Precision 2 guarantees the dot that the substr calls rely on.
std::string CorvantaCurrencyAmount::toCurrencyString() const {
    CorvantaCurrencyAmount cents = *this;
    cents.setPrecision(2);
    std::string plain = cents.toString();
    const bool negative = !plain.empty() && plain.front() == '-';
    if (negative) plain.erase(0, 1);
    const auto dot = plain.find('.');
    const std::string whole = plain.substr(0, dot);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in where a multiple of three digits remains: in "1234" before the 2.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    return std::string(negative ? "-$" : "$") + grouped + plain.substr(dot);
}

// Stricter than initWithString: "-1.50" and "7" pass, while "", ".5", "1.", "+1" and "1,000" do
// not.
bool CorvantaCurrencyAmount::isDecimalText(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    // Returns the index after the run of digits, or `from` itself when there is none, which is how
    // the callers detect an empty part.
    const auto digitsFrom = [&](std::size_t from) {
        std::size_t j = from;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        return j;
    };
    const std::size_t wholeEnd = digitsFrom(i);
    if (wholeEnd == i) return false;
    if (wholeEnd == text.size()) return true;
    if (text[wholeEnd] != '.') return false;
    const std::size_t fractionEnd = digitsFrom(wholeEnd + 1);
    return fractionEnd > wholeEnd + 1 && fractionEnd == text.size();
}

}  // namespace vendamo
