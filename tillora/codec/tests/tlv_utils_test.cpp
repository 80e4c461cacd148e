/*
 * Pins down the TLV helpers from the smallest step upwards: reading one tag or length field,
 * walking a run of items into dictionaries, data objects or tag records, and turning hexadecimal
 * text and records back into bytes. The walks go over one level and return the complete items
 * found before the data breaks off. The last tests cover the tag record itself, its default type
 * and the masking of its value when printed.
 */
#include "tillora/codec/tlv_utils.h"

#include <gtest/gtest.h>

using namespace vendamo;
using vplatform::Bytes;

TEST(TlvUtilsReaders, TagsAndLengths) {
    const struct {
        Bytes bytes;
        const char* tag;
        int count;
    } tags[] = {
        {{0xDF, 0xAE, 0x22, 0x01}, "dfae22", 3},
        {{0x5A, 0x08}, "5a", 1},
        {{0x9F, 0x02, 0x06}, "9f02", 2},
        {{0x1F, 0x81}, "1f81", 2},  // cut short: only the bytes that are there
    };
    // In DF AE 22 the low five bits of DF are all set, so more tag bytes follow; AE has its top
    // bit set and continues, 22 does not and ends the tag. 5A has other low bits and stands alone.
    for (const auto& t : tags) {
        int count = 0;
        EXPECT_EQ(TlvUtils::getTagNumBytes(t.bytes, &count), t.tag);
        EXPECT_EQ(count, t.count) << t.tag;
    }

    const struct {
        Bytes bytes;
        std::int32_t length;
        int count;
    } lengths[] = {
        {{0x81, 0xC8}, 200, 2},
        {{0x82, 0x01, 0x2C}, 300, 3},
        {{0x80}, 0, 1},
        {{0x7F}, 127, 1},
        {{0x84, 0x00, 0x01, 0x00, 0x00}, 65536, 5},
        {{0x85, 0, 0, 0, 0, 1}, -1, 6},           // more than four length bytes
        {{0x82, 0x01}, -1, 3},                    // cut short
        {{0x84, 0x80, 0x00, 0x00, 0x00}, -1, 5},  // beyond a signed 32-bit length
        {{0x81, 0x80}, 128, 2},
        {{0x81, 0xFF}, 255, 2},
        {{0x82, 0x01, 0x00}, 256, 3},
        {{0x82, 0xFF, 0xFF}, 65535, 3},
        {{0x83, 0x01, 0x00, 0x00}, 65536, 4},
    };
    // A first byte above 0x80 gives the number of length bytes in its low seven bits: 82 01 2C
    // means two bytes, 1 * 256 + 44 = 300. A failed read returns -1 but still counts the whole
    // declared field, so 82 01 counts 3 with just two bytes there. This differs from the tag
    // reader, which counts the bytes present.
    for (const auto& l : lengths) {
        int count = 0;
        EXPECT_EQ(TlvUtils::getLengthNumBytes(l.bytes, &count), l.length);
        EXPECT_EQ(count, l.count);
    }
}

// Each length form at its boundary: written by lenghToBytes, read back by the walk, and an item one
// value byte short ends the walk.
TEST(TlvUtilsWalk, LengthFormsAtEveryBoundary) {
    const struct {
        std::uint32_t length;
        Bytes field;
    } cases[] = {
        {127, {0x7F}},
        {128, {0x81, 0x80}},
        {255, {0x81, 0xFF}},
        {256, {0x82, 0x01, 0x00}},
        {65535, {0x82, 0xFF, 0xFF}},
        {65536, {0x83, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(TlvUtils::lenghToBytes(c.length), c.field);
        Bytes data{0x5A};
        data.insert(data.end(), c.field.begin(), c.field.end());
        data.resize(data.size() + c.length, 0x44);
        // A second item behind the long value shows that the walk lands exactly on the next tag; a
        // length misread by one byte would lose or garble it.
        data.insert(data.end(), {0x95, 0x01, 0x80});
        const auto values = TlvUtils::extractTagValuesSize(data);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values.at("5a"), Bytes(c.length, 0x44));
        EXPECT_EQ(values.at("95"), Bytes{0x80});
        // Cuts off the second item and the last value byte. For length 128 that leaves 1 + 2 + 128
        // - 1 = 130 bytes, with 127 of the value.
        data.resize(1 + c.field.size() + c.length - 1);
        EXPECT_TRUE(TlvUtils::extractTagValuesSize(data).empty());
    }
}

TEST(TlvUtilsWalk, DropsEmptyItemsAndKeepsTemplatesWhole) {
    // The closing 5A 00 is a well-formed item of length zero, and it gets no entry.
    const Bytes data = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x5A, 0x00};
    const auto values = TlvUtils::extractTagValuesSize(data);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values.at("9f02"), (Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00}));

    // A constructed item comes out as one entry holding its raw inner bytes; a repeated tag keeps
    // its last value in the dictionary but appears twice as data objects.
    const Bytes nested = {0xE1, 0x03, 0x5A, 0x01, 0x12, 0x95, 0x01, 0x01, 0x95, 0x01, 0x02};
    const auto dict = TlvUtils::extractTagValuesSize(nested);
    // The length 03 covers 5A 01 12, so the walk steps over the inner item and resumes at the
    // first 95.
    EXPECT_EQ(dict.at("e1"), (Bytes{0x5A, 0x01, 0x12}));
    EXPECT_EQ(dict.at("95"), Bytes{0x02});
    const auto objects = TlvUtils::extractTlvDataObjectsSize(nested);
    ASSERT_EQ(objects.size(), 3u);
    // Data objects keep the order of the input; index 0 is the E1 template.
    EXPECT_EQ(objects[1].tag(), "95");
    EXPECT_EQ(objects[1].value(), Bytes{0x01});
    EXPECT_EQ(objects[2].value(), Bytes{0x02});
}

