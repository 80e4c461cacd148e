/*
 * Gives each coded protocol field a number for use inside the program and the means to move
 * between that number and its wire text. Reading goes through a parser class, which returns an
 * enumerator or raises; writing goes through codeText, which indexes the text table with the value
 * and does not raise. Both directions depend on the same rule: enumerators count up from 0 without
 * gaps, and the text at each index belongs to the enumerator with that value. Adding a value
 * therefore means changing the enumeration, its count, both array sizes and both tables together.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tillora/codec/cex_icc_tag.h"

namespace vendamo {

// The coded fields of the gateway protocol: each enumeration is a 32-bit value inside the program
// and a fixed text on the wire. For each there is a text table indexed by value (<Name>ToString),
// a value table in declaration order (<Name>Values) and a parser class (CEX<Name>Parser) whose
// parse() matches a text against the table ignoring ASCII letter case. An unknown or absent text
// raises TilloraException("InvalidArgument", "Unknown code: <text>").

// The byte form of document text for an encoding value.
enum class CEXNativeEncoding { Ascii, Utf8, Utf16 };

// Zero is the real code Unknown, so a zero-initialised amount type is written as "Unknown" and not
// as an unset marker.
enum CEXAmountType : std::int32_t {
    CEXAmountTypeUnknown = 0,
    CEXAmountTypeActual = 1,
    CEXAmountTypeEstimate = 2,
};
// One more than the highest enumerator, since the values start at 0. The array sizes below repeat
// the number as a literal, so they have to be changed along with it.
inline constexpr std::size_t kAmountTypeCount = 3;
// A const object at namespace scope is local to its source file by default; this extern
// declaration gives the definition external linkage, so that all users share one table.
extern const std::array<std::string_view, 3> AmountTypeToString;
extern const std::array<CEXAmountType, 3> AmountTypeValues;
class CEXAmountTypeParser {
  public:
    // The optional lets a caller pass on a field that was not present, but absence is an error
    // here and not a default.
    static CEXAmountType parse(std::optional<std::string_view> text);
};

// Unset has the wire text "-1". codeText returns that text for it like for any other value, so
// code that wants to leave an unset field out must test for Unset first.
enum CEXAmountUnit : std::int32_t {
    CEXAmountUnitUnset = 0,
    CEXAmountUnitMajor = 1,
    CEXAmountUnitMinor = 2,
};
inline constexpr std::size_t kAmountUnitCount = 3;
extern const std::array<std::string_view, 3> AmountUnitToString;
extern const std::array<CEXAmountUnit, 3> AmountUnitValues;
class CEXAmountUnitParser {
  public:
    static CEXAmountUnit parse(std::optional<std::string_view> text);
};

// Unset (0) and Unknown (5) differ: a check for one does not cover the other.
enum CEXAuthorisationEntity : std::int32_t {
    CEXAuthorisationEntityUnset = 0,
    CEXAuthorisationEntityAcquirer = 1,
    CEXAuthorisationEntityCardAcceptor = 2,
    CEXAuthorisationEntityCardIssuer = 3,
    CEXAuthorisationEntityCardScheme = 4,
    CEXAuthorisationEntityUnknown = 5,
};
inline constexpr std::size_t kAuthorisationEntityCount = 6;
extern const std::array<std::string_view, 6> AuthorisationEntityToString;
extern const std::array<CEXAuthorisationEntity, 6> AuthorisationEntityValues;
class CEXAuthorisationEntityParser {
  public:
    static CEXAuthorisationEntity parse(std::optional<std::string_view> text);
};

// Other is 2 and Work is 3 here, while the phone number types have them at 3 and 4; a cast between
// the two enumerations would change the meaning.
enum CEXEmailAddressType : std::int32_t {
    CEXEmailAddressTypeUnset = 0,
    CEXEmailAddressTypeHome = 1,
    CEXEmailAddressTypeOther = 2,
    CEXEmailAddressTypeWork = 3,
    CEXEmailAddressTypeUnknown = 4,
};
inline constexpr std::size_t kEmailAddressTypeCount = 5;
extern const std::array<std::string_view, 5> EmailAddressTypeToString;
extern const std::array<CEXEmailAddressType, 5> EmailAddressTypeValues;
class CEXEmailAddressTypeParser {
  public:
    static CEXEmailAddressType parse(std::optional<std::string_view> text);
};

// The digits in each name are the wire code; the value is only a table index. CEXErrorCodeCode7000
// is 33, so a value must go through codeText before it is shown or compared as a gateway code. The
// codes are not in numeric order, so comparing values with less-than says nothing about the codes.
enum CEXErrorCode : std::int32_t {
    CEXErrorCodeUnset = 0,
    CEXErrorCodeCode1241 = 1,
    CEXErrorCodeCode1240 = 2,
    CEXErrorCodeCode1243 = 3,
    CEXErrorCodeCode1242 = 4,
    CEXErrorCodeCode1005 = 5,
    CEXErrorCodeCode2111 = 6,
    CEXErrorCodeCode2110 = 7,
    CEXErrorCodeCode2101 = 8,
    CEXErrorCodeCode2100 = 9,
    CEXErrorCodeCode1236 = 10,
    CEXErrorCodeCode1235 = 11,
    CEXErrorCodeCode1003 = 12,
    CEXErrorCodeCode1004 = 13,
    CEXErrorCodeCode1001 = 14,
    CEXErrorCodeCode1211 = 15,
    CEXErrorCodeCode1210 = 16,
    CEXErrorCodeCode8004 = 17,
    CEXErrorCodeCode8002 = 18,
    CEXErrorCodeCode8001 = 19,
    CEXErrorCodeCode1231 = 20,
    CEXErrorCodeCode1230 = 21,
    CEXErrorCodeCode1250 = 22,
    CEXErrorCodeCode1251 = 23,
    CEXErrorCodeCode1006 = 24,
    CEXErrorCodeCode1204 = 25,
    CEXErrorCodeCode1201 = 26,
    CEXErrorCodeCode1200 = 27,
    CEXErrorCodeCode1202 = 28,
    CEXErrorCodeCode1203 = 29,
    CEXErrorCodeCode1002 = 30,
    CEXErrorCodeCode1221 = 31,
    CEXErrorCodeCode1220 = 32,
    CEXErrorCodeCode7000 = 33,
    CEXErrorCodeCode2004 = 34,
    CEXErrorCodeCode2003 = 35,
    CEXErrorCodeCode2001 = 36,
    CEXErrorCodeCode2002 = 37,
    CEXErrorCodeCode2005 = 38,
    CEXErrorCodeCode2203 = 39,
    CEXErrorCodeCode2201 = 40,
    CEXErrorCodeCode2202 = 41,
    CEXErrorCodeCode2023 = 42,
    CEXErrorCodeCode2022 = 43,
    CEXErrorCodeCode2021 = 44,
    CEXErrorCodeCode2200 = 45,
    CEXErrorCodeCode2204 = 46,
    CEXErrorCodeCode8005 = 47,
    CEXErrorCodeCode8003 = 48,
};
inline constexpr std::size_t kErrorCodeCount = 49;
extern const std::array<std::string_view, 49> ErrorCodeToString;
extern const std::array<CEXErrorCode, 49> ErrorCodeValues;
class CEXErrorCodeParser {
  public:
    static CEXErrorCode parse(std::optional<std::string_view> text);
};

// From Daily (2) to Yearly (8) the values rise with the length of the interval, but they are
// indices and not day counts: Weekly is 3. AdHoc (1) has no fixed interval.
enum CEXFrequency : std::int32_t {
    CEXFrequencyUnset = 0,
    CEXFrequencyAdHoc = 1,
    CEXFrequencyDaily = 2,
    CEXFrequencyWeekly = 3,
    CEXFrequencyFortnightly = 4,
    CEXFrequencyMonthly = 5,
    CEXFrequencyQuarterly = 6,
    CEXFrequencyHalfYearly = 7,
    CEXFrequencyYearly = 8,
};
inline constexpr std::size_t kFrequencyCount = 9;
extern const std::array<std::string_view, 9> FrequencyToString;
extern const std::array<CEXFrequency, 9> FrequencyValues;
class CEXFrequencyParser {
  public:
    static CEXFrequency parse(std::optional<std::string_view> text);
};

// There is no Unset, so a zero-initialised field means Down. Whether a rounding was given at all
// has to be recorded elsewhere, for instance in an optional.
enum CEXFrequencyRounding : std::int32_t {
    CEXFrequencyRoundingDown = 0,
    CEXFrequencyRoundingUp = 1,
};
inline constexpr std::size_t kFrequencyRoundingCount = 2;
extern const std::array<std::string_view, 2> FrequencyRoundingToString;
extern const std::array<CEXFrequencyRounding, 2> FrequencyRoundingValues;
class CEXFrequencyRoundingParser {
  public:
    static CEXFrequencyRounding parse(std::optional<std::string_view> text);
};

// Zero is AsciiHex, so a field left at zero already names a real format.
enum CEXIAVFormat : std::int32_t {
    CEXIAVFormatAsciiHex = 0,
    CEXIAVFormatBase64 = 1,
};
inline constexpr std::size_t kIAVFormatCount = 2;
extern const std::array<std::string_view, 2> IAVFormatToString;
extern const std::array<CEXIAVFormat, 2> IAVFormatValues;
class CEXIAVFormatParser {
  public:
    static CEXIAVFormat parse(std::optional<std::string_view> text);
};

// The enumeration itself comes from the included cex_icc_tag.h; only its count, tables and parser
// are declared here. A change to its values has to be carried over to these.
inline constexpr std::size_t kIccTagValueTypeCount = 3;
extern const std::array<std::string_view, 3> IccTagValueTypeToString;
extern const std::array<CEXIccTagValueType, 3> IccTagValueTypeValues;
class CEXIccTagValueTypeParser {
  public:
    static CEXIccTagValueType parse(std::optional<std::string_view> text);
};

// Mobile has no counterpart among the e-mail address types, which is why the numbers of the two
// part after Home.
enum CEXPhoneNumberType : std::int32_t {
    CEXPhoneNumberTypeUnset = 0,
    CEXPhoneNumberTypeHome = 1,
    CEXPhoneNumberTypeMobile = 2,
    CEXPhoneNumberTypeOther = 3,
    CEXPhoneNumberTypeWork = 4,
    CEXPhoneNumberTypeUnknown = 5,
};
inline constexpr std::size_t kPhoneNumberTypeCount = 6;
extern const std::array<std::string_view, 6> PhoneNumberTypeToString;
extern const std::array<CEXPhoneNumberType, 6> PhoneNumberTypeValues;
class CEXPhoneNumberTypeParser {
  public:
    static CEXPhoneNumberType parse(std::optional<std::string_view> text);
};

// The values rise with the risk, so they can be compared, but Unset (0) sorts below VeryLow (1)
// and has to be excluded first.
enum CEXProductRisk : std::int32_t {
    CEXProductRiskUnset = 0,
    CEXProductRiskVeryLow = 1,
    CEXProductRiskLow = 2,
    CEXProductRiskMedium = 3,
    CEXProductRiskHigh = 4,
    CEXProductRiskVeryHigh = 5,
};
inline constexpr std::size_t kProductRiskCount = 6;
extern const std::array<std::string_view, 6> ProductRiskToString;
extern const std::array<CEXProductRisk, 6> ProductRiskValues;
class CEXProductRiskParser {
  public:
    static CEXProductRisk parse(std::optional<std::string_view> text);
};

// Unset is what CEXClientRequestXmlParser holds until a message type has been read. A new type
// added after DeferredAuth takes 16 and leaves the existing indices alone.
enum CEXRequestType : std::int32_t {
    CEXRequestTypeUnset = 0,
    CEXRequestTypeAuth = 1,
    CEXRequestTypeConf = 2,
    CEXRequestTypeICCManagement = 3,
    CEXRequestTypeOffline = 4,
    CEXRequestTypePartialConfirm = 5,
    CEXRequestTypePreAuth = 6,
    CEXRequestTypeQuery = 7,
    CEXRequestTypeRecurring = 8,
    CEXRequestTypeRefund = 9,
    CEXRequestTypeTest = 10,
    CEXRequestTypeUpdate = 11,
    CEXRequestTypeVoiceReferralNotification = 12,
    CEXRequestTypeVoid = 13,
    CEXRequestTypeEvent = 14,
    CEXRequestTypeDeferredAuth = 15,
};
inline constexpr std::size_t kRequestTypeCount = 16;
extern const std::array<std::string_view, 16> RequestTypeToString;
extern const std::array<CEXRequestType, 16> RequestTypeValues;
class CEXRequestTypeParser {
  public:
    static CEXRequestType parse(std::optional<std::string_view> text);
};

// The value is not the wire number: result "0" is 1, "10" is 4 and "99" is 5. A plain truth test
// is therefore true for result "0" and false only for Unset.
enum CEXResultCode : std::int32_t {
    CEXResultCodeUnset = 0,
    CEXResultCodeCode0 = 1,
    CEXResultCodeCode1 = 2,
    CEXResultCodeCode2 = 3,
    CEXResultCodeCode10 = 4,
    CEXResultCodeCode99 = 5,
};
inline constexpr std::size_t kResultCodeCount = 6;
extern const std::array<std::string_view, 6> ResultCodeToString;
extern const std::array<CEXResultCode, 6> ResultCodeValues;
class CEXResultCodeParser {
  public:
    static CEXResultCode parse(std::optional<std::string_view> text);
};

// Empty, None and Unknown are three separate answers, at 0, 2 and 3, and none of them is an Unset
// marker; a check for a missing answer has to name the ones it means.
enum CEXThreeDSecureCardHolderEnrolled : std::int32_t {
    CEXThreeDSecureCardHolderEnrolledEmpty = 0,
    CEXThreeDSecureCardHolderEnrolledNo = 1,
    CEXThreeDSecureCardHolderEnrolledNone = 2,
    CEXThreeDSecureCardHolderEnrolledUnknown = 3,
    CEXThreeDSecureCardHolderEnrolledYes = 4,
};
inline constexpr std::size_t kThreeDSecureCardHolderEnrolledCount = 5;
extern const std::array<std::string_view, 5> ThreeDSecureCardHolderEnrolledToString;
extern const std::array<CEXThreeDSecureCardHolderEnrolled, 5> ThreeDSecureCardHolderEnrolledValues;
class CEXThreeDSecureCardHolderEnrolledParser {
  public:
    static CEXThreeDSecureCardHolderEnrolled parse(std::optional<std::string_view> text);
};

// Only Successful (4) names a success; Attempted (1) is a status of its own, so a test for nonzero
// would also let Failed (2) through.
enum CEXThreeDSecureTransactionStatus : std::int32_t {
    CEXThreeDSecureTransactionStatusEmpty = 0,
    CEXThreeDSecureTransactionStatusAttempted = 1,
    CEXThreeDSecureTransactionStatusFailed = 2,
    CEXThreeDSecureTransactionStatusNone = 3,
    CEXThreeDSecureTransactionStatusSuccessful = 4,
    CEXThreeDSecureTransactionStatusUnknown = 5,
};
inline constexpr std::size_t kThreeDSecureTransactionStatusCount = 6;
extern const std::array<std::string_view, 6> ThreeDSecureTransactionStatusToString;
extern const std::array<CEXThreeDSecureTransactionStatus, 6> ThreeDSecureTransactionStatusValues;
class CEXThreeDSecureTransactionStatusParser {
  public:
    static CEXThreeDSecureTransactionStatus parse(std::optional<std::string_view> text);
};

// Matched is 1 and PartialMatch is 5, with the negative outcomes between them, so the values form
// no scale and have to be compared by name.
enum CEXVerificationResult : std::int32_t {
    CEXVerificationResultUnset = 0,
    CEXVerificationResultMatched = 1,
    CEXVerificationResultNotChecked = 2,
    CEXVerificationResultNotMatched = 3,
    CEXVerificationResultNotSupplied = 4,
    CEXVerificationResultPartialMatch = 5,
};
inline constexpr std::size_t kVerificationResultCount = 6;
extern const std::array<std::string_view, 6> VerificationResultToString;
extern const std::array<CEXVerificationResult, 6> VerificationResultValues;
class CEXVerificationResultParser {
  public:
    static CEXVerificationResult parse(std::optional<std::string_view> text);
};

// Here the value is the wire digit plus one throughout: "3" is 4. The result codes follow that
// pattern only up to "2".
enum CEXVoiceReferralResult : std::int32_t {
    CEXVoiceReferralResultUnset = 0,
    CEXVoiceReferralResultCode0 = 1,
    CEXVoiceReferralResultCode1 = 2,
    CEXVoiceReferralResultCode2 = 3,
    CEXVoiceReferralResultCode3 = 4,
    CEXVoiceReferralResultCode4 = 5,
};
inline constexpr std::size_t kVoiceReferralResultCount = 6;
extern const std::array<std::string_view, 6> VoiceReferralResultToString;
extern const std::array<CEXVoiceReferralResult, 6> VoiceReferralResultValues;
class CEXVoiceReferralResultParser {
  public:
    static CEXVoiceReferralResult parse(std::optional<std::string_view> text);
};

// The values follow the table order 05, 02, 04, 01, 03. Reason "01" is 4 and reason "05" is 1, so
// the number in the name must not be used as the value.
enum CEXVoidReason : std::int32_t {
    CEXVoidReasonUnset = 0,
    CEXVoidReasonCode05 = 1,
    CEXVoidReasonCode02 = 2,
    CEXVoidReasonCode04 = 3,
    CEXVoidReasonCode01 = 4,
    CEXVoidReasonCode03 = 5,
};
inline constexpr std::size_t kVoidReasonCount = 6;
extern const std::array<std::string_view, 6> VoidReasonToString;
extern const std::array<CEXVoidReason, 6> VoidReasonValues;
class CEXVoidReasonParser {
  public:
    static CEXVoidReason parse(std::optional<std::string_view> text);
};

// AsciiHex is 1 and Base64 is 2, one higher than in CEXIAVFormat, because Ascii takes 0.
enum CEXXIDFormat : std::int32_t {
    CEXXIDFormatAscii = 0,
    CEXXIDFormatAsciiHex = 1,
    CEXXIDFormatBase64 = 2,
};
inline constexpr std::size_t kXIDFormatCount = 3;
extern const std::array<std::string_view, 3> XIDFormatToString;
extern const std::array<CEXXIDFormat, 3> XIDFormatValues;
class CEXXIDFormatParser {
  public:
    static CEXXIDFormat parse(std::optional<std::string_view> text);
};

// Unset is 0, so a zero-initialised encoding is not UTF-8; CEXClient sets its own field to UTF-8
// (3) explicitly.
enum CEXXmlEncoding : std::int32_t {
    CEXXmlEncodingUnset = 0,
    CEXXmlEncodingUsAscii = 1,
    CEXXmlEncodingUtf16 = 2,
    CEXXmlEncodingUtf8 = 3,
};
inline constexpr std::size_t kXmlEncodingCount = 4;
extern const std::array<std::string_view, 4> XmlEncodingToString;
extern const std::array<CEXXmlEncoding, 4> XmlEncodingValues;
class CEXXmlEncodingParser {
  public:
    static CEXXmlEncoding parse(std::optional<std::string_view> text);
    // The byte form used for document text: UTF-16, UTF-8, or 7-bit ASCII for every other value.
    static CEXNativeEncoding getNativeEncoding(CEXXmlEncoding encoding);
};

// The wire text of a value; the empty text for a value outside its table, so that a stray number
// never reads past a table.
template <class Enum, std::size_t N>
std::string_view codeText(const std::array<std::string_view, N>& table, Enum value) {
    // Widening to a signed 64-bit number keeps a negative value negative. Converted straight to
    // std::size_t, -1 would become a huge index.
    const auto index = static_cast<std::int64_t>(value);
    // Both bounds are tested before the table is read. With the three amount types, 2 gives
    // "Estimate", while 3 and -1 give the empty text. The returned view points at a string
    // literal, so it stays valid for the whole run.
    return index >= 0 && index < static_cast<std::int64_t>(N) ? table[static_cast<std::size_t>(index)]
                                                              : std::string_view();
}

}  // namespace vendamo
