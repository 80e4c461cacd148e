/*
 * Checks the code tables that turn gateway wire texts into enum values and back. The first test
 * puts each table through expectRoundTrip, which shows that the text at position i parses to value
 * i in any letter case. A misspelt text would still pass that, so the last test compares the texts
 * with literals and also spells out the order of the error values. The tests between them pin
 * single entries, the reasons raised for unknown texts and the native encodings.
 */
#include <gtest/gtest.h>

#include <set>

#include "tillora/config/tillora_exception.h"
#include "tillora/vureduduxml/cex_code_tables.h"

using namespace vendamo;

namespace {

// Hands back the reason of the raised exception so that a test can compare it in one line. A text
// that parses gives a marker that matches no expected reason, so a parser that wrongly accepts a
// text fails the comparison. Only TilloraException is caught; another exception type leaves the
// helper and fails the test.
template <class Parser>
std::string raisedReason(std::optional<std::string_view> text) {
    try {
        Parser::parse(text);
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.name(), "InvalidArgument");
        return e.reason();
    }
    return "(nothing raised)";
}

// Every text of a table parses back to its own value, in any letter case.
template <class Parser, class Enum, std::size_t N>
void expectRoundTrip(const std::array<std::string_view, N>& texts, const std::array<Enum, N>& values) {
    // A repeated value shrinks the set below N. N is deduced from both arrays, so tables of
    // unequal length do not compile.
    std::set<int> seen;
    for (const Enum v : values) seen.insert(static_cast<int>(v));
    EXPECT_EQ(seen.size(), N) << "value table must hold each value once";
    // The expected value is the position i, not values[i], because the value array may be in
    // another order: "1250" parses to 22, while ErrorCodeValues[22] is 24.
    for (std::size_t i = 0; i < N; ++i) {
        std::string lower(texts[i]), upper(texts[i]);
        // The cast to unsigned char is needed because std::tolower and std::toupper are undefined
        // for negative char values other than EOF.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Parser::parse(texts[i]), static_cast<Enum>(i)) << texts[i];
        EXPECT_EQ(Parser::parse(lower), static_cast<Enum>(i)) << lower;
        EXPECT_EQ(Parser::parse(upper), static_cast<Enum>(i)) << upper;
    }
}

}  // namespace

// Nothing finds tables by itself: a new one needs a line here and another in
// WireTextsOfEveryTable.
TEST(CodeTables, EveryTableRoundTrips) {
    expectRoundTrip<CEXAmountTypeParser>(AmountTypeToString, AmountTypeValues);
    expectRoundTrip<CEXAmountUnitParser>(AmountUnitToString, AmountUnitValues);
    expectRoundTrip<CEXAuthorisationEntityParser>(AuthorisationEntityToString, AuthorisationEntityValues);
    expectRoundTrip<CEXEmailAddressTypeParser>(EmailAddressTypeToString, EmailAddressTypeValues);
    expectRoundTrip<CEXErrorCodeParser>(ErrorCodeToString, ErrorCodeValues);
    expectRoundTrip<CEXFrequencyParser>(FrequencyToString, FrequencyValues);
    expectRoundTrip<CEXFrequencyRoundingParser>(FrequencyRoundingToString, FrequencyRoundingValues);
    expectRoundTrip<CEXIAVFormatParser>(IAVFormatToString, IAVFormatValues);
    expectRoundTrip<CEXIccTagValueTypeParser>(IccTagValueTypeToString, IccTagValueTypeValues);
    expectRoundTrip<CEXPhoneNumberTypeParser>(PhoneNumberTypeToString, PhoneNumberTypeValues);
    expectRoundTrip<CEXProductRiskParser>(ProductRiskToString, ProductRiskValues);
    expectRoundTrip<CEXRequestTypeParser>(RequestTypeToString, RequestTypeValues);
    expectRoundTrip<CEXResultCodeParser>(ResultCodeToString, ResultCodeValues);
    expectRoundTrip<CEXThreeDSecureCardHolderEnrolledParser>(ThreeDSecureCardHolderEnrolledToString,
                                                             ThreeDSecureCardHolderEnrolledValues);
    expectRoundTrip<CEXThreeDSecureTransactionStatusParser>(ThreeDSecureTransactionStatusToString,
                                                            ThreeDSecureTransactionStatusValues);
    expectRoundTrip<CEXVerificationResultParser>(VerificationResultToString, VerificationResultValues);
    expectRoundTrip<CEXVoiceReferralResultParser>(VoiceReferralResultToString, VoiceReferralResultValues);
    expectRoundTrip<CEXVoidReasonParser>(VoidReasonToString, VoidReasonValues);
    expectRoundTrip<CEXXIDFormatParser>(XIDFormatToString, XIDFormatValues);
    expectRoundTrip<CEXXmlEncodingParser>(XmlEncodingToString, XmlEncodingValues);
}

