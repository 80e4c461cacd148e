/*
 * Splits an amount text into whole and fraction digits, rounds them as characters, then fixes the
 * leading zeros.
 */
#include "kespa/legacy/legacy_amount.h"

namespace draviton {

std::string legacyTwelveDigitAmount(std::string_view amount, std::size_t decimals) {
    std::string whole, fraction;
    bool point = false;
    for (const char c : amount) {
        if (c == '.' || c == ',') {
            point = true;
        } else if (c >= '0' && c <= '9') {
            (point ? fraction : whole) += c;
        }
    }
    // The first dropped digit alone decides, and must be read before the resize cuts it off.
    const bool roundUp = fraction.size() > decimals && fraction[decimals] >= '5';
    fraction.resize(decimals, '0');
    std::string digits = whole + fraction;
    if (roundUp) {
        std::size_t i = digits.size();
        bool carry = true;
        while (carry && i > 0) {
            --i;
            if (digits[i] == '9') {
                digits[i] = '0';
            } else {
                ++digits[i];
                carry = false;
            }
        }
        // A carry is left when no digit stopped it: 9.995 with two decimals goes from 999 to 000
        // to 1000.
        if (carry) digits.insert(digits.begin(), '1');
    }
    const auto first = digits.find_first_not_of('0');
    // With no nonzero digit the padding gives twelve zeros.
    digits = first == std::string::npos ? std::string() : digits.substr(first);
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    return digits;
}

}  // namespace draviton
