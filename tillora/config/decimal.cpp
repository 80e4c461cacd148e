/*
 * Implements exact decimal numbers as a sign, a list of decimal digits with the most significant
 * first, and a power of ten. The magnitude helpers handle unsigned digit lists, while the Decimal
 * operations settle signs and exponents around them. Results pass through normalize, which gives
 * every value a single representation that equality and the helpers depend on. Only rounding and
 * division can lose digits, and both decide through roundsAway.
 */
#include "tillora/config/decimal.h"

#include <algorithm>
#include <stdexcept>

namespace vendamo {
namespace {

using Digits = std::vector<std::uint8_t>;

// Zero ends up as an empty list, which the other helpers treat as zero.
void stripLeadingZeros(Digits& d) {
    const auto first = std::find_if(d.begin(), d.end(), [](std::uint8_t x) { return x != 0; });
    d.erase(d.begin(), first);
}

int compareMagnitude(const Digits& a, const Digits& b) {
    // A longer list is larger only because neither has leading zeros; both arguments must be
    // stripped beforehand.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

Digits addMagnitude(const Digits& a, const Digits& b) {
    // One extra position takes a final carry, as in 99 + 1; it is stripped again when unused.
    Digits out(std::max(a.size(), b.size()) + 1, 0);
    int carry = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int sum = carry;
        if (i < a.size()) sum += a[a.size() - 1 - i];
        if (i < b.size()) sum += b[b.size() - 1 - i];
        out[out.size() - 1 - i] = static_cast<std::uint8_t>(sum % 10);
        carry = sum / 10;
    }
    stripLeadingZeros(out);
    return out;
}

// a - b for a >= b.
Digits subtractMagnitude(const Digits& a, const Digits& b) {
    Digits out(a.size(), 0);
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int diff = a[a.size() - 1 - i] - borrow - (i < b.size() ? b[b.size() - 1 - i] : 0);
        // A negative digit takes ten from the next higher position, which pays it back through
        // borrow on the next pass.
        borrow = diff < 0;
        if (diff < 0) diff += 10;
        out[out.size() - 1 - i] = static_cast<std::uint8_t>(diff);
    }
    stripLeadingZeros(out);
    return out;
}

Digits multiplyMagnitude(const Digits& a, const Digits& b) {
    if (a.empty() || b.empty()) return {};
    std::vector<std::uint32_t> acc(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Column sums are collected without carrying and settled afterwards. For 12 * 34 the
        // columns are 0, 3, 10, 8, and the carry pass turns them into 0, 4, 0, 8, that is 408.
        for (std::size_t j = 0; j < b.size(); ++j) acc[i + j + 1] += a[i] * b[j];
    }
    for (std::size_t k = acc.size() - 1; k > 0; --k) {
        acc[k - 1] += acc[k] / 10;
        acc[k] %= 10;
    }
    Digits out(acc.begin(), acc.end());
    stripLeadingZeros(out);
    return out;
}

// Schoolbook long division; returns the quotient and leaves the remainder in `remainder`.
Digits divideMagnitude(const Digits& numerator, const Digits& divisor, Digits& remainder) {
    Digits quotient;
    remainder.clear();
    for (const std::uint8_t digit : numerator) {
        remainder.push_back(digit);
        // Keeps the remainder in the form compareMagnitude needs, for instance when a zero digit
        // is brought down onto an empty remainder.
        stripLeadingZeros(remainder);
        std::uint8_t q = 0;
        // The remainder was below the divisor before this digit came down, so at most nine
        // subtractions follow. For 17 / 5 the digits give 0 and then 3, leaving 2.
        while (compareMagnitude(remainder, divisor) >= 0) {
            remainder = subtractMagnitude(remainder, divisor);
            ++q;
        }
        quotient.push_back(q);
    }
    stripLeadingZeros(quotient);
    return quotient;
}

// Multiplies by a power of ten. Zero must stay an empty list, so nothing is appended to it.
Digits appendZeros(Digits d, std::int64_t count) {
    if (!d.empty()) d.insert(d.end(), static_cast<std::size_t>(count), 0);
    return d;
}

bool isOdd(const Digits& d) { return !d.empty() && (d.back() % 2) == 1; }

// Whether a value cut to `kept` must go up one unit, given how the dropped part compares to half a
// unit (-1 below, 0 exactly half, 1 above) and whether anything was dropped at all.
bool roundsAway(Decimal::Rounding rounding, bool droppedAnything, int versusHalf, const Digits& kept) {
    if (!droppedAnything) return false;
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
    negative_ = value < 0;
    auto magnitude =
        negative_ ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    for (; magnitude > 0; magnitude /= 10)
        digits_.insert(digits_.begin(), static_cast<std::uint8_t>(magnitude % 10));
    normalize();
}

Decimal::Decimal(bool negative, Digits digits, std::int32_t exponent)
    : negative_(negative), digits_(std::move(digits)), exponent_(exponent) {
    normalize();
}

// Moves trailing zeros into the exponent, so 1200 is stored as the digits 1 and 2 with exponent 2.
// Zero always becomes positive with exponent 0. Equality compares the fields directly and would
// fail without this.
void Decimal::normalize() {
    stripLeadingZeros(digits_);
    while (!digits_.empty() && digits_.back() == 0) {
        digits_.pop_back();
        ++exponent_;
    }
    if (digits_.empty()) {
        negative_ = false;
        exponent_ = 0;
    }
}

// Accepts an optional sign, digits and at most one point; spaces and exponent notation make the
// result absent. Each digit after the point lowers the exponent, so "-12.50" is read as 1250 with
// exponent -2. Both "5." and ".5" are valid, but a lone "." is not.
std::optional<Decimal> Decimal::fromString(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    Digits digits;
    std::int64_t exponent = 0;
    bool sawDigit = false, sawPoint = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(static_cast<std::uint8_t>(c - '0'));
            if (sawPoint) --exponent;
            sawDigit = true;
        } else if (c == '.' && !sawPoint) {
            sawPoint = true;
        } else {
            return std::nullopt;
        }
    }
    if (!sawDigit || exponent < INT32_MIN / 2) return std::nullopt;
    return Decimal(negative, std::move(digits), static_cast<std::int32_t>(exponent));
}