TEST(CodeTables, WireTextsThatMatter) {
    // The numbers on the right are positions in the table, not derived from the digits of the
    // text: "1250", "1251" and "1006" stand at 22, 23 and 24, and "8003" is last at 48.
    EXPECT_EQ(CEXErrorCodeParser::parse("1250"), 22);
    EXPECT_EQ(CEXErrorCodeParser::parse("1251"), 23);
    EXPECT_EQ(CEXErrorCodeParser::parse("1006"), 24);
    EXPECT_EQ(CEXErrorCodeParser::parse("8003"), 48);
    EXPECT_EQ(ErrorCodeValues[22], 24);  // the one table not in plain order
    EXPECT_EQ(ErrorCodeValues[23], 22);
    // The result texts run -1, 0, 1, 2, 10, 99, so "10" is at position 4 and "99" at 5.
    EXPECT_EQ(CEXResultCodeParser::parse("10"), 4);
    EXPECT_EQ(CEXResultCodeParser::parse("99"), 5);
    EXPECT_EQ(CEXVoidReasonParser::parse("01"), 4);
    EXPECT_EQ(VoidReasonToString[1], "05");
    EXPECT_EQ(CEXXmlEncodingParser::parse("us-ascii"), CEXXmlEncodingUsAscii);
    EXPECT_EQ(CEXXmlEncodingParser::parse("utf-8"), CEXXmlEncodingUtf8);
    EXPECT_EQ(CEXThreeDSecureCardHolderEnrolledParser::parse("Empty"), 0);
    EXPECT_EQ(CEXRequestTypeParser::parse("-1"), CEXRequestTypeUnset);
    EXPECT_EQ(RequestTypeToString[CEXRequestTypeDeferredAuth], "DeferredAuth");
    // Request types fill 0 to 15 with DeferredAuth last, so 16 is the first number past the end.
    // The number -1 is out of range too, although the text "-1" belongs to value 0.
    EXPECT_EQ(codeText(RequestTypeToString, static_cast<CEXRequestType>(16)), "");
    EXPECT_EQ(codeText(RequestTypeToString, static_cast<CEXRequestType>(-1)), "");
}

TEST(CodeTables, UnknownTextsRaise) {
    // Matching ignores letter case but nothing else: "1" is not taken for "01", and spaces around
    // a text are neither trimmed before the lookup nor dropped from the message.
    EXPECT_EQ(raisedReason<CEXResultCodeParser>("3"), "Unknown code: 3");
    EXPECT_EQ(raisedReason<CEXVoidReasonParser>("1"), "Unknown code: 1");
    EXPECT_EQ(raisedReason<CEXRequestTypeParser>(" Auth"), "Unknown code:  Auth");
    EXPECT_EQ(raisedReason<CEXRequestTypeParser>("Auth "), "Unknown code: Auth ");
    EXPECT_EQ(raisedReason<CEXErrorCodeParser>(std::nullopt), "Unknown code: (null)");
    EXPECT_EQ(raisedReason<CEXVerificationResultParser>(""), "Unknown code: ");
}

TEST(CodeTables, NativeEncodings) {
    EXPECT_EQ(CEXXmlEncodingParser::getNativeEncoding(CEXXmlEncodingUnset), CEXNativeEncoding::Ascii);
    EXPECT_EQ(CEXXmlEncodingParser::getNativeEncoding(CEXXmlEncodingUsAscii), CEXNativeEncoding::Ascii);
    EXPECT_EQ(CEXXmlEncodingParser::getNativeEncoding(CEXXmlEncodingUtf16), CEXNativeEncoding::Utf16);
    EXPECT_EQ(CEXXmlEncodingParser::getNativeEncoding(CEXXmlEncodingUtf8), CEXNativeEncoding::Utf8);
    // XML encodings run from 0 to 3, so 9 is no known value and gets the same Ascii fallback as
    // Unset.
    EXPECT_EQ(CEXXmlEncodingParser::getNativeEncoding(static_cast<CEXXmlEncoding>(9)),
              CEXNativeEncoding::Ascii);
}

