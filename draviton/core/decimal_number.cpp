/*
 * Parses, scales, rounds, compares and prints decimal numbers held as digit text and a power of
 * ten. The factories and the scaling and rounding methods hand their results to make, which brings
 * them into one canonical form: no zeros at either end of the digits, zero as empty digits without
 * a sign, and sizes within the limits. Comparison, hashing and the conversions rely on that form,
 * so a new way of building a value must go through make as well. Not-a-number passes through
 * scaling and rounding unchanged instead of raising an error.
 */
#include "draviton/core/decimal_number.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace draviton {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Adds one to a decimal digit string; the empty string counts as zero.
std::string incremented(std::string digits) {
    // Carries from the right: "129" becomes "130". When each digit was a 9, the loop ends with
    // zeros alone and a 1 goes in front, so "99" becomes "100".
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

}  // namespace

DecimalNumber DecimalNumber::notANumber() {
    DecimalNumber n;
    n.nan_ = true;
    return n;
}

DecimalNumber DecimalNumber::make(bool negative, std::string digits, long long exponent) {
    const std::size_t lead = digits.find_first_not_of('0');
    // Nothing but zeros, or no digits at all, gives plain zero. The sign is dropped here, so there
    // is no negative zero to compare or hash.
    if (lead == std::string::npos) return DecimalNumber();
    digits.erase(0, lead);
    const std::size_t last = digits.find_last_not_of('0');
    // Each trailing zero that is cut raises the exponent by one, which keeps the value. For
    // "12.50" the digits "1250" with exponent -2 become "125" with exponent -1.
    exponent += static_cast<long long>(digits.size() - 1 - last);
    digits.erase(last + 1);
    // Checked after trimming, so outer zeros do not count against the limits. It also makes the
    // narrowing of the exponent to int below lossless.
    if (digits.size() > kMaxDigits || exponent > kMaxExponent || exponent < -kMaxExponent)
        return notANumber();
    DecimalNumber n;
    n.negative_ = negative;
    n.digits_ = std::move(digits);
    n.exponent_ = static_cast<int>(exponent);
    return n;
}

DecimalNumber DecimalNumber::fromString(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    long long exponent = 0;
    bool sawDigit = false;
    for (; i < text.size() && isDigit(text[i]); ++i, sawDigit = true) digits += text[i];
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && isDigit(text[i]); ++i, sawDigit = true) {
            digits += text[i];
            --exponent;
        }
    }
    // A point without digits on either side is refused, while "5." and ".5" pass. The length cap
    // counts zeros too and bounds the text before make trims it.
    if (!sawDigit || digits.size() > 4 * kMaxDigits) return notANumber();
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
        long long e = 0;
        bool sawExpDigit = false;
        for (; i < text.size() && isDigit(text[i]); ++i, sawExpDigit = true) {
            // The exponent stops growing once it reaches 100000, so a long run of exponent digits
            // cannot overflow, yet the rest is still consumed. At most 4096 digits were read
            // before, too few to bring such an exponent back into range, so make still refuses a
            // non-zero number.
            if (e < 100000) e = e * 10 + (text[i] - '0');
        }
        if (!sawExpDigit) return notANumber();
        exponent += expNegative ? -e : e;
    }
    // Leftover characters, even a trailing space, make the whole text not-a-number.
    if (i != text.size()) return notANumber();
    return make(negative, std::move(digits), exponent);
}

