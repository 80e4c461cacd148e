/*
 * Tests how the pad's byte stream is cut into messages. checkFrame judges the bytes at the head of
 * a buffer, and OrvikFrameAssembler collects reads, drops what cannot be a frame and joins chained
 * frames into one message. The helpers build frames with padFrame, string them together with
 * joined and push them through feed in reads of a chosen size, so a test can state a stream and
 * the messages it must give.
 */
#include "tillora/pinpad/orvik_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendamo {
namespace {

using orvik_frame::kMessageTypeResponse;
using orvik_frame::kMessageTypeUnsolicited;
using vplatform::Bytes;

// A frame as the pad sends it, LRC computed here from the wire rule.
Bytes padFrame(std::uint8_t pcb, const Bytes& payload) {
    // The length is a single byte, so a payload above 255 would wrap; the tests stay at 250 or
    // less, below the 255 that checkFrame refuses.
    Bytes frame{0x01, pcb, static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::uint8_t lrc = 0;
    // XOR of all bytes so far, header included, so a whole good frame XORs to zero.
    for (std::uint8_t b : frame) lrc ^= b;
    frame.push_back(lrc);
    return frame;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each call starts with an empty assembler. All ready messages are taken after every read, since
// one read can complete several. A read size of 0 on a non-empty stream would loop forever.
std::vector<OrvikMessage> feed(const Bytes& stream, std::size_t readSize) {
    OrvikFrameAssembler assembler;
    std::vector<OrvikMessage> messages;
    OrvikMessage message;
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        const std::size_t n = std::min(readSize, stream.size() - at);
        assembler.append(std::span(stream).subspan(at, n));
        while (assembler.next(message)) messages.push_back(message);
    }
    return messages;
}

void expectMessages(const std::vector<OrvikMessage>& got, const std::vector<OrvikMessage>& want) {
    // Guards the indexing below. A failure leaves this helper alone, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(got[i].payload, want[i].payload);
        EXPECT_EQ(got[i].type, want[i].type);
    }
}

TEST(OrvikFrame, TheCheckJudgesTheHeadOfTheBuffer) {
    const Bytes ok{0x01, 0x00, 0x03, 0x90, 0x00, 0x00, 0x92};
    // The LEN 0, PCB 02 and NAD 02 rows carry a correct LRC, so the field in the name is what
    // makes them invalid. LEN 255 is refused from the header, without waiting for more bytes.
    struct Case {
        const char* name;
        Bytes bytes;
        orvik_frame::Check check;
    } cases[] = {
        {"response 90 00 00 with LRC 92", ok, orvik_frame::Check::Complete},
        {"cut before the LRC", Bytes(ok.begin(), ok.end() - 1), orvik_frame::Check::NeedMore},
        {"NAD only", {0x01}, orvik_frame::Check::NeedMore},
        {"wrong LRC", {0x01, 0x00, 0x03, 0x90, 0x00, 0x00, 0x93}, orvik_frame::Check::Invalid},
        {"LEN 0", {0x01, 0x00, 0x00, 0x01}, orvik_frame::Check::Invalid},
        {"LEN 255", {0x01, 0x00, 0xFF}, orvik_frame::Check::Invalid},
        {"PCB 02", {0x01, 0x02, 0x01, 0x00, 0x02}, orvik_frame::Check::Invalid},
        {"NAD 02", {0x02, 0x00, 0x01, 0x00, 0x03}, orvik_frame::Check::Invalid},
        {"unsolicited, more to come", padFrame(0x41, {0xAA}), orvik_frame::Check::Complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t length = 0;
        EXPECT_EQ(orvik_frame::checkFrame(c.bytes, &length), c.check);
        // Gives the LEN byte for a complete frame and -1 for both other results, so it cannot tell
        // a short frame from a bad one.
        EXPECT_EQ(orvik_frame::getMessageLengthMaxLength(c.bytes),
                  c.check == orvik_frame::Check::Complete ? static_cast<std::int64_t>(c.bytes[2]) : -1);
    }
    EXPECT_EQ(padFrame(0x00, {0x90, 0x00, 0x00}), ok) << "LRC = 01^00^03^90^00^00";
    const auto messages = feed(ok, ok.size());
    expectMessages(messages, {{{0x90, 0x00, 0x00}, kMessageTypeResponse}});
}

TEST(OrvikFrame, ChainedFramesJoinIntoOneMessageOfTheFirstFramesKind) {
    // In the second byte, 0x40 marks an unsolicited message and 0x01 says that more frames follow;
    // 0x41 then 0x40 is a chain of two.
    const Bytes stream = joined({padFrame(0x41, {0xAA, 0xBB}), padFrame(0x40, {0xCC})});
    expectMessages(feed(stream, stream.size()), {{{0xAA, 0xBB, 0xCC}, kMessageTypeUnsolicited}});
}

TEST(OrvikFrame, AnEventBetweenTheFramesOfAChainedAnswerStaysOutOfTheAnswer) {
    const Bytes cardEvent{0xE1, 0x04, 0x48, 0x02, 0x03, 0x00};
    // Answers and events have to be collected separately: one shared buffer would mix the event
    // into 11 22. The event comes out first because it is complete while the answer is still
    // waiting for its 00 frame.
    const Bytes stream = joined({padFrame(0x01, {0x11, 0x22}), padFrame(0x40, cardEvent),
                                 padFrame(0x01, {0x33}), padFrame(0x00, {0x44, 0x90, 0x00})});
    expectMessages(
        feed(stream, stream.size()),
        {{cardEvent, kMessageTypeUnsolicited}, {{0x11, 0x22, 0x33, 0x44, 0x90, 0x00}, kMessageTypeResponse}});
}

TEST(OrvikFrame, DamagedBytesAreDroppedAndTheNextGoodFrameIsDelivered) {
    const Bytes good = padFrame(0x00, {0x90, 0x00});
    Bytes badLrc = padFrame(0x00, {0x12, 0x34, 0x90, 0x00});
    badLrc.back() ^= 0x5A;
    struct Case {
        const char* name;
        Bytes before;
    } cases[] = {
        {"garbage 55 AA", {0x55, 0xAA}},
        {"a frame with a wrong LRC", badLrc},
        {"LEN 0", {0x01, 0x00, 0x00}},
        {"PCB 02", {0x01, 0x02, 0x02, 0x90, 0x00, 0x91}},
        // A damaged LEN that claims more than follows swallows the good frame first; the good frame
        // must still come out once the claimed length proves wrong.
        {"a LEN longer than the rest", {0x01, 0x00, 0x0C, 0x55}},
        {"a lone 01 before the good frame", {0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever follows must not be needed to find the good frame: pad the stream so the long
        // LEN case can be decided.
        const Bytes stream = joined({c.before, good, padFrame(0x00, {0x6A, 0x82}), Bytes(8, 0x00)});
        const auto messages = feed(stream, stream.size());
        // At least two, since the next lines index both messages.
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0].payload, (Bytes{0x90, 0x00}));
        EXPECT_EQ(messages[1].payload, (Bytes{0x6A, 0x82}));
    }
}

TEST(OrvikFrame, AnySplitOfTheStreamGivesTheSameMessages) {
    const Bytes event{0xE6, 0x03, 0xC3, 0x01, 0x01};
    Bytes longAnswer(600);
    // Values repeat after 256 while pieces are 250 long, so the pieces begin with 00, FA and F4
    // and a swapped or lost one would show.
    for (std::size_t i = 0; i < longAnswer.size(); ++i) longAnswer[i] = static_cast<std::uint8_t>(i);
    Bytes stream = joined({Bytes{0x55}, padFrame(0x40, event)});
    // 600 bytes go out as 250, 250 and 100; the first two are marked 01 for more to come and the
    // last 00.
    for (std::size_t at = 0; at < longAnswer.size(); at += 250) {
        const std::size_t n = std::min<std::size_t>(250, longAnswer.size() - at);
        const bool last = at + n == longAnswer.size();
        const Bytes piece(longAnswer.begin() + static_cast<std::ptrdiff_t>(at),
                          longAnswer.begin() + static_cast<std::ptrdiff_t>(at + n));
        stream = joined({stream, padFrame(last ? 0x00 : 0x01, piece)});
    }
    stream = joined({stream, Bytes{0x01, 0x00, 0x00}, padFrame(0x00, {0x90, 0x00})});

    const std::vector<OrvikMessage> want{{event, kMessageTypeUnsolicited},
                                         {longAnswer, kMessageTypeResponse},
                                         {{0x90, 0x00}, kMessageTypeResponse}};
    // Reads of 1 and 2 cut inside the three-byte header, 7 and 64 cut inside payloads, and the
    // full size delivers everything at once.
    for (std::size_t readSize :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        expectMessages(feed(stream, readSize), want);
    }
}

}  // namespace
}  // namespace vendamo
