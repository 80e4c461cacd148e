#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/core/value.h"

namespace vendamo {

// The Orvik link frame: NAD (always 01), PCB, LEN (1..254), LEN payload bytes, LRC (exclusive OR of
// NAD to the end of the payload). From the pad, PCB bit 0 says more frames of the message follow and
// bit 6 marks an unsolicited message.
namespace orvik_frame {
inline constexpr std::uint8_t kNad = 0x01;
inline constexpr std::uint8_t kPcbMore = 0x01;
inline constexpr std::uint8_t kPcbUnsolicited = 0x40;
inline constexpr std::size_t kOverhead = 4;  // NAD PCB LEN ... LRC

inline constexpr std::int64_t kMessageTypeResponse = 1;
inline constexpr std::int64_t kMessageTypeUnsolicited = 2;

enum class Check { Complete, NeedMore, Invalid };

// Judges the bytes at the head of a buffer. Complete sets `payloadLength`. Invalid means the head can
// never become a frame: not 01, a PCB outside 00, 01, 40, 41, a LEN of 0 or 255, or a wrong LRC.
Check checkFrame(std::span<const std::uint8_t> bytes, std::size_t* payloadLength);

// The frame check as the driver names it: the payload length of a complete valid frame, else -1.
std::int64_t getMessageLengthMaxLength(std::span<const std::uint8_t> bytes);
}  // namespace orvik_frame

// One complete message from the pad: the payloads of its frames joined.
struct OrvikMessage {
    vplatform::Bytes payload;
    std::int64_t type = orvik_frame::kMessageTypeResponse;
};

// Cuts messages out of the bytes a link delivers, however they are split across reads.
//
// A response chain and an unsolicited chain are joined apart: an event the pad sends between two
// frames of a chained answer comes out as a message of its own and the answer goes on joining. A head
// that can never be a frame loses its first byte and the reader moves on to the next 01, so a damaged
// frame cannot stall delivery and a good frame behind it is still found.
//
// Allocation-light: received bytes go into one buffer that is compacted, not reallocated, and the
// only allocation per message is the payload handed out.
class OrvikFrameAssembler {
  public:
    void append(std::span<const std::uint8_t> bytes);
    // The next complete message, if the buffered bytes hold one.
    bool next(OrvikMessage& message);
    void reset();

    std::size_t buffered() const { return buffer_.size() - head_; }
    std::size_t discardedBytes() const { return discarded_; }

  private:
    void drop(std::size_t count);
    void compact();

    vplatform::Bytes buffer_;
    std::size_t head_ = 0;
    std::size_t wanted_ = 0;        // bytes the head needs before it can be judged
    vplatform::Bytes response_;     // a chained answer under construction
    vplatform::Bytes unsolicited_;  // a chained event under construction
    bool responseOpen_ = false;
    bool unsolicitedOpen_ = false;
    std::size_t discarded_ = 0;
};

}  // namespace vendamo
