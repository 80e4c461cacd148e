#pragma once

// Checksums of the channel layer: the CRC-8 of every frame (the platform's, polynomial 0x07, initial
// value 0, no reflection, no final XOR) and the CRC-16 register behind the special check byte that
// guards the old protocols' answers to commands 0x27 and 0x43.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/core/crc16.h"
#include "platform/core/crc8.h"

namespace draviton {

namespace ch3_crc_detail {

// The platform's CRC-16 table widened to the 32-bit words the channel layer exports.
constexpr std::array<std::uint32_t, 256> makeCrc16Table() {
    std::array<std::uint32_t, 256> t{};
    for (std::size_t i = 0; i < 256; ++i) t[i] = vplatform::crc16::table()[i];
    return t;
}

// The table routine on its own (sixteen bytes a step), continuing from `crc`; CH3_getCRC8_CCITT may
// take a faster path on long data where the processor has one.
inline std::uint8_t crc8Sliced(std::uint8_t crc, const std::uint8_t* data, std::int64_t length) {
    return vplatform::crc8::detail::sliced(crc, data, length);
}

}  // namespace ch3_crc_detail

// CRC-8 table, polynomial 0x07, most significant bit first.
inline constexpr const std::array<std::uint8_t, 256>& CH3_CRC8_CCITT = vplatform::crc8::kTable;
// CRC-16 table, polynomial 0x1021, most significant bit first; 16-bit values in 32-bit words.
inline constexpr std::array<std::uint32_t, 256> CRC16_CCITT_SP = ch3_crc_detail::makeCrc16Table();

// CRC-8 of `length` bytes; 0 for a length of 0 or less.
inline std::uint8_t CH3_getCRC8_CCITT(const std::uint8_t* data, std::int64_t length) {
    if (!data || length <= 0) return 0;
    return vplatform::crc8::compute(vplatform::ByteView(data, static_cast<std::size_t>(length)));
}
inline std::uint8_t CH3_getCRC8_CCITT(std::span<const std::uint8_t> data) {
    return vplatform::crc8::compute(data);
}

// CRC-16 register started at `seed`; only its low 16 bits are meaningful. Length 0 or less gives the
// seed.
std::uint32_t CH3_getSpecialCrc(const std::uint8_t* data, std::uint32_t seed, std::int32_t length);

// The special check byte of a data block under the two seeds of the settings: the low byte XOR the
// high byte of the 16-bit sum of the block's CRC-16 under each seed.
std::uint8_t CH3_getSpecialCheckByte(std::span<const std::uint8_t> block);
std::uint8_t CH3_getSpecialCheckByte(std::span<const std::uint8_t> block, std::uint16_t seed1,
                                     std::uint16_t seed2);

}  // namespace draviton
