#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvanta/uesoap/corvanta_currency_amount.h"

namespace vendamo {
namespace {

TEST(CorvantaCurrencyAmountTest, ParsesGatewayTexts) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t amount;
        std::uint32_t precision;
        std::string written;
    };
    const Case cases[] = {
        {"$12.34", 1234, 2, "12.34"},
        {"-$5.00", -500, 2, "-5.00"},
        {"$-5.00", 500, 2, "5.00"},
        {"1,000.00", 100000, 2, "1000.00"},
        {"1.2.3", 123, 1, "12.3"},
        {".12abc", 12, 5, "0.00012"},
        {"", 0, 0, "0"},
        {std::nullopt, 0, 0, "0"},
        {"12.", 12, 0, "12"},
        {"99999999999999999999", INT64_MAX, 0, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        const auto a = CorvantaCurrencyAmount::initWithString(c.text);
        EXPECT_EQ(a.amount(), c.amount);
        EXPECT_EQ(a.precision(), c.precision);
        EXPECT_EQ(a.toString(), c.written);
        EXPECT_EQ(*CorvantaCurrencyAmount::currencyamountWithString(c.text), a);
    }
}

TEST(CorvantaCurrencyAmountTest, FormatsSignAndLeadingZeros) {
    struct Case {
        std::int64_t amount;
        std::uint32_t precision;
        const char* text;
    };
    const Case cases[] = {{5, 2, "0.05"},
                          {-5, 2, "-0.05"},
                          {-7, 0, "-7"},
                          {1525, 2, "15.25"},
                          {100, 2, "1.00"},
                          {0, 3, "0.000"},
                          {123, 12, "0.000000000123"},
                          {INT64_MIN, 0, "-9223372036854775808"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CorvantaCurrencyAmount(c.amount, c.precision).toString(), c.text);
    }
}

TEST(CorvantaCurrencyAmountTest, RescalingRoundsHalvesAwayFromZero) {
    struct Case {
        std::int64_t amount;
        std::uint32_t from;
        std::uint32_t to;
        std::int64_t expected;
    };
    const Case cases[] = {{1005, 3, 2, 101}, {-1005, 3, 2, -101}, {1004, 3, 2, 100}, {-1004, 3, 2, -100},
                          {15, 1, 3, 1500},  {7, 2, 2, 7},        {5, 40, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " from " + std::to_string(c.from) + " to " +
                     std::to_string(c.to));
        CorvantaCurrencyAmount a(c.amount, c.from);
        a.setPrecision(c.to);
        EXPECT_EQ(a, CorvantaCurrencyAmount(c.expected, c.to));
    }
}

TEST(CorvantaCurrencyAmountTest, ArithmeticKeepsValuesExact) {
    CorvantaCurrencyAmount a(15, 1);
    CorvantaCurrencyAmount b(225, 2);
    EXPECT_EQ(a.add(b), CorvantaCurrencyAmount(375, 2));
    EXPECT_EQ(a, CorvantaCurrencyAmount(150, 2)) << "the operand with fewer digits is rescaled in place";

    CorvantaCurrencyAmount c(15, 1);
    EXPECT_EQ(c.multiply(b), CorvantaCurrencyAmount(3375, 3));
    EXPECT_EQ(c, CorvantaCurrencyAmount(15, 1));
    EXPECT_EQ(c.sub(b), CorvantaCurrencyAmount(-75, 2));
    EXPECT_EQ(CorvantaCurrencyAmount(1250, 2).addInt(3), CorvantaCurrencyAmount(1550, 2));
    EXPECT_EQ(CorvantaCurrencyAmount(1250, 2).subInt(13), CorvantaCurrencyAmount(-50, 2));
    EXPECT_EQ(CorvantaCurrencyAmount(1250, 2).multiplyByInt(-3), CorvantaCurrencyAmount(-3750, 2));
    EXPECT_EQ(CorvantaCurrencyAmount(1250, 2).divideByInt(3), CorvantaCurrencyAmount(416, 2));
    EXPECT_EQ(CorvantaCurrencyAmount(-1250, 2).divideByInt(3), CorvantaCurrencyAmount(-416, 2));
    EXPECT_EQ(CorvantaCurrencyAmount(1250, 2).divideByInt(0), CorvantaCurrencyAmount(0, 2));

    CorvantaCurrencyAmount ten(10, 0);
    CorvantaCurrencyAmount four(4, 0);
    EXPECT_EQ(ten.divide(four), CorvantaCurrencyAmount(2, 0)) << "precision 0 stays 0";
    CorvantaCurrencyAmount x(100, 1);  // 10.0
    CorvantaCurrencyAmount y(30, 1);   // 3.0
    const auto q = x.divide(y);
    EXPECT_EQ(q.precision(), 2u);
    EXPECT_EQ(q.toString(), "3.33");
    CorvantaCurrencyAmount zero(0, 2);
    EXPECT_EQ(x.divide(zero), CorvantaCurrencyAmount(0, 4));
}

TEST(CorvantaCurrencyAmountTest, CurrencyTextRoundsACopy) {
    struct Case {
        std::int64_t amount;
        std::uint32_t precision;
        const char* text;
    };
    const Case cases[] = {{123456, 2, "$1,234.56"},
                          {1005, 3, "$1.01"},
                          {-5, 2, "-$0.05"},
                          {7, 0, "$7.00"},
                          {100000000, 2, "$1,000,000.00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CorvantaCurrencyAmount a(c.amount, c.precision);
        EXPECT_EQ(a.toCurrencyString(), c.text);
        EXPECT_EQ(a, CorvantaCurrencyAmount(c.amount, c.precision)) << "formatting changed the amount";
    }
}

TEST(CorvantaCurrencyAmountTest, DecimalTextCheck) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {{"12.50", true}, {"-3", true},   {"0.1", true},    {"", false},   {"1.", false},
                          {".5", false},   {"1e3", false}, {"1&x=1", false}, {"$5", false}, {"1.2.3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CorvantaCurrencyAmount::isDecimalText(c.text), c.ok);
    }
}

}  // namespace
}  // namespace vendamo
