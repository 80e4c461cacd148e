// PosMate frames, their LRC and the receive side's reassembly across reads.
#include "tillora/pinpad-drivers/posmate_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendamo {
namespace {

using Bytes = vplatform::Bytes;
using Kind = PosMateFrameReader::Event::Kind;

// Every event the reader gives for the reads, as text: "ACK", "NAK", "frame:151", "bad", "purged:2",
// "truncated:3"; "|" marks where a read ended with nothing more to give.
std::string posMateEventsOf(const std::vector<Bytes>& reads) {
    // One reader serves all the reads, so a frame begun in one can be finished in the next.
    PosMateFrameReader reader;
    std::string out;
    for (const auto& read : reads) {
        reader.append(read);
        // A single read can hold several events, so the reader is drained before the next bytes
        // are appended.
        while (const auto e = reader.next()) {
            switch (e->kind) {
                case Kind::Control:
                    // Whatever is neither ACK nor NAK is printed as EOT.
                    out += e->control == kPosMateAck ? "ACK " : e->control == kPosMateNak ? "NAK " : "EOT ";
                    break;
                case Kind::Frame:
                    out += "frame:" + std::string(e->text) + " ";
                    break;
                case Kind::BadFrame:
                    out += "bad ";
                    break;
                case Kind::Purged:
                    out += "purged:" + std::to_string(e->count) + " ";
                    break;
                case Kind::Truncated:
                    out += "truncated:" + std::to_string(e->count) + " ";
                    break;
            }
        }
        // "|lrc" marks a read that stopped after the ETX, when only the check byte is still to
        // come.
        out += reader.lrcMissing() ? "|lrc " : "| ";
    }
    return out;
}

Bytes posMateJoin(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(PosMateFrameTest, TheInformationRequestIsFramedWithItsLrc) {
    // The LRC is the XOR of the text and the ETX, without the STX: 31 ^ 35 ^ 31 ^ 03 = 36.
    // Including the STX would give 34.
    EXPECT_EQ(PosMateFrame::frame("151"), (Bytes{0x02, 0x31, 0x35, 0x31, 0x03, 0x36}));
    const Bytes frame = PosMateFrame::frame("151");
    EXPECT_EQ(PosMateFrame::getMessageLrc(frame), 0x36);
    EXPECT_TRUE(PosMateFrame::isValidMessageLrc(frame));
    Bytes wrong = frame;
    // One flipped bit is enough to make the check fail.
    wrong.back() ^= 0x01;
    EXPECT_FALSE(PosMateFrame::isValidMessageLrc(wrong));
    EXPECT_FALSE(PosMateFrame::isValidMessageLrc(Bytes(frame.begin(), frame.end() - 1))) << "no LRC byte";
}

// The length counts the whole frame, so "151" gives 1 + 3 + 1 + 1 = 6. Anything incomplete gives
// -1.
TEST(PosMateFrameTest, MessageLengthNeedsStxEtxAndLrcWithinTheCount) {
    const Bytes frame = PosMateFrame::frame("151");
    struct Case {
        const char* name;
        Bytes bytes;
        int max;
        int length;
    };
    // The second argument limits how many bytes may be looked at. With 5 the ETX is still inside
    // but the LRC, the sixth byte, is not, hence -1. In the longer input the result stays 6, so
    // the caller can tell where the next message starts. A negative count must not be taken for a
    // huge unsigned one.
    const std::vector<Case> cases{
        {"whole frame", frame, 6, 6},
        {"a frame followed by more", posMateJoin({frame, {0x06}}), 7, 6},
        {"LRC beyond the count", frame, 5, -1},
        {"no STX first", posMateJoin({{0x41}, frame}), 7, -1},
        {"no ETX", {0x02, 0x31, 0x35}, 3, -1},
        {"empty", {}, 0, -1},
        {"negative count", frame, -4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PosMateFrame::getMessageLength(c.bytes, c.max), c.length);
    }
}

TEST(PosMateFrameTest, ReaderSplitsReadsIntoControlBytesAndFrames) {
    const Bytes info = PosMateFrame::frame("151");
    const Bytes status = PosMateFrame::frame("491A0");
    Bytes bad = PosMateFrame::frame("421A000");
    // Inverting the last byte spoils the LRC and leaves STX and ETX intact, so the reader still
    // finds where this frame ends.
    bad.back() ^= 0xFF;
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::string events;
    };
    // The counts differ in what they cover. "purged:2" is the 41 42 before an STX, which itself is
    // kept as the start of the frame. "truncated:3" is 02 34 39, the abandoned STX included. After
    // each kind of damage the following frame must still come out whole, which shows that the
    // reader finds its place again without being reset.
    const std::vector<Case> cases{
        {"two frames and an ACK in one read",
         {posMateJoin({info, status, {0x06}})},
         "frame:151 frame:491A0 ACK | "},
        {"bytes before STX are dropped up to it",
         {posMateJoin({{0x41, 0x42}, info})},
         "purged:2 frame:151 | "},
        {"bytes with no STX after them are all dropped", {{0x41, 0x42, 0x43}}, "purged:3 | "},
        {"a frame split over two reads",
         {Bytes(info.begin(), info.begin() + 3), Bytes(info.begin() + 3, info.end())},
         "| frame:151 | "},
        {"an ETX as the last byte waits for its LRC",
         {Bytes(info.begin(), info.end() - 1), {info.back()}},
         "|lrc frame:151 | "},
        {"a new STX before ETX cuts the frame off",
         {posMateJoin({{0x02, 0x34, 0x39}, info})},
         "truncated:3 frame:151 | "},
        {"a bad LRC is its own event and the next frame still reads",
         {posMateJoin({bad, info})},
         "bad frame:151 | "},
        {"NAK and EOT are control bytes", {{0x15, 0x04}}, "NAK EOT | "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posMateEventsOf(c.reads), c.events);
    }
}

// The text has 1003 characters, so the frame is 1006 bytes and takes as many appends.
TEST(PosMateFrameTest, AMessageFedOneByteAtATimeComesOutWhole) {
    std::string text = "461";
    for (int i = 0; i < 1000; ++i) text += static_cast<char>('0' + i % 10);
    const Bytes frame = PosMateFrame::frame(text);
    PosMateFrameReader reader;
    std::vector<std::string> frames;
    for (const auto b : frame) {
        reader.append(Bytes{b});
        while (const auto e = reader.next()) {
            // Until the last byte arrives next() must stay silent; a truncated, purged or bad
            // event on the way would fail here.
            ASSERT_EQ(e->kind, Kind::Frame);
            frames.emplace_back(e->text);
        }
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], text);
    // Nothing may stay behind once the frame has been handed over, or the buffer would grow with
    // each message.
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(PosMateFrameTest, FieldReadersNeverPassTheEnd) {
    const std::string text = std::string("4610") + "A0000000041010" + kPosMateFs + "5";
    // Starts at index 3, just past the "461" at the head of the message.
    PosMateMessageReader reader(text, 3);
    EXPECT_EQ(reader.readFixed(1), "0");
    EXPECT_EQ(reader.readVariable(), "A0000000041010");
    EXPECT_EQ(reader.index(), text.find(kPosMateFs)) << "a variable read stops on the separator";
    // The separator has to be skipped by the caller. Without this step the next fixed read would
    // begin with it.
    reader.skip();
    EXPECT_EQ(reader.readFixed(4), "5") << "a fixed read at the end takes what is left";
    EXPECT_TRUE(reader.atEnd());
    // At the end, further reads give empty text and the index stays at the text's size, even after
    // a skip of 10. A message that lacks its last fields can thus be read with the same calls.
    EXPECT_EQ(reader.readVariable(), "");
    EXPECT_EQ(reader.readFixed(2), "");
    reader.skip(10);
    EXPECT_EQ(reader.index(), text.size());

    struct Case {
        const char* text;
        std::int64_t value;
    };
    // Reading stops at the first character that is not a digit, so "12ab" is 12 and "ab" is 0. The
    // 23 nines are held at 18 nines, which still fits in 64 bits, so the value does not overflow.
    for (const Case c : {Case{"123", 123}, Case{"12ab", 12}, Case{"ab", 0}, Case{"", 0},
                         Case{"99999999999999999999999", 999999999999999999}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PosMateMessageReader::decimalValue(c.text), c.value);
    }
}

TEST(PosMateFrameTest, IdentityOfAMessageAndAsciiHex) {
    // The first two characters form the identifier and the third is the sequence number. Missing
    // ones count as 0, as in "47", so a short message needs no length check first.
    EXPECT_EQ(posMateMessageIdentifier("471"), 47);
    EXPECT_EQ(posMateSequenceNumber("473"), 3);
    EXPECT_EQ(posMateMessageIdentifier("4X1"), 40) << "a non-digit counts as 0";
    EXPECT_EQ(posMateSequenceNumber("47"), 0);
    EXPECT_EQ(posMateMessageIdentifier(""), 0);
    // Each pair of hex digits is one character: 30 is "0" and 31 is "1".
    EXPECT_EQ(posMateDecodeAsciiHex("3030"), "00");
    EXPECT_EQ(posMateDecodeAsciiHex("30ZZ31"), "01") << "a pair that is not hex adds nothing";
    EXPECT_EQ(posMateDecodeAsciiHex("3031F"), "01") << "an odd last character is ignored";
}

}  // namespace
}  // namespace vendamo
