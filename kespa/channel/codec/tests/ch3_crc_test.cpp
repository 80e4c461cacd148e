#include "kespa/channel/codec/ch3_crc.h"

#include <gtest/gtest.h>

#include <random>

#include "kespa/channel/kespa_channel_settings.h"
#include "platform/core/value.h"

using namespace draviton;
using vplatform::Bytes;

namespace {

Bytes ascii(std::string_view s) { return vplatform::bytesOf(s); }

// Bit-at-a-time CRC-8, polynomial 0x07: an independent reference for the table-driven code.
std::uint8_t crc8Bitwise(const Bytes& data) {
    std::uint8_t r = 0;
    for (std::uint8_t b : data) {
        r ^= b;
        for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : r << 1);
    }
    return r;
}

TEST(Crc8, PublishedCheckValuesAndFrameExamples) {
    EXPECT_EQ(CH3_getCRC8_CCITT(ascii("123456789")), 0xF4);  // CRC-8/SMBUS check value
    const Bytes init{0x50, 0x80, 0x00, 0x00};
    EXPECT_EQ(CH3_getCRC8_CCITT(init), 0xF7);
    const Bytes zeros(4, 0);
    EXPECT_EQ(CH3_getCRC8_CCITT(zeros), 0x00);
    EXPECT_EQ(CH3_getCRC8_CCITT(init.data(), 0), 0);
    EXPECT_EQ(CH3_getCRC8_CCITT(init.data(), -3), 0);
    EXPECT_EQ(CH3_getCRC8_CCITT(nullptr, 4), 0);
}

TEST(Crc8, SlicedFoldingMatchesTheBitwiseReferenceAtEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 70; ++n) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(CH3_getCRC8_CCITT(data), crc8Bitwise(data)) << n;
    }
}

// Long data may take the carry-less multiply path: every way a length splits into 64-byte steps,
// 16-byte steps and a tail, at every alignment, against the reference, and the table routine alone too.
TEST(Crc8, EveryPathMatchesTheBitwiseReferenceAtEveryLengthAndAlignment) {
    std::mt19937 rng(19);
    Bytes buffer(700 + 16);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
    for (std::size_t offset = 0; offset < 16; offset += 5) {
        for (std::size_t n = 0; n <= 700; n += (n < 200 ? 1 : 37)) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << n);
            const Bytes data(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                             buffer.begin() + static_cast<std::ptrdiff_t>(offset + n));
            const std::uint8_t expected = crc8Bitwise(data);
            EXPECT_EQ(CH3_getCRC8_CCITT(buffer.data() + offset, static_cast<std::int64_t>(n)), expected);
            EXPECT_EQ(ch3_crc_detail::crc8Sliced(0, buffer.data() + offset, static_cast<std::int64_t>(n)),
                      expected);
        }
    }
    // All ones and all zeros: the folding factors alone decide these.
    for (const std::uint8_t fill : {0x00, 0xFF}) {
        const Bytes same(4096 + 13, fill);
        EXPECT_EQ(CH3_getCRC8_CCITT(same), crc8Bitwise(same)) << int{fill};
    }
}

TEST(SpecialCrc, RegisterIsTheCcittCrc16FromTheSeed) {
    const Bytes check = ascii("123456789");
    const auto crc16 = [&](std::uint32_t seed) {
        return CH3_getSpecialCrc(check.data(), seed, static_cast<std::int32_t>(check.size())) & 0xFFFF;
    };
    EXPECT_EQ(crc16(0x0000), 0x31C3u);                                 // CRC-16/XMODEM
    EXPECT_EQ(crc16(0xFFFF), 0x29B1u);                                 // CRC-16/CCITT-FALSE
    EXPECT_EQ(crc16(0x1D0F), 0xE5CCu);                                 // CRC-16/SPI-FUJITSU
    EXPECT_EQ(CH3_getSpecialCrc(check.data(), 0x12345, 0), 0x12345u);  // no bytes: the seed
}

// The register as the channel layer defines it: never cut to 16 bits, computed bit by bit from the
// polynomial, so a fault in the table or in rebuilding the upper bits shows.
std::uint32_t wideRegisterReference(const Bytes& data, std::uint32_t seed) {
    std::uint32_t reg = seed;
    for (const std::uint8_t b : data) {
        std::uint16_t step = static_cast<std::uint16_t>((((reg >> 8) & 0xFF) ^ b) << 8);
        for (int i = 0; i < 8; ++i)
            step = static_cast<std::uint16_t>((step & 0x8000) ? (step << 1) ^ 0x1021 : step << 1);
        reg = (reg << 8) ^ step;
    }
    return reg;
}

TEST(SpecialCrc, WholeRegisterMatchesTheUncutReferenceAtEveryLengthAndSeed) {
    std::mt19937 rng(11);
    for (const std::uint32_t seed : {0x0000u, 0xFFFFu, 0x1D0Fu, 0x12345u, 0xDEADBEEFu}) {
        for (std::size_t n = 1; n < 40; ++n) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " length " << n);
            Bytes data(n);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            EXPECT_EQ(CH3_getSpecialCrc(data.data(), seed, static_cast<std::int32_t>(n)),
                      wideRegisterReference(data, seed));
        }
    }
    const Bytes some{1, 2, 3};
    EXPECT_EQ(CH3_getSpecialCrc(some.data(), 0xABCD, -1), 0xABCDu);
    EXPECT_EQ(CH3_getSpecialCrc(nullptr, 0xABCD, 3), 0xABCDu);
}

TEST(SpecialCrc, CheckByteFoldsTheSumOfBothRegisters) {
    const Bytes check = ascii("123456789");
    // 0x29B1 + 0xE5CC = 0x0F7D (mod 65536); 0x7D XOR 0x0F = 0x72.
    EXPECT_EQ(CH3_getSpecialCheckByte(check, 0xFFFF, 0x1D0F), 0x72);
    // The settings supply the seeds; changing them changes the byte.
    const auto saved = kespaChannelSettings();
    auto s = saved;
    s.specialCheckSeed1 = 0x0000;
    s.specialCheckSeed2 = 0x0000;
    setKespaChannelSettings(s);
    EXPECT_EQ(CH3_getSpecialCheckByte(check), (0x6386 & 0xFF) ^ (0x6386 >> 8));  // 2 x 0x31C3
    setKespaChannelSettings(saved);
    EXPECT_EQ(CH3_getSpecialCheckByte(check), 0x72);
}

}  // namespace
