#include "tillora/pinpad/orvik_frame.h"

#include <algorithm>

#include "lumeko/mpi_command_creator.h"

namespace vendamo {

namespace orvik_frame {

Check checkFrame(std::span<const std::uint8_t> bytes, std::size_t* payloadLength) {
    if (bytes.empty()) return Check::NeedMore;
    if (bytes[0] != kNad) return Check::Invalid;
    if (bytes.size() < 2) return Check::NeedMore;
    const std::uint8_t pcb = bytes[1];
    if (pcb != 0x00 && pcb != 0x01 && pcb != 0x40 && pcb != 0x41) return Check::Invalid;
    if (bytes.size() < 3) return Check::NeedMore;
    const std::size_t length = bytes[2];
    if (length == 0 || length == 255) return Check::Invalid;
    if (bytes.size() < length + kOverhead) return Check::NeedMore;
    if (draviton::MPICommandCreator::lrcOf(bytes.first(length + 3)) != bytes[length + 3])
        return Check::Invalid;
    if (payloadLength) *payloadLength = length;
    return Check::Complete;
}

std::int64_t getMessageLengthMaxLength(std::span<const std::uint8_t> bytes) {
    std::size_t length = 0;
    return checkFrame(bytes, &length) == Check::Complete ? static_cast<std::int64_t>(length) : -1;
}

}  // namespace orvik_frame

using namespace orvik_frame;

void OrvikFrameAssembler::append(std::span<const std::uint8_t> bytes) {
    // Moving the unread bytes to the front costs a copy per read; do it only when it saves growing.
    if (buffer_.size() + bytes.size() > buffer_.capacity()) compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void OrvikFrameAssembler::reset() {
    buffer_.clear();
    head_ = 0;
    wanted_ = 0;
    response_.clear();
    unsolicited_.clear();
    responseOpen_ = false;
    unsolicitedOpen_ = false;
}

void OrvikFrameAssembler::drop(std::size_t count) {
    head_ += count;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
}

void OrvikFrameAssembler::compact() {
    // The buffer keeps its capacity: no allocation once it has grown to the largest burst.
    if (head_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

bool OrvikFrameAssembler::next(OrvikMessage& message) {
    // A head known to be short is not judged again until enough bytes have come for it.
    if (buffered() < wanted_) return false;
    wanted_ = 0;
    while (head_ < buffer_.size()) {
        const std::span<const std::uint8_t> view(buffer_.data() + head_, buffer_.size() - head_);
        if (view[0] != kNad) {
            // Resynchronise on the next NAD byte, or drop everything when there is none.
            const auto found = std::find(view.begin() + 1, view.end(), kNad);
            const auto skipped = static_cast<std::size_t>(found - view.begin());
            discarded_ += skipped;
            drop(skipped);
            continue;
        }
        std::size_t length = 0;
        const Check check = checkFrame(view, &length);
        if (check == Check::NeedMore) {
            wanted_ = view.size() >= 3 ? view[2] + kOverhead : view.size() + 1;
            return false;
        }
        if (check == Check::Invalid) {
            // This 01 opens no frame: give up on it alone, so a good frame that follows is kept.
            ++discarded_;
            drop(1);
            continue;
        }
        const std::uint8_t pcb = view[1];
        const bool unsolicited = pcb & kPcbUnsolicited;
        auto& joined = unsolicited ? unsolicited_ : response_;
        auto& open = unsolicited ? unsolicitedOpen_ : responseOpen_;
        if (!open) joined.clear();
        open = true;
        joined.insert(joined.end(), view.begin() + 3, view.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        drop(length + kOverhead);
        if (pcb & kPcbMore) continue;
        open = false;
        message.type = unsolicited ? kMessageTypeUnsolicited : kMessageTypeResponse;
        // The joined bytes move out; the caller's old buffer becomes the next chain's.
        message.payload.swap(joined);
        return true;
    }
    return false;
}

}  // namespace vendamo
