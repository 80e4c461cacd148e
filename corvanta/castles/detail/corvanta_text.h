#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vendamo::corvanta_text {

// Command names and gateway answers are compared without regard to case; they are ASCII.
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Whether the text is there and holds `part`, which is given in lower case.
inline bool contains(const std::optional<std::string>& text, std::string_view part) {
    return text && lower(*text).find(part) != std::string::npos;
}

}  // namespace vendamo::corvanta_text
