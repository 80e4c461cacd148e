#include <gtest/gtest.h>

#include <set>

#include "tillora/config/tillora_exception.h"
#include "tillora/vureduduxml/cex_code_tables.h"

using namespace vendamo;

namespace {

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
    std::set<int> seen;
    for (const Enum v : values) seen.insert(static_cast<int>(v));
    EXPECT_EQ(seen.size(), N) << "value table must hold each value once";
    for (std::size_t i = 0; i < N; ++i) {
        std::string lower(texts[i]), upper(texts[i]);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Parser::parse(texts[i]), static_cast<Enum>(i)) << texts[i];
        EXPECT_EQ(Parser::parse(lower), static_cast<Enum>(i)) << lower;
        EXPECT_EQ(Parser::parse(upper), static_cast<Enum>(i)) << upper;
    }
}

}  // namespace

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
    EXPECT_EQ(CEXErrorCodeParser::parse("1250"), 22);
    EXPECT_EQ(CEXErrorCodeParser::parse("1251"), 23);
    EXPECT_EQ(CEXErrorCodeParser::parse("1006"), 24);
    EXPECT_EQ(CEXErrorCodeParser::parse("8003"), 48);
    EXPECT_EQ(ErrorCodeValues[22], 24);  // the one table not in plain order
    EXPECT_EQ(ErrorCodeValues[23], 22);
    EXPECT_EQ(CEXResultCodeParser::parse("10"), 4);
    EXPECT_EQ(CEXResultCodeParser::parse("99"), 5);
    EXPECT_EQ(CEXVoidReasonParser::parse("01"), 4);
    EXPECT_EQ(VoidReasonToString[1], "05");
    EXPECT_EQ(CEXXmlEncodingParser::parse("us-ascii"), CEXXmlEncodingUsAscii);
    EXPECT_EQ(CEXXmlEncodingParser::parse("utf-8"), CEXXmlEncodingUtf8);
    EXPECT_EQ(CEXThreeDSecureCardHolderEnrolledParser::parse("Empty"), 0);
    EXPECT_EQ(CEXRequestTypeParser::parse("-1"), CEXRequestTypeUnset);
    EXPECT_EQ(RequestTypeToString[CEXRequestTypeDeferredAuth], "DeferredAuth");
    EXPECT_EQ(codeText(RequestTypeToString, static_cast<CEXRequestType>(16)), "");
    EXPECT_EQ(codeText(RequestTypeToString, static_cast<CEXRequestType>(-1)), "");
}

TEST(CodeTables, UnknownTextsRaise) {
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
    EXPECT_EQ(CEXXmlEncodingParser::getNativeEncoding(static_cast<CEXXmlEncoding>(9)),
              CEXNativeEncoding::Ascii);
}
