#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/core/value.h"

namespace vendamo {

// Cuts the reader's byte stream into frames: two length bytes (big-endian, counting the payload and
// the check byte), the payload, the exclusive-or of the payload. Bytes arrive in any pieces; a frame
// is handed out only once whole and only when its check byte is right. Owns no thread or lock.
class CorvantaCastleFrameAssembler {
  public:
    enum class Kind {
        NeedMore,  // no whole frame buffered yet; what arrived is kept
        Frame,     // a whole frame with a right check byte
        BadCheck,  // a whole frame whose check byte is wrong (or whose length is 0): dropped
    };
    struct Cut {
        Kind kind = Kind::NeedMore;
        // The frame (length bytes, payload, check byte) for Frame and BadCheck; valid until the next
        // call that changes the assembler.
        std::span<const std::uint8_t> frame;
    };

    void append(std::span<const std::uint8_t> bytes);
    // The next frame in arrival order.
    Cut next();
    std::size_t pending() const { return buffer_.size() - start_; }
    void clear();

  private:
    vplatform::Bytes buffer_;
    std::size_t start_ = 0;  // bytes before this were handed out
};

}  // namespace vendamo
