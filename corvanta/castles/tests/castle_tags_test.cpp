/*
 * Checks that the tag dictionary keeps insertion order, matches keys exactly and survives a round
 * trip through a JSON value, and that the tag table hides card data meant for logs. The first test
 * works on the dictionary alone. The second passes a dictionary through the masking, then asks the
 * table about single tags, ending with the platform's own list of sensitive EMV tags.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvanta/castles/corvanta_castle_tag_table.h"
#include "corvanta/common/corvanta_castle_tags.h"
#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace vendamo {
namespace {

using vplatform::Value;

TEST(CorvantaCastleTagsTest, KeepsFirstOrderAndReplacesInPlace) {
    CorvantaCastleTags tags(8, 1);  // too small on purpose: growing must keep every entry readable
    tags.set("9F02", "000000001250");
    tags.set("5A", "4761739001010010");
    tags.set("9F02", "000000000100");
    tags.set("99", tags.find("5A").value());  // a value viewing the dictionary's own text
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags.toValue(),
              (Value{{"9F02", "000000000100"}, {"5A", "4761739001010010"}, {"99", "4761739001010010"}}));
    EXPECT_EQ(tags.find("9F02"), "000000000100");
    EXPECT_FALSE(tags.find("9f02")) << "tags are compared exactly";
    EXPECT_EQ(tags.toJson(), R"({"9F02":"000000000100","5A":"4761739001010010","99":"4761739001010010"})");
    EXPECT_EQ(CorvantaCastleTags::fromValue(tags.toValue()), tags);
    // Members that are not strings are left out: {"n":1,"s":"x"} keeps only s, and {"n":1} gives
    // an empty dictionary.
    EXPECT_TRUE(CorvantaCastleTags::fromValue(Value{{"n", 1}, {"s", "x"}}).contains("s"));
    EXPECT_EQ(CorvantaCastleTags::fromValue(Value{{"n", 1}}).size(), 0u);
}

TEST(CorvantaCastleTagsTest, LogsMaskCardTrackAndPinTags) {
    // A mask keeps the length of the value, so nine characters become nine stars. The lower-case
    // 5a must be masked too, although the dictionary compares tags exactly.
    const auto tags = CorvantaCastleTags::fromValue({{"5a", "4761739001010010"},
                                                     {"57", "4761D2512"},
                                                     {"99", "1234"},
                                                     {"DFAE04", "AB"},
                                                     {"9F02", "0100"}});
    EXPECT_EQ(CorvantaCastleTagTable::maskedForLog(tags), (Value{{"5a", "****************"},
                                                                 {"57", "*********"},
                                                                 {"99", "****"},
                                                                 {"DFAE04", "**"},
                                                                 {"9F02", "0100"}}));
    for (const char* tag :
         {"56", "57", "5A", "99", "5F20", "5F24", "9F1F", "9f20", "9F6B", "DFAE02", "DFAE04", "DFAE05"}) {
        EXPECT_TRUE(CorvantaCastleTagTable::isMaskedTag(tag)) << tag;
    }
    // DFAE03 lies between two masked tags, so matching by range would fail here. Empty, too short
    // and non-hex text must give false.
    for (const char* tag : {"9F02", "DFAE03", "5F25", "9F39", "", "5", "ZZ"})
        EXPECT_FALSE(CorvantaCastleTagTable::isMaskedTag(tag)) << tag;
    // Every tag the platform marks as card data is masked here too, in either case.
    for (const auto& row : vplatform::ber::emvSensitiveTags().rows()) {
        const std::string upper = vplatform::hex::number(row.tag, 2);
        const std::string lower = vplatform::hex::number(row.tag, 2, vplatform::hex::Case::Lower);
        EXPECT_TRUE(CorvantaCastleTagTable::isMaskedTag(upper)) << upper;
        EXPECT_TRUE(CorvantaCastleTagTable::isMaskedTag(lower)) << lower;
    }
}

}  // namespace
}  // namespace vendamo
