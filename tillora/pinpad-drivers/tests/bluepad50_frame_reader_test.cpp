/*
 * Feeds a frame reader with byte runs that are cut, joined or damaged and checks which messages
 * come out. Frames are built by the simulated pad: start byte 01, flags, two status bytes, two
 * length bytes, data and a two-byte CRC. In the table test each read is appended and then drained
 * with next() until it yields nothing, and the buffer must end up empty.
 */
#include "tillora/pinpad-drivers/bluepad50_frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/crc16.h"
#include "platform/core/hex.h"
#include "sim/bluepad50/bluepad50_device.h"

namespace vendamo {
namespace {

using vplatform::Bytes;

Bytes padFrame(bool unsolicited, const Bytes& data) {
    return sim::Bluepad50Device::frame(unsolicited, 0x90, 0x00, data);
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// "1:E1030102" per message: its type, then the data after status and length.
std::string messagesOf(Bluepad50FrameReader& reader) {
    std::string out;
    while (auto m = reader.next()) {
        // The payload starts with two status and two length bytes, so it must hold at least four
        // bytes for this cut.
        out += std::to_string(m->type) + ":" +
               vplatform::hex::encode(vplatform::ByteView(m->payload).subspan(4)) + ";";
    }
    return out;
}

TEST(Bluepad50FrameReaderTest, DeliversWholeFramesInOrderWhateverTheReadsAndSkipsWhatCannotBeAFrame) {
    const Bytes response = padFrame(false, {0xE1, 0x03, 0xC1, 0x01, 0x07});
    const Bytes event = padFrame(true, {0xE1, 0x03, 0xC7, 0x01, 0x02});
    Bytes badCrc = response;
    badCrc.back() ^= 0x01;
    Bytes badFlags = response;
    badFlags[1] = 0x01;
    // A corrupted frame whose data holds a start byte: resynchronising there must not swallow the
    // good frame behind it.
    Bytes startInside = padFrame(false, {0xE1, 0x03, 0xC1, 0x01, 0x01});
    // Inverting the CRC's high byte spoils the frame, while the 01 bytes in its data still look
    // like starts.
    startInside[startInside.size() - 2] ^= 0xFF;
    // Reserved flags under a CRC that matches them: still no frame.
    Bytes reservedFlags = response;
    reservedFlags[1] = 0x01;
    // The CRC covers everything before its own two bytes and is stored high byte first.
    const std::uint16_t crc =
        vplatform::crc16::xmodem(vplatform::ByteView(reservedFlags).first(reservedFlags.size() - 2));
    reservedFlags[reservedFlags.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
    reservedFlags[reservedFlags.size() - 1] = static_cast<std::uint8_t>(crc & 0xFF);
    // A length damaged upwards makes the head wait for bytes that never come; the whole frame behind
    // it shows the head is no frame.
    Bytes longLength = response;
    // This is the low length byte: 5 becomes 64, so the head claims 6 + 64 + 2 = 72 bytes, while
    // both frames together have 26.
    longLength[5] = 0x40;

    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::string messages;
    };
    // The first row cuts at 3 and 9, once inside the status bytes and once inside the data, so
    // neither header nor data arrives in one piece.
    const std::vector<Case> cases{
        {"a frame in three pieces gives one message",
         {Bytes(response.begin(), response.begin() + 3), Bytes(response.begin() + 3, response.begin() + 9),
          Bytes(response.begin() + 9, response.end())},
         "1:E103C10107;"},
        {"two frames in one read give two, in order",
         {joined({event, response})},
         "2:E103C70102;1:E103C10107;"},
        {"a frame with a bad CRC, then a good one", {badCrc, response}, "1:E103C10107;"},
        {"a bad CRC and a good frame in one read", {joined({badCrc, event})}, "2:E103C70102;"},
        {"a flags byte with a reserved bit set", {joined({badFlags, response})}, "1:E103C10107;"},
        {"reserved flags under a matching CRC", {joined({reservedFlags, response})}, "1:E103C10107;"},
        {"a length damaged upwards, then a whole frame", {longLength, event}, "2:E103C70102;"},
        {"a start byte inside a corrupted frame", {joined({startInside, event})}, "2:E103C70102;"},
        {"junk before a frame", {joined({{0x55, 0xAA, 0x00}, response})}, "1:E103C10107;"},
        {"one byte at a time", {}, "1:E103C10107;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bluepad50FrameReader reader;
        std::string got;
        auto reads = c.reads;
        // The one-byte case leaves its reads empty, and they are filled here with one read per
        // byte of the response.
        if (reads.empty())
            for (const auto b : response) reads.push_back({b});
        for (const auto& read : reads) {
            reader.append(read);
            // Messages gather across reads, so the table fixes their order but not which read
            // completes them.
            got += messagesOf(reader);
        }
        EXPECT_EQ(got, c.messages);
        // Damaged heads and junk must be gone too, not just delivered frames.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(Bluepad50FrameReaderTest, KeepsAnIncompleteFrameAndEmptiesJunkWithoutAStartByte) {
    Bluepad50FrameReader reader;
    reader.append(Bytes{0x55, 0x66, 0x77});
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(reader.discarded(), 3u);

    const Bytes response = padFrame(false, {0xE1, 0x00});
    reader.append(Bytes(response.begin(), response.end() - 1));
    EXPECT_FALSE(reader.next()) << "the CRC's last byte is still to come";
    // The frame has 6 + 2 + 2 = 10 bytes, so nine must wait; dropping them would lose the message
    // once the last byte arrives.
    EXPECT_EQ(reader.buffered(), response.size() - 1);
    reader.append(Bytes{response.back()});
    const auto message = reader.next();
    ASSERT_TRUE(message);
    // Start byte, flags and CRC are stripped, leaving 90 00 00 02 E1 00: status and length stay in
    // the payload.
    EXPECT_EQ(message->payload, Bytes(response.begin() + 2, response.end() - 2));
}

}  // namespace
}  // namespace vendamo
