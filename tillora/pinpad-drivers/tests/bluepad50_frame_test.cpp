/*
 * Pins the frame format with fixed hex answers, in both directions. Host commands are built and
 * compared byte for byte or by their length and CRC fields, and pad frames are classified as
 * complete, incomplete or bad. Both kinds end in a CRC over all bytes before it, high byte first,
 * but a host frame carries ten bytes around its data and a pad frame eight.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "platform/core/hex.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_commands.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"

namespace vendamo {
namespace {

// The decoded value is taken without a fallback, so the text must be valid hex with an even number
// of digits.
vplatform::Bytes frameBytes(std::string_view text) { return vplatform::hex::decode(text).value(); }

TEST(Bluepad50Crc, KnownAnswers) {
    const std::string_view check = "123456789";
    EXPECT_EQ(Bluepad50Utils::getMessageCRCFromBytesLength(
                  reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
              0x31C3);  // the published check value of CRC-16/XMODEM
    EXPECT_EQ(Bluepad50Utils::getMessageCRCFromData(frameBytes("0100D10100000000")), 0x0C96);
    // This CRC starts from 0, so no input leaves 0.
    EXPECT_EQ(Bluepad50Utils::getMessageCRCFromData({}), 0);
}

TEST(Bluepad50Frame, GetInformationFrameIsByteExact) {
    EXPECT_EQ(vplatform::hex::encode(Bluepad50Commands::getGetInformationCommand().getPacketData()),
              "0100D101000000000C96");
    const Bluepad50Command command = Bluepad50Commands::getGetInformationCommand();
    // Two calls on one object must agree, so a command can be framed again, for instance to resend
    // it.
    EXPECT_EQ(command.getPacketData(), command.getPacketData());  // framing leaves the command alone
    EXPECT_EQ(command.commandType(), GetInformation);
}

// Frames from the pad, CRCs worked out separately: an unsolicited E1 with one "c1" byte, and an error
// answer with no data.
constexpr std::string_view kEvent = "018090000003E10105E569";
constexpr std::string_view kError = "01009F0D00001580";

TEST(Bluepad50Frame, CheckTellsIncompleteFromBad) {
    struct Case {
        const char* name;
        std::string bytes;
        Bluepad50FrameStatus status;
        int length;
    };
    // The event has 6 header bytes, 3 data bytes and 2 CRC bytes, 11 in all, and a following
    // frame's bytes do not add to that. Ten of the 11 bytes are incomplete, not bad, since the
    // rest may still arrive. Flags 0x80 are accepted, but 0x81 adds a reserved bit and is refused.
    const Case cases[] = {
        {"event", std::string(kEvent), Bluepad50FrameStatus::Complete, 11},
        {"error answer", std::string(kError), Bluepad50FrameStatus::Complete, 8},
        {"event and the start of the next", std::string(kEvent) + "0100", Bluepad50FrameStatus::Complete, 11},
        {"seven bytes", std::string(kEvent.substr(0, 14)), Bluepad50FrameStatus::Incomplete, -1},
        {"length promises more", std::string(kEvent.substr(0, 20)), Bluepad50FrameStatus::Incomplete, -1},
        {"nothing", "", Bluepad50FrameStatus::Incomplete, -1},
        {"high CRC byte wrong", "018090000003E10105E469", Bluepad50FrameStatus::Bad, -1},
        {"low CRC byte wrong", "018090000003E10105E568", Bluepad50FrameStatus::Bad, -1},
        {"flags 0x01", "01019F0D00001580", Bluepad50FrameStatus::Bad, -1},
        {"flags 0x81", "01819F0D00001580", Bluepad50FrameStatus::Bad, -1},
        {"first byte not NAD", "02009F0D00001580", Bluepad50FrameStatus::Bad, -1},
        {"data changed", "018090000003E10106E569", Bluepad50FrameStatus::Bad, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vplatform::Bytes bytes = frameBytes(c.bytes);
        const Bluepad50FrameCheck result = Bluepad50Frame::check(bytes);
        EXPECT_EQ(result.status, c.status);
        // The length call gives -1 for incomplete and bad alike; a caller that must choose between
        // waiting and skipping needs the status.
        EXPECT_EQ(Bluepad50Utils::checkMessageAndGetLength(bytes), c.length);
    }
}

TEST(Bluepad50Frame, PayloadAndDirection) {
    const vplatform::Bytes frame = frameBytes(kEvent);
    // Start byte, flags and CRC are gone; the status 9000 and length 0003 remain ahead of the
    // data.
    EXPECT_EQ(vplatform::hex::encode(Bluepad50Frame::payload(frame)), "90000003E10105");
    // The direction comes from the flags byte: 80 in the event, 00 in the error answer.
    EXPECT_TRUE(Bluepad50Frame::isUnsolicited(frame));
    EXPECT_FALSE(Bluepad50Frame::isUnsolicited(frameBytes(kError)));
}

TEST(Bluepad50Frame, EveryCommandFrameChecksAsComplete) {
    // The host's frames share the pad's CRC rule; a builder that framed wrongly fails here.
    const Bluepad50Command commands[] = {
        Bluepad50Commands::getGetInformationCommand(), Bluepad50Commands::getAbortCommand(),
        Bluepad50Commands::getStartFileLoad(0xE1), Bluepad50Commands::getGratuityCommandSymbol(2, "GBP")};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.commandType());
        const vplatform::Bytes frame = command.getPacketData();
        // The host frame has two more header bytes than the pad's, so check the CRC directly.
        const int crc =
            Bluepad50Utils::getMessageCRCFromData(vplatform::ByteView(frame).first(frame.size() - 2));
        // The CRC is compared byte by byte to pin its order as well as its value.
        EXPECT_EQ(frame[frame.size() - 2], crc >> 8);
        EXPECT_EQ(frame.back(), crc & 0xFF);
        // The shift binds tighter than the OR, so this reads a big-endian 16-bit data length.
        const std::size_t lc = static_cast<std::size_t>(frame[6]) << 8 | frame[7];
        // Eight header bytes and two CRC bytes surround the data; the information command has no
        // data and is exactly 10 bytes.
        EXPECT_EQ(frame.size(), lc + 10);
    }
}

}  // namespace
}  // namespace vendamo
