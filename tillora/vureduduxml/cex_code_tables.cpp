/*
 * Turns the fixed texts of the gateway protocol into enumeration values, with one shared lookup
 * behind all the parsers. Each parse() hands its text table and its value table to parseCode,
 * which walks the values and uses each one as an index into the texts, so the two tables are tied
 * by number and not by position. The opposite direction, value to text, reads the same text tables
 * by index through codeText. The tables are constants and the lookup keeps nothing between calls;
 * a text that matches no entry ends in an exception. Choosing the native encoding is a plain
 * switch that uses no table.
 */
#include "tillora/vureduduxml/cex_code_tables.h"

#include "platform/core/ascii_case.h"
#include "tillora/config/tillora_exception.h"

namespace vendamo {
namespace {

// N is deduced from both arrays, so a text table and a value table of different lengths do not
// compile. Too few initialisers in one of them do compile, and the tail is filled with zero values
// or empty texts, so the size and the entries have to change together.
template <class Enum, std::size_t N>
Enum parseCode(std::optional<std::string_view> text, const std::array<std::string_view, N>& texts,
               const std::array<Enum, N>& values) {
    // An absent text skips the search and goes straight to the exception; it is not read as the
    // zero or Unset value. A caller with an optional field has to test for absence before parsing.
    if (text) {
        // The first match wins. The texts within each table differ even when letter case is
        // ignored, so the order of the values decides only how soon a match is found, not which
        // value is returned.
        for (const Enum value : values) {
            // The value itself is the index and operator[] does no range check, so each entry of a
            // value table must lie between 0 and N - 1.
            if (vplatform::asciiEqualsIgnoringCase(texts[static_cast<std::size_t>(value)], *text))
                return value;
        }
    }
    // Reached both for an absent text and for one that matches nothing. The absent case is
    // reported as "(null)", because building a string from an empty optional would be undefined.
    throw TilloraException(std::string(InvalidArgumentException),
                           "Unknown code: " + (text ? std::string(*text) : std::string("(null)")));
}

}  // namespace

// Index 0 holds a real word here, not "-1", so parsing "-1" as an amount type raises an exception.
const std::array<std::string_view, 3> AmountTypeToString{
    "Unknown",
    "Actual",
    "Estimate",
};
// The numbers repeat the enumerators of the header. Casting them is well defined because the
// enumeration has a fixed 32-bit underlying type.
const std::array<CEXAmountType, 3> AmountTypeValues{
    static_cast<CEXAmountType>(0),
    static_cast<CEXAmountType>(1),
    static_cast<CEXAmountType>(2),
};
CEXAmountType CEXAmountTypeParser::parse(std::optional<std::string_view> text) {
    // For "estimate" the lookup compares against "Unknown", "Actual" and "Estimate" in turn and
    // returns 2, CEXAmountTypeEstimate.
    return parseCode(text, AmountTypeToString, AmountTypeValues);
}

// "-1" is the text of the Unset value. It takes part in the search like the others, so parsing
// "-1" succeeds and yields CEXAmountUnitUnset.
const std::array<std::string_view, 3> AmountUnitToString{
    "-1",
    "Major",
    "Minor",
};
const std::array<CEXAmountUnit, 3> AmountUnitValues{
    static_cast<CEXAmountUnit>(0),
    static_cast<CEXAmountUnit>(1),
    static_cast<CEXAmountUnit>(2),
};
CEXAmountUnit CEXAmountUnitParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, AmountUnitToString, AmountUnitValues);
}

// "-1" at index 0 and "Unknown" at index 5 are separate entries: the first stands for Unset, the
// second is a value of its own.
const std::array<std::string_view, 6> AuthorisationEntityToString{
    "-1", "Acquirer", "CardAcceptor", "CardIssuer", "CardScheme", "Unknown",
};
const std::array<CEXAuthorisationEntity, 6> AuthorisationEntityValues{
    static_cast<CEXAuthorisationEntity>(0), static_cast<CEXAuthorisationEntity>(1),
    static_cast<CEXAuthorisationEntity>(2), static_cast<CEXAuthorisationEntity>(3),
    static_cast<CEXAuthorisationEntity>(4), static_cast<CEXAuthorisationEntity>(5),
};
CEXAuthorisationEntity CEXAuthorisationEntityParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, AuthorisationEntityToString, AuthorisationEntityValues);
}

