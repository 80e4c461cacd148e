#include "kespa/channel/codec/ch3_bt_frame_reassembler.h"

#include <algorithm>
#include <cstring>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_byte_stuffing.h"

namespace draviton {
namespace {

using ByteView = CH3_BtFrameReassembler::ByteView;

constexpr std::uint8_t kReassemblyStart = CH3_ByteStuffing::kFrameStart;
constexpr std::uint8_t kReassemblyEnd = CH3_ByteStuffing::kFrameEnd;
// Header, block indexes and length before the channel data, the CRC-8 after it.
constexpr std::size_t kC11Overhead = 5;

// A stuffed old-format answer to the initialisation, which readers on old firmware send to the
// current protocol's first command: it is handed on whole.
bool isOldInitialisationAnswer(ByteView b) {
    return b.size() > 2 && b[0] == kReassemblyStart &&
           (b[1] == CH3_CommandID_OldInitialisationAnswer ||
            (b[1] == CH3_CommandID_Acknowledgement && b[2] == CH3_CommandID_Initialisation));
}

vplatform::TimePoint after(vplatform::TimePoint now, double seconds) {
    return now + vplatform::secondsToDuration(seconds);
}

}  // namespace

// ---- Frames ----------------------------------------------------------------------------------------

ByteView CH3_BtFrameReassembler::Frames::operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return ByteView(bytes_.data() + begin, ends_[i] - begin);
}

std::vector<vplatform::Bytes> CH3_BtFrameReassembler::Frames::toVector() const {
    std::vector<Bytes> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i].begin(), (*this)[i].end());
    return out;
}

void CH3_BtFrameReassembler::Frames::add(ByteView frame) {
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    ends_.push_back(bytes_.size());
}

void CH3_BtFrameReassembler::Frames::addUnstuffed(ByteView piece) {
    // Room for the piece at once, growing geometrically so that many frames stay linear.
    if (bytes_.capacity() - bytes_.size() < piece.size())
        bytes_.reserve(std::max(2 * bytes_.capacity(), bytes_.size() + piece.size()));
    CH3_ByteStuffing::appendUnstuffedPiece(piece, bytes_);
    ends_.push_back(bytes_.size());
}

// ---- Reassembler -----------------------------------------------------------------------------------

CH3_BtFrameReassembler::CH3_BtFrameReassembler(Mode mode, std::size_t maxFrame)
    : mode_(mode),
      maxFrame_(maxFrame > 0        ? maxFrame
                : mode == Mode::C11 ? kMaxC11Frame
                                    : kMaxStuffedFrame) {}

CH3_BtFrameReassembler::ByteView CH3_BtFrameReassembler::buffered() const {
    return ByteView(buffer_).subspan(offset_);
}

void CH3_BtFrameReassembler::clear() {
    resetBuffer();
    deadline_.reset();
}

void CH3_BtFrameReassembler::resetBuffer() {
    buffer_.clear();
    offset_ = 0;
    openPiece_ = 0;
    scanned_ = 0;
    closedPieces_ = 0;
    closedEmptyPieces_.clear();
    pendingBoundaries_.clear();
}

