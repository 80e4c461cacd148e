// The public/global enumeration tables: both directions, the defaults of out-of-range input and the
// name texts.

#include "kespa/controller/api/kespa_enum_conversion.h"

#include <gtest/gtest.h>

#include <string>

namespace draviton {
namespace {

using vplatform::Value;
using Conv = KespaEnumConversion;

TEST(KespaEnumConversionTest, InputDictionaryIsMadeGlobalWithDefaults) {
    struct Case {
        const char* name;
        Value input;
        Value expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"empty", Value::object(), Value{{"checkCardMode", 226}, {"currencyCharacters", {184}}}},
        {"every key in range",
         Value{{"emvOption", 1},
               {"transactionType", 6},
               {"checkCardMode", 0},
               {"terminalCapabilities", 2},
               {"currencyCharacters", {20, 18, 3}},
               {"amount", "12.00"}},
         Value{{"emvOption", 37},
               {"transactionType", 108},
               {"checkCardMode", 224},
               {"terminalCapabilities", 255},
               {"currencyCharacters", {178, 176, 161}},
               {"amount", "12.00"}}},
        {"out of range takes each group's default",
         Value{{"emvOption", 2},
               {"transactionType", 9},
               {"checkCardMode", 9},
               {"terminalCapabilities", 7},
               {"currencyCharacters", {40, 39, -1}}},
         Value{{"emvOption", 36},
               {"transactionType", 102},
               {"checkCardMode", 225},
               {"terminalCapabilities", 253},
               {"currencyCharacters", {184, 197, 184}}}},
        {"empty currency array", Value{{"currencyCharacters", Value::array()}},
         Value{{"currencyCharacters", {184}}, {"checkCardMode", 226}}},
        {"currency characters as text", Value{{"currencyCharacters", "USD"}}, nullptr},
        {"currency characters as a number", Value{{"currencyCharacters", 20}}, nullptr},
        {"mode as text is out of range", Value{{"checkCardMode", "4"}},
         Value{{"checkCardMode", 225}, {"currencyCharacters", {184}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = Conv::convertKespaEnumToGlobalEnum(c.input);
        if (c.expected.is_null()) {
            EXPECT_FALSE(out.has_value());
            continue;
        }
        ASSERT_TRUE(out.has_value());
        // Key order is not part of the result.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ((*out)[it.key()], it.value()) << it.key();
        EXPECT_EQ(out->size(), c.expected.size());
    }
}

TEST(KespaEnumConversionTest, EveryPublicCheckCardModeRoundTrips) {
    for (std::uint64_t mode = 0; mode <= 8; ++mode) {
        SCOPED_TRACE(mode);
        const auto global = Conv::convertToGlobalEnum_CheckCardMode(mode);
        EXPECT_GE(global, 224);
        EXPECT_LE(global, 232);
        EXPECT_EQ(Conv::publicValueOf(global), static_cast<std::int32_t>(mode));
    }
    for (std::uint64_t type = 0; type <= 8; ++type)
        EXPECT_EQ(Conv::publicValueOf(Conv::convertToGlobalEnum_TransactionType(type)),
                  static_cast<std::int32_t>(type));
    for (std::uint64_t ch = 0; ch <= 39; ++ch)
        EXPECT_EQ(Conv::publicValueOf(Conv::convertToGlobalEnum_CurrencyCharacter(ch)),
                  static_cast<std::int32_t>(ch));
}

TEST(KespaEnumConversionTest, GlobalValuesGiveTheirPublicMembers) {
    struct Case {
        std::int64_t global;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {232, 8},
        {3, std::nullopt},
        {0, 0},
        {2, 2},
        {33, std::nullopt},
        {34, 0},
        {35, 1},
        {38, 0},
        {44, 0},
        {45, 4},
        {46, 7},
        {48, 7},
        {47, 6},
        {49, 8},
        {50, 0},
        {52, 2},
        {57, 7},
        {58, 11},
        {79, 11},
        {59, 8},
        {61, 6},
        {62, 6},
        {56, 6},
        {66, std::nullopt},
        {76, 19},
        {77, 19},
        {81, 14},
        {80, 15},
        {64, 20},
        {65, 21},
        {82, 0},
        {88, 8},
        {92, 6},
        {93, 7},
        {90, 14},
        {101, 18},
        {115, 0},
        {127, std::nullopt},
        {136, 15},
        {157, 33},
        {128, 10},
        {139, 16},
        {158, 0},
        {197, 39},
        {201, std::nullopt},
        {202, 3},
        {203, 3},
        {205, 5},
        {224, 0},
        {225, 3},
        {228, 1},
        {230, 2},
        {233, std::nullopt},
        {236, 0},
        {242, 6},
        {248, 3},
        {261, std::nullopt},
        {269, 6},
        {273, 0},
        {277, 4},
        {278, std::nullopt},
        {-1, std::nullopt},
        {4, std::nullopt},
        {20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.global);
        EXPECT_EQ(Conv::publicValueOf(c.global), c.expected);
    }
}

TEST(KespaEnumConversionTest, NameTablesAndTheirFallback) {
    EXPECT_EQ(Conv::getCheckCardModeString(8), "CheckCardMode_QRCode");
    EXPECT_EQ(Conv::getCheckCardModeString(9), "9");
    EXPECT_EQ(Conv::getErrorTypeString(7), "IllegalStateException");
    EXPECT_EQ(Conv::getErrorTypeString(21), "PCIError");
    EXPECT_EQ(Conv::getErrorTypeString(22), "22");
    EXPECT_EQ(Conv::getDisplayTextString(15), "PROCESSING");
    EXPECT_EQ(Conv::getDisplayTextString(33), "NO_EMV_APPS");
    EXPECT_EQ(Conv::getTransactionResultString(18), "Timeout");
    EXPECT_EQ(Conv::getConnectionModeString(2), "Bluetooth");
    EXPECT_EQ(Conv::getControllerStateString(3), "3");
    EXPECT_EQ(Conv::getVASResultString(6), "NonVASCardDetected");
    EXPECT_EQ(Conv::getDisplayPromptResultString(4), "DisplayEnd");
    // Every error type the global table reports has a name.
    for (std::int64_t g = 50; g <= 81; ++g) {
        const auto p = Conv::publicValueOf(g);
        ASSERT_TRUE(p.has_value() || g == 66) << g;
        if (p) {
            EXPECT_NE(Conv::getErrorTypeString(*p), std::to_string(*p)) << g;
        }
    }
}

}  // namespace
}  // namespace draviton
