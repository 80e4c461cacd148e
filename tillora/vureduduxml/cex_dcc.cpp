/*
 * Converts amounts between two currencies with decimal arithmetic. The margin is first folded into
 * the exchange rate and the sum is cut, then convert multiplies each amount by that one rate and
 * rounds each product by itself. The functions are static and touch no stored fields, so they can
 * be called in any order.
 */
#include "tillora/vureduduxml/cex_dcc.h"

#include <algorithm>

namespace vendamo {
namespace {

// The count wraps to 16 bits: 2 stays 2, and 65538 also becomes 2.
int roundingScale(std::int32_t decimalPlaces) { return static_cast<std::int16_t>(decimalPlaces); }

}  // namespace

Decimal CEXDcc::TruncateDecimalPlaces(const Decimal& number, std::int64_t decimalPlaces) {
    // Cut exactly in decimal: going through a binary double would lose digits of large or long values.
    const auto places = static_cast<int>(std::clamp<std::int64_t>(decimalPlaces, 0, 1'000'000));
    // The clamp above keeps the narrowing to int in range. With two places, -12.349 gives -12.34.
    return number.rounded(places, Decimal::Rounding::TowardZero);
}

Decimal CEXDcc::calculateFinalRateMarginRateExchangeRatePrecision(const Decimal& exchangeRate,
                                                                  const Decimal& marginRate,
                                                                  std::int64_t exchangeRatePrecision) {
    // A margin of 3 on a rate of 1.2345 gives 3.7035, shifted to 0.037035. It is not cut here, so
    // digits are dropped only once, from the sum: 1.271535 becomes 1.2715 at four places.
    const Decimal margin = (exchangeRate * marginRate).scaledByPowerOfTen(-2);
    return TruncateDecimalPlaces(exchangeRate + margin, exchangeRatePrecision);
}

Decimal CEXDcc::convertToRateDecimalPlaces(const Decimal& amount, const Decimal& rate,
                                           std::int32_t decimalPlaces) {
    // Ties go to the even digit: 10 at a rate of 1.2345 is 12.345, which becomes 12.34 at two
    // places.
    return (amount * rate).rounded(roundingScale(decimalPlaces), Decimal::Rounding::Bankers);
}

Decimal CEXDcc::convertFromRateDecimalPlaces(const Decimal& amount, const Decimal& rate,
                                             std::int32_t decimalPlaces) {
    // The scale goes into the division itself because a quotient such as 10 / 3 has no finite
    // decimal form.
    return Decimal::divide(amount, rate, roundingScale(decimalPlaces), Decimal::Rounding::Bankers);
}

bool CEXDcc::convert(std::int32_t decimalPlaces, const std::optional<Decimal>& amount,
                     const std::optional<Decimal>& amountOther,
                     const std::optional<Decimal>& amountOtherTransactionFee,
                     const std::optional<Decimal>& amountTip, const Decimal& exchangeRate,
                     std::int64_t exchangeRatePrecision, const Decimal& marginRate,
                     const std::optional<Decimal>& /*commission*/, Decimal* finalRate,
                     std::optional<Decimal>* dccAmount, std::optional<Decimal>* dccAmountOther,
                     std::optional<Decimal>* dccAmountOtherTransactionFee,
                     std::optional<Decimal>* dccAmountTip) {
    const Decimal rate =
        calculateFinalRateMarginRateExchangeRatePrecision(exchangeRate, marginRate, exchangeRatePrecision);
    const auto convertOne = [&](const std::optional<Decimal>& value, std::optional<Decimal>* out) {
        // A null output pointer skips that amount; otherwise an absent input overwrites whatever
        // the output held before.
        if (!out) return;
        *out = value ? std::optional<Decimal>(convertToRateDecimalPlaces(*value, rate, decimalPlaces))
                     : std::nullopt;
    };
    if (finalRate) *finalRate = rate;
    convertOne(amount, dccAmount);
    convertOne(amountOther, dccAmountOther);
    convertOne(amountOtherTransactionFee, dccAmountOtherTransactionFee);
    convertOne(amountTip, dccAmountTip);
    return true;
}

}  // namespace vendamo
