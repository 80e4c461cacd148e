#pragma once

// CRC-32 with the reflected polynomial 0xEDB88320, as zlib and PNG use: the register starts at all
// ones and the result is its complement. Table-driven; the table is built at compile time.

#include <array>
#include <cstdint>

#include "platform/core/bytes.h"

namespace vplatform::crc32 {

namespace detail {
constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}
inline constexpr auto kTable = makeTable();
}  // namespace detail

// Carries a running register over the bytes, without the initial and final complement.
constexpr std::uint32_t update(std::uint32_t reg, ByteView bytes) {
    for (const std::uint8_t b : bytes) reg = detail::kTable[(reg ^ b) & 0xFF] ^ (reg >> 8);
    return reg;
}

constexpr std::uint32_t compute(ByteView bytes) { return update(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu; }

}  // namespace vplatform::crc32
