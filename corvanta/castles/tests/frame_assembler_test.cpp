/*
 * Checks how an assembler cuts a byte stream back into frames, whatever pieces it arrives in.
 * Frames are built by hand as a two-byte length with the high byte first, the payload, and an
 * exclusive-or byte. A helper appends the pieces and drains the assembler after each one; the
 * results are compared, bytes and order included, with an expected list. What stays behind as an
 * unfinished frame is checked through the pending count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/castles/corvanta_castle_frame_assembler.h"
#include "corvanta/castles/tests/castles_test_support.h"

namespace vendamo {
namespace {

using vplatform::Bytes;
using Kind = CorvantaCastleFrameAssembler::Kind;

// A frame built by hand: length bytes, payload, exclusive-or.
Bytes frameOf(const Bytes& payload, bool rightCheck = true) {
    // The check byte counts towards the length, the two length bytes do not: a two-byte payload
    // announces 3 and makes a five-byte frame.
    const std::size_t length = payload.size() + 1;
    Bytes frame{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::uint8_t lrc = 0;
    for (const auto b : payload) lrc ^= b;
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Exclusive-or with a nonzero value changes any check byte, so the false case is wrong for
    // every payload: {0x65} gets 0x3F instead of 0x65.
    frame.push_back(rightCheck ? lrc : static_cast<std::uint8_t>(lrc ^ 0x5A));
    return frame;
}

struct Out {
    Kind kind;
    Bytes frame;
    bool operator==(const Out&) const = default;
};

// Feeds the pieces one by one, collecting what comes out after each.
std::vector<Out> run(CorvantaCastleFrameAssembler& assembler, const std::vector<Bytes>& pieces) {
    std::vector<Out> out;
    for (const auto& piece : pieces) {
        assembler.append(piece);
        // BadCheck does not end the draining, so a good frame behind a bad one in the same piece
        // is still collected.
        for (auto cut = assembler.next(); cut.kind != Kind::NeedMore; cut = assembler.next()) {
            out.push_back({cut.kind, Bytes(cut.frame.begin(), cut.frame.end())});
        }
    }
    return out;
}

using vendamo::testing::concat;

TEST(CastlesFrameAssemblerTest, FramesComeOutWholeCheckedAndInOrder) {
    const Bytes a = frameOf({0x42, 0x9F, 0x02, 0x01, 0x05});
    const Bytes b = frameOf({0x00, 0x00});
    const Bytes bad = frameOf({0x65}, false);
    const Bytes big = frameOf(Bytes(300, 0x11));
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::vector<Out> out;
        std::size_t left;
    };
    const Case cases[] = {
        {"one frame in one piece", {a}, {{Kind::Frame, a}}, 0},
        {"length bytes alone, then the rest",
         {Bytes(a.begin(), a.begin() + 2), Bytes(a.begin() + 2, a.end())},
         {{Kind::Frame, a}},
         0},
        {"a frame announced longer than what came is kept",
         {Bytes(a.begin(), a.end() - 1)},
         {},
         a.size() - 1},
        {"two frames in one piece", {concat({a, b})}, {{Kind::Frame, a}, {Kind::Frame, b}}, 0},
        {"a wrong check byte drops that frame only",
         {concat({bad, b})},
         {{Kind::BadCheck, bad}, {Kind::Frame, b}},
         0},
        {"a zero length is dropped with its length bytes",
         {concat({Bytes{0x00, 0x00}, b})},
         {{Kind::BadCheck, Bytes{0x00, 0x00}}, {Kind::Frame, b}},
         0},
        {"a frame and the start of the next",
         {concat({b, Bytes(a.begin(), a.begin() + 3)})},
         {{Kind::Frame, b}},
         3},
        {"a 300-byte payload takes length 01 2D", {big}, {{Kind::Frame, big}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new assembler for each case, since two of the cases leave bytes pending.
        CorvantaCastleFrameAssembler assembler;
        EXPECT_EQ(run(assembler, c.pieces), c.out);
        EXPECT_EQ(assembler.pending(), c.left);
    }
    EXPECT_EQ(big[0], 0x01);
    EXPECT_EQ(big[1], 0x2D);
}

TEST(CastlesFrameAssemblerTest, ByteByByteGivesTheSameFramesAndClearForgetsAPartialOne) {
    const Bytes stream = concat({frameOf({0x01}), frameOf({0x02, 0x03}, false), frameOf(Bytes(40, 0xA5))});
    std::vector<Bytes> single;
    for (const auto b : stream) single.push_back({b});
    CorvantaCastleFrameAssembler whole;
    CorvantaCastleFrameAssembler bytewise;
    const auto expected = run(whole, {stream});
    // Pins the reference run first, as two empty results would also compare equal.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(run(bytewise, single), expected);

    CorvantaCastleFrameAssembler assembler;
    const Bytes next = frameOf({0x42});
    // Announces nine bytes and brings one. If clear() kept it, the four bytes of the next frame
    // would be taken as its continuation and nothing would come out.
    assembler.append(Bytes{0x00, 0x09, 0x42});
    assembler.clear();
    EXPECT_EQ(assembler.pending(), 0u);
    EXPECT_EQ(run(assembler, {next}), (std::vector<Out>{{Kind::Frame, next}}));
}

}  // namespace
}  // namespace vendamo
