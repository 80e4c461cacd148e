/*
 * Checks the map-byte payload format in both directions: building from a list of values, and
 * decoding by a list of field names and lengths. A header byte carries the ack flag in its high
 * half and the number of map bytes in its low half; each set bit, highest first, marks a field
 * that follows. The builder puts one more byte, 10, in front of the header. The decoder's input
 * starts at the header, so the last test drops that byte before it feeds built bytes back.
 */
#include "kespa/channel/codec/ch3_mapping_byte_command_format.h"

#include <gtest/gtest.h>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/tests/codec_test_support.h"
#include "platform/core/log.h"

using namespace draviton;
using vplatform::Value;

namespace {

using draviton::codec_test::h;
using draviton::codec_test::hex;

using Format = CH3_MappingByteCommandFormat;

TEST(MappingBytes, Building) {
    struct Case {
        const char* name;
        Value fields;
        bool ack;
        std::string expected;
    };
    Value nine = Value::array();
    // Entries 0 to 7 are empty, so the value is entry 8: its bit is the highest of the second map
    // byte, and the maps read 00 80.
    for (int i = 0; i < 8; ++i) nine.push_back("");
    nine.push_back("AB");
    Value sixteenFirstOnly = Value::array();
    sixteenFirstOnly.push_back(Value::binary({0x01}));
    for (int i = 1; i < 17; ++i) sixteenFirstOnly.push_back("");
    const Case cases[] = {
        {"no list", Value(), false, "100100"},
        {"empty list with ack", Value::array(), true, "101100"},
        {"mixed entries", Value{"0A0B", "", Value::binary({0xCC}), 5, "1"}, false,
         "1001"
         "A8"
         "0A0B"
         "CC"
         "01"},
        {"ninth entry only", nine, false,
         "1002"
         "0080"
         "AB"},
        // Zero map bytes inside the announced count are written, so the reader finds the fields.
        {"first of seventeen", sixteenFirstOnly, true,
         "1013"
         "800000"
         "01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(Format::buildMappingByteCommandFormatIsRequireAck(c.fields, c.ack)), c.expected)
            << c.name;
    // 41 entries are one more than five map bytes can mark, and the builder then returns nothing
    // and logs the limit.
    Value tooMany = Value::array();
    for (int i = 0; i < 41; ++i) tooMany.push_back("01");
    vplatform::LogCapture logs;
    EXPECT_TRUE(Format::buildMappingByteCommandFormatIsRequireAck(tooMany, false).empty());
    EXPECT_TRUE(logs.contains("at most 40"));
}

TEST(MappingBytes, DecodingTable) {
    // A positive number is a fixed length in bytes, and -1 means that a length byte comes before
    // the value: in the first case 0A0B fills a, and 02CCDD gives b as CCDD.
    const Value fields = Value::parse(R"([{"a": 2}, {"b": -1}, {"c": 1}, {"d": 1}])");
    struct Case {
        const char* name;
        std::string payload;
        Value expected;
    };
    const Case cases[] = {
        {"all present",
         "01"
         "F0"
         "0A0B"
         "02CCDD"
         "01"
         "02",
         Value{{"isRequireAck", false}, {"a", "0A0B"}, {"b", "CCDD"}, {"c", "01"}, {"d", "02"}}},
        {"ack and two map bytes",
         "12"
         "50"
         "00"
         "00"
         "07",
         Value{{"isRequireAck", true}, {"b", ""}, {"d", "07"}}},
        {"no map bytes",
         "00"
         "FF",
         Value{{"isRequireAck", false}}},
        {"empty variable field",
         "01"
         "40"
         "00",
         Value{{"isRequireAck", false}, {"b", ""}}},
        {"field past the end stops the walk",
         "01"
         "B0"
         "0A",
         Value{{"isRequireAck", false}}},
        {"map bytes missing",
         "03"
         "F0",
         Value{{"isRequireAck", false}}},
        {"bits beyond the list ignored",
         "01"
         "0F"
         "",
         Value{{"isRequireAck", false}}},
    };
    for (const auto& c : cases) {
        const auto r = Format::decodeMappingByteCommandFormatDataKeyAndLengthArray(h(c.payload), fields);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.expected) << c.name;
    }
    // A header with no byte after it gives no result at all, unlike 03F0 above, which still yields
    // the ack flag.
    EXPECT_FALSE(Format::decodeMappingByteCommandFormatDataKeyAndLengthArray(h("01"), fields));
}

TEST(MappingBytes, BuiltPayloadDecodesBack) {
    Value values = Value::array();
    Value fields = Value::array();
    for (int i = 0; i < 20; ++i) {
        const bool present = i % 3 == 0;
        // A present value has 1 + i % 4 bytes, the length its field declares below; i = 3 gives
        // eight digits D, four bytes. An empty value leaves its map bit clear.
        std::string v = present ? std::string(2 * (1 + i % 4), static_cast<char>('A' + i % 6)) : "";
        values.push_back(v);
        fields.push_back(Value{{"f" + std::to_string(i), 1 + i % 4}});
    }
    const auto built = Format::buildMappingByteCommandFormatIsRequireAck(values, true);
    const auto decoded = Format::decodeMappingByteCommandFormatDataKeyAndLengthArray(
        std::span(built).subspan(1), fields);  // the reader's payload starts at the header
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)["isRequireAck"], true);
    for (int i = 0; i < 20; ++i) {
        const std::string key = "f" + std::to_string(i);
        if (i % 3 == 0)
            EXPECT_EQ((*decoded)[key], values[i]) << key;
        else
            EXPECT_FALSE(decoded->contains(key)) << key;
    }
}

}  // namespace