// The position of a text fixes its value: "Work" stands at index 3 and so means
// CEXEmailAddressTypeWork. Swapping two texts would change the meaning of both without a compile
// error.
const std::array<std::string_view, 5> EmailAddressTypeToString{
    "-1", "Home", "Other", "Work", "Unknown",
};
const std::array<CEXEmailAddressType, 5> EmailAddressTypeValues{
    static_cast<CEXEmailAddressType>(0), static_cast<CEXEmailAddressType>(1),
    static_cast<CEXEmailAddressType>(2), static_cast<CEXEmailAddressType>(3),
    static_cast<CEXEmailAddressType>(4),
};
CEXEmailAddressType CEXEmailAddressTypeParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, EmailAddressTypeToString, EmailAddressTypeValues);
}

// The text at index n belongs to the error code whose value is n: index 1 is "1241", index 33 is
// "7000". The codes are not sorted, so a new one belongs at the index of its enumerator; inserting
// it elsewhere shifts the meaning of each later entry.
const std::array<std::string_view, 49> ErrorCodeToString{
    "-1",   "1241", "1240", "1243", "1242", "1005", "2111", "2110", "2101", "2100", "1236", "1235", "1003",
    "1004", "1001", "1211", "1210", "8004", "8002", "8001", "1231", "1230", "1250", "1251", "1006", "1204",
    "1201", "1200", "1202", "1203", "1002", "1221", "1220", "7000", "2004", "2003", "2001", "2002", "2005",
    "2203", "2201", "2202", "2023", "2022", "2021", "2200", "2204", "8005", "8003",
};
// The values run in numeric order except that 24 comes before 22 and 23. Each of 0 to 48 still
// appears once, and the text is found by value, so "1006" gives 24 and "1250" gives 22 all the
// same.
const std::array<CEXErrorCode, 49> ErrorCodeValues{
    static_cast<CEXErrorCode>(0),  static_cast<CEXErrorCode>(1),  static_cast<CEXErrorCode>(2),
    static_cast<CEXErrorCode>(3),  static_cast<CEXErrorCode>(4),  static_cast<CEXErrorCode>(5),
    static_cast<CEXErrorCode>(6),  static_cast<CEXErrorCode>(7),  static_cast<CEXErrorCode>(8),
    static_cast<CEXErrorCode>(9),  static_cast<CEXErrorCode>(10), static_cast<CEXErrorCode>(11),
    static_cast<CEXErrorCode>(12), static_cast<CEXErrorCode>(13), static_cast<CEXErrorCode>(14),
    static_cast<CEXErrorCode>(15), static_cast<CEXErrorCode>(16), static_cast<CEXErrorCode>(17),
    static_cast<CEXErrorCode>(18), static_cast<CEXErrorCode>(19), static_cast<CEXErrorCode>(20),
    static_cast<CEXErrorCode>(21), static_cast<CEXErrorCode>(24), static_cast<CEXErrorCode>(22),
    static_cast<CEXErrorCode>(23), static_cast<CEXErrorCode>(25), static_cast<CEXErrorCode>(26),
    static_cast<CEXErrorCode>(27), static_cast<CEXErrorCode>(28), static_cast<CEXErrorCode>(29),
    static_cast<CEXErrorCode>(30), static_cast<CEXErrorCode>(31), static_cast<CEXErrorCode>(32),
    static_cast<CEXErrorCode>(33), static_cast<CEXErrorCode>(34), static_cast<CEXErrorCode>(35),
    static_cast<CEXErrorCode>(36), static_cast<CEXErrorCode>(37), static_cast<CEXErrorCode>(38),
    static_cast<CEXErrorCode>(39), static_cast<CEXErrorCode>(40), static_cast<CEXErrorCode>(41),
    static_cast<CEXErrorCode>(42), static_cast<CEXErrorCode>(43), static_cast<CEXErrorCode>(44),
    static_cast<CEXErrorCode>(45), static_cast<CEXErrorCode>(46), static_cast<CEXErrorCode>(47),
    static_cast<CEXErrorCode>(48),
};
CEXErrorCode CEXErrorCodeParser::parse(std::optional<std::string_view> text) {
    // Codes are compared as text, not as numbers: "7000" returns 33, while "07000" matches nothing
    // and raises.
    return parseCode(text, ErrorCodeToString, ErrorCodeValues);
}

