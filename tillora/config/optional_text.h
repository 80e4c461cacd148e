#pragma once

#include <optional>
#include <string>

namespace vendamo {

// A text that may be absent; an absent text is distinct from the empty one.
using OptionalText = std::optional<std::string>;

// The text, or "(null)" for an absent one, as the record dumps print it.
inline std::string textOrNull(const OptionalText& text) { return text ? *text : std::string("(null)"); }

}  // namespace vendamo
