/*
 * Takes apart the byte frames a host sends to a Kespa reader and turns a malformed one into
 * nullopt. A byte-stuffed frame goes through unstuff first and its result to parseC05. A C11 frame
 * goes straight to parseC11, whose channelData then goes to parseApiPayload, with the session key
 * when it is enciphered. Each parser checks the size before it reads the bytes that depend on it,
 * and nothing is kept between calls.
 */
#include "sim/kespa/kespa_wire.h"

#include "platform/crypto/crypto.h"

namespace sim::kespa_wire {

namespace {

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::size_t u16(ByteView b, std::size_t at) { return (static_cast<std::size_t>(b[at]) << 8) | b[at + 1]; }

}  // namespace

// Works from the top bit down: a set top bit is shifted out and 0x07 folded in. The single byte
// 0x01 reaches 0x80 after seven steps, and the eighth gives 0x07.
std::uint8_t crc8(ByteView bytes) {
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : crc << 1;
    }
    return crc;
}

std::optional<C11Frame> parseC11(ByteView frame) {
    if (frame.size() < 5) return std::nullopt;
    const std::size_t length = u16(frame, 2);
    // The size must match exactly: four bytes before the data and the CRC after it, so length 3
    // needs 8 bytes.
    if (frame.size() != length + 5) return std::nullopt;
    if (crc8(frame.first(frame.size() - 1)) != frame.back()) return std::nullopt;
    C11Frame f;
    f.encrypted = (frame[0] & 0x80) != 0;
    f.resend = (frame[0] & 0x40) != 0;
    f.channelStatus = frame[0] & 0x07;
    f.maxBlockIndex = frame[1] >> 4;
    f.currentBlockIndex = frame[1] & 0x0F;
    f.channelData.assign(frame.begin() + 4, frame.end() - 1);
    return f;
}

std::optional<Bytes> unstuff(ByteView stuffed) {
    if (stuffed.size() < 2 || stuffed.front() != kFrameStart || stuffed.back() != kFrameEnd)
        return std::nullopt;
    Bytes out;
    for (std::size_t i = 1; i + 1 < stuffed.size(); ++i) {
        std::uint8_t b = stuffed[i];
        if (b == kFrameEscape) {
            // An escape needs a byte after it that is not the closing marker, so AA CC BB is
            // refused.
            if (i + 2 >= stuffed.size()) return std::nullopt;
            b = stuffed[++i];
        } else if (b == kFrameStart || b == kFrameEnd) {
            return std::nullopt;
        }
        out.push_back(b);
    }
    return out;
}

std::optional<C05Frame> parseC05(ByteView frame) {
    if (frame.size() < 5) return std::nullopt;
    const std::size_t length = u16(frame, 2);
    if (frame.size() < length + 5) return std::nullopt;
    const ByteView checked = frame.first(length + 4);
    if (crc8(checked) != frame[length + 4]) return std::nullopt;
    return C05Frame{frame[0], frame[1],
                    Bytes(frame.begin() + 4, frame.begin() + 4 + static_cast<long>(length))};
}

std::optional<ApiPayload> parseApiPayload(ByteView channelData, const std::optional<Bytes>& sessionKey) {
    Bytes plain(channelData.begin(), channelData.end());
    if (sessionKey) {
        const Bytes iv(8, 0);
        auto clear = vplatform::crypto::desDecrypt(vplatform::crypto::Mode::Cbc, *sessionKey, iv, plain);
        if (!clear.ok() || clear.value().empty()) return std::nullopt;
        plain = clear.value();
        const std::uint8_t pad = plain.back();
        // The pad count must be 1 to 8 and fit the text, or the subtraction below could wrap.
        if (pad < 1 || pad > 8 || pad > plain.size()) return std::nullopt;
        plain.resize(plain.size() - pad);
    }
    if (plain.size() < 6) return std::nullopt;
    const std::size_t length = u16(plain, 3);
    if (plain.size() != length + 6) return std::nullopt;
    if (crc8(ByteView(plain).first(plain.size() - 1)) != plain.back()) return std::nullopt;
    return ApiPayload{hex(ByteView(plain).first(2)), plain[2], Bytes(plain.begin() + 5, plain.end() - 1)};
}

}  // namespace sim::kespa_wire
