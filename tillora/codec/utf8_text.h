#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vendamo {

// Texts are UTF-8. Lengths that the rules count in characters count code points; a malformed byte
// counts as one character.
std::size_t utf8Length(std::string_view text);

// Decodes the code point starting at `pos` and advances `pos`; a malformed sequence yields U+FFFD and
// consumes one byte.
char32_t nextCodePoint(std::string_view text, std::size_t& pos);

// Whether every byte belongs to a well-formed character.
bool isUtf8(std::string_view text);

// The text with each character replaced by "*", so a log shows how long a secret was, never what.
std::string maskedText(std::string_view text);

}  // namespace vendamo