// "HalfYearly" and "AdHoc" are single words without space or hyphen; "Half-Yearly" would not
// match.
const std::array<std::string_view, 9> FrequencyToString{
    "-1", "AdHoc", "Daily", "Weekly", "Fortnightly", "Monthly", "Quarterly", "HalfYearly", "Yearly",
};
const std::array<CEXFrequency, 9> FrequencyValues{
    static_cast<CEXFrequency>(0), static_cast<CEXFrequency>(1), static_cast<CEXFrequency>(2),
    static_cast<CEXFrequency>(3), static_cast<CEXFrequency>(4), static_cast<CEXFrequency>(5),
    static_cast<CEXFrequency>(6), static_cast<CEXFrequency>(7), static_cast<CEXFrequency>(8),
};
CEXFrequency CEXFrequencyParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, FrequencyToString, FrequencyValues);
}

// There is no entry for an unset rounding, so parsing gives Down or Up or raises.
const std::array<std::string_view, 2> FrequencyRoundingToString{
    "Down",
    "Up",
};
const std::array<CEXFrequencyRounding, 2> FrequencyRoundingValues{
    static_cast<CEXFrequencyRounding>(0),
    static_cast<CEXFrequencyRounding>(1),
};
CEXFrequencyRounding CEXFrequencyRoundingParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, FrequencyRoundingToString, FrequencyRoundingValues);
}

// "Base64" is index 1 here but index 2 in XIDFormatToString, so each format must be parsed with
// its own table.
const std::array<std::string_view, 2> IAVFormatToString{
    "AsciiHex",
    "Base64",
};
const std::array<CEXIAVFormat, 2> IAVFormatValues{
    static_cast<CEXIAVFormat>(0),
    static_cast<CEXIAVFormat>(1),
};
CEXIAVFormat CEXIAVFormatParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, IAVFormatToString, IAVFormatValues);
}

// "AsciiHex" is 1 in this table because "-1" takes index 0, unlike the IAV formats, where it is 0.
const std::array<std::string_view, 3> IccTagValueTypeToString{
    "-1",
    "AsciiHex",
    "String",
};
const std::array<CEXIccTagValueType, 3> IccTagValueTypeValues{
    static_cast<CEXIccTagValueType>(0),
    static_cast<CEXIccTagValueType>(1),
    static_cast<CEXIccTagValueType>(2),
};
CEXIccTagValueType CEXIccTagValueTypeParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, IccTagValueTypeToString, IccTagValueTypeValues);
}

// "Mobile" at index 2 moves "Other" and "Work" one place up from where the e-mail table has them.
const std::array<std::string_view, 6> PhoneNumberTypeToString{
    "-1", "Home", "Mobile", "Other", "Work", "Unknown",
};
const std::array<CEXPhoneNumberType, 6> PhoneNumberTypeValues{
    static_cast<CEXPhoneNumberType>(0), static_cast<CEXPhoneNumberType>(1),
    static_cast<CEXPhoneNumberType>(2), static_cast<CEXPhoneNumberType>(3),
    static_cast<CEXPhoneNumberType>(4), static_cast<CEXPhoneNumberType>(5),
};
CEXPhoneNumberType CEXPhoneNumberTypeParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, PhoneNumberTypeToString, PhoneNumberTypeValues);
}

// The texts stand in rising order of risk, which makes the values comparable: "Low" is 2 and
// "High" is 4.
const std::array<std::string_view, 6> ProductRiskToString{
    "-1", "VeryLow", "Low", "Medium", "High", "VeryHigh",
};
const std::array<CEXProductRisk, 6> ProductRiskValues{
    static_cast<CEXProductRisk>(0), static_cast<CEXProductRisk>(1), static_cast<CEXProductRisk>(2),
    static_cast<CEXProductRisk>(3), static_cast<CEXProductRisk>(4), static_cast<CEXProductRisk>(5),
};
CEXProductRisk CEXProductRiskParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, ProductRiskToString, ProductRiskValues);
}

