#pragma once

// CRC-8 with polynomial 0x07, most significant bit first, initial value 0, no reflection and no final
// XOR: the check of every frame of the Kespa channel and of every swipe packet of the audio-jack
// reader. The table is built at compile time; long inputs take a carry-less-multiplication path where
// the processor has one.

#include <array>
#include <cstdint>

#include "platform/core/bytes.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::crc8 {

namespace detail {
constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        auto r = static_cast<std::uint8_t>(i);
        for (int b = 0; b < 8; ++b) r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : (r << 1));
        t[i] = r;
    }
    return t;
}

// The table routine on its own (sixteen bytes a step), continuing from `crc`.
VPLATFORM_EXPORT std::uint8_t sliced(std::uint8_t crc, const std::uint8_t* data, std::int64_t length);
}  // namespace detail

inline constexpr std::array<std::uint8_t, 256> kTable = detail::makeTable();

// CRC-8 of the bytes; 0 for none.
VPLATFORM_EXPORT std::uint8_t compute(ByteView bytes);

}  // namespace vplatform::crc8
