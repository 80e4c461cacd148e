#pragma once

// Case folding of protocol text (hex digits, keys, tag and card-scheme names): ASCII only, whatever
// the process locale says.

#include <cstddef>
#include <string>
#include <string_view>

namespace vplatform {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

inline std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiUpper(c);
    return out;
}

inline bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Where `pattern` first appears in `text` at or after `from`, letters compared without case; npos when
// it does not. Answers as std::string_view::find does: an empty pattern is found at `from` while
// `from` is inside the text or at its end.
inline std::size_t asciiFindIgnoringCase(std::string_view text, std::string_view pattern,
                                         std::size_t from = 0) {
    if (from > text.size() || pattern.size() > text.size() - from) return std::string_view::npos;
    for (std::size_t at = from; at + pattern.size() <= text.size(); ++at)
        if (asciiEqualsIgnoringCase(text.substr(at, pattern.size()), pattern)) return at;
    return std::string_view::npos;
}

}  // namespace vplatform
