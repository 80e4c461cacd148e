#pragma once

// Bytes taken as characters, one character per byte. Reader texts are 7-bit ASCII; a byte above 0x7F
// is read as its Latin-1 character so that the result is always valid UTF-8 (a Value's strings must
// be).

#include <cstdint>
#include <span>
#include <string>

namespace draviton::ch3_text {

inline std::string charactersOf(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

}  // namespace draviton::ch3_text
