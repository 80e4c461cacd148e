/*
 * Pins the decimal arithmetic of currency conversion with worked amounts. The margin is a
 * percentage added to the exchange rate, and the resulting rate is cut, whereas converted amounts
 * are rounded half to even. The last test runs both steps through one call. Results are compared
 * as text, in which trailing zeros do not appear.
 */
#include <gtest/gtest.h>

#include "tillora/vureduduxml/cex_dcc.h"

using namespace vendamo;

namespace {
Decimal d(const char* text) { return Decimal::parse(text); }
}  // namespace

TEST(CurrencyConversion, FinalRateAddsMarginAndCuts) {
    // 1.2345678 * 1.03 = 1.271604834, cut to four places. With no margin the cut shows: rounding
    // would give 1.2346.
    EXPECT_EQ(CEXDcc::calculateFinalRateMarginRateExchangeRatePrecision(d("1.2345678"), d("3"), 4).toString(),
              "1.2716");
    EXPECT_EQ(CEXDcc::calculateFinalRateMarginRateExchangeRatePrecision(d("1.2345678"), d("0"), 4).toString(),
              "1.2345");
    EXPECT_EQ(CEXDcc::calculateFinalRateMarginRateExchangeRatePrecision(d("0.8"), d("2.5"), 3).toString(),
              "0.82");
}

TEST(CurrencyConversion, TruncateNeverRoundsUp) {
    EXPECT_EQ(CEXDcc::TruncateDecimalPlaces(d("2.34567"), 3).toString(), "2.345");
    // The cut goes towards zero; rounding down would give -1.24.
    EXPECT_EQ(CEXDcc::TruncateDecimalPlaces(d("-1.23456"), 2).toString(), "-1.23");
    EXPECT_EQ(CEXDcc::TruncateDecimalPlaces(d("0.999"), 2).toString(), "0.99");
    // A negative number of places acts as zero places.
    EXPECT_EQ(CEXDcc::TruncateDecimalPlaces(d("7.9"), -1).toString(), "7");
    // Digits a double cannot hold survive: 2^53 + 1 and a fraction just below a whole step.
    EXPECT_EQ(CEXDcc::TruncateDecimalPlaces(d("9007199254740993.75"), 1).toString(), "9007199254740993.7");
    EXPECT_EQ(CEXDcc::TruncateDecimalPlaces(d("0.28999999999999999999"), 2).toString(), "0.28");
}

TEST(CurrencyConversion, ConvertToAndFromRoundHalfToEven) {
    // 12.345 and 12.355 are exact ties and go to the even digits 4 and 6.
    EXPECT_EQ(CEXDcc::convertToRateDecimalPlaces(d("10.00"), d("1.2345"), 2).toString(), "12.34");
    EXPECT_EQ(CEXDcc::convertToRateDecimalPlaces(d("10.00"), d("1.2355"), 2).toString(), "12.36");
    EXPECT_EQ(CEXDcc::convertToRateDecimalPlaces(d("1000"), d("1.2716"), 0).toString(), "1272");
    // 12.34 / 1.2345 is about 9.996, which rounds to 10.00 and prints as 10.
    EXPECT_EQ(CEXDcc::convertFromRateDecimalPlaces(d("12.34"), d("1.2345"), 2).toString(), "10");
    EXPECT_EQ(CEXDcc::convertFromRateDecimalPlaces(d("1"), d("3"), 3).toString(), "0.333");
    EXPECT_THROW(CEXDcc::convertFromRateDecimalPlaces(d("1"), d("0"), 2), DecimalDivideByZero);
}

TEST(CurrencyConversion, CombinedConversionFillsEveryAmount) {
    Decimal finalRate;
    std::optional<Decimal> amount, other, fee, tip;
    ASSERT_TRUE(CEXDcc::convert(2, d("100.00"), d("5.00"), std::nullopt, d("10.00"), d("1.2345678"), 4,
                                d("3"), d("1.5"), &finalRate, &amount, &other, &fee, &tip));
    EXPECT_EQ(finalRate.toString(), "1.2716");
    ASSERT_TRUE(amount && other && tip);
    EXPECT_EQ(amount->toString(), "127.16");
    EXPECT_EQ(other->toString(), "6.36");  // 6.358 rounds up
    // An amount that was not given stays empty instead of becoming zero.
    EXPECT_FALSE(fee);
    EXPECT_EQ(tip->toString(), "12.72");  // 12.716
}
