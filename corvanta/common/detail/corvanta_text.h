#pragma once

#include <climits>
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

// The leading decimal digits as a number, as the reader's and the gateway's codes are read. Digits
// past what a long holds are not read.
inline long leadingNumber(std::string_view text) {
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || value > (LONG_MAX - 9) / 10) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Whether the text is there and not empty.
template <typename Text>
bool present(const std::optional<Text>& text) {
    return text && !text->empty();
}

}  // namespace vendamo::corvanta_text