void CH3_BtFrameReassembler::compact() {
    if (offset_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
}

CH3_BtFrameReassembler::Step CH3_BtFrameReassembler::feed(ByteView chunk, TimePoint now) {
    Step step;
    if (mode_ == Mode::C11) {
        feedC11(chunk, now, step);
    } else {
        feedStuffed(chunk, now, step);
    }
    if (buffered().empty()) deadline_.reset();
    step.deadline = deadline_;
    return step;
}

CH3_BtFrameReassembler::Step CH3_BtFrameReassembler::recheck(TimePoint now) {
    Step step;
    if (deadline_ && now >= *deadline_) {
        if (mode_ == Mode::C11) {
            clear();  // a frame incomplete for so long is not coming
        } else {
            readStuffed(now, step);
        }
    }
    if (buffered().empty()) deadline_.reset();
    step.deadline = deadline_;
    return step;
}

// ---- C11 by length ---------------------------------------------------------------------------------

void CH3_BtFrameReassembler::feedC11(ByteView chunk, TimePoint now, Step& step) {
    compact();
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    deadline_ = after(now, kC11ClearDelay);
    takeC11Frames(step);
}

void CH3_BtFrameReassembler::takeC11Frames(Step& step) {
    // The buffer was compacted before the chunk was appended: frames are taken from its start, and
    // leave in it, so that only the bytes after the last of them are ever copied.
    auto& ends = step.frames.ends_;
    bool overflowed = false;
    for (;;) {
        const ByteView rest = buffered();
        if (isOldInitialisationAnswer(rest)) {
            offset_ = buffer_.size();
            ends.push_back(offset_);
            break;
        }
        if (rest.size() < 4) break;
        const std::size_t expected = (static_cast<std::size_t>(rest[2]) << 8 | rest[3]) + kC11Overhead;
        if (expected > maxFrame_) {
            overflowed = true;
            break;
        }
        if (rest.size() < expected) break;
        offset_ += expected;
        ends.push_back(offset_);
    }
    if (offset_ > 0) {
        Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end());
        buffer_.resize(offset_);
        step.frames.bytes_ = std::move(buffer_);
        buffer_ = std::move(rest);
        offset_ = 0;
    }
    if (overflowed) {
        step.overflowed = true;
        resetBuffer();
        return;
    }
    if (buffer_.empty()) resetBuffer();
}

// ---- Stuffed ---------------------------------------------------------------------------------------

void CH3_BtFrameReassembler::feedStuffed(ByteView chunk, TimePoint now, Step& step) {
    if (buffer_.empty() && !chunk.empty() && chunk.front() != kReassemblyStart) return;  // outside any frame
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    deadline_ = after(now, kStuffedCheckDelay);
    if (CH3_ByteStuffing::isCompleteStuffedFrame(buffer_)) {
        readStuffed(now, step);
        return;
    }
    if (buffer_.size() <= maxFrame_) return;
    // Longer than any frame: what it holds is read now, and what is left can never become a frame.
    readStuffed(now, step);
    if (buffer_.empty()) return;
    step.overflowed = true;
    clear();
}

void CH3_BtFrameReassembler::scanPieces() {
    const std::uint8_t* const data = buffer_.data();
    const std::size_t n = buffer_.size();
    for (std::size_t i = scanned_; i + 1 < n; ++i) {
        const void* end = std::memchr(data + i, kReassemblyEnd, n - 1 - i);
        if (!end) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - data);
        if (data[i + 1] == kReassemblyStart) pendingBoundaries_.push_back(i + 1);
    }
    if (n > 0) scanned_ = n - 1;
}

CH3_BtFrameReassembler::Piece CH3_BtFrameReassembler::readPiece(ByteView piece, Step& step) {
    if (!CH3_ByteStuffing::validateHeaderForBT(piece) || !CH3_ByteStuffing::validateFooterForBT(piece))
        return Piece::Rejected;
    if (piece.size() <= 2) return Piece::Empty;
    step.frames.addUnstuffed(piece);
    return Piece::Accepted;
}

void CH3_BtFrameReassembler::readStuffed(TimePoint now, Step& step) {
    if (buffer_.empty()) return;
    scanPieces();
    const ByteView all(buffer_);
    bool accepted = false;
    // Pieces closed since the last read are read once; those read before were all refused (an
    // accepted one empties the buffer), and only the empty ones are reported again.
    for (const std::size_t end : pendingBoundaries_) {
        const Piece read = readPiece(all.subspan(openPiece_, end - openPiece_), step);
        if (read == Piece::Empty) closedEmptyPieces_.push_back(closedPieces_);
        accepted = accepted || read == Piece::Accepted;
        ++closedPieces_;
        openPiece_ = end;
    }
    pendingBoundaries_.clear();
    step.emptyPieces = closedEmptyPieces_;
    const Piece open = readPiece(all.subspan(openPiece_), step);
    if (open == Piece::Empty) step.emptyPieces.push_back(closedPieces_);
    accepted = accepted || open == Piece::Accepted;
    if (accepted) {
        clear();
        return;
    }
    deadline_ = after(now, kStuffedCheckDelay);
}

}  // namespace draviton
