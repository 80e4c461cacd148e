#pragma once

// Hex text as the reader SDK writes it (upper case, two digits per byte, no separators) and reads it
// (either case, odd length read with a leading "0", each group read as a number scanner reads it).
// The platform's hex codec under the reader SDK's rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/hex.h"

namespace draviton::ch3_hex {

// Groups are read from the left the way a hex scanner reads each: blanks at the start of a group are
// skipped, then the hex digits present are taken ("1G" is 0x01); a group with no digit gives 0x00.
inline constexpr vplatform::hex::ReadRules kReadRules{vplatform::hex::OddLength::LeadingZero,
                                                      vplatform::hex::BadPair::Scan};

using vplatform::hex::digitValue;

inline void append(std::string& out, vplatform::ByteView bytes) { vplatform::hex::append(out, bytes); }
inline void appendByte(std::string& out, std::uint8_t b) { vplatform::hex::appendByte(out, b); }
inline std::string encode(vplatform::ByteView bytes) { return vplatform::hex::encode(bytes); }

// Appends the bytes of `text` to out. No trimming here.
inline void decodeInto(std::string_view text, vplatform::Bytes& out) {
    vplatform::hex::decodeInto(text, out, kReadRules);  // the scanner's rules refuse no text
}
inline vplatform::Bytes decode(std::string_view text) {
    vplatform::Bytes out;
    decodeInto(text, out);
    return out;
}

// White space at both ends removed (space, tab, new line, carriage return, vertical tab, form feed).
std::string_view trim(std::string_view text);

}  // namespace draviton::ch3_hex
