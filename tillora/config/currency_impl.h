#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "libinfo/vendamo_export.h"
#include "tillora/config/currency.h"

namespace vendamo {

// A currency: ISO 4217 numeric code (three digits), character code, symbol and minor-unit digits.
class VENDAMO_EXPORT CurrencyImpl : public Currency {
  public:
    CurrencyImpl() = default;
    // A numeric code of one or two digits is padded to three ("36" becomes "036"); others are kept.
    CurrencyImpl(std::string numericCode, std::string charCode, std::uint64_t exponent, std::string symbol);

    // From the attributes "numeric-code", "char-code", "exponent" (0 when absent or not a number)
    // and "symbol" of a merchant-accounts entry.
    static CurrencyImpl initWithAttributes(const std::map<std::string, std::string>& attributes);

    const std::string& numericCode() const { return numericCode_; }
    void setNumericCode(std::string code) { numericCode_ = std::move(code); }
    const std::string& symbol() const override { return symbol_; }
    void setSymbol(std::string symbol) { symbol_ = std::move(symbol); }
    const std::string& charCode() const override { return charCode_; }
    void setCharCode(std::string code) { charCode_ = std::move(code); }
    std::uint64_t exponent() const override { return exponent_; }
    void setExponent(std::uint64_t exponent) { exponent_ = exponent; }

  private:
    std::string numericCode_;
    std::string symbol_;
    std::string charCode_;
    std::uint64_t exponent_ = 0;
};

}  // namespace vendamo
