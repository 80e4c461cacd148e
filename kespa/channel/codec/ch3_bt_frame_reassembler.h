#pragma once

// Turns the chunks a Bluetooth link delivers into the frames the validator reads, in one of two modes:
//   C11:     the current protocol's frames, taken out by the length in their header; a buffer that
//            begins with a stuffed old-format answer to the initialisation (AA 51, AA F1 50) is one
//            frame as it stands. Bytes that stay incomplete are dropped 1.4 s after the last chunk.
//   Stuffed: old-format frames between 0xAA and 0xBB with 0xCC escapes. The buffer is read when it
//            ends in an unescaped 0xBB, or 0.15 s after the last chunk (and every 0.15 s after that
//            while bytes remain); every piece cut at an end-start pair (BB AA) that passes the header
//            and footer tests is a frame, and an accepted piece empties the buffer.
// The caller passes the time and arms a re-check for the deadline it gets back; the class owns no
// thread, lock, timer or delegate, so one caller thread (or lock) must own each instance.
//
// Work is linear in the input: one buffer read from an offset, frames taken out in a loop (by length
// they leave in the buffer they arrived in; only the bytes after them are copied), and in stuffed
// mode every byte examined once for piece boundaries however often the buffer is re-read.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace draviton {

class CH3_BtFrameReassembler {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = std::span<const std::uint8_t>;
    using TimePoint = vplatform::TimePoint;

    enum class Mode { C11, Stuffed };

    // 1.4 s in single precision (about 1.39999998 s), as the readers' firmware counts it.
    static constexpr double kC11ClearDelay = 1.4f;
    static constexpr double kStuffedCheckDelay = 0.15;
    // The largest frames either mode can ever hand on: a C11 frame with 65535 bytes of channel data,
    // and a C05 frame with 65535 data bytes every one of which is escaped, with its markers.
    static constexpr std::size_t kMaxC11Frame = 4 + 65535 + 1;
    static constexpr std::size_t kMaxStuffedFrame = 2 * (1 + 1 + 2 + 65535 + 1) + 2;

    // The frames of one step, in order, kept in one byte store.
    class Frames {
      public:
        std::size_t size() const { return ends_.size(); }
        bool empty() const { return ends_.empty(); }
        ByteView operator[](std::size_t i) const;
        std::vector<Bytes> toVector() const;

      private:
        friend class CH3_BtFrameReassembler;
        void add(ByteView frame);
        void addUnstuffed(ByteView piece);

        Bytes bytes_;
        std::vector<std::size_t> ends_;
    };

    struct Step {
        Frames frames;
        // When the caller must call recheck(); none while nothing is buffered.
        std::optional<TimePoint> deadline;
        // Numbers of the stuffed pieces that passed both tests but hold nothing between their markers
        // (logged as "BTLog LenErr %d"); in the order the pieces were read.
        std::vector<std::int32_t> emptyPieces;
        // The buffer was dropped because it outgrew the largest frame of the mode.
        bool overflowed = false;
    };

    // `maxFrame` bounds what may stay buffered: a C11 length announcing a longer frame, or stuffed
    // bytes past it that hold no complete frame, are dropped (defaults: the largest frame of the mode).
    explicit CH3_BtFrameReassembler(Mode mode, std::size_t maxFrame = 0);

    Mode mode() const { return mode_; }
    // Appends a chunk and takes out what it completes.
    Step feed(ByteView chunk, TimePoint now);
    // What the deadline asks for: C11 drops incomplete bytes, stuffed mode reads the buffer again. A
    // call before the deadline changes nothing and answers the same deadline.
    Step recheck(TimePoint now);
    // Drops every buffered byte and the deadline.
    void clear();

    ByteView buffered() const;
    std::optional<TimePoint> deadline() const { return deadline_; }

  private:
    void feedC11(ByteView chunk, TimePoint now, Step& step);
    void takeC11Frames(Step& step);
    void feedStuffed(ByteView chunk, TimePoint now, Step& step);
    void readStuffed(TimePoint now, Step& step);
    // Finds the piece boundaries in bytes not yet scanned (each byte is scanned once).
    void scanPieces();
    enum class Piece { Rejected, Empty, Accepted };
    // Reads one piece: a frame (added to the step), a piece holding only its markers, or neither.
    static Piece readPiece(ByteView piece, Step& step);
    void compact();
    void resetBuffer();

    const Mode mode_;
    const std::size_t maxFrame_;
    Bytes buffer_;
    std::size_t offset_ = 0;  // bytes before it were taken out
    std::optional<TimePoint> deadline_;

    // Stuffed mode: the pieces before `openPiece_` end at a BB AA pair and can no longer change; each
    // was read once, and those that are empty are listed so that every re-read reports them again.
    std::size_t openPiece_ = 0;
    std::size_t scanned_ = 0;  // pairs starting before it were searched for a boundary
    std::int32_t closedPieces_ = 0;
    std::vector<std::int32_t> closedEmptyPieces_;
    std::vector<std::size_t> pendingBoundaries_;  // piece ends found but not yet read
};

}  // namespace draviton
