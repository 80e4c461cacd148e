#pragma once

// Reassembles the pad's frames from the bytes the link delivers, however reads split or join them.
// A frame that cannot become valid (wrong start, flags or CRC) costs one byte: the reader then
// resynchronises on the next start byte. A head that claims more bytes than have come is given up
// when a complete, valid frame follows it, so a corrupted length field never stalls the frames behind.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/core/bytes.h"

namespace vendamo {

struct Bluepad50Message {
    static constexpr int kResponse = 1;
    static constexpr int kUnsolicited = 2;
    vplatform::Bytes payload;  // status, length and data
    int type = kResponse;
};

class Bluepad50FrameReader {
  public:
    void append(vplatform::ByteView bytes);
    // The next frame's message, removed from the buffer; nothing while the head is not complete.
    std::optional<Bluepad50Message> next();
    std::size_t buffered() const { return buffer_.size() - head_; }
    std::size_t discarded() const { return discarded_; }
    void clear();

  private:
    void drop(std::size_t count);
    // Where a complete, valid frame starts after the head, if anywhere.
    static std::optional<std::size_t> laterFrame(vplatform::ByteView view);

    vplatform::Bytes buffer_;
    std::size_t head_ = 0;  // bytes before it are consumed; compacted on append
    std::size_t discarded_ = 0;
};

}  // namespace vendamo
