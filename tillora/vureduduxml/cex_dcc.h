#pragma once

#include <cstdint>
#include <optional>

#include "tillora/config/decimal.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_code_tables.h"

namespace vendamo {

// Currency-conversion data of a request (amounts, rates and commission in the cardholder's
// currency) and the exact decimal arithmetic that produces it from the merchant's amounts.
class CEXDcc {
  public:
    CEXAmountUnit amountUnit() const { return amountUnit_; }
    void setAmountUnit(CEXAmountUnit unit) { amountUnit_ = unit; }
    CEXAmountUnit commissionAmountUnit() const { return commissionAmountUnit_; }
    void setCommissionAmountUnit(CEXAmountUnit unit) { commissionAmountUnit_ = unit; }
    const OptionalText& amount() const { return amount_; }
    void setAmount(OptionalText value) { amount_ = std::move(value); }
    const OptionalText& amountTip() const { return amountTip_; }
    void setAmountTip(OptionalText value) { amountTip_ = std::move(value); }
    const OptionalText& amountOther() const { return amountOther_; }
    void setAmountOther(OptionalText value) { amountOther_ = std::move(value); }
    const OptionalText& amountOtherTransactionFee() const { return amountOtherTransactionFee_; }
    void setAmountOtherTransactionFee(OptionalText value) { amountOtherTransactionFee_ = std::move(value); }
    const OptionalText& commissionAmount() const { return commissionAmount_; }
    void setCommissionAmount(OptionalText value) { commissionAmount_ = std::move(value); }
    const OptionalText& marginRate() const { return marginRate_; }
    void setMarginRate(OptionalText value) { marginRate_ = std::move(value); }
    const OptionalText& exchangeRate() const { return exchangeRate_; }
    void setExchangeRate(OptionalText value) { exchangeRate_ = std::move(value); }
    const OptionalText& currencyCode() const { return currencyCode_; }
    void setCurrencyCode(OptionalText value) { currencyCode_ = std::move(value); }

    // `number` cut toward zero to `decimalPlaces` places; a negative count keeps the whole part.
    static Decimal TruncateDecimalPlaces(const Decimal& number, std::int64_t decimalPlaces);
    // The rate with the margin (in percent) added on top, cut to `exchangeRatePrecision` places.
    static Decimal calculateFinalRateMarginRateExchangeRatePrecision(const Decimal& exchangeRate,
                                                                     const Decimal& marginRate,
                                                                     std::int64_t exchangeRatePrecision);
    // amount × rate, rounded half-to-even to `decimalPlaces` (taken as a 16-bit scale).
    static Decimal convertToRateDecimalPlaces(const Decimal& amount, const Decimal& rate,
                                              std::int32_t decimalPlaces);
    // amount ÷ rate, rounded the same way; a zero rate throws DecimalDivideByZero.
    static Decimal convertFromRateDecimalPlaces(const Decimal& amount, const Decimal& rate,
                                                std::int32_t decimalPlaces);

    // Fills the final rate and the four converted amounts; an absent amount gives an absent result.
    // The commission is not used. Returns true.
    static bool convert(std::int32_t decimalPlaces, const std::optional<Decimal>& amount,
                        const std::optional<Decimal>& amountOther,
                        const std::optional<Decimal>& amountOtherTransactionFee,
                        const std::optional<Decimal>& amountTip, const Decimal& exchangeRate,
                        std::int64_t exchangeRatePrecision, const Decimal& marginRate,
                        const std::optional<Decimal>& commission, Decimal* finalRate,
                        std::optional<Decimal>* dccAmount, std::optional<Decimal>* dccAmountOther,
                        std::optional<Decimal>* dccAmountOtherTransactionFee,
                        std::optional<Decimal>* dccAmountTip);

  private:
    CEXAmountUnit amountUnit_ = CEXAmountUnitUnset;
    CEXAmountUnit commissionAmountUnit_ = CEXAmountUnitUnset;
    OptionalText amount_;
    OptionalText amountTip_;
    OptionalText amountOther_;
    OptionalText amountOtherTransactionFee_;
    OptionalText commissionAmount_;
    OptionalText marginRate_;
    OptionalText exchangeRate_;
    OptionalText currencyCode_;
};

}  // namespace vendamo
