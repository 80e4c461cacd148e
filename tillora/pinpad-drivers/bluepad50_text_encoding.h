#pragma once

// The character sets of the pad's display and language commands. Conversion goes through iconv with
// explicit charset names, so the host's locale never decides the bytes.

#include <optional>
#include <string_view>

#include "platform/core/bytes.h"

namespace vendamo {

enum class Bluepad50Charset { Iso8859_1, Iso8859_2, Windows1252 };

// The UTF-8 text in the charset; nothing when a character has no byte there or the text is not UTF-8.
std::optional<vplatform::Bytes> bluepad50Encode(std::string_view utf8, Bluepad50Charset charset);

}  // namespace vendamo
