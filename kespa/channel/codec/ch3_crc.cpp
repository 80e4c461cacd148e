#include "kespa/channel/codec/ch3_crc.h"

#include <bit>
#include <cstring>

#include "kespa/channel/kespa_channel_settings.h"

namespace draviton {
namespace {

// Slicing by sixteen: kSlices[k][x] is the CRC-8 register after x followed by k zero bytes, so sixteen
// input bytes fold into the register with sixteen independent table reads; only the first waits on
// the register.
constexpr int kSliceCount = 16;
constexpr std::array<std::array<std::uint8_t, 256>, kSliceCount> makeSlices() {
    std::array<std::array<std::uint8_t, 256>, kSliceCount> s{};
    s[0] = CH3_CRC8_CCITT;
    for (int k = 1; k < kSliceCount; ++k)
        for (int x = 0; x < 256; ++x) s[k][x] = CH3_CRC8_CCITT[s[k - 1][x]];
    return s;
}

constexpr auto kSlices = makeSlices();

}  // namespace

std::uint8_t CH3_getCRC8_CCITT(const std::uint8_t* data, std::int64_t length) {
    if (!data || length <= 0) return 0;
    std::uint8_t crc = 0;
    const std::uint8_t* p = data;
    std::int64_t n = length;
    if constexpr (std::endian::native == std::endian::little) {
        // Two word loads feed the sixteen table reads, so the reads are the only memory traffic.
        while (n >= kSliceCount) {
            std::uint64_t lo, hi;
            std::memcpy(&lo, p, 8);
            std::memcpy(&hi, p + 8, 8);
            const auto at = [](std::uint64_t w, int byte) {
                return static_cast<std::uint8_t>(w >> (8 * byte));
            };
            // Only the first read waits on the register; it is folded in last.
            const unsigned a = kSlices[14][at(lo, 1)] ^ kSlices[13][at(lo, 2)] ^ kSlices[12][at(lo, 3)];
            const unsigned b = kSlices[11][at(lo, 4)] ^ kSlices[10][at(lo, 5)] ^ kSlices[9][at(lo, 6)] ^
                               kSlices[8][at(lo, 7)];
            const unsigned c =
                kSlices[7][at(hi, 0)] ^ kSlices[6][at(hi, 1)] ^ kSlices[5][at(hi, 2)] ^ kSlices[4][at(hi, 3)];
            const unsigned d =
                kSlices[3][at(hi, 4)] ^ kSlices[2][at(hi, 5)] ^ kSlices[1][at(hi, 6)] ^ kSlices[0][at(hi, 7)];
            const unsigned rest = a ^ b ^ c ^ d;
            crc = static_cast<std::uint8_t>(kSlices[15][crc ^ at(lo, 0)] ^ rest);
            p += kSliceCount;
            n -= kSliceCount;
        }
    }
    while (n-- > 0) crc = CH3_CRC8_CCITT[crc ^ *p++];
    return crc;
}

std::uint32_t CH3_getSpecialCrc(const std::uint8_t* data, std::uint32_t seed, std::int32_t length) {
    if (!data || length <= 0) return seed;
    // The register is never cut to 16 bits, so after the last step its upper half holds bits of the two
    // registers before it. Its low half only depends on the low half before it: the bulk runs through
    // the platform CRC-16, and the last two steps are taken wide to rebuild the upper bits.
    const std::size_t n = static_cast<std::size_t>(length);
    const std::size_t bulk = n > 2 ? n - 2 : 0;
    std::uint32_t reg =
        bulk ? vplatform::crc16::update(static_cast<std::uint16_t>(seed), vplatform::ByteView(data, bulk))
             : seed;
    for (std::size_t i = bulk; i < n; ++i) reg = (reg << 8) ^ CRC16_CCITT_SP[((reg >> 8) & 0xFF) ^ data[i]];
    return reg;
}

std::uint8_t CH3_getSpecialCheckByte(std::span<const std::uint8_t> block, std::uint16_t seed1,
                                     std::uint16_t seed2) {
    const auto len = static_cast<std::int32_t>(block.size());
    const std::uint32_t a = CH3_getSpecialCrc(block.data(), seed1, len) & 0xFFFF;
    const std::uint32_t b = CH3_getSpecialCrc(block.data(), seed2, len) & 0xFFFF;
    const std::uint32_t sum = (a + b) & 0xFFFF;
    return static_cast<std::uint8_t>((sum & 0xFF) ^ (sum >> 8));
}

std::uint8_t CH3_getSpecialCheckByte(std::span<const std::uint8_t> block) {
    const auto s = kespaChannelSettings();
    return CH3_getSpecialCheckByte(block, s.specialCheckSeed1, s.specialCheckSeed2);
}

}  // namespace draviton
