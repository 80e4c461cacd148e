/*
 * Builds currencies from explicit values or from a map of text attributes. Both ways end in the
 * same constructor, so numeric codes are padded alike.
 */
#include "tillora/config/currency_impl.h"

#include <cstdio>

#include "tillora/config/utils.h"

namespace vendamo {

CurrencyImpl::CurrencyImpl(std::string numericCode, std::string charCode, std::uint64_t exponent,
                           std::string symbol)
    : numericCode_(std::move(numericCode)),
      symbol_(std::move(symbol)),
      charCode_(std::move(charCode)),
      exponent_(exponent) {
    // Reads the member because the parameter has already been moved from. At most two characters
    // reach stoi, so "7" becomes "007".
    if (numericCode_.size() <= 2 && Utils::validateNumericRange(numericCode_)) {
        char padded[8];
        std::snprintf(padded, sizeof padded, "%03d", std::stoi(numericCode_));
        numericCode_ = padded;
    }
}

CurrencyImpl CurrencyImpl::initWithAttributes(const std::map<std::string, std::string>& attributes) {
    const auto text = [&](const char* key) {
        const auto it = attributes.find(key);
        return it == attributes.end() ? std::string() : it->second;
    };
    std::uint64_t exponent = 0;
    const std::string exponentText = text("exponent");
    // Only a leading run of digits counts; anything else reads as 0.
    for (char c : exponentText) {
        // The size limit stops the loop long before the multiplication could overflow. "2x" reads
        // as 2 and "-2" as 0.
        if (c < '0' || c > '9' || exponent > 1'000'000) break;
        exponent = exponent * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return CurrencyImpl(text("numeric-code"), text("char-code"), exponent, text("symbol"));
}

}  // namespace vendamo
