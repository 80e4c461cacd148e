/*
 * Wraps a command's bytes in a frame ready to send and judges received bytes as an incomplete, bad
 * or complete frame. Both directions use the same layout: start byte, flags byte, content and an
 * XMODEM CRC-16, high byte first, over everything before it. The check removes nothing, so the
 * caller decides what to drop.
 */
#include "platform/core/crc16.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"

namespace vendamo {

vplatform::Bytes Bluepad50Command::getPacketData() const {
    vplatform::Bytes frame;
    frame.reserve(buffer_.size() + 4);
    frame.push_back(NAD);
    frame.push_back(0x00);
    frame.insert(frame.end(), buffer_.begin(), buffer_.end());
    const std::uint16_t crc = vplatform::crc16::xmodem(frame);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

Bluepad50FrameCheck Bluepad50Frame::check(vplatform::ByteView bytes) {
    constexpr Bluepad50FrameCheck kIncomplete{Bluepad50FrameStatus::Incomplete, 0};
    constexpr Bluepad50FrameCheck kBad{Bluepad50FrameStatus::Bad, 0};
    // A wrong first or flags byte is bad as soon as it is there, so the link can skip it early.
    if (!bytes.empty() && bytes[0] != NAD) return kBad;
    if (bytes.size() > 1 && (bytes[1] & 0x7F) != 0) return kBad;
    if (bytes.size() < 8) return kIncomplete;
    // The length field is high byte first: 0x01 0x02 gives 258 data bytes, a frame of 266 with the
    // six header and two CRC bytes.
    const std::size_t dataLength = static_cast<std::size_t>(bytes[4]) << 8 | bytes[5];
    if (bytes.size() < dataLength + 8) return kIncomplete;
    const std::uint16_t crc = vplatform::crc16::xmodem(bytes.first(dataLength + 6));
    if (bytes[dataLength + 6] != (crc >> 8) || bytes[dataLength + 7] != (crc & 0xFF)) return kBad;
    return {Bluepad50FrameStatus::Complete, dataLength + 8};
}

int Bluepad50Utils::getMessageCRCFromBytesLength(const std::uint8_t* bytes, std::size_t length) {
    return length == 0 ? 0 : vplatform::crc16::xmodem(vplatform::ByteView(bytes, length));
}

int Bluepad50Utils::checkMessageAndGetLength(vplatform::ByteView bytes) {
    const Bluepad50FrameCheck result = Bluepad50Frame::check(bytes);
    // Incomplete and bad both come back as -1, so callers cannot tell them apart here.
    return result.status == Bluepad50FrameStatus::Complete ? static_cast<int>(result.length) : -1;
}

}  // namespace vendamo
