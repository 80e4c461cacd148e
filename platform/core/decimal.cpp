/*
 * Does exact decimal arithmetic on strings of digits, with a sign and a power of ten kept beside
 * them. The helpers in the unnamed namespace work on bare magnitudes, where the empty string is
 * zero; the members align exponents, settle the sign and call them. Newly computed values go
 * through make, which trims zeros at both ends and turns anything out of bounds into not-a-number.
 * Comparison, hashing and printing rely on that one stored form per value.
 */
#include "platform/core/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vplatform {
namespace {

using Digits = std::string;  // '0'..'9', most significant first

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// For all zeros the search gives npos, which min turns into the full length, so zero becomes the
// empty string.
void stripLeadingZeros(Digits& d) { d.erase(0, std::min(d.find_first_not_of('0'), d.size())); }

int compareMagnitude(const Digits& a, const Digits& b) {
    // Length decides first, which holds only without leading zeros: "10" beats "9" although it
    // sorts earlier as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Digits addMagnitude(const Digits& a, const Digits& b) {
    // One place more than the longer input takes the last carry: 99 + 1 fills all three places of
    // 100.
    Digits out(std::max(a.size(), b.size()) + 1, '0');
    int carry = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int sum = carry;
        if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
        if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
        out[out.size() - 1 - i] = static_cast<char>('0' + sum % 10);
        carry = sum / 10;
    }
    stripLeadingZeros(out);
    return out;
}

// a - b for a >= b.
Digits subtractMagnitude(const Digits& a, const Digits& b) {
    Digits out(a.size(), '0');
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int diff = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        // A borrow can run through several places: 100 - 1 gives 9, 9, 0 from the right, and the
        // leading zero is stripped. With a >= b none is left over at the end.
        borrow = diff < 0;
        if (diff < 0) diff += 10;
        out[out.size() - 1 - i] = static_cast<char>('0' + diff);
    }
    stripLeadingZeros(out);
    return out;
}

Digits multiplyMagnitude(const Digits& a, const Digits& b) {
    if (a.empty() || b.empty()) return {};
    // A product has at most as many digits as both inputs together. Columns collect unreduced sums
    // and the carries are settled afterwards: 25 × 4 collects 0, 8, 20, which becomes 1, 0, 0.
    std::vector<std::uint32_t> acc(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            acc[i + j + 1] += static_cast<std::uint32_t>((a[i] - '0') * (b[j] - '0'));
    for (std::size_t k = acc.size() - 1; k > 0; --k) {
        acc[k - 1] += acc[k] / 10;
        acc[k] %= 10;
    }
    Digits out(acc.size(), '0');
    for (std::size_t k = 0; k < acc.size(); ++k) out[k] = static_cast<char>('0' + acc[k]);
    stripLeadingZeros(out);
    return out;
}

// Schoolbook long division; returns the quotient and leaves the remainder in `remainder`.
Digits divideMagnitude(const Digits& numerator, const Digits& divisor, Digits& remainder) {
    Digits quotient;
    remainder.clear();
    // The remainder is below the divisor before each step, so with one more digit it is below ten
    // divisors and q stops at '9' or earlier. 17 / 5 gives the digits 0 and 3, remainder 2. The
    // divisor must not be zero, or the subtraction would never end.
    for (const char digit : numerator) {
        remainder.push_back(digit);
        // A zero brought down onto an empty remainder must vanish again, since compareMagnitude
        // goes by length.
        stripLeadingZeros(remainder);
        char q = '0';
        while (compareMagnitude(remainder, divisor) >= 0) {
            remainder = subtractMagnitude(remainder, divisor);
            ++q;
        }
        quotient.push_back(q);
    }
    stripLeadingZeros(quotient);
    return quotient;
}

bool isOdd(const Digits& d) { return !d.empty() && (d.back() - '0') % 2 == 1; }

// Whether a value cut to `kept` goes up one unit, given how the dropped part compares to half a unit
// (-1 below, 0 exactly half, 1 above).
bool roundsAway(Decimal::Rounding rounding, int versusHalf, const Digits& kept) {
    // Only magnitudes are seen here, so -2.5 rounds as 2.5 does: to 2 under Bankers, as 2 is even,
    // and to 3 under HalfUp.
    switch (rounding) {
        case Decimal::Rounding::TowardZero:
            return false;
        case Decimal::Rounding::HalfUp:
            return versusHalf >= 0;
        case Decimal::Rounding::Bankers:
            return versusHalf > 0 || (versusHalf == 0 && isOdd(kept));
    }
    return false;
}

}  // namespace

