// The money rules handed to a reader: checks with their first error, the twelve-digit amounts and the
// tags of an amount request.

#include "kespa/controller/commands/emv_device3_amount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"

namespace draviton {
namespace {

using vplatform::Value;
using A = EmvDevice3_Amount;

// One row of the validation table below. The message is compared only when errorType is not 0, so
// valid rows leave it empty.
struct AmountCase {
    const char* name;
    Value request;
    int errorType;  // 0: valid
    const char* message;
};

// Most rows break a single rule, so the expected type and text show which check fired. Where a
// request could fail more than one, the row pins the order: "1.2.3" must be reported as a second
// separator (53), not as "Not numeric" (51).
TEST(EmvDevice3AmountTest, AmountRequestsAreCheckedInOrderAndReportTheFirstError) {
    // The limit is twelve digits in minor units, so it depends on the exponent. 999999999999 at
    // two decimals becomes 99999999999900 and is refused. 6000000000 plus 4000000000 at two
    // decimals is 1000000000000, one above the limit, although each part alone fits; at exponent 1
    // the sum is 100000000000 and passes. Zero is accepted for type 109 but refused for type 102,
    // and cashback is accepted for type 104 but not for 102.
    const std::vector<AmountCase> cases{
        {"goods with a currency code",
         {{"amount", "12.5"}, {"currencyCode", "840"}, {"transactionType", 102}},
         0,
         ""},
        {"comma as separator", {{"amount", "1,5"}, {"currencyCode", "840"}, {"transactionType", 102}}, 0, ""},
        {"too many decimals",
         {{"amount", "1.234"}, {"currencyCode", "840"}, {"transactionType", 102}},
         53,
         "Invalid decimal places. Maximum decimal places is 2."},
        {"above the limit once in minor units",
         {{"amount", "999999999999"}, {"currencyCode", "840"}, {"transactionType", 102}},
         52,
         "Exceeded maximum amount limit."},
        {"two points",
         {{"amount", "1.2.3"}, {"currencyCode", "840"}, {"transactionType", 102}},
         53,
         "Only accept one '.' or ','"},
        {"letters",
         {{"amount", "12a"}, {"currencyCode", "840"}, {"transactionType", 102}},
         51,
         "Not numeric"},
        {"no amount", {{"currencyCode", "840"}, {"transactionType", 102}}, 50, "Missing amount input"},
        {"no currency at all",
         {{"amount", "1"}, {"transactionType", 102}},
         50,
         "Missing currencyCode or currencyExponent input"},
        {"unsupported currency",
         {{"amount", "1"}, {"currencyCode", "999"}, {"transactionType", 102}},
         50,
         "Do not support currency code: '999'."},
        {"two-digit currency",
         {{"amount", "1"}, {"currencyCode", "84"}, {"transactionType", 102}},
         53,
         "Invalid currencyCode length (02)"},
        {"zero-decimal currency refuses cents",
         {{"amount", "1.5"}, {"currencyCode", "392"}, {"transactionType", 102}},
         53,
         "Invalid decimal places. Maximum decimal places is 0."},
        {"void of nothing", {{"amount", "0"}, {"currencyCode", "840"}, {"transactionType", 109}}, 0, ""},
        {"goods of nothing",
         {{"amount", "0"}, {"currencyCode", "840"}, {"transactionType", 102}},
         52,
         "Amount must be larger than zero."},
        {"inquiry with an amount",
         {{"amount", "1.00"}, {"currencyCode", "840"}, {"transactionType", 105}},
         54,
         "ErrorType_InvalidInput_NoAcceptAmountForThisTransactionType"},
        {"cashback on goods",
         {{"amount", "1"}, {"cashbackAmount", "1"}, {"currencyCode", "840"}, {"transactionType", 102}},
         55,
         "Not accept cashback for this transactionType"},
        {"cashback sum above the limit",
         {{"amount", "6000000000"},
          {"cashbackAmount", "4000000000"},
          {"currencyCode", "840"},
          {"transactionType", 104}},
         52,
         "Invalid amount and cashback. Amount + cashback cannot larger than 999999999999."},
        {"cashback sum at one decimal",
         {{"amount", "6000000000"},
          {"cashbackAmount", "4000000000"},
          {"currencyExponent", 1},
          {"transactionType", 104}},
         0,
         ""},
        {"four currency characters",
         {{"amount", "1"},
          {"currencyCode", "840"},
          {"transactionType", 102},
          {"currencyCharacters", {186, 186, 186, 186}}},
         52,
         "Invalid currencyCharacters - [currencyCharacters count] should between 1 and 3."},
        {"exponent out of range",
         {{"amount", "1"}, {"currencyExponent", 5}, {"transactionType", 102}},
         52,
         "Invalid currencyExponent length."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means the request is valid; otherwise it holds the first error found.
        const auto error = A::isValidAmount_InputData_StartEmvOrSetAmount(c.request);
        if (c.errorType == 0) {
            // The message is read only when an error exists, because dereferencing the empty
            // optional would be undefined.
            EXPECT_FALSE(error.has_value()) << (error ? error->message : "");
            continue;
        }
        // ASSERT rather than EXPECT: the next two lines dereference the optional. A failure here
        // leaves the whole test, so later rows are not run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorType, c.errorType);
        EXPECT_EQ(error->message, c.message);
    }
}

// Covers both directions: decimal text to minor units padded with zeros, and minor units back to
// text with the point put in by exponent.
TEST(EmvDevice3AmountTest, TwelveDigitAmountsAndBackToText) {
    struct Case {
        const char* text;
        int decimals;
        const char* digits;
    };
    // The fraction is filled up to the exponent before padding: "12.5" at 2 gives 1250, then
    // 000000001250. Empty text counts as zero. Twelve digits is a minimum width, not a cap: the
    // last row yields fourteen digits, so the range has to be checked by the validation tested
    // above before this conversion is relied on.
    for (const auto& c : std::vector<Case>{{"12.5", 2, "000000001250"},
                                           {"1,5", 2, "000000000150"},
                                           {"1.5", 2, "000000000150"},
                                           {"7", 0, "000000000007"},
                                           {"0.001", 3, "000000000001"},
                                           {"", 2, "000000000000"},
                                           {"999999999999", 2, "99999999999900"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(A::getAmountTagValue_AmountOrCashbackNumberOfExponent(c.text, c.decimals), c.digits);
    }
    EXPECT_EQ(A::getAmountStringByNumberOfExponentAmountTagValue(2, "000000001250"), "12.50");
    // Exponent 0 puts in no point and still strips the leading zeros.
    EXPECT_EQ(A::getAmountStringByNumberOfExponentAmountTagValue(0, "000000001250"), "1250");
    EXPECT_EQ(A::getAmountStringByNumberOfExponentAmountTagValue(2, ""), "");
    // An exponent of 5, which the validation also refuses, gives empty text rather than a
    // misplaced point.
    EXPECT_EQ(A::getAmountStringByNumberOfExponentAmountTagValue(5, "1"), "");
}

TEST(EmvDevice3AmountTest, AmountRequestPayloadCarriesTheTagsInOrder) {
    const Value goods{{"amount", "12.5"}, {"currencyCode", "840"}, {"transactionType", 102}};
    // Read as tag, length, value: 9C holds 04 for type 102, 9F02 holds 12.50 in minor units, 9F03
    // is sent as zeros because no cashback was given, 5F2A holds the code padded to 0840, and 5F36
    // holds exponent 2, derived from the code.
    EXPECT_EQ(ch3_hex::encode(A::getAmountPayload_CompletedAmount_StartEmvOrSetAmount(goods)),
              "9C01049F02060000000012509F03060000000000005F2A0208405F360102");

    // An inquiry sends no amount whatever was given; cashback only for the cashback type; characters
    // as glyphs without a count; an exponent without a code gives an empty 5F2A.
    const Value inquiry{
        {"amount", "0.00"}, {"currencyExponent", 4}, {"transactionType", 105}, {"currencyCharacters", {186}}};
    // Type 105 becomes 06 and the given exponent 4 goes into 5F36. DF32 has length 10 hex, the 16
    // bytes of one character's glyph.
    EXPECT_EQ(
        ch3_hex::encode(A::getAmountPayload_CompletedAmount_StartEmvOrSetAmount(inquiry)),
        "9C01069F02060000000000009F03060000000000005F2A005F360104DF3210000070088810FC3F8810100F00000000");
    const Value cashback{
        {"amount", "1"}, {"cashbackAmount", "2.25"}, {"currencyCode", "978"}, {"transactionType", 104}};
    // Amount and cashback are scaled separately: 1 becomes 100 and 2.25 becomes 225, both at the
    // exponent of 978.
    EXPECT_EQ(ch3_hex::encode(A::getAmountPayload_CompletedAmount_StartEmvOrSetAmount(cashback)),
              "9C01029F02060000000001009F03060000000002255F2A0209785F360102");
}

TEST(EmvDevice3AmountTest, AmountEntryPayloadInBothForms) {
    const Value entry{{"currencyCode", "840"}, {"amountInputType", 13}, {"setAmountTimeout", 120}};
    // Without characters DF32 is still sent, with length 0. Input type 13 is translated to 04, not
    // sent as given. The timeout is written as decimal digits, so 120 becomes 0120 and not hex 78.
    EXPECT_EQ(
        ch3_hex::encode(A::getAmountPayload_CompletedAmount_EnableInputAmountIsOldProtocol(entry, false)),
        "5F2A0208405F360102DF3200DF851E0104DF65020120");
    const Value old{{"currencyCode", "840"}, {"currencyCharacters", {170, 171}}};
    // The old form has no tags or lengths, so position alone gives the meaning: 0840, two bytes of
    // 02, then 16 glyph bytes for each of the two characters, in request order.
    EXPECT_EQ(ch3_hex::encode(A::getAmountPayload_CompletedAmount_EnableInputAmountIsOldProtocol(old, true)),
              "084002020000FC3F0800100010000800FC3F00000000FC3F2000400080000001FC3F0000");
    // Four characters give no value at all rather than the first three, matching the limit of
    // three in the validation.
    EXPECT_FALSE(
        A::getAmountTagValue_CurrencyCharactersIsOldProtocol(Value{158, 159, 160, 161}, false).has_value());
}

TEST(EmvDevice3AmountTest, CurrencyTablesAndCodes) {
    EXPECT_EQ(A::getNumberOfExponentByCode(840), 2);
    EXPECT_EQ(A::getNumberOfExponentByCode(392), 0);
    // Codes are looked up as numbers, so a code written 048 is 48 here.
    EXPECT_EQ(A::getNumberOfExponentByCode(48), 3);
    EXPECT_EQ(A::getNumberOfExponentByCode(990), 4);
    // Unknown codes give -1, because 0 is a real exponent, as for 392.
    EXPECT_EQ(A::getNumberOfExponentByCode(999), -1);
    // Three digits are padded on the left to fill two bytes.
    EXPECT_EQ(ch3_hex::encode(A::getAmountTagValue_CurrencyCode("840")), "0840");
    EXPECT_EQ(A::getAmountTagValue_TransactionType(109), "5A");
    // A type outside the table falls back to 04, the same value type 102 gets, and raises no
    // error.
    EXPECT_EQ(A::getAmountTagValue_TransactionType(42), "04");
    // Two character numbers may share one glyph, so the glyph does not identify the number.
    EXPECT_EQ(A::getCurrencyCharacterHexString(193), A::getCurrencyCharacterHexString(196));
    // An unknown character gives this text, which is not hex, so it must be recognised before the
    // result is decoded as bytes.
    EXPECT_EQ(A::getCurrencyCharacterHexString(198), "NotFound");
}

}  // namespace
}  // namespace draviton