// The wire names are partly abbreviated, "Auth" and "Conf" among them, and must match in full:
// "Authorisation" would not be found. "Event" and "DeferredAuth" stand at the end, at 14 and 15.
const std::array<std::string_view, 16> RequestTypeToString{
    "-1",
    "Auth",
    "Conf",
    "ICCManagement",
    "Offline",
    "PartialConfirm",
    "PreAuth",
    "Query",
    "Recurring",
    "Refund",
    "Test",
    "Update",
    "VoiceReferralNotification",
    "Void",
    "Event",
    "DeferredAuth",
};
const std::array<CEXRequestType, 16> RequestTypeValues{
    static_cast<CEXRequestType>(0),  static_cast<CEXRequestType>(1),  static_cast<CEXRequestType>(2),
    static_cast<CEXRequestType>(3),  static_cast<CEXRequestType>(4),  static_cast<CEXRequestType>(5),
    static_cast<CEXRequestType>(6),  static_cast<CEXRequestType>(7),  static_cast<CEXRequestType>(8),
    static_cast<CEXRequestType>(9),  static_cast<CEXRequestType>(10), static_cast<CEXRequestType>(11),
    static_cast<CEXRequestType>(12), static_cast<CEXRequestType>(13), static_cast<CEXRequestType>(14),
    static_cast<CEXRequestType>(15),
};
CEXRequestType CEXRequestTypeParser::parse(std::optional<std::string_view> text) {
    // An unlisted message type raises and does not come back as Unset; only the literal "-1" gives
    // CEXRequestTypeUnset.
    return parseCode(text, RequestTypeToString, RequestTypeValues);
}

// The index is not the result number: "0" is at 1, "10" at 4 and "99" at 5. Converting the text to
// an integer and casting it would pick the wrong enumerator.
const std::array<std::string_view, 6> ResultCodeToString{
    "-1", "0", "1", "2", "10", "99",
};
const std::array<CEXResultCode, 6> ResultCodeValues{
    static_cast<CEXResultCode>(0), static_cast<CEXResultCode>(1), static_cast<CEXResultCode>(2),
    static_cast<CEXResultCode>(3), static_cast<CEXResultCode>(4), static_cast<CEXResultCode>(5),
};
CEXResultCode CEXResultCodeParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, ResultCodeToString, ResultCodeValues);
}

// "Empty" and "None" are literal words with separate values, 0 and 2. This table has no "-1"
// entry.
const std::array<std::string_view, 5> ThreeDSecureCardHolderEnrolledToString{
    "Empty", "No", "None", "Unknown", "Yes",
};
const std::array<CEXThreeDSecureCardHolderEnrolled, 5> ThreeDSecureCardHolderEnrolledValues{
    static_cast<CEXThreeDSecureCardHolderEnrolled>(0), static_cast<CEXThreeDSecureCardHolderEnrolled>(1),
    static_cast<CEXThreeDSecureCardHolderEnrolled>(2), static_cast<CEXThreeDSecureCardHolderEnrolled>(3),
    static_cast<CEXThreeDSecureCardHolderEnrolled>(4),
};
CEXThreeDSecureCardHolderEnrolled CEXThreeDSecureCardHolderEnrolledParser::parse(
    std::optional<std::string_view> text) {
    return parseCode(text, ThreeDSecureCardHolderEnrolledToString, ThreeDSecureCardHolderEnrolledValues);
}

// "None" is index 3 here but 2 in the enrolment table, so the two sets of values cannot be
// exchanged.
const std::array<std::string_view, 6> ThreeDSecureTransactionStatusToString{
    "Empty", "Attempted", "Failed", "None", "Successful", "Unknown",
};
const std::array<CEXThreeDSecureTransactionStatus, 6> ThreeDSecureTransactionStatusValues{
    static_cast<CEXThreeDSecureTransactionStatus>(0), static_cast<CEXThreeDSecureTransactionStatus>(1),
    static_cast<CEXThreeDSecureTransactionStatus>(2), static_cast<CEXThreeDSecureTransactionStatus>(3),
    static_cast<CEXThreeDSecureTransactionStatus>(4), static_cast<CEXThreeDSecureTransactionStatus>(5),
};
CEXThreeDSecureTransactionStatus CEXThreeDSecureTransactionStatusParser::parse(
    std::optional<std::string_view> text) {
    return parseCode(text, ThreeDSecureTransactionStatusToString, ThreeDSecureTransactionStatusValues);
}

