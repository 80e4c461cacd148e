#pragma once

#include <string_view>

namespace vendamo {

// Errors of the gateway client and of request validation share this domain.
inline constexpr std::string_view VureDuduXmlErrorDomain = "VureDuduXmlErrorDomain";

// userInfo keys.
inline constexpr std::string_view VureDuduXmlErrorKeyValidationError = "VureDuduXmlErrorKeyValidationError";
inline constexpr std::string_view VureDuduXmlErrorMessageKey = "VureDuduXmlErrorMessageKey";
// The XML parser's own report (its error description) behind a parsing error.
inline constexpr std::string_view VureDuduXmlUnderlyingErrorKey = "VureDuduXmlUnderlyingErrorKey";

// The client's keys: the recovery action a failed reliability exchange asks of its caller, the
// operation GUID (the key's text is spelt so on the wire of the object model) and the HTTP status of
// an unexpected answer.
inline constexpr std::string_view VureDuduXmlRecoveryActionKey = "VureDuduXmlRecoveryActionKey";
inline constexpr std::string_view VureDuduXmlOperationReferenceKey = "VureDuduXmlOpeartionReferenceKey";
inline constexpr std::string_view VureDuduXmlErrorKeyStatusCode = "VureDuduXmlErrorKeyStatusCode";

// Recovery actions.
inline constexpr std::string_view CEXRecoveryActionNone = "recovery.action.none";
inline constexpr std::string_view CEXRecoveryActionVoid = "recovery.action.void";
inline constexpr std::string_view CEXRecoveryActionRetry = "recovery.action.retry";

// Client error codes: 0 exchange failures, 1 no or bad request, 2 unreadable answer, 3 options.
inline constexpr long kVureDuduXmlErrorConnection = 0;
inline constexpr long kVureDuduXmlErrorRequest = 1;
inline constexpr long kVureDuduXmlErrorOption = 3;
// A request that failed its validation (the validator's message under VureDuduXmlErrorKeyValidationError).
inline constexpr long kVureDuduXmlErrorValidation = -1;

// Client error codes used by the codecs: an answer that could not be parsed.
inline constexpr long kVureDuduXmlErrorXmlParsing = 2;
inline constexpr std::string_view kVureDuduXmlXmlParsingErrorMessage = "XML Parsing Error";

}  // namespace vendamo
