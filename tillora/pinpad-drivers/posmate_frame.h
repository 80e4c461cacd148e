#pragma once

// PosMate frames: STX, ASCII text, ETX, then an LRC byte (the XOR of the text and the ETX). There is
// no length field, so a frame ends at its first ETX and the text never holds STX or ETX. Every frame
// is answered by one control byte: ACK when its LRC is right, NAK when it is wrong.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"

namespace vendamo {

inline constexpr std::uint8_t kPosMateStx = 0x02;
inline constexpr std::uint8_t kPosMateEtx = 0x03;
inline constexpr std::uint8_t kPosMateEot = 0x04;
inline constexpr std::uint8_t kPosMateAck = 0x06;
inline constexpr std::uint8_t kPosMateNak = 0x15;
inline constexpr char kPosMateFs = '\x1C';
inline constexpr char kPosMateUs = '\x1F';

class PosMateFrame {
  public:
    // XOR of the bytes after the first one up to and including the first ETX (all of them when none).
    static std::uint8_t getMessageLrc(vplatform::ByteView bytes);
    // The byte after the first ETX equals the LRC; NO when there is no such byte.
    static bool isValidMessageLrc(vplatform::ByteView frame);
    // Length of the frame at the start of the bytes (STX to LRC), or -1 when the first byte is not
    // STX or no ETX followed by its LRC lies within `maxLength` bytes.
    static int getMessageLength(vplatform::ByteView bytes, int maxLength);
    // Appends the frame of `text`: n + 3 bytes.
    static void appendFrame(std::string_view text, vplatform::Bytes& out);
    static vplatform::Bytes frame(std::string_view text);
};

// The receive side: bytes as they come off the link, parsed into control bytes and frames. It keeps
// what it has not parsed yet (a frame cut over several reads) and remembers how far it has scanned,
// so a frame fed one byte at a time is scanned once. Owns no thread or lock.
class PosMateFrameReader {
  public:
    struct Event {
        enum class Kind {
            Control,    // ACK, NAK or EOT; `control` holds it
            Frame,      // a frame with a right LRC; `text` is between STX and ETX
            BadFrame,   // a whole frame with a wrong LRC (to be answered with NAK)
            Purged,     // `count` bytes outside any frame were dropped up to the next STX
            Truncated,  // a frame cut off by a new STX: `count` bytes before that STX were dropped
        };
        Kind kind = Kind::Control;
        std::uint8_t control = 0;
        std::string_view text;  // valid until the next call on the reader
        std::size_t count = 0;
    };

    void append(vplatform::ByteView bytes);
    // The next event, or nothing while the rest of a frame (or its LRC) has not arrived.
    std::optional<Event> next();
    // Why next() last answered nothing: the buffer holds a frame without its ETX, or whose ETX is
    // the last byte received (its LRC is missing).
    bool lrcMissing() const { return lrcMissing_; }
    std::size_t buffered() const { return buffer_.size() - head_; }
    void clear();

  private:
    void consume(std::size_t count);

    vplatform::Bytes buffer_;
    std::size_t head_ = 0;     // first byte not yet parsed
    std::size_t scanned_ = 0;  // bytes after head_ already searched for ETX or STX
    std::uint8_t lrc_ = 0;     // XOR of those bytes
    bool lrcMissing_ = false;
};

// A message text taken apart from a read index, as the handlers read the PIN pad's messages. No read
// goes past the end: a fixed-width read at the end takes what is left, a variable read at the end
// takes nothing.
class PosMateMessageReader {
  public:
    explicit PosMateMessageReader(std::string_view text, std::size_t index = 0)
        : text_(text), index_(index) {}

    std::string_view readFixed(std::size_t length);
    // Up to the next separator (or the end); the index stays on the separator.
    std::string_view readVariable(char separator = kPosMateFs);
    void skip(std::size_t count = 1);
    bool atEnd() const { return index_ >= text_.size(); }
    std::size_t index() const { return index_; }
    std::string_view text() const { return text_; }

    // Decimal value of the leading digits of a text (0 when there are none).
    static std::int64_t decimalValue(std::string_view text);
    std::int64_t readNumber(std::size_t length) { return decimalValue(readFixed(length)); }
    std::int64_t readNumber() { return decimalValue(readVariable()); }

  private:
    std::string_view text_;
    std::size_t index_;
};

// Identity of a message: identifier = decimal value of characters 1-2, sequence number = character 3;
// a non-digit counts as 0.
std::uint8_t posMateMessageIdentifier(std::string_view text);
std::uint8_t posMateSequenceNumber(std::string_view text);
// Each pair of hex digits becomes the character with that code; a pair that is not hex adds nothing,
// an odd last character is ignored.
std::string posMateDecodeAsciiHex(std::string_view hex);

}  // namespace vendamo