// For text that must be a number: it throws where fromString would return an absent value.
Decimal Decimal::parse(std::string_view text) {
    auto value = fromString(text);
    if (!value) throw std::invalid_argument("not a decimal number: " + std::string(text));
    return *value;
}

std::string Decimal::toString() const {
    if (digits_.empty()) return "0";
    std::string out = negative_ ? "-" : "";
    const auto count = static_cast<std::int64_t>(digits_.size());
    if (exponent_ >= 0) {
        for (auto d : digits_) out += static_cast<char>('0' + d);
        out.append(static_cast<std::size_t>(exponent_), '0');
        return out;
    }
    // Position of the point within the digits. The digits 125 with exponent -1 give 2, hence
    // "12.5"; the digit 5 with exponent -3 gives -2, hence "0.005".
    const std::int64_t integerDigits = count + exponent_;
    if (integerDigits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-integerDigits), '0');
        for (auto d : digits_) out += static_cast<char>('0' + d);
        return out;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        if (i == integerDigits) out += '.';
        out += static_cast<char>('0' + digits_[static_cast<std::size_t>(i)]);
    }
    return out;
}

std::string Decimal::toStringWithPlaces(int places, Rounding rounding) const {
    const Decimal r = rounded(places, rounding);
    std::string out = r.toString();
    if (places <= 0) return out;
    std::size_t point = out.find('.');
    if (point == std::string::npos) {
        out += '.';
        point = out.size() - 1;
    }
    // After rounding there are never more decimals than places, so the subtraction cannot wrap.
    // The value 13 with two places gets a point and two zeros: "13.00".
    out.append(static_cast<std::size_t>(places) - (out.size() - point - 1), '0');
    return out;
}

Decimal Decimal::rounded(int scale, Rounding rounding) const {
    // Digits below 10^-scale are dropped: how many of ours lie there?
    const std::int64_t drop = static_cast<std::int64_t>(-scale) - exponent_;
    if (digits_.empty() || drop <= 0) return *this;
    Digits kept;
    int versusHalf = -1;
    bool droppedAnything = true;
    if (drop > static_cast<std::int64_t>(digits_.size())) {
        versusHalf = -1;  // the whole value is below a tenth of a unit
    } else {
        // When every digit is dropped, kept is empty and counts as an even zero, so Bankers takes
        // 0.5 to 0.
        kept.assign(digits_.begin(), digits_.end() - drop);
        const auto first = digits_.end() - drop;
        const bool restNonZero = std::any_of(first + 1, digits_.end(), [](std::uint8_t d) { return d != 0; });
        if (*first > 5 || (*first == 5 && restNonZero)) {
            versusHalf = 1;
        } else if (*first == 5) {
            versusHalf = 0;
        }
    }
    if (roundsAway(rounding, droppedAnything, versusHalf, kept)) kept = addMagnitude(kept, Digits{1});
    return Decimal(negative_, std::move(kept), -scale);
}

