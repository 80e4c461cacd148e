#pragma once

// Hex text as the reader SDK writes it (upper case, two digits per byte, no separators) and reads it
// (either case, odd length read with a leading "0"). Allocation-light: appending forms write into a
// caller's string.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton::ch3_hex {

using ByteView = std::span<const std::uint8_t>;

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Value of one hex digit, or -1.
constexpr int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

inline void append(std::string& out, ByteView bytes) {
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    char* p = out.data() + start;
    for (std::uint8_t b : bytes) {
        *p++ = kUpperDigits[b >> 4];
        *p++ = kUpperDigits[b & 0x0F];
    }
}

inline void appendByte(std::string& out, std::uint8_t b) {
    out.push_back(kUpperDigits[b >> 4]);
    out.push_back(kUpperDigits[b & 0x0F]);
}

inline std::string encode(ByteView bytes) {
    std::string out;
    append(out, bytes);
    return out;
}

// Reads two-character groups from the left the way a hex scanner reads each group: blanks at the
// start of a group are skipped, then the hex digits present are taken ("1G" is 0x01). A group with no
// digit gives 0x00. Odd-length text is read with a leading "0". No trimming here.
vplatform::Bytes decode(std::string_view text);

// Appends the bytes of `text` (same rules as decode) to out.
void decodeInto(std::string_view text, vplatform::Bytes& out);

// White space at both ends removed (space, tab, new line, carriage return, vertical tab, form feed).
std::string_view trim(std::string_view text);

}  // namespace draviton::ch3_hex
