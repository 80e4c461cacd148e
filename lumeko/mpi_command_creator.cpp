/*
 * Turns a four-byte command type, or its separate bytes, into one finished frame. Control runs
 * down a chain: the header is split, the node address is taken from the session manager, then the
 * frame is laid out and closed with its check byte. Nothing is sent from here and no state is
 * kept; an empty result means that the command was not framed.
 */
#include "lumeko/mpi_command_creator.h"

#include <string>

#include "lumeko/orvik_manager.h"
#include "platform/core/log.h"

namespace draviton {

// A P1 or P2 that is present wins even when it is 0. With neither given, 0xD2A30200 becomes D2 A3
// 02 00.
Bytes MPICommandCreator::commandWithHeaderP1P2DataFieldLe(std::uint32_t header, OptByte p1, OptByte p2,
                                                          const std::optional<Bytes>& data, OptByte le) {
    const auto cla = static_cast<std::uint8_t>(header >> 24);
    const auto ins = static_cast<std::uint8_t>(header >> 16);
    const auto typeP1 = static_cast<std::uint8_t>(header >> 8);
    const auto typeP2 = static_cast<std::uint8_t>(header);
    return commandWithClaInsP1P2DataFieldLe(cla, ins, p1.value_or(typeP1), p2.value_or(typeP2), data, le);
}

Bytes MPICommandCreator::commandWithClaInsP1P2DataFieldLe(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                                          std::uint8_t p2, const std::optional<Bytes>& data,
                                                          OptByte le) {
    const auto nad = static_cast<std::uint8_t>(OrvikManager::sharedInstance()->targetDevice());
    return commandWithNadClaInsP1P2DataFieldLe(nad, cla, ins, p1, p2, data, le);
}

Bytes MPICommandCreator::commandWithNadClaInsP1P2DataFieldLe(std::uint8_t nad, std::uint8_t cla,
                                                             std::uint8_t ins, std::uint8_t p1,
                                                             std::uint8_t p2,
                                                             const std::optional<Bytes>& data, OptByte le) {
    // An absent data field and an empty one give the same frame, without Lc.
    const bool hasData = data && !data->empty();
    // Three data bytes and an Le make body 1 + 3 + 1 = 5 and LEN 9. Data can have up to 250 bytes,
    // or 249 with an Le.
    std::size_t body = 0;
    if (hasData) body += 1 + data->size();
    if (le) body += 1;
    // LEN and Lc are single bytes: a longer command cannot be framed, and sending it with wrapped
    // lengths would leave the device out of step with every later frame.
    if (4 + body > kMaxFramePayload) {
        vplatform::log(vplatform::LogLevel::Warning, "Lumeko",
                       "command " + MPIBinaryUtil::hexStringWithBytes({cla, ins}) + " not framed: " +
                           std::to_string(body) + " bytes after the header do not fit one frame");
        return {};
    }
    Bytes frame;
    frame.reserve(8 + body);
    frame.push_back(nad);
    frame.push_back(0x00);
    frame.push_back(static_cast<std::uint8_t>(4 + body));
    frame.insert(frame.end(), {cla, ins, p1, p2});
    if (hasData) {
        frame.push_back(static_cast<std::uint8_t>(data->size()));
        frame.insert(frame.end(), data->begin(), data->end());
    }
    if (le) frame.push_back(*le);
    return addLRC(std::move(frame));
}

Bytes MPICommandCreator::addLRC(Bytes bytes) {
    // Taken over the frame as it stands, so nothing may be added to it afterwards.
    const std::uint8_t lrc = calculateLRC(bytes);
    bytes.push_back(lrc);
    return bytes;
}

// Equal bytes cancel out, so the XOR over a frame including its LRC is 0.
std::uint8_t MPICommandCreator::lrcOf(std::span<const std::uint8_t> bytes) {
    std::uint8_t lrc = 0;
    for (std::uint8_t b : bytes) lrc ^= b;
    return lrc;
}

}  // namespace draviton