namespace {

// One joined string lets a single comparison cover spelling, order and count;
// FrequencyRoundingToString gives "Down|Up".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& texts) {
    std::string out;
    for (const auto text : texts) out.append(out.empty() ? "" : "|").append(text);
    return out;
}

}  // namespace

// The round trip above cannot see a misspelt text; the gateway can. Every table's wire texts, in value
// order, as the gateway knows them.
TEST(CodeTables, WireTextsOfEveryTable) {
    const std::pair<std::string, const char*> tables[] = {
        {joined(AmountTypeToString), "Unknown|Actual|Estimate"},
        {joined(AmountUnitToString), "-1|Major|Minor"},
        {joined(AuthorisationEntityToString), "-1|Acquirer|CardAcceptor|CardIssuer|CardScheme|Unknown"},
        {joined(EmailAddressTypeToString), "-1|Home|Other|Work|Unknown"},
        {joined(ErrorCodeToString),
         "-1|1241|1240|1243|1242|1005|2111|2110|2101|2100|1236|1235|1003|1004|1001|1211|1210|8004|8002|8001|"
         "1231|1230|1250|1251|1006|1204|1201|1200|1202|1203|1002|1221|1220|7000|2004|2003|2001|2002|2005|"
         "2203|"
         "2201|2202|2023|2022|2021|2200|2204|8005|8003"},
        {joined(FrequencyToString), "-1|AdHoc|Daily|Weekly|Fortnightly|Monthly|Quarterly|HalfYearly|Yearly"},
        {joined(FrequencyRoundingToString), "Down|Up"},
        {joined(IAVFormatToString), "AsciiHex|Base64"},
        {joined(IccTagValueTypeToString), "-1|AsciiHex|String"},
        {joined(PhoneNumberTypeToString), "-1|Home|Mobile|Other|Work|Unknown"},
        {joined(ProductRiskToString), "-1|VeryLow|Low|Medium|High|VeryHigh"},
        {joined(RequestTypeToString),
         "-1|Auth|Conf|ICCManagement|Offline|PartialConfirm|PreAuth|Query|Recurring|Refund|Test|Update|"
         "VoiceReferralNotification|Void|Event|DeferredAuth"},
        {joined(ResultCodeToString), "-1|0|1|2|10|99"},
        {joined(ThreeDSecureCardHolderEnrolledToString), "Empty|No|None|Unknown|Yes"},
        {joined(ThreeDSecureTransactionStatusToString), "Empty|Attempted|Failed|None|Successful|Unknown"},
        {joined(VerificationResultToString), "-1|Matched|NotChecked|NotMatched|NotSupplied|PartialMatch"},
        {joined(VoiceReferralResultToString), "-1|0|1|2|3|4"},
        {joined(VoidReasonToString), "-1|05|02|04|01|03"},
        {joined(XIDFormatToString), "Ascii|AsciiHex|Base64"},
        {joined(XmlEncodingToString), "-1|US-ASCII|UTF-16|UTF-8"},
    };
    // EXPECT keeps the loop going, so one wrong table does not hide the others.
    for (const auto& [actual, expected] : tables) EXPECT_EQ(actual, expected);

    // The error table alone lists its values out of order: 0 to 21, then 24, 22, 23, then 25 to 48.
    std::vector<int> values;
    for (const auto v : ErrorCodeValues) values.push_back(static_cast<int>(v));
    std::vector<int> expected;
    for (int v = 0; v <= 21; ++v) expected.push_back(v);
    // Position 22 holds 24, which moves 22 and 23 one place on; from 25 position and value agree
    // again, giving 22 + 3 + 24 = 49 entries.
    expected.insert(expected.end(), {24, 22, 23});
    for (int v = 25; v <= 48; ++v) expected.push_back(v);
    EXPECT_EQ(values, expected);
}
