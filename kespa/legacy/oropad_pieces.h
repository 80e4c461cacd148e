#pragma once

// Reassembly of an old OroPad answer that arrives in numbered pieces, each [total][number][data].
// The counter is the driver's: 0 after a clear, 1..total while an answer comes in, minus the
// answer's ID once it is complete (so a repeat of the complete answer is not taken again). The
// caller holds the driver's lock; nothing here allocates beyond the growing answer text.

#include <cstdint>
#include <string>

#include "platform/core/bytes.h"

namespace draviton {

enum class OroPadPieceStep {
    Ignored,   // a repeat of the last piece, a piece out of order, or a repeat of a complete answer
    NeedMore,  // taken; the next piece is awaited
    Complete,  // taken; `text` holds the whole answer
};

struct OroPadPieceState {
    std::int32_t& block;  // the driver's piece counter
    std::string& text;    // the reassembled data as hexadecimal text
};

// `guardCompleted` is false for answers whose every entry is complete on its own with the same ID
// (the application list).
OroPadPieceStep oroPadTakePiece(OroPadPieceState state, std::uint8_t id, bool guardCompleted,
                                vplatform::ByteView payload);

}  // namespace draviton