Decimal::Decimal(std::int64_t value) {
    // The magnitude of the lowest value does not fit in int64_t, so take it as unsigned.
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    *this = withMantissa(magnitude, 0, value < 0);
}

// The digits stay empty as in zero, so code that reads digits_ has to test nan_ first.
Decimal Decimal::notANumber() {
    Decimal n;
    n.nan_ = true;
    return n;
}

// Brings a value into its stored form: "01200" with exponent -2 loses its leading zero, then its
// two trailing zeros raise the exponent to 0, leaving 12. Zero drops its sign and exponent, so
// there is no negative zero. The exponent comes in as long long so that callers can add int
// exponents without overflow.
Decimal Decimal::make(bool negative, std::string digits, long long exponent) {
    const std::size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) return Decimal();
    digits.erase(0, lead);
    const std::size_t last = digits.find_last_not_of('0');
    exponent += static_cast<long long>(digits.size() - 1 - last);
    digits.erase(last + 1);
    // Checked after trimming, so a 1 with 2000 zeros behind it passes as a single digit with
    // exponent 2000.
    if (digits.size() > kMaxDigits || exponent > kMaxExponent || exponent < -kMaxExponent)
        return notANumber();
    Decimal n;
    n.negative_ = negative;
    n.digits_ = std::move(digits);
    n.exponent_ = static_cast<int>(exponent);
    return n;
}

// Malformed text gives nothing, while well-formed text beyond the bounds gives not-a-number.
// Digits on both sides of the point go into one coefficient, each one after the point lowering the
// exponent: "12.50" is read as 1250 with exponent -2.
std::optional<Decimal> Decimal::read(std::string_view text, bool exponentAllowed) {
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
    if (!sawDigit) return std::nullopt;
    if (exponentAllowed && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
        long long e = 0;
        bool sawExpDigit = false;
        // Further digits are checked but no longer counted once e reaches 100000. It therefore
        // stays below a million and cannot overflow, yet is far enough out for make to refuse any
        // non-zero coefficient.
        for (; i < text.size() && isDigit(text[i]); ++i, sawExpDigit = true)
            if (e < 100000) e = e * 10 + (text[i] - '0');
        if (!sawExpDigit) return std::nullopt;
        exponent += expNegative ? -e : e;
    }
    // Anything left over refuses the text, including an "e" part where no exponent is allowed.
    if (i != text.size()) return std::nullopt;
    // Text longer than the bounds allow reads as not-a-number (make checks the trimmed coefficient).
    if (digits.size() > 4 * kMaxDigits) return notANumber();
    return make(negative, std::move(digits), exponent);
}

Decimal Decimal::fromString(std::string_view text) { return read(text, true).value_or(notANumber()); }

std::optional<Decimal> Decimal::fromPlainString(std::string_view text) { return read(text, false); }

Decimal Decimal::parse(std::string_view text) {
    auto value = fromPlainString(text);
    // Only bad syntax throws; a well-formed number beyond the bounds is returned as not-a-number.
    if (!value) throw std::invalid_argument("not a decimal number: " + std::string(text));
    return *value;
}

