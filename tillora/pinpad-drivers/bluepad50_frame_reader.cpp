/*
 * Queues received bytes and hands out whole frames in the order they came. Consumed bytes are
 * passed over by moving head_, and the space is reclaimed by a later append or when the buffer
 * runs empty. Bytes skipped while looking for a frame are counted in discarded_, and those of
 * delivered frames are not.
 */
#include "tillora/pinpad-drivers/bluepad50_frame_reader.h"

#include <algorithm>

#include "tillora/pinpad-drivers/bluepad50_command.h"

namespace vendamo {

void Bluepad50FrameReader::append(vplatform::ByteView bytes) {
    // Moving the rest down only once half the buffer is consumed keeps many small reads from
    // shifting the same bytes again and again.
    if (head_ > 0 && head_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void Bluepad50FrameReader::drop(std::size_t count) {
    head_ += count;
    if (head_ == buffer_.size()) clear();
}

void Bluepad50FrameReader::clear() {
    buffer_.clear();
    head_ = 0;
}

// The search starts at the second byte, so the view must not be empty; next() calls it only with
// bytes left.
std::optional<std::size_t> Bluepad50FrameReader::laterFrame(vplatform::ByteView view) {
    for (auto it = std::find(view.begin() + 1, view.end(), NAD); it != view.end();
         it = std::find(it + 1, view.end(), NAD)) {
        const auto offset = static_cast<std::size_t>(it - view.begin());
        if (Bluepad50Frame::check(view.subspan(offset)).status == Bluepad50FrameStatus::Complete)
            return offset;
    }
    return std::nullopt;
}

std::optional<Bluepad50Message> Bluepad50FrameReader::next() {
    while (head_ < buffer_.size()) {
        const vplatform::ByteView view(buffer_.data() + head_, buffer_.size() - head_);
        const Bluepad50FrameCheck check = Bluepad50Frame::check(view);
        if (check.status == Bluepad50FrameStatus::Incomplete) {
            // A corrupted length can make the head wait for bytes that never come. A complete, valid
            // frame further on shows that the head is not a frame after all.
            const auto later = laterFrame(view);
            if (!later) return std::nullopt;
            discarded_ += *later;
            drop(*later);
            continue;
        }
        if (check.status == Bluepad50FrameStatus::Complete) {
            const auto frame = view.first(check.length);
            const auto payload = Bluepad50Frame::payload(frame);
            // The payload is copied out before drop, which may clear the buffer the view points
            // into.
            Bluepad50Message message{vplatform::Bytes(payload.begin(), payload.end()),
                                     Bluepad50Frame::isUnsolicited(frame) ? Bluepad50Message::kUnsolicited
                                                                          : Bluepad50Message::kResponse};
            drop(check.length);
            return message;
        }
        // Bad: one byte goes, then everything up to the next start byte.
        const auto start = std::find(view.begin() + 1, view.end(), NAD);
        // With no further start byte the whole view goes.
        const auto skipped = static_cast<std::size_t>(start - view.begin());
        discarded_ += skipped;
        drop(skipped);
    }
    return std::nullopt;
}

}  // namespace vendamo