// "NotChecked", "NotMatched" and "NotSupplied" are three different outcomes, at 2, 3 and 4.
const std::array<std::string_view, 6> VerificationResultToString{
    "-1", "Matched", "NotChecked", "NotMatched", "NotSupplied", "PartialMatch",
};
const std::array<CEXVerificationResult, 6> VerificationResultValues{
    static_cast<CEXVerificationResult>(0), static_cast<CEXVerificationResult>(1),
    static_cast<CEXVerificationResult>(2), static_cast<CEXVerificationResult>(3),
    static_cast<CEXVerificationResult>(4), static_cast<CEXVerificationResult>(5),
};
CEXVerificationResult CEXVerificationResultParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, VerificationResultToString, VerificationResultValues);
}

// "-1" pushes each digit up by one: "0" is value 1 and "4" is value 5.
const std::array<std::string_view, 6> VoiceReferralResultToString{
    "-1", "0", "1", "2", "3", "4",
};
const std::array<CEXVoiceReferralResult, 6> VoiceReferralResultValues{
    static_cast<CEXVoiceReferralResult>(0), static_cast<CEXVoiceReferralResult>(1),
    static_cast<CEXVoiceReferralResult>(2), static_cast<CEXVoiceReferralResult>(3),
    static_cast<CEXVoiceReferralResult>(4), static_cast<CEXVoiceReferralResult>(5),
};
CEXVoiceReferralResult CEXVoiceReferralResultParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, VoiceReferralResultToString, VoiceReferralResultValues);
}

// The leading zero is part of the text, so "05" matches and "5" does not. The order is not
// numeric: "05" is value 1 and "01" is value 4.
const std::array<std::string_view, 6> VoidReasonToString{
    "-1", "05", "02", "04", "01", "03",
};
const std::array<CEXVoidReason, 6> VoidReasonValues{
    static_cast<CEXVoidReason>(0), static_cast<CEXVoidReason>(1), static_cast<CEXVoidReason>(2),
    static_cast<CEXVoidReason>(3), static_cast<CEXVoidReason>(4), static_cast<CEXVoidReason>(5),
};
CEXVoidReason CEXVoidReasonParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, VoidReasonToString, VoidReasonValues);
}

// Index 0 is "Ascii", a real format, so there is no text that parses to an unset XID format.
const std::array<std::string_view, 3> XIDFormatToString{
    "Ascii",
    "AsciiHex",
    "Base64",
};
const std::array<CEXXIDFormat, 3> XIDFormatValues{
    static_cast<CEXXIDFormat>(0),
    static_cast<CEXXIDFormat>(1),
    static_cast<CEXXIDFormat>(2),
};
CEXXIDFormat CEXXIDFormatParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, XIDFormatToString, XIDFormatValues);
}

// The hyphens belong to the names: "utf-8" matches and gives 3, while "UTF8" raises.
const std::array<std::string_view, 4> XmlEncodingToString{
    "-1",
    "US-ASCII",
    "UTF-16",
    "UTF-8",
};
const std::array<CEXXmlEncoding, 4> XmlEncodingValues{
    static_cast<CEXXmlEncoding>(0),
    static_cast<CEXXmlEncoding>(1),
    static_cast<CEXXmlEncoding>(2),
    static_cast<CEXXmlEncoding>(3),
};
CEXXmlEncoding CEXXmlEncodingParser::parse(std::optional<std::string_view> text) {
    return parseCode(text, XmlEncodingToString, XmlEncodingValues);
}

// Unlike parse(), this accepts any value without raising, including one outside the enumeration.
CEXNativeEncoding CEXXmlEncodingParser::getNativeEncoding(CEXXmlEncoding encoding) {
    switch (encoding) {
        case CEXXmlEncodingUtf16:
            return CEXNativeEncoding::Utf16;
        case CEXXmlEncodingUtf8:
            return CEXNativeEncoding::Utf8;
        // Catches US-ASCII, Unset and stray numbers alike, so an encoding that was never set
        // results in ASCII and not in UTF-8.
        default:
            return CEXNativeEncoding::Ascii;
    }
}

}  // namespace vendamo
