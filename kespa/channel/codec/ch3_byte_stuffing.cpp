#include "kespa/channel/codec/ch3_byte_stuffing.h"

#include <algorithm>
#include <string>

#include "platform/core/log.h"

namespace draviton {
namespace {

constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kEnd = 0xBB;
constexpr std::uint8_t kEscape = 0xCC;

constexpr std::uint8_t kOroPadStartUpFrame[] = {0x55, 0x07, 0x00, 0x3F, 0x00, 0x00, 0x03, 0xE8, 0x01, 0xCE};

bool needsEscape(std::uint8_t b) { return b == kStart || b == kEnd || b == kEscape; }

// The last byte is 0xBB and the run of 0xCC right before it (from index 1 on) is even.
bool endsWithUnescapedEnd(std::span<const std::uint8_t> b) {
    if (b.empty() || b.back() != kEnd) return false;
    std::size_t escapes = 0;
    for (std::size_t i = b.size() - 1; i > 1 && b[i - 1] == kEscape; --i) ++escapes;
    return escapes % 2 == 0;
}

}  // namespace

vplatform::Bytes CH3_ByteStuffing::addByteStuffing(ByteView frame) {
    if (frame.empty()) return {};
    if (std::equal(frame.begin(), frame.end(), std::begin(kOroPadStartUpFrame),
                   std::end(kOroPadStartUpFrame)))
        return Bytes(frame.begin(), frame.end());
    Bytes out;
    out.reserve(frame.size() + frame.size() / 8 + 2);
    out.push_back(kStart);
    for (std::uint8_t b : frame) {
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
        if (buffer[i] == kEnd && buffer[i + 1] == kStart) {
            pieces.push_back(buffer.subspan(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < buffer.size() || buffer.empty()) pieces.push_back(buffer.subspan(start));
    return pieces;
}

vplatform::Bytes CH3_ByteStuffing::unstuffPiece(ByteView piece) {
    Bytes out;
    if (piece.size() <= 2) return out;
    const ByteView inner = piece.subspan(1, piece.size() - 2);
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == kEscape && i + 1 < inner.size() && needsEscape(inner[i + 1]))
            out.push_back(inner[++i]);
        else
            out.push_back(inner[i]);
    }
    return out;
}

std::vector<vplatform::Bytes> CH3_ByteStuffing::decodeStuffedBuffer(ByteView buffer) {
    std::vector<Bytes> frames;
    const auto pieces = splitStuffedPieces(buffer);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const ByteView piece = pieces[i];
        if (!validateHeaderForBT(piece) || !validateFooterForBT(piece)) continue;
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
