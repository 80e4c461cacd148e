#pragma once

// Standard Base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, "=" padding).
//
// Decoding is strict about content and lenient about layout: ASCII whitespace (space, tab, CR, LF)
// anywhere in the text is skipped, so line-wrapped text (PEM, MIME) decodes; everything else must be
// the alphabet, with the padding that makes the length a multiple of four. Any other character,
// missing or misplaced padding, or a stray final character is an Error (kCodecErrorInvalidBase64) that
// names the offending position. Unused bits of the last character are not required to be zero.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/codec_error.h"
#include "platform/core/result.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

constexpr std::size_t base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
// An upper bound on the decoded size of a text of n characters.
constexpr std::size_t base64MaxDecodedSize(std::size_t n) { return n / 4 * 3 + 3; }

VPLATFORM_EXPORT std::string base64Encode(ByteView data);
inline std::string base64Encode(std::string_view text) { return base64Encode(asBytes(text)); }
// Writes base64EncodedSize(data.size()) characters to out and returns that count.
Result<std::size_t> base64EncodeInto(ByteView data, std::span<char> out);

VPLATFORM_EXPORT Result<Bytes> base64Decode(std::string_view text);
// Writes the decoded bytes to out (room for base64MaxDecodedSize(text.size()) is always enough) and
// returns their count.
Result<std::size_t> base64DecodeInto(std::string_view text, MutableByteView out);

// Whether c is one of the 64 characters of the standard alphabet.
VPLATFORM_EXPORT bool isBase64Character(char c);

// For peers that are known to embed foreign characters: every character outside the alphabet is
// skipped and decoding stops at the first "=". Never fails; a dangling final character is dropped.
VPLATFORM_EXPORT Bytes base64DecodeLenient(std::string_view text);

}  // namespace vplatform