TEST(TlvUtilsWalk, IccTagsCarryPrefixedTagAndHexValue) {
    const auto tags = TlvUtils::extractIccTagsSize(Bytes{0x9F, 0x02, 0x02, 0x12, 0x34});
    ASSERT_EQ(tags.size(), 1u);
    // Records carry the tag with "0x" in front, while the dictionary filled further down uses the
    // bare digits as keys.
    EXPECT_EQ(tags[0]->tag(), "0x9f02");
    EXPECT_EQ(tags[0]->value(), "1234");
    EXPECT_EQ(tags[0]->type(), CEXIccTagValueTypeAsciiHex);

    std::map<std::string, Bytes> objects;
    const auto both = TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(
        Bytes{0x9F, 0x02, 0x02, 0x12, 0x34, 0x5F, 0x2A, 0x02, 0x09, 0x78}, &objects);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]->tag(), "0x5f2a");
    EXPECT_EQ(objects.at("5f2a"), (Bytes{0x09, 0x78}));
}

// The records of one list share one block: a record kept after the list is gone must stay whole, and
// changing one must leave its neighbours alone.
TEST(TlvUtilsWalk, IccTagsOutliveTheirListOneByOne) {
    std::shared_ptr<CEXIccTag> kept;
    {
        // Two items with values around an empty one: 9F26 with 8 bytes, C1 with none, 9F10 with
        // 0x12 = 18 bytes, which become 36 hexadecimal digits.
        auto tags = TlvUtils::extractIccTagsSize(Bytes{0x9F, 0x26, 0x08, 1,    2,    3,    4,    5,    6,
                                                       7,    8,    0xC1, 0x00, 0x9F, 0x10, 0x12, 0x06, 0x01,
                                                       0x0A, 0x03, 0xA0, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        ASSERT_EQ(tags.size(), 2u);  // the empty C1 is left out
        tags[0]->setValue("changed");
        EXPECT_EQ(tags[1]->value(), "06010a03a000000f00000000000000000000");
        // Copying the pointer keeps this record alive when the list is destroyed at the end of the
        // block.
        kept = tags[1];
    }
    EXPECT_EQ(kept->tag(), "0x9f10");
    EXPECT_EQ(kept->value(), "06010a03a000000f00000000000000000000");
    EXPECT_TRUE(TlvUtils::extractIccTagsSize(Bytes{0xC1, 0x00}).empty());
}

TEST(TlvUtilsWalk, NeverReadsPastTheGivenSize) {
    // Declared lengths that overrun the buffer end the walk with what was complete before.
    const Bytes cases[] = {
        {0x9F, 0x02, 0x01, 0x11, 0x5A, 0x08, 0x12},
        {0x9F, 0x02, 0x01, 0x11, 0x5A, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x9F, 0x02, 0x01, 0x11, 0x9F},
        {0x9F, 0x02, 0x01, 0x11, 0x5A},
    };
    // After the complete 9F02 item the cases break off in turn: a value shorter than its length, a
    // length of 0xFFFFFFFF, a tag without its second byte, and a tag without a length.
    for (const auto& data : cases) {
        const auto items = TlvUtils::extractTlvDataObjectsSize(data);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].tag(), "9f02");
    }
    EXPECT_TRUE(TlvUtils::extractTagValuesSize({}).empty());
}

