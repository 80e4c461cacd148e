#pragma once

// Swipe packets as the reader sends them: the format is named by the first byte, which fixes the
// length and the byte layout; the last byte is a CRC-8 over the rest. The check either accepts a
// packet (answering its length) or reduces the result to one status or marker byte.

#include <cstdint>
#include <span>

namespace draviton {

enum class Reader_PacketLayout {
    Ksn,           // 0x02: count byte, KSN bytes, CRC
    CardA,         // PAN, expiry, name, KSN, track lengths, 120 encrypted track bytes
    CardA128,      // as CardA with 128 encrypted track bytes
    CardAService,  // as CardA with a service code after the tracks
    CardE,         // KSN, track lengths, 128 encrypted track bytes
};

struct Reader_PacketFormat {
    std::uint8_t firstByte;
    int length;
    Reader_PacketLayout layout;
    const char* formatText;
};

// The row of a card or KSN format byte, or null for any other byte.
const Reader_PacketFormat* Reader_findPacketFormat(std::uint8_t firstByte);

// Status bytes of the reader and markers the check writes into byte 0.
inline constexpr std::uint8_t kReaderStatusTimeout = 0xF0;
inline constexpr std::uint8_t kReaderStatusNoData = 0xFA;
inline constexpr std::uint8_t kReaderStatusError = 0xFF;
inline constexpr std::uint8_t kReaderMarkerCrcMismatch = 0xFE;
inline constexpr std::uint8_t kReaderMarkerBadPacket = 0xFD;

// Longest status answer, and how many bytes past its length a packet may carry.
inline constexpr int kReaderStatusMaxLength = 10;
inline constexpr int kReaderTrailingBytesAllowed = 5;

class Reader_CheckFormat {
  public:
    // The packet is the first `length` bytes of `buffer` (clamped to the buffer). Returns the format's
    // length when accepted, else 1 with byte 0 possibly rewritten to a marker. A length of 0 judges
    // byte 0 as it stands in the buffer; an empty buffer answers 1 and is left alone.
    static int CheckPackagePackageLength(std::span<std::uint8_t> buffer, int length);
};

}  // namespace draviton
