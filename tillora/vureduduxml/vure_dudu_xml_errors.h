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

// Client error codes used by the codecs: an answer that could not be parsed.
inline constexpr long kVureDuduXmlErrorXmlParsing = 2;
inline constexpr std::string_view kVureDuduXmlXmlParsingErrorMessage = "XML Parsing Error";

}  // namespace vendamo
