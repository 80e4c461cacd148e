#pragma once

// The CRC-8 that closes every swipe packet: polynomial 0x07, initial value 0, no reflection, no final
// XOR. It is the channel layer's CRC-8; these names are the reader library's own calls onto that one
// table.

#include <array>
#include <cstdint>
#include <span>

#include "kespa/channel/codec/ch3_crc.h"

namespace draviton {

inline constexpr const std::array<std::uint8_t, 256>& Reader_CRC8_CCITT = CH3_CRC8_CCITT;

// CRC-8 of `length` bytes; 0 for a length of 0 or less.
inline std::uint8_t Reader_getCRC8_CCITT(const std::uint8_t* data, std::int64_t length) {
    return CH3_getCRC8_CCITT(data, length);
}
inline std::uint8_t Reader_getCRC8_CCITT(std::span<const std::uint8_t> data) {
    return CH3_getCRC8_CCITT(data);
}

// One step: `crc` becomes the table entry of crc XOR input, which is also returned.
inline std::uint8_t Reader_CRC8_CCITT_Core(std::uint8_t& crc, std::uint8_t input) {
    crc = Reader_CRC8_CCITT[crc ^ input];
    return crc;
}

}  // namespace draviton