DecimalNumber DecimalNumber::fromDouble(double value) {
    if (!std::isfinite(value)) return notANumber();
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return notANumber();
    // The buffer has no terminating null, so the length comes from the end pointer. The text may
    // be in scientific notation, which fromString reads as well.
    return fromString(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

DecimalNumber DecimalNumber::fromInteger(std::int64_t value) {
    // The magnitude of the lowest value does not fit in int64_t, so take it as unsigned.
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return withMantissa(magnitude, 0, value < 0);
}

DecimalNumber DecimalNumber::withMantissa(std::uint64_t mantissa, int exponent, bool negative) {
    return make(negative, std::to_string(mantissa), exponent);
}

DecimalNumber DecimalNumber::multiplyingByPowerOf10(int power) const {
    if (nan_ || isZero()) return *this;
    return make(negative_, digits_, static_cast<long long>(exponent_) + power);
}

DecimalNumber DecimalNumber::rounded(int scale) const {
    // A number with no more than `scale` places is returned as it is. Past this line at least one
    // digit is dropped, so dropped[0] below exists.
    if (nan_ || isZero() || exponent_ >= -scale) return *this;
    // Drop the last `drop` digits of the coefficient (zeros stand in front when it is shorter).
    const std::size_t drop = static_cast<std::size_t>(-static_cast<long long>(scale) - exponent_);
    const std::size_t length = digits_.size();
    const std::string kept = drop < length ? digits_.substr(0, length - drop) : std::string();
    const std::string dropped =
        drop <= length ? digits_.substr(length - drop) : std::string(drop - length, '0') + digits_;
    const char first = dropped[0];
    const bool restNonZero = dropped.find_first_not_of('0', 1) != std::string::npos;
    const bool keptOdd = !kept.empty() && (kept.back() - '0') % 2 == 1;
    // Above half rounds up, and an exact half goes to the even neighbour. To scale 0, 2.5 keeps
    // "2" and stays 2, 3.5 keeps "3" and becomes 4, and 2.51 goes up because of the digit after
    // the 5. An empty `kept` counts as even, so 0.5 becomes 0.
    const bool up = first > '5' || (first == '5' && (restNonZero || keptOdd));
    // A carry may leave trailing zeros, which make removes again: 9.99 to one place keeps "99",
    // becomes "100" with exponent -1, and is stored as "1" with exponent 1.
    return make(negative_, up ? incremented(kept) : kept, -static_cast<long long>(scale));
}

std::string DecimalNumber::stringValue() const {
    if (nan_) return "NaN";
    if (digits_.empty()) return "0";
    std::string out = negative_ ? "-" : "";
    if (exponent_ >= 0) return out + digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
    const std::size_t fraction = static_cast<std::size_t>(-exponent_);
    // With more digits than places the point falls inside them: "125" with exponent -1 prints
    // 12.5. Otherwise zeros fill the gap after "0.", so "5" with exponent -2 prints 0.05.
    if (digits_.size() > fraction) {
        return out + digits_.substr(0, digits_.size() - fraction) + "." +
               digits_.substr(digits_.size() - fraction);
    }
    return out + "0." + std::string(fraction - digits_.size(), '0') + digits_;
}

std::string DecimalNumber::toFixed(int scale) const {
    if (nan_) return "NaN";
    const DecimalNumber r = rounded(scale);
    std::string text = r.stringValue();
    if (scale <= 0) return text;
    std::size_t point = text.find('.');
    std::size_t have = 0;
    if (point == std::string::npos) {
        text += '.';
    } else {
        have = text.size() - point - 1;
    }
    // Rounding left at most `scale` places, so this unsigned subtraction cannot wrap. For 1.5 at
    // scale 3, `have` is 1 and two zeros are added.
    return text + std::string(static_cast<std::size_t>(scale) - have, '0');
}

std::optional<std::int64_t> DecimalNumber::int64Value() const {
    if (nan_) return std::nullopt;
    if (digits_.empty()) return 0;
    // The digits have no trailing zeros, so a negative exponent means a real fraction. At most 19
    // digits remain, and any such number fits in uint64_t, so the loops below cannot overflow.
    if (exponent_ < 0 || digits_.size() + static_cast<std::size_t>(exponent_) > 19) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char c : digits_) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    for (int i = 0; i < exponent_; ++i) magnitude *= 10;
    // The negative side reaches one further than the positive one, so the lowest int64_t value is
    // accepted.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative_ ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    return negative_ ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                     : static_cast<std::int64_t>(magnitude);
}

std::strong_ordering DecimalNumber::operator<=>(const DecimalNumber& other) const {
    // The operands are swapped on purpose: for not-a-number against a number this compares false
    // with true, which yields less.
    if (nan_ || other.nan_) return other.nan_ <=> nan_;
    const int signThis = digits_.empty() ? 0 : (negative_ ? -1 : 1);
    const int signOther = other.digits_.empty() ? 0 : (other.negative_ ? -1 : 1);
    if (signThis != signOther || signThis == 0) return signThis <=> signOther;
    // Same sign, both non-zero: compare magnitudes by the place of the leading digit, then digit by digit.
    std::strong_ordering magnitude = std::strong_ordering::equal;
    // Gives the place of the leading digit: 99 has 2 + 0 = 2, and 100, stored as "1" with exponent
    // 2, has 1 + 2 = 3, so 100 is larger.
    const long long leadThis = static_cast<long long>(digits_.size()) + exponent_;
    const long long leadOther = static_cast<long long>(other.digits_.size()) + other.exponent_;
    if (leadThis != leadOther) {
        magnitude = leadThis <=> leadOther;
    } else {
        // With the leading digits in the same place, text order is numeric order. A prefix sorts
        // first, as 1.2 does before 1.25.
        const int c = digits_.compare(other.digits_);
        magnitude = c <=> 0;
    }
    // For two negative numbers the larger magnitude is the smaller value, so the order is
    // reversed.
    return signThis > 0 ? magnitude : 0 <=> magnitude;
}

std::size_t DecimalNumber::hash() const {
    if (nan_) return 0x9e3779b97f4a7c15ULL;
    std::size_t h = std::hash<std::string>{}(digits_);
    h ^= std::hash<int>{}(exponent_) + 0x9e3779b9 + (h << 6) + (h >> 2);
    return negative_ ? ~h : h;
}

}  // namespace draviton
