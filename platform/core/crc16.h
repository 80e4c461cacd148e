#pragma once

// CRC-16 with polynomial 0x1021, most significant bit first, no reflection and no final XOR: with
// the initial value 0 it is CRC-16/XMODEM. Table-driven; the table is built at compile time from the
// bit-by-bit definition.

#include <array>
#include <cstdint>

#include "platform/core/bytes.h"

namespace vplatform::crc16 {

namespace detail {
constexpr std::uint16_t stepBits(std::uint16_t reg) {
    for (int b = 0; b < 8; ++b)
        reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    return reg;
}
constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = stepBits(static_cast<std::uint16_t>(i << 8));
    return t;
}
inline constexpr auto kTable = makeTable();
}  // namespace detail

// The 256 register steps, for callers that must keep a register wider than 16 bits.
constexpr const std::array<std::uint16_t, 256>& table() { return detail::kTable; }

// Continues a CRC register over bytes; a range of length 0 leaves it unchanged.
constexpr std::uint16_t update(std::uint16_t reg, ByteView bytes) {
    for (const std::uint8_t b : bytes)
        reg = static_cast<std::uint16_t>((reg << 8) ^ detail::kTable[((reg >> 8) ^ b) & 0xFF]);
    return reg;
}

constexpr std::uint16_t xmodem(ByteView bytes) { return update(0, bytes); }

}  // namespace vplatform::crc16
