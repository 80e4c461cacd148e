#pragma once

// The current Kespa reader protocol as a reader sees it on the wire, read independently of the SDK's
// frame builder: C11 channel frames, the byte-stuffed C05 initialisation frame and the API command
// payload inside a C11 frame (optionally DES-CBC enciphered under the session token).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace sim::kespa_wire {

using Bytes = vplatform::Bytes;
using ByteView = std::span<const std::uint8_t>;

// A byte-stuffed frame opens and closes with these; the escape comes before either, or itself, inside it.
constexpr std::uint8_t kFrameStart = 0xAA;
constexpr std::uint8_t kFrameEnd = 0xBB;
constexpr std::uint8_t kFrameEscape = 0xCC;

// CRC-8, polynomial 0x07, initial value 0, as the reader computes it.
std::uint8_t crc8(ByteView bytes);

struct C11Frame {
    bool encrypted = false;
    bool resend = false;
    int channelStatus = 0;
    int maxBlockIndex = 0;
    int currentBlockIndex = 0;
    Bytes channelData;
};
// Header, block byte, two length bytes, channel data, CRC-8; nullopt when the frame is malformed.
std::optional<C11Frame> parseC11(ByteView frame);

struct C05Frame {
    std::uint8_t command = 0;
    std::uint8_t status = 0;
    Bytes data;
};
// 0xAA ... 0xBB with 0xCC escaping 0xAA, 0xBB and 0xCC; nullopt when the wrapping is broken.
std::optional<Bytes> unstuff(ByteView stuffed);
// A C05 frame (command, status, two length bytes, data, CRC-8, trailing filler ignored).
std::optional<C05Frame> parseC05(ByteView frame);

struct ApiPayload {
    std::string commandID;  // upper-case hex of the two ID bytes
    std::uint8_t status = 0;
    Bytes data;
};
// The API command payload; with a session key it is first deciphered (DES-CBC, zero IV, PKCS#7).
std::optional<ApiPayload> parseApiPayload(ByteView channelData, const std::optional<Bytes>& sessionKey = {});

}  // namespace sim::kespa_wire
