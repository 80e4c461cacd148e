#include "kespa/channel/codec/ch3_crc.h"

#include "kespa/channel/kespa_channel_settings.h"

namespace draviton {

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
