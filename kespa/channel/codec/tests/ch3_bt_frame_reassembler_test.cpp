// Bluetooth reassembly on its own: chunks in, frames and the next re-check deadline out.
#include "kespa/channel/codec/ch3_bt_frame_reassembler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_byte_stuffing.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/tests/codec_test_support.h"

namespace draviton {
namespace {

using draviton::codec_test::h;
using draviton::codec_test::hex;

using namespace std::chrono_literals;
using Mode = CH3_BtFrameReassembler::Mode;
using vplatform::Bytes;
using vplatform::TimePoint;

// A C11 frame as a reader sends it: header, block indexes, length, channel data, CRC-8.
Bytes c11(std::string_view dataHex) {
    // For "0102" this builds 00 00 00 02 01 02 and then the CRC, 7 bytes in all. The length is
    // big-endian and counts the data alone, so a whole frame is five bytes longer than its length
    // field says.
    const Bytes data = h(dataHex);
    Bytes f{0x00, 0x00, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    // The CRC is computed before it is appended, so it covers the header, the indexes, the length
    // and the data but not itself.
    f.push_back(CH3_getCRC8_CCITT(f));
    return f;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Takes the half-open range from..to; nothing checks the bounds, so callers keep to at most
// b.size().
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Starting 1000 s from the zero time point makes a deadline counted from zero, rather than from
// the chunk's arrival, miss by a wide margin.
const TimePoint kStart = TimePoint{} + 1000s;
// The deadline a step announces, as the delay after the time of the chunk that set it.
std::optional<double> delayOf(const std::optional<TimePoint>& deadline, TimePoint at) {
    // "No deadline" stays distinct from a delay of zero.
    if (!deadline) return std::nullopt;
    return std::chrono::duration<double>(*deadline - at).count();
}

// The frames are gathered over all chunks of a row, while the deadline, the empty pieces and the
// overflow flag are compared with the last step alone.
struct Row {
    std::string what;
    std::vector<Bytes> chunks;  // fed 10 ms apart
    std::vector<std::string> frames;
    std::optional<double> deadline;  // after the last chunk, relative to it
    std::string buffered;            // left in the buffer
    std::vector<std::int32_t> emptyPieces = {};
    bool overflowed = false;
};

void runRows(Mode mode, const std::vector<Row>& rows, std::size_t maxFrame = 0) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CH3_BtFrameReassembler r(mode, maxFrame);
        std::vector<std::string> frames;
        CH3_BtFrameReassembler::Step last;
        TimePoint at = kStart;
        for (std::size_t i = 0; i < row.chunks.size(); ++i) {
            at = kStart + i * 10ms;
            last = r.feed(row.chunks[i], at);
            // Turned into text at once, because the next feed replaces the step.
            for (std::size_t f = 0; f < last.frames.size(); ++f) frames.push_back(hex(last.frames[f]));
            // A row has a single overflow flag and it describes the last chunk, so an overflow on
            // an earlier chunk would otherwise go unnoticed.
            if (i + 1 < row.chunks.size()) {
                EXPECT_FALSE(last.overflowed);
            }
        }
        EXPECT_EQ(frames, row.frames);
        const auto delay = delayOf(last.deadline, at);
        // Must be an ASSERT: the comparison below dereferences the row's deadline whenever the
        // step has one. A mismatch leaves runRows, so the remaining rows are not run.
        ASSERT_EQ(delay.has_value(), row.deadline.has_value());
        if (delay) {
            EXPECT_NEAR(*delay, *row.deadline, 1e-6);
        }
        EXPECT_EQ(hex(r.buffered()), row.buffered);
        EXPECT_EQ(last.emptyPieces, row.emptyPieces);
        EXPECT_EQ(last.overflowed, row.overflowed);
        // The armed deadline can be read from the step or from the reassembler, and both must
        // agree.
        EXPECT_EQ(r.deadline(), last.deadline);
    }
}

// Widened to double this is about 1.39999998, some 24 ns short of 1.4 s. The tolerance in runRows
// hides that, but the deadline test compares time points exactly and so starts from this same
// constant.
constexpr double kClear = 1.4f;  // single precision, as the firmware counts it
constexpr double kCheck = 0.15;

// Covers the two ways a C11 frame ends: by its length field, or, when it starts with AA, as soon
// as at least three bytes are there, whatever the length bytes would say. Anything shorter stays
// buffered with the kClear deadline.
TEST(BtFrameReassembler, C11FramesComeOutByLength) {
    const Bytes a = c11("0102");  // 7 bytes
    const Bytes b = c11("0A0B0C");
    // 600 hex digits make 300 data bytes, so the length field is 01 2C and the frame is 305 bytes;
    // both length bytes matter here.
    const Bytes big = c11(std::string(2 * 300, 'E'));
    std::vector<Row> rows = {
        {"one frame", {a}, {hex(a)}, std::nullopt, ""},
        {"byte by byte",
         {slice(a, 0, 1), slice(a, 1, 2), slice(a, 2, 3), slice(a, 3, 4), slice(a, 4, 5), slice(a, 5, 6),
          slice(a, 6, 7)},
         {hex(a)},
         std::nullopt,
         ""},
        {"two frames in one chunk", {cat({a, b})}, {hex(a), hex(b)}, std::nullopt, ""},
        {"a frame and the start of the next",
         {cat({a, slice(b, 0, 5)})},
         {hex(a)},
         kClear,
         hex(slice(b, 0, 5))},
        {"the rest completes it",
         {cat({a, slice(b, 0, 5)}), slice(b, 5, b.size())},
         {hex(a), hex(b)},
         std::nullopt,
         ""},
        {"three bytes wait for the length", {slice(a, 0, 3)}, {}, kClear, hex(slice(a, 0, 3))},
        {"a length past what arrived waits", {h("0000FFFF0102")}, {}, kClear, "0000FFFF0102"},
        {"a frame of 300 data bytes in 20-byte chunks", {}, {hex(big)}, std::nullopt, ""},
        {"an old initialisation answer is one frame", {h("AA51"), h("0300")}, {"AA510300"}, std::nullopt, ""},
        {"the acknowledgement form of it", {h("AAF150CC")}, {"AAF150CC"}, std::nullopt, ""},
        {"two bytes of it wait", {h("AA51")}, {}, kClear, "AA51"},
        {"it after a frame in the same chunk", {cat({a, h("AAF150")})}, {hex(a), "AAF150"}, std::nullopt, ""},
        {"an empty chunk into an empty buffer", {Bytes{}}, {}, std::nullopt, ""},
    };
    // Fills in the 300-byte row, whose chunks were left empty above. The index is its position in
    // the list, so a row inserted before it means changing the 7. The 305 bytes become fifteen
    // chunks of 20 and one of 5.
    for (std::size_t at = 0; at < big.size(); at += 20)
        rows[7].chunks.push_back(slice(big, at, std::min(at + 20, big.size())));
    // Every split point of a frame: nothing until the second part, then the frame.
    for (std::size_t k = 1; k < a.size(); ++k) {
        rows.push_back({"split after byte " + std::to_string(k),
                        {slice(a, 0, k), slice(a, k, a.size())},
                        {hex(a)},
                        std::nullopt,
                        ""});
        // The same first part without its rest: below four bytes the length is not yet known, from
        // four on it is known but unmet, and both cases wait alike.
        rows.push_back({"only the first " + std::to_string(k) + " bytes",
                        {slice(a, 0, k)},
                        {},
                        kClear,
                        hex(slice(a, 0, k))});
    }
    runRows(Mode::C11, rows);
}

TEST(BtFrameReassembler, C11LengthOverrunningTheLimitDropsTheBuffer) {
    // With a limit of 64, a length of 0x64 means 100 + 5 = 105 bytes and is refused from the
    // header, before the data arrives. The last row has 59 + 5 = 64 bytes and still passes, so the
    // limit is inclusive.
    const std::vector<Row> rows = {
        {"announces 100 bytes of data past a limit of 64", {h("00000064AB")}, {}, std::nullopt, "", {}, true},
        {"a frame within the limit first",
         {cat({c11("01"), h("00000064AB")})},
         {hex(c11("01"))},
         std::nullopt,
         "",
         {},
         true},
        {"exactly the limit",
         {c11(std::string(2 * 59, '1'))},
         {hex(c11(std::string(2 * 59, '1')))},
         std::nullopt,
         ""},
    };
    runRows(Mode::C11, rows, 64);
    // By default the limit is the largest frame a length field can announce.
    CH3_BtFrameReassembler r(Mode::C11);
    // FFFF announces 65535 + 5 = 65540 bytes, which the default limit must still accept, so the
    // four bytes are kept to wait for the rest.
    const auto step = r.feed(h("0000FFFF"), kStart);
    EXPECT_FALSE(step.overflowed);
    EXPECT_EQ(r.buffered().size(), 4u);
}

TEST(BtFrameReassembler, StuffedFramesComeOutBetweenTheirMarkers) {
    const Bytes withEscapes = h("21AABBCC05");
    // Five bytes become ten: two markers, and an escape before each of AA, BB and CC.
    const Bytes stuffed = CH3_ByteStuffing::addByteStuffing(withEscapes);  // AA 21 CCAA CCBB CCCC 05 BB
    // A chunk is read out when the buffer ends in a real end marker. CC BB is an escaped data byte
    // and does not end a frame, whereas in CC CC BB the escape is used up by the second CC and BB
    // does. Without such an ending even a complete first frame waits for the re-check, and a
    // buffer that does not begin with AA is dropped whole, including a frame later in it.
    std::vector<Row> rows = {
        {"complete at once", {h("AA0102BB")}, {"0102"}, std::nullopt, ""},
        {"an escaped end byte waits", {h("AA01CCBB")}, {}, kCheck, "AA01CCBB"},
        {"an escaped escape completes", {h("AA01CCCCBB")}, {"01CC"}, std::nullopt, ""},
        {"two frames in one chunk", {h("AA01BBAA02BB")}, {"01", "02"}, std::nullopt, ""},
        {"a frame and the start of the next wait together", {h("AA01BBAA02")}, {}, kCheck, "AA01BBAA02"},
        {"garbage before a start marker is dropped", {h("0102AA03BB")}, {}, std::nullopt, ""},
        {"garbage, then a frame", {h("0102BB"), h("AA03BB")}, {"03"}, std::nullopt, ""},
        {"the escape split from its byte", {h("AA01CC"), h("BB02BB")}, {"01BB02"}, std::nullopt, ""},
        {"the escaped byte split from the rest", {h("AA01CCBB"), h("02BB")}, {"01BB02"}, std::nullopt, ""},
        {"an escape pair split across three chunks",
         {h("AA01CC"), h("CC"), h("BB")},
         {"01CC"},
         std::nullopt,
         ""},
        {"markers only wait for their re-read", {h("AABB")}, {}, kCheck, "AABB"},
        {"markers only, then a frame", {h("AABB"), h("AA0102BB")}, {"0102"}, std::nullopt, "", {0}},
        {"a frame with every escape", {stuffed}, {hex(withEscapes)}, std::nullopt, ""},
        {"two bytes wait", {h("AA01")}, {}, kCheck, "AA01"},
    };
    // The split points include the awkward ones: after byte 5 the first part ends in a bare
    // escape, and after byte 6 it ends in an escaped BB that must not be taken for the end marker.
    for (std::size_t k = 1; k < stuffed.size(); ++k) {
        rows.push_back({"split after byte " + std::to_string(k),
                        {slice(stuffed, 0, k), slice(stuffed, k, stuffed.size())},
                        {hex(withEscapes)},
                        std::nullopt,
                        ""});
    }
    runRows(Mode::Stuffed, rows);
}

TEST(BtFrameReassembler, StuffedBytesPastTheLimitAreDropped) {
    // The limit is 10 bytes. In the first row 6 + 6 = 12 bytes hold no complete frame, so all are
    // dropped and the overflow is flagged. In the second, 9 + 5 = 14 bytes yield the frame 01
    // first; the unfinished rest is dropped without the flag.
    const std::vector<Row> rows = {
        {"an unfinished frame outgrows the limit",
         {h("AA0102030405"), h("060708090A0B")},
         {},
         std::nullopt,
         "",
         {},
         true},
        {"complete frames in it are read first",
         {h("AA01BBAA0203040506"), h("0708090A0B")},
         {"01"},
         std::nullopt,
         ""},
        {"within the limit it waits", {h("AA0102030405")}, {}, kCheck, "AA0102030405"},
    };
    runRows(Mode::Stuffed, rows, 10);
}

TEST(BtFrameReassembler, DeadlinesDropOrReread) {
    // C11: an incomplete frame goes at its deadline, not before.
    CH3_BtFrameReassembler c(Mode::C11);
    auto step = c.feed(h("000002"), kStart);
    ASSERT_TRUE(step.deadline);
    // One millisecond early the re-check must change nothing: the bytes stay and the deadline is
    // still counted from the feed.
    step = c.recheck(*step.deadline - 1ms);
    EXPECT_EQ(hex(c.buffered()), "000002");
    EXPECT_EQ(step.deadline, kStart + vplatform::secondsToDuration(kClear));
    // A time equal to the deadline already counts as passed.
    step = c.recheck(kStart + vplatform::secondsToDuration(kClear));
    EXPECT_TRUE(c.buffered().empty());
    EXPECT_FALSE(step.deadline);
    EXPECT_TRUE(step.frames.empty());
    // Every chunk moves the deadline.
    c.feed(h("00"), kStart);
    // The deadline restarts from the later chunk, 1 s + 1.4 s after kStart, instead of staying at
    // 1.4 s.
    step = c.feed(h("00"), kStart + 1s);
    EXPECT_EQ(step.deadline, kStart + 1s + vplatform::secondsToDuration(kClear));

    // Stuffed: the re-read takes out the complete pieces of a buffer that did not end in a marker.
    CH3_BtFrameReassembler s(Mode::Stuffed);
    // Three pieces: empty markers, the frame 01 and an unfinished AA02. The buffer ends in 02, so
    // feed releases nothing.
    step = s.feed(h("AABBAA01BBAA02"), kStart);
    EXPECT_TRUE(step.frames.empty());
    EXPECT_EQ(step.deadline, kStart + 150ms);
    step = s.recheck(kStart + 150ms);
    ASSERT_EQ(step.frames.size(), 1u);
    EXPECT_EQ(hex(step.frames[0]), "01");
    // Pieces are numbered from zero in buffer order; the empty AABB is number 0 and is reported,
    // not returned as a frame.
    EXPECT_EQ(step.emptyPieces, std::vector<std::int32_t>{0});
    EXPECT_TRUE(s.buffered().empty()) << "an accepted piece empties the buffer, the partial one included";
    EXPECT_FALSE(step.deadline);

    // Markers alone are re-read and reported every 0.15 s while they stay.
    s.feed(h("AABB"), kStart);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        // Calling exactly at the deadline that the previous step set makes the re-check report
        // piece 0 again and move the deadline on by another 150 ms.
        step = s.recheck(kStart + i * 150ms);
        EXPECT_EQ(step.emptyPieces, std::vector<std::int32_t>{0});
        EXPECT_EQ(step.deadline, kStart + (i + 1) * 150ms);
    }
    // Closed empty pieces keep their numbers as more arrive behind them.
    step = s.feed(h("AABBAA01CC"), kStart + 1s);
    step = s.recheck(kStart + 2s);
    EXPECT_EQ(step.emptyPieces, (std::vector<std::int32_t>{0, 1}));
    // Clearing must also disarm the deadline, or a re-check would stay due for an empty buffer.
    s.clear();
    EXPECT_TRUE(s.buffered().empty());
    EXPECT_FALSE(s.deadline());
}

// A megabyte of the shortest frames in one chunk comes out whole, frame by frame.
TEST(BtFrameReassembler, OneMegabyteBurstOfMinimalFramesIsDrained) {
    struct Case {
        Mode mode;
        Bytes frame;     // as it arrives
        Bytes expected;  // as it comes out
    };
    // The shortest C11 frame has no data and is five bytes long; the shortest stuffed one here is
    // three. The counts are 1048576 / 5 = 209715 and 1048576 / 3 = 349525, so both bursts come to
    // 1048575 bytes.
    const Case cases[] = {
        {Mode::C11, c11(""), c11("")},
        {Mode::Stuffed, h("AA01BB"), h("01")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode == Mode::C11 ? "C11" : "stuffed");
        const std::size_t count = (1u << 20) / c.frame.size();
        Bytes burst;
        burst.reserve(count * c.frame.size());
        for (std::size_t i = 0; i < count; ++i) burst.insert(burst.end(), c.frame.begin(), c.frame.end());
        CH3_BtFrameReassembler r(c.mode);
        const auto step = r.feed(burst, kStart);
        // An ASSERT, since the loop below indexes the frames up to count.
        ASSERT_EQ(step.frames.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            // Compared by hand so that the first wrong frame ends the test, rather than reporting
            // hundreds of thousands of failures.
            if (hex(step.frames[i]) != hex(c.expected))
                FAIL() << "frame " << i << ": " << hex(step.frames[i]);
        }
        EXPECT_TRUE(r.buffered().empty());
        EXPECT_FALSE(step.deadline);
    }
}

}  // namespace
}  // namespace draviton