Decimal Decimal::fromDouble(double value) {
    if (!std::isfinite(value)) return notANumber();
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return notANumber();
    // The shortest text can be in scientific notation, such as 1e+23, so the plain reader would
    // not do.
    return fromString(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

Decimal Decimal::withMantissa(std::uint64_t mantissa, int exponent, bool negative) {
    return make(negative, std::to_string(mantissa), exponent);
}

Decimal Decimal::scaledByPowerOfTen(int power) const {
    // Not-a-number must leave here: make would see its empty digits and return zero.
    if (nan_ || isZero()) return *this;
    return make(negative_, digits_, static_cast<long long>(exponent_) + power);
}

// Cuts the coefficient and rounds the kept part by what was cut off. For 2.345 at scale 2, one
// digit is dropped, "234" is kept and the 5 is exactly half: Bankers gives 2.34, HalfUp 2.35.
Decimal Decimal::rounded(int scale, Rounding rounding) const {
    // Digits below 10^-scale are dropped: how many of ours lie there?
    const long long drop = -static_cast<long long>(scale) - exponent_;
    if (nan_ || digits_.empty() || drop <= 0) return *this;
    Digits kept;
    int versusHalf = -1;  // a value whose leading digit lies below the first dropped place
    // With all digits dropped, kept is empty and counts as an even zero, so 0.005 at scale 2 gives
    // 0 under Bankers and 0.01 under HalfUp.
    if (drop <= static_cast<long long>(digits_.size())) {
        const std::size_t keep = digits_.size() - static_cast<std::size_t>(drop);
        kept = digits_.substr(0, keep);
        const char first = digits_[keep];
        const bool restNonZero = digits_.find_first_not_of('0', keep + 1) != std::string::npos;
        if (first > '5' || (first == '5' && restNonZero)) {
            versusHalf = 1;
        } else if (first == '5') {
            versusHalf = 0;
        }
    }
    if (roundsAway(rounding, versusHalf, kept)) kept = addMagnitude(kept, "1");
    return make(negative_, std::move(kept), -static_cast<long long>(scale));
}

Decimal Decimal::divide(const Decimal& a, const Decimal& b, int scale, Rounding rounding) {
    // Tested before not-a-number, so even not-a-number divided by zero throws.
    if (b.isZero()) throw DecimalDivideByZero();
    if (a.nan_ || b.nan_) return notANumber();
    if (a.isZero()) return Decimal();
    // q = a / b × 10^scale = (ma / mb) × 10^(ea - eb + scale), taken as an integer with remainder.
    const long long shift = static_cast<long long>(a.exponent_) - b.exponent_ + scale;
    // Limits the zeros appended below, and with them the length of the division.
    if (shift > static_cast<long long>(2 * kMaxDigits) || shift < -static_cast<long long>(2 * kMaxDigits))
        return notANumber();
    Digits numerator = a.digits_;
    Digits divisor = b.digits_;
    // The zeros go to whichever side keeps both numbers whole. 2 / 3 at scale 2 becomes 200 / 3,
    // quotient 66 and remainder 2.
    if (shift >= 0) {
        numerator.append(static_cast<std::size_t>(shift), '0');
    } else {
        divisor.append(static_cast<std::size_t>(-shift), '0');
    }
    Digits remainder;
    Digits quotient = divideMagnitude(numerator, divisor, remainder);
    if (!remainder.empty()) {
        // Doubling the remainder avoids halving an odd divisor. In 200 / 3, twice 2 exceeds 3, so
        // 66 goes up to 67 and the result is 0.67.
        const int versusHalf = compareMagnitude(addMagnitude(remainder, remainder), divisor);
        if (roundsAway(rounding, versusHalf, quotient)) quotient = addMagnitude(quotient, "1");
    }
    return make(a.negative_ != b.negative_, std::move(quotient), -static_cast<long long>(scale));
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    if (a.nan_ || b.nan_) return Decimal::notANumber();
    // Zero has exponent 0, so aligning it with a very small number could wrongly hit the distance
    // limit below; zeros appended to its empty digits would also mislead compareMagnitude.
    if (a.isZero()) return b;
    if (b.isZero()) return a;
    const int exponent = std::min(a.exponent_, b.exponent_);
    // Aligning two numbers far apart would need a coefficient past the bounds.
    if (std::max(a.exponent_, b.exponent_) - exponent > static_cast<int>(2 * Decimal::kMaxDigits))
        return Decimal::notANumber();
    // Both coefficients are written at the lower exponent: 1.5 + 0.25 adds 150 and 25 to get 175
    // with exponent -2.
    Digits x = a.digits_;
    x.append(static_cast<std::size_t>(a.exponent_ - exponent), '0');
    Digits y = b.digits_;
    y.append(static_cast<std::size_t>(b.exponent_ - exponent), '0');
    if (a.negative_ == b.negative_) return Decimal::make(a.negative_, addMagnitude(x, y), exponent);
    // With opposite signs the larger magnitude gives the sign, and it has to come first in
    // subtractMagnitude.
    const int order = compareMagnitude(x, y);
    if (order == 0) return Decimal();
    return order > 0 ? Decimal::make(a.negative_, subtractMagnitude(x, y), exponent)
                     : Decimal::make(b.negative_, subtractMagnitude(y, x), exponent);
}

Decimal Decimal::operator-() const {
    Decimal copy = *this;
    // Zero keeps its positive sign, so isNegative stays false for it.
    if (!copy.nan_ && !copy.digits_.empty()) copy.negative_ = !copy.negative_;
    return copy;
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
    if (a.nan_ || b.nan_) return Decimal::notANumber();
    return Decimal::make(a.negative_ != b.negative_, multiplyMagnitude(a.digits_, b.digits_),
                         static_cast<long long>(a.exponent_) + b.exponent_);
}

std::string Decimal::toString() const {
    if (nan_) return "NaN";
    if (digits_.empty()) return "0";
    std::string out = negative_ ? "-" : "";
    if (exponent_ >= 0) return out + digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
    // The point goes inside the digits or zeros fill the gap: 1999 with exponent -2 prints as
    // 19.99, 5 with exponent -2 as 0.05.
    const std::size_t fraction = static_cast<std::size_t>(-exponent_);
    if (digits_.size() > fraction)
        return out + digits_.substr(0, digits_.size() - fraction) + "." +
               digits_.substr(digits_.size() - fraction);
    return out + "0." + std::string(fraction - digits_.size(), '0') + digits_;
}

std::string Decimal::toFixed(int places, Rounding rounding) const {
    if (nan_) return "NaN";
    std::string text = rounded(places, rounding).toString();
    if (places <= 0) return text;
    const std::size_t point = text.find('.');
    std::size_t have = 0;
    if (point == std::string::npos) {
        text += '.';
    } else {
        have = text.size() - point - 1;
    }
    // After rounding there are at most `places` decimals, so the subtraction cannot wrap; 1.5 at
    // two places gets one zero.
    return text + std::string(static_cast<std::size_t>(places) - have, '0');
}

std::optional<std::int64_t> Decimal::int64Value() const {
    if (nan_) return std::nullopt;
    if (digits_.empty()) return 0;
    // Trailing zeros are trimmed, so a negative exponent means a real fraction. Nineteen digits
    // always fit in uint64_t, so the loops below cannot overflow before the limit is tested.
    if (exponent_ < 0 || digits_.size() + static_cast<std::size_t>(exponent_) > 19) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char c : digits_) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    for (int i = 0; i < exponent_; ++i) magnitude *= 10;
    // The negative side reaches one further, to 2^63, and the unsigned negation below yields that
    // lowest value without signed overflow.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative_ ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    return negative_ ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                     : static_cast<std::int64_t>(magnitude);
}

std::strong_ordering Decimal::operator<=>(const Decimal& other) const {
    // The operands are swapped on purpose: a lone not-a-number on the left compares false with
    // true and comes out less.
    if (nan_ || other.nan_) return other.nan_ <=> nan_;
    const int signThis = digits_.empty() ? 0 : (negative_ ? -1 : 1);
    const int signOther = other.digits_.empty() ? 0 : (other.negative_ ? -1 : 1);
    if (signThis != signOther || signThis == 0) return signThis <=> signOther;
    // Same sign, both non-zero: compare magnitudes by the place of the leading digit, then digit by digit.
    std::strong_ordering magnitude = std::strong_ordering::equal;
    // Digits plus exponent gives the place of the leading digit: 3 for 123, 2 for 45.6.
    const long long leadThis = static_cast<long long>(digits_.size()) + exponent_;
    const long long leadOther = static_cast<long long>(other.digits_.size()) + other.exponent_;
    if (leadThis != leadOther) {
        magnitude = leadThis <=> leadOther;
    } else {
        // Text order suffices at equal places: "12" is a prefix of "125" and sorts first, as 12 is
        // below 12.5.
        magnitude = digits_.compare(other.digits_) <=> 0;
    }
    // For two negative numbers the larger magnitude is the lower value, so the order is reversed.
    return signThis > 0 ? magnitude : 0 <=> magnitude;
}

std::size_t Decimal::hash() const {
    if (nan_) return 0x9e3779b97f4a7c15ULL;
    std::size_t h = std::hash<std::string>{}(digits_);
    h ^= std::hash<int>{}(exponent_) + 0x9e3779b9 + (h << 6) + (h >> 2);
    return negative_ ? ~h : h;
}

}  // namespace vplatform
