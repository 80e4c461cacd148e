#pragma once

// The CRC-8 that closes every swipe packet: polynomial 0x07, initial value 0, no reflection, no final
// XOR. It is the platform's CRC-8, which the Kespa channel uses too; these names are the reader
// library's own calls onto it.

#include <array>
#include <cstdint>
#include <span>

#include "platform/core/crc8.h"

namespace draviton {

inline constexpr const std::array<std::uint8_t, 256>& Reader_CRC8_CCITT = vplatform::crc8::kTable;

// CRC-8 of `length` bytes; 0 for a length of 0 or less.
inline std::uint8_t Reader_getCRC8_CCITT(const std::uint8_t* data, std::int64_t length) {
    if (!data || length <= 0) return 0;
    return vplatform::crc8::compute(vplatform::ByteView(data, static_cast<std::size_t>(length)));
}
inline std::uint8_t Reader_getCRC8_CCITT(std::span<const std::uint8_t> data) {
    return vplatform::crc8::compute(data);
}

// One step: `crc` becomes the table entry of crc XOR input, which is also returned.
inline std::uint8_t Reader_CRC8_CCITT_Core(std::uint8_t& crc, std::uint8_t input) {
    crc = Reader_CRC8_CCITT[crc ^ input];
    return crc;
}

}  // namespace draviton
