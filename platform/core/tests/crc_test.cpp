/*
 * Compares the CRC-8 and CRC-32 routines with slow bitwise versions, over pseudo-random bytes at
 * many lengths and offsets. Fixed check values pin both versions to the standard result, and a
 * split test shows that a register can be carried from one piece of input to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/crc32.h"
#include "platform/core/crc8.h"

namespace vplatform {
namespace {

// The definitions bit by bit, as references for the table routines.
std::uint8_t crc8Bitwise(ByteView bytes) {
    std::uint8_t r = 0;
    for (const std::uint8_t b : bytes) {
        r ^= b;
        // Works from the top bit down; the cast drops the bit shifted out. Byte 0x01 reaches 0x80
        // after seven shifts, and the eighth leaves 0x07.
        for (int k = 0; k < 8; ++k) r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : (r << 1));
    }
    return r;
}

std::uint32_t crc32Bitwise(ByteView bytes) {
    std::uint32_t r = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) {
        r ^= b;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? 0xEDB88320u ^ (r >> 1) : r >> 1;
    }
    // The final inversion undoes the all-ones start when there is no input, giving 0.
    return ~r;
}

TEST(Crc, CheckValuesOfTheStandardInput) {
    const ByteView check = asBytes("123456789");
    EXPECT_EQ(crc8::compute(check), 0xF4);
    EXPECT_EQ(crc32::compute(check), 0xCBF43926u);
    EXPECT_EQ(crc8::compute({}), 0);
    EXPECT_EQ(crc32::compute({}), 0u);
    // Compiles only if the routine can run in a constant expression.
    static_assert(crc32::compute(ByteView()) == 0u);
}

// Every length from none to past the longest folding step, at every alignment the fast paths meet.
TEST(Crc, AgreeWithTheBitwiseDefinitionAtEveryLengthAndOffset) {
    std::vector<std::uint8_t> buffer(300);
    std::uint32_t seed = 0x12345678u;
    for (auto& b : buffer) {
        seed = seed * 1664525u + 1013904223u;
        // The fixed seed makes failures repeatable, and the high byte is the better mixed part of
        // such a generator.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; n + offset <= 280; ++n) {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(n));
            const ByteView bytes(buffer.data() + offset, n);
            ASSERT_EQ(crc8::compute(bytes), crc8Bitwise(bytes));
            ASSERT_EQ(crc32::compute(bytes), crc32Bitwise(bytes));
        }
    }
}

TEST(Crc, ARunningRegisterEqualsOnePass) {
    const ByteView all = asBytes("a longer text, split at every place in turn");
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::uint32_t head = crc32::update(0xFFFFFFFFu, all.first(cut));
        // update works on the raw register, so the closing inversion is applied once, after the
        // last piece.
        EXPECT_EQ(crc32::update(head, all.subspan(cut)) ^ 0xFFFFFFFFu, crc32::compute(all));
        EXPECT_EQ(crc8::detail::sliced(crc8::detail::sliced(0, all.data(), static_cast<std::int64_t>(cut)),
                                       all.data() + cut, static_cast<std::int64_t>(all.size() - cut)),
                  crc8::compute(all));
    }
}

}  // namespace
}  // namespace vplatform