TEST(TlvUtilsHex, ConversionsAndLengthBytes) {
    EXPECT_EQ(TlvUtils::bytesToHexLength(Bytes{0x9F, 0x02}), "9f02");
    EXPECT_EQ(TlvUtils::bytesToHexLength(Bytes{}), "");
    EXPECT_EQ(TlvUtils::hexToBytes("ABC"), std::nullopt);
    // A pair that is not hexadecimal gives a zero byte instead of failing; an odd number of digits
    // gives no result.
    EXPECT_EQ(TlvUtils::hexToBytes("zz"), Bytes{0x00});
    EXPECT_EQ(TlvUtils::hexToBytes(""), Bytes{});
    EXPECT_EQ(TlvUtils::hexToBytes("9F02aB"), (Bytes{0x9F, 0x02, 0xAB}));

    EXPECT_EQ(TlvUtils::lenghToBytes(5), Bytes{0x05});
    EXPECT_EQ(TlvUtils::lenghToBytes(200), (Bytes{0x81, 0xC8}));
    EXPECT_EQ(TlvUtils::lenghToBytes(300), (Bytes{0x82, 0x01, 0x2C}));
    // 70000 is 1 * 65536 + 0x11 * 256 + 0x70, hence three length bytes after 0x83.
    EXPECT_EQ(TlvUtils::lenghToBytes(70000), (Bytes{0x83, 0x01, 0x11, 0x70}));

    const CEXIccTag amount("0x9f02", "000000001000");
    // The "0x" is dropped and the 12 digits become 6 bytes, with the length written between tag
    // and value.
    EXPECT_EQ(TlvUtils::tagToDataObject(amount),
              (Bytes{0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}));
    const CEXIccTag longValue("0x5f20", std::string(400, 'a'));
    const auto item = TlvUtils::tagToDataObject(longValue);
    // 400 digits are 200 bytes. That is above 127, so the length takes two bytes, 81 C8, after the
    // two of the tag.
    EXPECT_EQ(item.size(), 2u + 2u + 200u);
    EXPECT_EQ(item[2], 0x81);
    EXPECT_EQ(item[3], 200);
}

TEST(CEXIccTagRecord, DefaultsAndMaskedDump) {
    EXPECT_EQ(CEXIccTag().type(), CEXIccTagValueTypeAsciiHex);
    EXPECT_EQ(CEXIccTag("0x9f02", "1234").type(), CEXIccTagValueTypeAsciiHex);
    EXPECT_EQ(CEXIccTag::iccTagWithTagType("0x9f02", CEXIccTagValueTypeString)->type(),
              CEXIccTagValueTypeString);
    EXPECT_EQ(CEXIccTag("0x9f02", "000000001000").description(), "0x9f02:000000001000");
    EXPECT_EQ(CEXIccTag("0x5a", "4111111111111111").description(), "0x5a:****************");
    // The mask covers all 21 characters, the separator "d" included, and keeps the length of the
    // text visible.
    EXPECT_EQ(CEXIccTag("0x57", "4111111111111111d2512").description(), "0x57:*********************");
    EXPECT_EQ(CEXIccTag("5A", "41").description(), "5A:**");
}

// Track data, the PAN, PIN data, the cardholder's name and the expiry are masked in any spelling of
// their tag; other and malformed tags are not.
TEST(CEXIccTagRecord, SensitiveTagsInAnySpelling) {
    const std::pair<const char*, bool> tags[] = {
        {"56", true},   {"57", true},     {"5a", true},    {"0x5A", true},     {"99", true},
        {"9F1F", true}, {"0x9f20", true}, {"9f6b", true},  {"5F20", true},     {"0x5f24", true},
        {"9F0B", true}, {"5F25", false},  {"9F02", false}, {"5F2A", false},    {"", false},
        {"0x", false},  {"5Z", false},    {"9f6", false},  {"0x9f6bz", false}, {"9F6B9F6B9F", false},
    };
    for (const auto& [tag, sensitive] : tags) {
        SCOPED_TRACE(tag);
        // "0x" leaves no digits, "5Z" has a character that is not hexadecimal, and "9F6B9F6B9F"
        // exceeds the limit of eight digits. "9f6" parses, but as the number 0x9F6, a different
        // tag from 9F6B.
        EXPECT_EQ(CEXIccTag::isSensitiveTag(tag), sensitive);
    }
}
