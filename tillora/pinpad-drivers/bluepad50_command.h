#pragma once

// The items of the pad driver's command queue, the frame the pad speaks and its check.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core/bytes.h"

namespace vendamo {

inline constexpr std::uint8_t NAD = 0x01;
inline constexpr int TLRBluepad50MaxFileChunkSize = 256;
inline constexpr int TLRBluepad50LCDNumberLines = 4;
inline constexpr int TLRBluepad50LCDLineLength = 21;

class Bluepad50Operation {
  public:
    virtual ~Bluepad50Operation() = default;
};

// One command: CLA, INS, P1, P2, two-byte data length and data.
class Bluepad50Command : public Bluepad50Operation {
  public:
    explicit Bluepad50Command(std::int32_t type) : commandType_(type) {}
    static Bluepad50Command initWithType(std::int32_t type) { return Bluepad50Command(type); }

    void addByte(std::uint8_t value) { buffer_.push_back(value); }
    void appendBytesLength(const std::uint8_t* bytes, std::size_t length) {
        buffer_.insert(buffer_.end(), bytes, bytes + length);
    }
    void appendBytes(vplatform::ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    // The low eight bits of each number, in order.
    void addBytes(const std::vector<int>& values) {
        for (const int v : values) buffer_.push_back(static_cast<std::uint8_t>(v));
    }

    // The whole host-to-pad frame: NAD, flags 0, the command bytes, CRC high then low.
    vplatform::Bytes getPacketData() const;

    std::int32_t commandType() const { return commandType_; }
    const vplatform::Bytes& buffer() const { return buffer_; }

  private:
    std::int32_t commandType_;
    vplatform::Bytes buffer_;
};

class Bluepad50Action : public Bluepad50Operation {
  public:
    explicit Bluepad50Action(std::int32_t type) : actionType_(type) {}
    static Bluepad50Action initWithActionType(std::int32_t type) { return Bluepad50Action(type); }
    std::int32_t actionType() const { return actionType_; }

  private:
    std::int32_t actionType_;
};

// What the head of a receive buffer holds. The link waits on Incomplete and resynchronises on Bad.
enum class Bluepad50FrameStatus { Complete, Incomplete, Bad };

struct Bluepad50FrameCheck {
    Bluepad50FrameStatus status;
    std::size_t length;  // of the complete frame; 0 otherwise
};

class Bluepad50Frame {
  public:
    static Bluepad50FrameCheck check(vplatform::ByteView bytes);
    // The bytes between the flags and the CRC of a complete frame: status, length, data.
    static vplatform::ByteView payload(vplatform::ByteView frame) {
        return frame.size() < 8 ? vplatform::ByteView{} : frame.subspan(2, frame.size() - 4);
    }
    static bool isUnsolicited(vplatform::ByteView frame) { return frame.size() > 1 && (frame[1] & 0x80); }
};

}  // namespace vendamo
