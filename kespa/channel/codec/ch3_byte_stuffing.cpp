/*
 * Wraps outgoing frames in start and end markers with escapes, and takes received buffers apart
 * again. On receipt, decodeStuffedBuffer cuts the buffer into pieces, drops those that fail the
 * header or footer test and unstuffs the rest. Nothing is kept between calls, and the pieces are
 * views into the caller's buffer, which has to outlive them.
 */
#include "kespa/channel/codec/ch3_byte_stuffing.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kespa/channel/ch3_channel_types.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

constexpr std::uint8_t kStart = CH3_ByteStuffing::kFrameStart;
constexpr std::uint8_t kEnd = CH3_ByteStuffing::kFrameEnd;
constexpr std::uint8_t kEscape = CH3_ByteStuffing::kEscape;

// Stuffing and unstuffing share this test, so both directions agree on which bytes take an escape.
bool needsEscape(std::uint8_t b) { return b == kStart || b == kEnd || b == kEscape; }

// The last byte is 0xBB and the run of 0xCC right before it (from index 1 on) is even.
bool endsWithUnescapedEnd(std::span<const std::uint8_t> b) {
    if (b.empty() || b.back() != kEnd) return false;
    std::size_t escapes = 0;
    // Escapes pair up from the left, so an odd run leaves one that claims the 0xBB: AA 10 CC BB is
    // still open, AA CC CC BB is closed.
    for (std::size_t i = b.size() - 1; i > 1 && b[i - 1] == kEscape; --i) ++escapes;
    return escapes % 2 == 0;
}

}  // namespace

vplatform::Bytes CH3_ByteStuffing::addByteStuffing(ByteView frame) {
    if (frame.empty()) return {};
    if (std::equal(frame.begin(), frame.end(), std::begin(CH3_OroPadStartUpFrame),
                   std::end(CH3_OroPadStartUpFrame)))
        return Bytes(frame.begin(), frame.end());
    Bytes out;
    out.reserve(frame.size() + frame.size() / 8 + 2);
    out.push_back(kStart);
    for (std::uint8_t b : frame) {
        // For example 51 AA 02 becomes AA 51 CC AA 02 BB.
        if (needsEscape(b)) out.push_back(kEscape);
        out.push_back(b);
    }
    out.push_back(kEnd);
    return out;
}

bool CH3_ByteStuffing::isCompleteStuffedFrame(ByteView buffer) {
    return buffer.size() >= 3 && endsWithUnescapedEnd(buffer);
}

bool CH3_ByteStuffing::validateHeaderForBT(ByteView piece) { return piece.size() >= 2 && piece[0] == kStart; }

bool CH3_ByteStuffing::validateFooterForBT(ByteView piece) {
    return piece.size() >= 2 && endsWithUnescapedEnd(piece);
}

std::vector<std::span<const std::uint8_t>> CH3_ByteStuffing::splitStuffedPieces(ByteView buffer) {
    std::vector<ByteView> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < buffer.size(); ++i) {
        // No escape check is needed here: stuffing puts 0xCC before an inner 0xAA, so data bytes
        // BB AA travel as CC BB CC AA and never form this pair.
        if (buffer[i] == kEnd && buffer[i + 1] == kStart) {
            pieces.push_back(buffer.subspan(start, i + 1 - start));
            start = i + 1;
        }
    }
    // An empty buffer gives one empty piece, which the header test then refuses.
    if (start < buffer.size() || buffer.empty()) pieces.push_back(buffer.subspan(start));
    return pieces;
}

vplatform::Bytes CH3_ByteStuffing::unstuffPiece(ByteView piece) {
    Bytes out;
    out.reserve(piece.size());
    appendUnstuffedPiece(piece, out);
    return out;
}

void CH3_ByteStuffing::appendUnstuffedPiece(ByteView piece, Bytes& out) {
    // The outer two bytes are dropped unseen, so the caller must have run the header and footer
    // tests first.
    if (piece.size() <= 2) return;
    const ByteView inner = piece.subspan(1, piece.size() - 2);
    // Runs without an escape byte are copied whole.
    std::size_t i = 0;
    while (i < inner.size()) {
        const void* found = std::memchr(inner.data() + i, kEscape, inner.size() - i);
        const std::size_t escape =
            found ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - inner.data())
                  : inner.size();
        out.insert(out.end(), inner.begin() + static_cast<std::ptrdiff_t>(i),
                   inner.begin() + static_cast<std::ptrdiff_t>(escape));
        if (escape == inner.size()) break;
        // 0xCC before AA, BB or CC gives that byte; before anything else, or last, it is kept.
        const bool escapes = escape + 1 < inner.size() && needsEscape(inner[escape + 1]);
        out.push_back(inner[escapes ? escape + 1 : escape]);
        // Stepping over both bytes of a pair keeps an escaped 0xCC from starting another escape:
        // CC CC 05 gives CC 05.
        i = escape + (escapes ? 2 : 1);
    }
}

std::vector<vplatform::Bytes> CH3_ByteStuffing::decodeStuffedBuffer(ByteView buffer) {
    std::vector<Bytes> frames;
    const auto pieces = splitStuffedPieces(buffer);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const ByteView piece = pieces[i];
        if (!validateHeaderForBT(piece) || !validateFooterForBT(piece)) continue;
        // AA BB passes both tests yet holds no frame. The logged number counts refused pieces too.
        if (piece.size() <= 2) {
            vplatform::log(vplatform::LogLevel::Warning, "kespa.stuffing",
                           "BTLog LenErr " + std::to_string(i));
            continue;
        }
        frames.push_back(unstuffPiece(piece));
    }
    return frames;
}

}  // namespace draviton
