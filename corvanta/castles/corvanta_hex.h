#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vendamo {

// Bytes as hexadecimal text, two digits per byte.
inline std::string corvantaHexText(std::span<const std::uint8_t> bytes, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace vendamo
