/*
 * Exercises decimal arithmetic through its printed text, so a wrong digit, scale or sign shows
 * directly. Values are parsed from strings, combined or rounded, and compared with the exact
 * expected text. The last test covers the limits, where a result too large to hold becomes
 * not-a-number and stays so through later operations, while dividing by zero throws.
 */
#include "platform/core/decimal.h"

#include <gtest/gtest.h>

using namespace vplatform;
using R = Decimal::Rounding;

namespace {
Decimal d(const char* text) { return Decimal::parse(text); }
}  // namespace

TEST(Decimal, ParsesAndPrintsPlainText) {
    // Printing drops trailing zeros after the point, a plus sign and the sign of zero, but keeps
    // the zeros of "1000", which carry its size.
    const std::pair<const char*, const char*> cases[] = {
        {"12", "12"},       {"12.340", "12.34"},
        {"-0.05", "-0.05"}, {".25", "0.25"},
        {"10.", "10"},      {"-0", "0"},
        {"+7", "7"},        {"1000", "1000"},
        {"0.000", "0"},     {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(d(in).toString(), out) << in;
    for (const char* bad : {"", ".", "-", "1.2.3", "1e5", "12a", " 1"})
        EXPECT_FALSE(Decimal::fromPlainString(bad)) << bad;
    EXPECT_EQ(Decimal(-1234).toString(), "-1234");
    // The magnitude of INT64_MIN does not fit in a signed 64-bit integer, so simply negating it
    // would overflow.
    EXPECT_EQ(Decimal(INT64_MIN).toString(), "-9223372036854775808");
    EXPECT_EQ(d("12.3").toFixed(2), "12.30");
    EXPECT_EQ(d("12").toFixed(3), "12.000");
    // A tie goes to the even digit here: 0.125 lies halfway between 0.12 and 0.13.
    EXPECT_EQ(d("0.125").toFixed(2), "0.12");
}

TEST(Decimal, ExactArithmeticBeyondSixtyFourBits) {
    EXPECT_EQ((d("0.1") + d("0.2")).toString(), "0.3");
    EXPECT_EQ((d("1.2345678") * d("1.03")).toString(), "1.271604834");
    EXPECT_EQ((d("5") - d("7.25")).toString(), "-2.25");
    EXPECT_EQ((d("-1.5") * d("-2")).toString(), "3");
    const Decimal big = d("99999999999999999999999999999999999999");  // 38 nines
    // With n = 10^38, (n - 1)^2 is n^2 - 2n + 1, which gives the 37 nines, the 8, the zeros and
    // the final 1.
    EXPECT_EQ((big * big).toString(),
              "9999999999999999999999999999999999999800000000000000000000000000000000000001");
    EXPECT_EQ((big + d("1")).toString(), "100000000000000000000000000000000000000");
    // Comparison goes by value, not by how many decimals were written.
    EXPECT_TRUE(d("1.50") == d("1.5"));
    EXPECT_TRUE(d("-2") < d("1"));
    EXPECT_TRUE(d("0.001") > d("0"));
}

TEST(Decimal, RoundingModes) {
    const struct {
        const char* value;
        int scale;
        R mode;
        const char* expected;
    } cases[] = {
        {"12.345", 2, R::Bankers, "12.34"},  {"12.355", 2, R::Bankers, "12.36"},
        {"12.3451", 2, R::Bankers, "12.35"}, {"-12.345", 2, R::Bankers, "-12.34"},
        {"12.345", 2, R::HalfUp, "12.35"},   {"-12.345", 2, R::HalfUp, "-12.35"},
        {"0.999", 2, R::TowardZero, "0.99"}, {"-1.23456", 2, R::TowardZero, "-1.23"},
        {"0.005", 2, R::Bankers, "0"},       {"0.015", 2, R::Bankers, "0.02"},
        {"0.0004", 2, R::HalfUp, "0"},       {"1250", -2, R::Bankers, "1200"},
        {"1350", -2, R::Bankers, "1400"},    {"7", 3, R::Bankers, "7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d(c.value).rounded(c.scale, c.mode).toString(), c.expected) << c.value << " at " << c.scale;
    }
}

TEST(Decimal, DivisionRoundsTheExactQuotient) {
    EXPECT_EQ(Decimal::divide(d("10"), d("3"), 4, R::Bankers).toString(), "3.3333");
    EXPECT_EQ(Decimal::divide(d("2"), d("3"), 2, R::Bankers).toString(), "0.67");
    EXPECT_EQ(Decimal::divide(d("-1"), d("8"), 2, R::Bankers).toString(), "-0.12");  // -0.125: tie to even
    EXPECT_EQ(Decimal::divide(d("12.34"), d("0.5"), 2, R::Bankers).toString(), "24.68");
    // The quotient is 0.0025, below the half step of 0.005, so even HalfUp gives 0.
    EXPECT_EQ(Decimal::divide(d("1"), d("400"), 2, R::HalfUp).toString(), "0");
    EXPECT_THROW(Decimal::divide(d("1"), d("0.00"), 2, R::Bankers), DecimalDivideByZero);
}

TEST(Decimal, BoundsAndNotANumberKeepHostileInputSmall) {
    // Far-apart exponents would need a coefficient of millions of digits to add exactly.
    EXPECT_TRUE((Decimal::fromString("1e4000") + Decimal::fromString("1e-4000")).isNaN());
    EXPECT_TRUE(Decimal::fromString("1e5000").isNaN());
    EXPECT_TRUE(Decimal::fromString("1e4000").scaledByPowerOfTen(200).isNaN());
    // The quotient is 1e3000; held to 3000 decimal places it would need about 6000 digits.
    EXPECT_TRUE(Decimal::divide(d("1"), Decimal::fromString("1e-3000"), 3000, R::Bankers).isNaN());
    // So does a coefficient of more significant digits than the bound, read or made by a product.
    const std::string most(Decimal::kMaxDigits, '7');
    // Exactly kMaxDigits digits still fit, and one more does not, on either side of the point.
    EXPECT_EQ(Decimal::fromString(most).toString(), most);
    EXPECT_TRUE(Decimal::fromString(most + "7").isNaN());
    EXPECT_TRUE(Decimal::fromString("0." + most + "7").isNaN());
    EXPECT_EQ(Decimal::fromString(most + "000").toString(), most + "000") << "trailing zeros are no digits";
    // The product has about twice as many digits as each factor.
    EXPECT_TRUE((Decimal::fromString(most) * Decimal::fromString(most)).isNaN());
    // Every operation on not-a-number gives it again.
    const Decimal nan = Decimal::notANumber();
    // Not-a-number is tried as the left and the right operand, since either one must decide the
    // result.
    for (const Decimal& r : {nan + d("1"), d("1") - nan, nan * d("2"), -nan, nan.rounded(2),
                             Decimal::divide(nan, d("2"), 2, R::Bankers)}) {
        EXPECT_TRUE(r.isNaN());
    }
    EXPECT_EQ(nan.toString(), "NaN");
    EXPECT_EQ(nan.toFixed(2), "NaN");
}