Decimal Decimal::scaledByPowerOfTen(int power) const {
    if (digits_.empty()) return *this;
    // Only the exponent moves, so the shift is exact: 1234 with power -2 is 12.34.
    return Decimal(negative_, digits_, static_cast<std::int32_t>(exponent_ + power));
}

Decimal Decimal::divide(const Decimal& a, const Decimal& b, int scale, Rounding rounding) {
    if (b.isZero()) throw DecimalDivideByZero();
    if (a.isZero()) return Decimal();
    // q = a / b * 10^scale = (ma / mb) * 10^(ea - eb + scale), taken as an integer with remainder.
    const std::int64_t shift = static_cast<std::int64_t>(a.exponent_) - b.exponent_ + scale;
    // Scaling whichever side needs it keeps both operands integers, so the quotient comes out
    // directly in units of 10^-scale.
    const Digits numerator = shift >= 0 ? appendZeros(a.digits_, shift) : a.digits_;
    const Digits divisor = shift >= 0 ? b.digits_ : appendZeros(b.digits_, -shift);
    Digits remainder;
    Digits quotient = divideMagnitude(numerator, divisor, remainder);
    // Comparing twice the remainder with the divisor places it against half a unit without
    // fractions. For 2 / 3 at scale 2, 200 / 3 gives 66 with remainder 2; 4 exceeds 3, so HalfUp
    // gives 0.67.
    const int versusHalf = compareMagnitude(addMagnitude(remainder, remainder), divisor);
    if (roundsAway(rounding, !remainder.empty(), versusHalf, quotient))
        quotient = addMagnitude(quotient, Digits{1});
    return Decimal(a.negative_ != b.negative_, std::move(quotient), -scale);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    // Zero has exponent 0, so aligning with it could stretch the other operand's digits for
    // nothing.
    if (a.isZero()) return b;
    if (b.isZero()) return a;
    // Both operands are brought to the smaller exponent, which only appends zeros and loses
    // nothing: 1.5 + 0.25 becomes 150 + 25 with exponent -2.
    const std::int32_t exponent = std::min(a.exponent_, b.exponent_);
    const Digits x = appendZeros(a.digits_, a.exponent_ - exponent);
    const Digits y = appendZeros(b.digits_, b.exponent_ - exponent);
    if (a.negative_ == b.negative_) return Decimal(a.negative_, addMagnitude(x, y), exponent);
    // With opposite signs the smaller magnitude is subtracted from the larger, as
    // subtractMagnitude requires, and the larger one gives the sign.
    const int order = compareMagnitude(x, y);
    if (order == 0) return Decimal();
    return order > 0 ? Decimal(a.negative_, subtractMagnitude(x, y), exponent)
                     : Decimal(b.negative_, subtractMagnitude(y, x), exponent);
}

Decimal Decimal::operator-() const {
    Decimal copy = *this;
    // Zero keeps its positive sign; a negative zero would not compare equal to an ordinary one.
    if (!copy.isZero()) copy.negative_ = !copy.negative_;
    return copy;
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
    // The product is exact, with no rounding. A zero product may start out with a negative sign
    // here, which normalize clears.
    return Decimal(a.negative_ != b.negative_, multiplyMagnitude(a.digits_, b.digits_),
                   a.exponent_ + b.exponent_);
}

bool operator==(const Decimal& a, const Decimal& b) {
    return a.negative_ == b.negative_ && a.exponent_ == b.exponent_ && a.digits_ == b.digits_;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    // The difference is exact, so this ordering reports equality for the same values as
    // operator==.
    const Decimal diff = a - b;
    if (diff.isZero()) return std::strong_ordering::equal;
    return diff.isNegative() ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace vendamo
