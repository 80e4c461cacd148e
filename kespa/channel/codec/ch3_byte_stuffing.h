#pragma once

// Bluetooth byte stuffing of old-format frames: 0xAA starts a frame, 0xBB ends it, and 0xCC escapes
// any 0xAA, 0xBB or 0xCC inside. These are the building blocks of the channel controller's stuffing
// on send and of its reassembly on receive; they work on bytes, never on hex text, so a frame boundary
// is only ever found between two whole bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_ByteStuffing {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;

    static constexpr std::uint8_t kFrameStart = 0xAA;
    static constexpr std::uint8_t kFrameEnd = 0xBB;
    static constexpr std::uint8_t kEscape = 0xCC;

    // AA, the frame with 0xCC before each AA/BB/CC, BB. Empty stays empty; the fixed ten-byte OroPad
    // start-up frame 55 07 00 3F 00 00 03 E8 01 CE goes out unstuffed.
    static Bytes addByteStuffing(ByteView frame);

    // A reassembly buffer holds a whole frame: at least 3 bytes, the last 0xBB and preceded by an even
    // number of 0xCC (counting back no further than the second byte), so that 0xBB is no escaped byte.
    static bool isCompleteStuffedFrame(ByteView buffer);

    // Header: at least 2 bytes, the first 0xAA. Footer: the last byte an unescaped 0xBB.
    static bool validateHeaderForBT(ByteView piece);
    static bool validateFooterForBT(ByteView piece);

    // Cuts a buffer into pieces between every 0xBB 0xAA byte pair (one frame's end, the next's start).
    static std::vector<ByteView> splitStuffedPieces(ByteView buffer);

    // The frame inside a piece: start and end bytes dropped, escapes removed (0xCC followed by AA, BB or
    // CC gives that byte; any other byte, a lone 0xCC included, is kept).
    static Bytes unstuffPiece(ByteView piece);
    // The same, appended to `out`; nothing for a piece of two bytes or fewer.
    static void appendUnstuffedPiece(ByteView piece, Bytes& out);

    // Every frame of a buffer, in order: pieces that pass the header and footer tests and hold more than
    // the two markers. A piece of two bytes or fewer is logged as "BTLog LenErr %d" with its number.
    static std::vector<Bytes> decodeStuffedBuffer(ByteView buffer);
};

}  // namespace draviton
