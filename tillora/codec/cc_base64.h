#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace vendamo {

// Base64 with the standard alphabet, no line breaks. Stateless.
class CCBase64 {
  public:
    // Of the text's UTF-8 bytes; nothing for the empty text.
    static std::optional<std::string> base64EncodeString(std::string_view text);
    // Nothing for empty data.
    static std::optional<std::string> base64EncodeData(std::span<const std::uint8_t> data);
    // Skips blanks and line breaks and tolerates stray padding; nothing when the text holds any other
    // character outside the alphabet (non-ASCII included) or a "=" right after a group's first
    // character.
    static std::optional<vplatform::Bytes> base64DecodeString(std::string_view text);
};

}  // namespace vendamo
