/*
 * Percent-encodes and decodes text for the gateway, working byte by byte except in
 * rawurlencodeAll, which works on UTF-16 code units. Encoders take optional text and pass the
 * bytes they may not leave bare to appendEscape. Decoding runs through percentDecode, which is
 * strict and gives nothing on bad input, or through rawurldecodeAll, which is lenient and drops
 * what it can't use. isValidUtf8 serves both directions: it checks decoded output and tells
 * codePoints where a sequence is sound. The functions share no state.
 */
#include "corvanta/uesoap/corvanta_url_encoding.h"

#include <cstdint>
#include <vector>

#include "platform/core/hex.h"
#include "platform/net/http_message.h"

namespace vendamo {

namespace {

using vplatform::hex::digitValue;

void appendEscape(std::string& out, unsigned char byte) {
    out.push_back('%');
    vplatform::hex::appendByte(out, byte);
}

// Characters RFC 2396 lets stand in a URL: letters, digits, marks and reserved characters.
bool mayStandInUrl(unsigned char c) {
    if (CorvantaUrlEncoding::isUnreserved(c)) return true;
    // "%" is not in this list, so a literal percent sign gets escaped: "50%" becomes "50%25".
    static constexpr std::string_view kOthers = "!*'();/?:@&=+$,";
    return c < 0x80 && kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::vector<std::uint32_t> codePoints(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
        // byte or anything from 0xF8 up gives 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Only one byte is consumed on failure, so decoding picks up again at the next byte. A
        // cut-off E2 82 gives the two codes 0xE2 and 0x82.
        if (len == 0 || i + len > text.size() || !CorvantaUrlEncoding::isValidUtf8(text.substr(i, len))) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Masks off the length bits, then takes six bits from each continuation byte: C3 A9 gives
        // (3 << 6) | 0x29 = 0xE9.
        std::uint32_t code = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(code);
        i += len;
    }
    return out;
}

}  // namespace

bool CorvantaUrlEncoding::isUnreserved(unsigned char c) { return vplatform::isUrlUnreserved(c); }

bool CorvantaUrlEncoding::isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The smallest code that needs this length. Anything below it is an overlong form: C0 80
        // decodes to 0, under 0x80, and is refused.
        std::uint32_t min;
        std::uint32_t code;
        if ((c >> 5) == 0x6) {
            len = 2, min = 0x80, code = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            len = 3, min = 0x800, code = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            len = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // Must come before the continuation loop, which would otherwise read past the end of a
        // truncated sequence.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            code = (code << 6) | (cc & 0x3F);
        }
        // Also refuses UTF-16 surrogates and codes past the Unicode range, such as F4 90 80 80,
        // which decodes to 0x110000.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string CorvantaUrlEncoding::rawurlencode(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string out;
    out.reserve(text->size());
    for (const char ch : *text) {
        const auto c = static_cast<unsigned char>(ch);
        // These four may stand in a URL but have a meaning inside a form body or in base64 text,
        // so they are escaped as well: "a+b&c" becomes "a%2Bb%26c".
        if (!mayStandInUrl(c) || c == '+' || c == '/' || c == '=' || c == '&') {
            appendEscape(out, c);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string CorvantaUrlEncoding::rawurlencodeIOS7(std::optional<std::string_view> text) {
    return text ? vplatform::percentEncodeComponent(*text) : std::string();
}

std::string CorvantaUrlEncoding::rawurlencodeCFString(std::optional<std::string_view> text) {
    return rawurlencodeIOS7(text);
}

std::string CorvantaUrlEncoding::rawurlencodeAll(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string out;
    // The high byte of a unit is discarded, so the result can't be decoded back in general: U+20AC
    // gives "%AC", and U+0141 gives a plain "A" because its low byte is 0x41.
    const auto unit = [&out](std::uint32_t u) {
        const auto low = static_cast<unsigned char>(u & 0xFF);
        if (low < 0x80 && isUnreserved(low)) {
            out.push_back(static_cast<char>(low));
        } else {
            appendEscape(out, low);
        }
    };
    for (const std::uint32_t code : codePoints(*text)) {
        // Codes above 0xFFFF are split into a surrogate pair, each half its own unit. U+1F600
        // gives D83D and DE00, written as "%3D%00".
        if (code >= 0x10000) {
            const std::uint32_t v = code - 0x10000;
            unit(0xD800 | (v >> 10));
            unit(0xDC00 | (v & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

std::optional<std::string> CorvantaUrlEncoding::percentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two characters after the "%", so text ending in "%" or "%4" is
            // refused here before they are read.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = digitValue(text[i + 1]);
            const int lo = digitValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            // Only a bare "+" gets here; "%2B" went through the branch above and stays a plus.
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Checked on the whole result, since one character can be spread over several escapes, as in
    // "%C3%A9".
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string CorvantaUrlEncoding::rawurldecode(std::optional<std::string_view> text) {
    if (!text) return {};
    // Callers can't tell malformed input from empty input here; percentDecode keeps the two apart.
    return percentDecode(*text, false).value_or("");
}

std::string CorvantaUrlEncoding::rawurldecodeAll(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string out;
    // A "%" with fewer than two characters after it is dropped alone and the rest is read as
    // usual, so "a%4" gives "a4". The result is not checked for valid UTF-8.
    for (std::size_t i = 0; i < text->size(); ++i) {
        const auto c = static_cast<unsigned char>((*text)[i]);
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '%' && i + 2 < text->size()) {
            const int hi = digitValue((*text)[i + 1]);
            const int lo = digitValue((*text)[i + 2]);
            // With a bad digit the whole escape is skipped, both characters included: "%zz1" gives
            // "1".
            if (hi >= 0 && lo >= 0) out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
    }
    return out;
}

std::string CorvantaUrlEncoding::decToChar(long code) {
    // Masking folds every integer, negative ones too, into 0 to 255. From 0x80 up the result is
    // two UTF-8 bytes: 0xE9 gives C3 A9.
    const auto byte = static_cast<unsigned char>(code & 0xFF);
    std::string out;
    if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
    } else {
        out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
    return out;
}

}  // namespace vendamo
