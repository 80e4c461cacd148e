// The utilities that write into the caller's byte buffer: one byte replaced, a range copied, and
// every position or range outside the buffers refused without a write.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/tests/codec_test_support.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using draviton::codec_test::h;
using draviton::codec_test::hex;
using draviton::codec_test::util;

using vplatform::Bytes;

// Each case starts from a fresh 01 02 03, so the `after` text shows both the changed byte and the
// untouched neighbours. Index 2 is the last valid one; 3 equals the size and is the first refused.
// INT_MIN and INT_MAX cover the ends of the index type.
TEST(UtilityBytes, ReplaceByteAtIndex) {
    struct Case {
        std::int32_t index;
        bool done;
        std::string after;
    };
    const Case cases[] = {
        {0, true, "EE0203"},   {2, true, "0102EE"},        {1, true, "01EE03"},        {3, false, "010203"},
        {-1, false, "010203"}, {INT_MIN, false, "010203"}, {INT_MAX, false, "010203"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        Bytes data = h("010203");
        vplatform::LogCapture log;
        EXPECT_EQ(util().replaceByteAtIndexIndexByteValue(data, c.index, 0xEE), c.done);
        EXPECT_EQ(hex(data), c.after);
        // Ties the log to the result: the error line must appear for a refused index and must be
        // absent after a successful write.
        EXPECT_EQ(log.contains("Error at replaceByteAtIndex:index:byteValue:"), !c.done);
    }
    // An empty buffer has no valid position, so even index 0 is refused.
    Bytes empty;
    EXPECT_FALSE(util().replaceByteAtIndexIndexByteValue(empty, 0, 0xEE));
}

TEST(UtilityBytes, DataArrayCopyRanges) {
    struct Case {
        const char* what;
        std::string source;
        std::int32_t sourceIndex;
        std::int32_t destinationIndex;
        std::int32_t length;
        bool done;
        std::string after;  // the destination, which starts as 00 00 00 00
    };
    // A range may end exactly at a buffer's end: two bytes written at index 2 of a four-byte
    // destination reach 4 and pass, while three reach 5 and fail. An index equal to the size is
    // accepted with length 0, but one beyond it is refused even when nothing would be copied.
    const Case cases[] = {
        {"whole source to the start", "A1A2A3", 0, 0, 3, true, "A1A2A300"},
        {"a middle range to the end", "A1A2A3A4", 1, 2, 2, true, "0000A2A3"},
        {"one byte into the last place", "A1", 0, 3, 1, true, "000000A1"},
        {"nothing at the very end", "A1", 1, 4, 0, true, "00000000"},
        {"past the destination's end", "A1A2A3", 0, 2, 3, false, "00000000"},
        {"past the source's end", "A1A2", 1, 0, 2, false, "00000000"},
        {"a negative length", "A1A2", 0, 0, -1, false, "00000000"},
        {"a negative source index", "A1A2", -1, 0, 1, false, "00000000"},
        {"a negative destination index", "A1A2", 0, -1, 1, false, "00000000"},
        {"an index that overflows with the length", "A1A2", INT_MAX, 0, INT_MAX, false, "00000000"},
        {"a source index past an empty source", "", 1, 0, 0, false, "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes destination(4, 0x00);
        vplatform::LogCapture log;
        EXPECT_EQ(util().dataArrayCopySourceIndexDestinationArrayDestinationIndexLength(
                      h(c.source), c.sourceIndex, destination, c.destinationIndex, c.length),
                  c.done);
        EXPECT_EQ(hex(destination), c.after);
        EXPECT_EQ(log.contains("Error at dataArrayCopy"), !c.done);
    }
}

TEST(UtilityBytes, DataArrayCopyFromTheStartAndWithinOneBuffer) {
    // Four of the five source bytes fill the destination exactly. Asking for five is too many for
    // the destination, and asking for two is too many for a one-byte source.
    Bytes destination = h("00000000");
    EXPECT_TRUE(util().dataArrayCopyDestinationArrayLength(h("B1B2B3B4B5"), destination, 4));
    EXPECT_EQ(hex(destination), "B1B2B3B4");
    EXPECT_FALSE(util().dataArrayCopyDestinationArrayLength(h("B1B2B3B4B5"), destination, 5));
    EXPECT_FALSE(util().dataArrayCopyDestinationArrayLength(h("B1"), destination, 2));
    EXPECT_EQ(hex(destination), "B1B2B3B4");

    // Overlapping ranges of one buffer, both ways, read as they were before the copy.
    Bytes forward = h("0102030405");
    // Copies 01 02 03 04 one place up. A plain loop from low to high index would read bytes it had
    // just written and give 01 01 01 01 01.
    EXPECT_TRUE(
        util().dataArrayCopySourceIndexDestinationArrayDestinationIndexLength(forward, 0, forward, 1, 4));
    EXPECT_EQ(hex(forward), "0101020304");
    Bytes backward = h("0102030405");
    // The opposite shift needs the opposite order: a loop from high to low would spread the final
    // 05 over the whole buffer.
    EXPECT_TRUE(
        util().dataArrayCopySourceIndexDestinationArrayDestinationIndexLength(backward, 1, backward, 0, 4));
    EXPECT_EQ(hex(backward), "0203040505");
}

}  // namespace
}  // namespace draviton
