/*
 * Judges a swipe packet in place: the first byte selects a table row, the row gives the length,
 * and the CRC and the surplus bytes decide. A rejected packet shrinks to a single byte, so the
 * caller reads the reason from byte 0.
 */
#include "magreader/reader_check_format.h"

#include <algorithm>
#include <array>

#include "magreader/reader_crc8.h"

namespace draviton {
namespace {

// Different first bytes may share a text: 0x06 and 0x36 both report "36", 0x08 and 0x38 both "38".
constexpr std::array<Reader_PacketFormat, 10> kFormats{{
    {0x02, 13, Reader_PacketLayout::Ksn, "2"},
    {0x06, 168, Reader_PacketLayout::CardA, "36"},
    {0x08, 168, Reader_PacketLayout::CardA, "38"},
    {0x32, 168, Reader_PacketLayout::CardA, "32"},
    {0x36, 168, Reader_PacketLayout::CardA, "36"},
    {0x37, 168, Reader_PacketLayout::CardA, "37"},
    {0x38, 168, Reader_PacketLayout::CardA, "38"},
    {0x31, 176, Reader_PacketLayout::CardA128, "31"},
    {0x52, 170, Reader_PacketLayout::CardAService, "52"},
    {0x45, 142, Reader_PacketLayout::CardE, "45"},
}};

bool isReaderStatus(std::uint8_t b) {
    return b == kReaderStatusTimeout || b == kReaderStatusNoData || b == kReaderStatusError;
}

}  // namespace

const Reader_PacketFormat* Reader_findPacketFormat(std::uint8_t firstByte) {
    for (const auto& row : kFormats) {
        if (row.firstByte == firstByte) return &row;
    }
    return nullptr;
}

int Reader_CheckFormat::CheckPackagePackageLength(std::span<std::uint8_t> buffer, int length) {
    if (buffer.empty()) return 1;
    const int n = static_cast<int>(std::clamp<long long>(length, 0, static_cast<long long>(buffer.size())));
    std::uint8_t& first = buffer[0];
    const Reader_PacketFormat* format = Reader_findPacketFormat(first);
    // A KSN packet (0x02, length 13) has its CRC over bytes 0 to 11 compared with byte 12. With a
    // good CRC, 18 bytes are accepted and 19 rejected; 12 bytes fall through and are marked bad.
    if (format && n >= format->length) {
        const int e = format->length;
        if (Reader_getCRC8_CCITT(buffer.data(), e - 1) != buffer[static_cast<std::size_t>(e - 1)]) {
            first = kReaderMarkerCrcMismatch;
            return 1;
        }
        if (n <= e + kReaderTrailingBytesAllowed) return e;
        first = kReaderMarkerBadPacket;
        return 1;
    }
    if (n <= kReaderStatusMaxLength && isReaderStatus(first)) return 1;
    first = kReaderMarkerBadPacket;
    return 1;
}

}  // namespace draviton
