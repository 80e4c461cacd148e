/*
 * Exercises the decimal type and the amount built on it, from parsing and ordering through
 * rounding to cents and display text. Decimals are mostly compared as text, which exposes a lost
 * digit or a wrong trailing zero that a comparison of doubles could hide. The amount tests rely on
 * the behaviour pinned by the decimal ones: doubles read through their shortest text, and ties
 * rounded to the even digit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "draviton/common/dvt_amount.h"

namespace draviton {
namespace {

TEST(DecimalNumber, ParsesPlainAndScientificTextOrIsNaN) {
    struct Case {
        const char* text;
        const char* value;  // stringValue, "NaN" when rejected
    };
    // A bare leading or trailing point is accepted, and minus zero loses its sign. A leading
    // space, an exponent without digits or one too large to hold makes the whole text NaN.
    const Case cases[] = {
        {"19.99", "19.99"},   {"-0.50", "-0.5"}, {"+7", "7"},   {"1e-3", "0.001"}, {"2.5E2", "250"},
        {"000.0100", "0.01"}, {".5", "0.5"},     {"5.", "5"},   {"-0", "0"},       {"", "NaN"},
        {"1.2.3", "NaN"},     {"abc", "NaN"},    {"1e", "NaN"}, {"--1", "NaN"},    {" 1", "NaN"},
        {"1e99999", "NaN"},   {"NaN", "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalNumber::fromString(c.text).toString(), c.value) << c.text;
    }
}

// The double nearest 1.005 lies slightly below it. Reading the shortest text that identifies the
// double gives exactly 1.005, so a later rounding sees a true tie.
TEST(DecimalNumber, DoublesEnterThroughTheirShortestText) {
    EXPECT_EQ(DecimalNumber::fromDouble(0.1).toString(), "0.1");
    EXPECT_EQ(DecimalNumber::fromDouble(1.005).toString(), "1.005");
    EXPECT_EQ(DecimalNumber::fromDouble(1e-7).toString(), "0.0000001");
    EXPECT_EQ(DecimalNumber::fromDouble(-2.675).toString(), "-2.675");
    EXPECT_TRUE(DecimalNumber::fromDouble(std::numeric_limits<double>::quiet_NaN()).isNaN());
    EXPECT_TRUE(DecimalNumber::fromDouble(std::numeric_limits<double>::infinity()).isNaN());
}

TEST(DecimalNumber, OrdersNumericallyWhateverTheNotation) {
    const auto d = [](const char* t) { return DecimalNumber::fromString(t); };
    EXPECT_EQ(d("1.50"), d("1.5"));
    // Equal values must hash alike, although 1.50 and 15e-1 are written with different digits and
    // exponents.
    EXPECT_EQ(d("1.50").hash(), d("15e-1").hash());
    EXPECT_EQ(d("100"), d("1e2"));
    EXPECT_LT(d("1.234"), d("1.3"));
    EXPECT_LT(d("9.99"), d("10"));
    EXPECT_LT(d("-10"), d("-9.99"));
    EXPECT_LT(d("-0.01"), d("0"));
    EXPECT_LT(d("0"), d("0.001"));
    // NaN has a fixed place here, below every number, and equals itself, unlike a NaN double.
    EXPECT_LT(DecimalNumber::notANumber(), d("-1e9"));
    EXPECT_EQ(DecimalNumber::notANumber(), DecimalNumber::notANumber());
}

TEST(DecimalNumber, WholeValuesConvertToIntegersWithinRange) {
    EXPECT_EQ(DecimalNumber::fromString("1999").int64Value(), 1999);
    EXPECT_EQ(DecimalNumber::fromString("12e3").int64Value(), 12000);
    // The minimum has a magnitude one larger than the maximum, so a conversion that builds the
    // positive value first would overflow.
    EXPECT_EQ(DecimalNumber::fromInteger(std::numeric_limits<std::int64_t>::min()).int64Value(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(DecimalNumber::fromString("9223372036854775807").int64Value(),
              std::numeric_limits<std::int64_t>::max());
    // One past the maximum gives no value rather than wrapping, and 12.5 gives none rather than
    // being truncated.
    EXPECT_FALSE(DecimalNumber::fromString("9223372036854775808").int64Value());
    EXPECT_FALSE(DecimalNumber::fromString("12.5").int64Value());
    EXPECT_FALSE(DecimalNumber::notANumber().int64Value());
}

TEST(DecimalNumber, RoundsHalfToEven) {
    struct Case {
        const char* in;
        int scale;
        const char* out;
    };
    // In 0.125 the dropped 5 is an exact half and 2 is even, so it stays 0.12; 0.135 goes up to
    // 0.14. 0.1251 is past the half and goes up regardless. Scale -1 rounds to tens, so 25 gives
    // 20 and 35 gives 40.
    const Case cases[] = {
        {"0.125", 2, "0.12"},   {"0.135", 2, "0.14"},  {"0.1251", 2, "0.13"}, {"-0.125", 2, "-0.12"},
        {"-0.135", 2, "-0.14"}, {"9.995", 2, "10.00"}, {"0.005", 2, "0.00"},  {"0.006", 2, "0.01"},
        {"0.0006", 2, "0.00"},  {"25", -1, "20"},      {"35", -1, "40"},      {"1.2", 2, "1.20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalNumber::fromString(c.in).toFixed(c.scale), c.out) << c.in << " at " << c.scale;
    }
}

TEST(Amount, RoundsHalfToEvenToCentsAndClampsBadInput) {
    struct Case {
        double in;
        const char* out;
    };
    // 2.675 becomes 267.5 cents, a tie that goes to the even 268. Rounding the binary double,
    // which is slightly below 2.675, would give 2.67. Negative input and NaN become zero.
    const Case cases[] = {
        {1.005, "1.00"}, {1.015, "1.02"},        {1.025, "1.02"},   {2.675, "2.68"},
        {-5, "0.00"},    {std::nan(""), "0.00"}, {19.999, "20.00"}, {0.004999, "0.00"},
    };
    for (const auto& c : cases) {
        const auto amount = DVTAmount::amountWithDouble(c.in);
        ASSERT_TRUE(amount.decimalValue()) << c.in;
        EXPECT_EQ(amount.decimalValue()->toFixed(2), c.out) << c.in;
        // The stored value itself carries no more than two places.
        EXPECT_EQ(*amount.decimalValue(), DecimalNumber::fromString(c.out)) << c.in;
    }
    // No number stays no number; it is not turned into zero.
    EXPECT_FALSE(DVTAmount::amountWithDecimalNumber(std::nullopt).decimalValue());
}

TEST(Amount, CentsConvertBothWays) {
    const auto amount = DVTAmount::initWithInteger(1999);
    EXPECT_EQ(amount.decimalValue()->toString(), "19.99");
    EXPECT_EQ(amount.centsDecimalValue()->int64Value(), 1999);

    // The setter keeps all four places, unlike the constructor from a double. The value in cents
    // is itself rounded to two places: 1.23456 gives 123.456, then 123.46.
    DVTAmount precise;
    precise.setDecimalValue(DecimalNumber::fromString("1.2345"));
    EXPECT_EQ(precise.decimalValue()->toString(), "1.2345");
    EXPECT_EQ(precise.centsDecimalValue()->toString(), "123.45");
    precise.setDecimalValue(DecimalNumber::fromString("1.23456"));
    EXPECT_EQ(precise.centsDecimalValue()->toString(), "123.46");

    EXPECT_FALSE(DVTAmount().centsDecimalValue());
    precise.setDecimalValue(DecimalNumber::notANumber());
    EXPECT_FALSE(precise.centsDecimalValue());
}

TEST(Amount, EqualityIsNumeric) {
    DVTAmount a(DecimalNumber::fromString("1.5"));
    DVTAmount b;
    b.setDecimalValue(DecimalNumber::fromString("1.500"));
    EXPECT_TRUE(a.isEqualToAmount(&b));
    EXPECT_EQ(a.hash(), b.hash());
    // A null pointer is unequal, an amount without a value differs from one with a value, and two
    // without a value are equal.
    EXPECT_FALSE(a.isEqualToAmount(nullptr));
    EXPECT_FALSE(a == DVTAmount(DecimalNumber::fromString("1.51")));
    EXPECT_FALSE(a == DVTAmount());
    EXPECT_TRUE(DVTAmount() == DVTAmount());
}

TEST(Amount, DescriptionShowsCurrencyText) {
    EXPECT_EQ(DVTAmount(DecimalNumber::fromString("1234.5")).description(),
              "DVTAmount [Decimal Value: $1,234.50]");
    EXPECT_EQ(DVTAmount::initWithInteger(5).description(), "DVTAmount [Decimal Value: $0.05]");
    // The minus sign goes before the currency sign, and the text is rounded to two places without
    // changing the stored value.
    EXPECT_EQ(currencyText(DecimalNumber::fromString("-1234567.891")), "-$1,234,567.89");
    EXPECT_EQ(DVTAmount().description(), "DVTAmount [Decimal Value: (null)]");
}

}  // namespace
}  // namespace draviton
