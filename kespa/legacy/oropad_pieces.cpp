#include "kespa/legacy/oropad_pieces.h"

#include "kespa/channel/codec/ch3_hex.h"

namespace draviton {

OroPadPieceStep oroPadTakePiece(OroPadPieceState state, std::uint8_t id, bool guardCompleted,
                                vplatform::ByteView payload) {
    // Without its header a piece carries nothing to place; taking it would hand on the previous
    // answer's text as if it were new.
    if (payload.size() < 2) return OroPadPieceStep::Ignored;
    const std::int32_t total = payload[0];
    const std::int32_t number = payload[1];
    if (number == state.block) return OroPadPieceStep::Ignored;
    if (guardCompleted && state.block == -static_cast<std::int32_t>(id)) return OroPadPieceStep::Ignored;
    // Piece 1 starts the answer again; any other piece must follow the one before it, so an answer
    // is never joined from a stale start.
    if (number != 1 && (state.block <= 0 || number != state.block + 1)) return OroPadPieceStep::Ignored;
    state.block = number;
    if (number == 1) state.text.clear();
    ch3_hex::append(state.text, payload.subspan(2));
    if (number != total) return OroPadPieceStep::NeedMore;
    state.block = -static_cast<std::int32_t>(id);
    return OroPadPieceStep::Complete;
}

}  // namespace draviton
