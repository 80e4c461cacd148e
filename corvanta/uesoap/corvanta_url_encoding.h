#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vendamo {

// The percent-encodings of the gateway client. Every encoder gives the empty text for absent input;
// escapes are "%" and two uppercase hexadecimal digits of a UTF-8 byte.
struct CorvantaUrlEncoding {
    // Form-value encoding: every character that may not stand unescaped in a URL, and then "+", "/",
    // "=" and "&"; text outside ASCII as its UTF-8 bytes. Safe as a form value: "&", "=", "+" and "%"
    // never stand bare.
    static std::string rawurlencode(std::optional<std::string_view> text);
    // Everything but letters, digits and "-", ".", "_", "~".
    static std::string rawurlencodeIOS7(std::optional<std::string_view> text);
    static std::string rawurlencodeCFString(std::optional<std::string_view> text);
    // One UTF-16 code unit at a time, by its low eight bits.
    static std::string rawurlencodeAll(std::optional<std::string_view> text);
    // "%" and two hexadecimal digits become that byte; the bytes must be UTF-8. A malformed escape or
    // invalid UTF-8 gives nothing. With `plusIsBlank` every "+" is a blank first.
    static std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);
    // percentDecode without the plus rule; the empty text where it gives nothing.
    static std::string rawurldecode(std::optional<std::string_view> text);
    // Keeps letters, digits and "-", ".", "_", "~", turns "%" and the next two characters into a byte
    // and drops everything else.
    static std::string rawurldecodeAll(std::optional<std::string_view> text);
    // The one character whose code is the low eight bits of the integer.
    static std::string decToChar(long code);

    static bool isUnreserved(unsigned char c);
    static bool isValidUtf8(std::string_view text);
};

}  // namespace vendamo
