#include "corvanta/castles/corvanta_castle_frame_assembler.h"

namespace vendamo {

void CorvantaCastleFrameAssembler::append(std::span<const std::uint8_t> bytes) {
    // Handed-out frames are dropped before new bytes come in, so the buffer holds at most one partial
    // frame and what arrived since.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

CorvantaCastleFrameAssembler::Cut CorvantaCastleFrameAssembler::next() {
    const std::size_t available = buffer_.size() - start_;
    if (available < 2) return {};
    const std::uint8_t* at = buffer_.data() + start_;
    const std::size_t length = static_cast<std::size_t>(at[0]) << 8 | at[1];
    if (length == 0) {
        start_ += 2;
        return {Kind::BadCheck, {at, 2}};
    }
    if (available - 2 < length) return {};
    std::uint8_t lrc = 0;
    for (std::size_t i = 2; i < length + 1; ++i) lrc ^= at[i];
    const std::span<const std::uint8_t> frame(at, length + 2);
    start_ += length + 2;
    return {lrc == at[length + 1] ? Kind::Frame : Kind::BadCheck, frame};
}

void CorvantaCastleFrameAssembler::clear() {
    buffer_.clear();
    start_ = 0;
}

}  // namespace vendamo
