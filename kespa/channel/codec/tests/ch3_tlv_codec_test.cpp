/*
 * Drives the TLV codec from hex text to its several results and back. Parsing gives a dictionary,
 * where a repeated tag keeps its last value, a list with one entry per occurrence, or an index
 * that also records how the walk ended. These results treat damaged data differently, and the
 * tables set the differences side by side. The build tests cover length fields and refusals. The
 * later tests cover templates, tag lists, status bits and named card data, and compare lookups on
 * the index with the decoded dictionary for the same inputs.
 */
#include "kespa/channel/codec/ch3_tlv_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/tests/codec_test_support.h"
#include "platform/core/log.h"

using namespace draviton;
using vplatform::Bytes;
using vplatform::Value;

namespace {

using draviton::codec_test::h;
using draviton::codec_test::hex;
using draviton::codec_test::util;

// Format 0 stores the values alone and format 1 the whole TLVs. The result is turned into a Value
// so that one comparison covers the complete dictionary, extra tags included.
Value parse(std::string_view hexText, int format) {
    const Bytes b = h(hexText);
    return CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(
               b.data(), static_cast<int>(b.size()), format)
        .toValue();
}

// Each pair becomes an object of its own with one key, so a tag that occurs twice stays as two
// entries, which a single object could not hold.
Value list(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Value out = Value::array();
    for (const auto& [k, v] : entries) out.push_back(Value{{k, v}});
    return out;
}

// The reader protocol's length forms end at two length bytes: each boundary up to 65535 reads, and
// 65536 (three length bytes) is malformed.
TEST(TlvParse, LengthFormsAtEveryBoundary) {
    const struct {
        std::size_t length;
        const char* field;
        bool read;
    } cases[] = {
        {127, "7F", true},     {128, "8180", true},     {255, "81FF", true},
        {256, "820100", true}, {65535, "82FFFF", true}, {65536, "83010000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string value(2 * c.length, 'A');
        const std::string tlv = std::string("DF8315") + c.field + value;
        const Value dict = CH3_TlvCodec::convertTlvHexStringToDict(tlv).toValue();
        const Value entries = CH3_TlvCodec::convertTlvHexStringToArrayOfDict(tlv);
        // The list has an entry even when the length is malformed; the count is asserted first
        // because entries[0] is read in both branches.
        ASSERT_EQ(entries.size(), 1u);
        if (c.read) {
            EXPECT_EQ(dict, (Value{{"DF8315", value}}));
            EXPECT_EQ(entries[0]["DF8315"], value);
            EXPECT_EQ(CH3_TlvCodec::filterTlvIncludeTags(tlv, {"DF8315"}), tlv);
        } else {
            // For 65536 bytes the field is 83 01 00 00: the dictionary drops the TLV, while the
            // list still reports its tag with an empty text.
            EXPECT_EQ(dict, Value::object());
            EXPECT_EQ(entries[0]["DF8315"], "");
        }
        // One value byte short: dropped from the dictionary, kept cut in the list.
        const std::string cut = tlv.substr(0, tlv.size() - 2);
        EXPECT_EQ(CH3_TlvCodec::convertTlvHexStringToDict(cut).toValue(), Value::object());
        if (c.read) {
            // Two digits fewer are one byte fewer, so for length 127 the list returns the 126
            // bytes that are present.
            EXPECT_EQ(CH3_TlvCodec::convertTlvHexStringToArrayOfDict(cut)[0]["DF8315"], value.substr(2));
        }
    }
}

TEST(TlvParse, DictionaryAndListTable) {
    struct Case {
        const char* name;
        std::string input;
        Value dict0;  // format 0
        Value entries;
    };
    // The two results part on damaged input: 9F020600 announces six bytes and has one, so the
    // dictionary is empty and the list holds 00. A zero byte where a tag should start ends the
    // data for both, but zeros inside an announced value, as in 9F0203000000, are data.
    const Case cases[] = {
        {"trailing tag without length",
         "9F0206000000001000"
         "5A081122334455667788"
         "11",
         Value{{"9F02", "000000001000"}, {"5A", "1122334455667788"}},
         list({{"9F02", "000000001000"}, {"5A", "1122334455667788"}, {"11", ""}})},
        {"zero fill ends the data",
         "9F0206000000001000"
         "0000",
         Value{{"9F02", "000000001000"}}, list({{"9F02", "000000001000"}})},
        {"exact value", "9F0203000000", Value{{"9F02", "000000"}}, list({{"9F02", "000000"}})},
        {"value cut short", "9F020600", Value::object(), list({{"9F02", "00"}})},
        {"zero length", "DF4500", Value{{"DF45", ""}}, list({{"DF45", ""}})},
        {"duplicate tag", "5A01115A0122", Value{{"5A", "22"}}, list({{"5A", "11"}, {"5A", "22"}})},
        {"repeats keep their first place",
         "5A0111"
         "9F020101"
         "57010C"
         "9F020102"
         "5A0122",
         Value{{"5A", "22"}, {"9F02", "02"}, {"57", "0C"}},
         list({{"5A", "11"}, {"9F02", "01"}, {"57", "0C"}, {"9F02", "02"}, {"5A", "22"}})},
        {"multi-byte tags sharing leading bytes", "1F0101011F810101AA",
         Value{{"1F01", "01"}, {"1F8101", "AA"}}, list({{"1F01", "01"}, {"1F8101", "AA"}})},
        {"one-byte long length",
         "DF8315"
         "8180" +
             std::string(256, 'A'),
         Value{{"DF8315", std::string(256, 'A')}}, list({{"DF8315", std::string(256, 'A').c_str()}})},
        {"multi-byte tag cut at the end", "DF83", Value::object(), list({{"DF83", ""}})},
        {"indefinite length is malformed", "5A80112233", Value::object(), list({{"5A", ""}})},
        {"constructed tag stays flat", "E1055A03112233", Value{{"E1", "5A03112233"}},
         list({{"E1", "5A03112233"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.input, 0), c.dict0);
        EXPECT_EQ(CH3_TlvCodec::convertTlvHexStringToArrayOfDict(c.input), c.entries);
        // The dictionary's own lookups give the same entries.
        const auto dict = CH3_TlvCodec::convertTlvDataToDict(h(c.input));
        // Equal sizes, together with each expected tag being found below, rule out an extra entry
        // as well as a missing one.
        EXPECT_EQ(dict.size(), c.dict0.size());
        for (const auto& [tag, value] : c.dict0.items()) {
            EXPECT_TRUE(dict.contains(tag)) << tag;
            EXPECT_EQ(dict.text(tag), value) << tag;
        }
    }
}

// Lookups find the texts the dictionary writes (upper case, whole tags) and nothing else; a copy keeps
// the record after the parse's own result is gone; format 1 gives the whole TLVs.
TEST(TlvParse, DictionaryLookupsAndCopies) {
    // The optional lets the copy be assigned inside the block and read after parsed has been
    // destroyed.
    std::optional<CH3_TlvDictionary> kept;
    {
        const auto parsed = CH3_TlvCodec::convertTlvHexStringToDict("5A0111DF83150122DF8315013357021234");
        kept = parsed;
    }
    const CH3_TlvDictionary& dict = *kept;
    EXPECT_EQ(dict.size(), 3u);
    EXPECT_EQ(dict.text("DF8315"), "33");
    EXPECT_EQ(dict.text("57"), "1234");
    const auto bytes = dict.bytes("57");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), h("1234"));
    // These are near misses: lower case, a leading part of DF8315, an odd number of digits, a tag
    // with its length byte, no digits and letters that are not hex. text answers with an empty
    // string here just as it does for a zero-length value, so contains is needed to tell the two
    // apart.
    for (const char* absent : {"5a", "df8315", "DF83", "DF831", "5A01", "", "ZZ", "9F02"}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(dict.contains(absent));
        EXPECT_EQ(dict.text(absent), "");
        EXPECT_FALSE(dict.bytes(absent));
    }
    EXPECT_TRUE(ch3_value::has(dict, "5A"));
    EXPECT_EQ(ch3_value::text(dict, "5A"), "11");
    // 5A comes twice, and format 1 returns the last occurrence with its own tag and length,
    // 5A0144, not a join of the two.
    const Bytes record = h("5A0111DF831501225A0144");
    const auto whole = CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(
        record.data(), static_cast<std::int32_t>(record.size()), 1);
    EXPECT_EQ(whole.text("5A"), "5A0144");
    EXPECT_EQ(whole.text("DF8315"), "DF83150122");
    EXPECT_TRUE(CH3_TlvDictionary().empty());
    EXPECT_EQ(CH3_TlvDictionary().size(), 0u);
}

// Records of any length, and tags longer than eight bytes, keep the one rule: first places kept and
// later values winning.
TEST(TlvParse, LongRecordsAndLongTagsGiveTheSameDictionary) {
    // The low five bits of DF are all set, so the tag goes on; each 81 has its top bit set and
    // continues it, and 01 ends it.
    const std::string longTag = "DF8181818181818101";  // nine bytes
    for (const bool withLongTag : {false, true}) {
        for (const int items : {64, 65, 100, 255}) {
            SCOPED_TRACE(std::to_string(items) + (withLongTag ? " items, a long tag" : " items"));
            std::string hex;
            Value want = Value::object();
            for (int i = 0; i < items; ++i) {
                char tag[12], value[12];
                // The second byte runs from 01 to 28 in hex, below 80, so each tag ends after two
                // bytes. With 100 items DF01 is written at i = 0, 40 and 80, and its final value
                // is 50, the hex form of 80.
                std::snprintf(tag, sizeof tag, "DF%02X", 1 + i % 40);  // every tag from the 41st on repeats
                // i is 254 at most, so two digits hold it and the length byte 01 written below is
                // right.
                std::snprintf(value, sizeof value, "%02X", i);
                hex += std::string(tag) + "01" + value;
                want[tag] = value;  // a repeat keeps the first place, as the parser must
            }
            if (withLongTag) {
                hex += longTag + "01EE";
                want[longTag] = "EE";
            }
            EXPECT_EQ(parse(hex, 0), want);
        }
    }
}

// Thousands of distinct tags, every one of them repeated later: each keeps the place of its first
// occurrence and the value of its last. Tags longer than eight bytes that share their last eight bytes
// (and so their number) stay apart.
TEST(TlvParse, RepeatsAmongThousandsOfTagsAndTagsOfOneNumber) {
    std::string hex;
    Value want = Value::object();
    constexpr int kTags = 1000;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kTags; ++i) {
            char tag[12], value[12];
            // The middle byte, 81 to 88, keeps its top bit set and the last byte stays below 80,
            // so every tag has three bytes: i = 0 gives DF8100 and i = 999 gives DF8867.
            std::snprintf(tag, sizeof tag, "DF%02X%02X", 0x81 + i / 0x80, i % 0x80);
            // The second round writes values 1000 higher than the first, so DF8100 starts as 0000
            // and must end as 03E8.
            std::snprintf(value, sizeof value, "%04X", round * kTags + i);
            hex += std::string(tag) + "02" + value;
            want[tag] = value;
        }
    }
    // The two tags differ only in the first of their nine bytes. A parser that compared just the
    // last eight would merge them into one entry, and BB, which stands between AA and CC, would be
    // lost.
    const std::string tagA = "9F8181818181818101", tagB = "DF8181818181818101";
    hex += tagA + "01AA" + tagB + "01BB" + tagA + "01CC";
    want[tagA] = "CC";
    want[tagB] = "BB";
    EXPECT_EQ(parse(hex, 0), want);
}

TEST(TlvParse, LongFormLengthsAndEntryPoints) {
    // 82 01 00 announces 256 bytes; with only 255 present nothing is stored.
    const std::string v256(512, '1');
    EXPECT_EQ(parse("C4820100" + v256, 0)["C4"], v256);
    EXPECT_TRUE(parse("C4820100" + v256.substr(2), 0).empty());
    EXPECT_EQ(parse("5A021122", 1), (Value{{"5A", "5A021122"}}));
    // An unknown format yields an empty dictionary; it does not fall back to format 0 or 1.
    EXPECT_TRUE(parse("5A021122", 2).empty());
    // A null pointer is accepted even with a length that is not zero, and reads as no data.
    EXPECT_TRUE(CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLength(nullptr, 5).empty());
    // Lower-case input is accepted, but the dictionary names the tag in upper case.
    EXPECT_EQ(CH3_TlvCodec::convertTlvHexStringToDict("5a021122").toValue(), (Value{{"5A", "1122"}}));
    EXPECT_TRUE(CH3_TlvCodec::convertTlvHexStringToDict("").empty());
    EXPECT_EQ(CH3_TlvCodec::convertTlvDataToDict(h("5A021122")).toValue(), (Value{{"5A", "1122"}}));
    EXPECT_EQ(CH3_TlvCodec::convertTlvToDict(Value{{"tlvData", Value::binary(h("5A021122"))}}).toValue(),
              (Value{{"5A", "1122"}}));
    // This entry point takes tlvData as binary; the same TLV given as text produces an empty
    // dictionary.
    EXPECT_TRUE(CH3_TlvCodec::convertTlvToDict(Value{{"tlvData", "5A021122"}}).empty());
    // A single digit does not make a byte, so there is no tag to list.
    EXPECT_TRUE(CH3_TlvCodec::convertTlvHexStringToArrayOfDict("5").empty());
}

TEST(TlvFilter, KeepsWholeTlvsOfTheListedTagsInOrder) {
    const std::string data =
        "9F0203000001"
        "DF4500"
        "5A021122"
        "9C0100";
    // A TLV without a value is still a match and comes out as its tag and length bytes.
    EXPECT_EQ(CH3_TlvCodec::filterTlvIncludeTags(data, {"DF45"}), "DF4500");
    // The result follows the order of the data, not of the tag list: 9C is asked for first and
    // comes out last.
    EXPECT_EQ(CH3_TlvCodec::filterTlvIncludeTags(data, {"9C", "9F02"}),
              "9F0203000001"
              "9C0100");
    EXPECT_EQ(CH3_TlvCodec::filterTlvIncludeTags(data, {"df45"}), "");  // exact comparison
    EXPECT_EQ(CH3_TlvCodec::filterTlvIncludeTags("", {"DF45"}), "");
}

TEST(TlvBuild, LengthFieldsOfOneTlvAndOfADictionary) {
    // A refusal gets a text of its own, so it cannot be mistaken for hex output.
    const auto tlv = [](const char* tag, const Value& v) {
        const auto out = util().getTlvDataValue(tag, v);
        return out ? hex(*out) : std::string("<none>");
    };
    EXPECT_EQ(tlv("9F02", "000000001000"), "9F0206000000001000");
    EXPECT_EQ(tlv("9F02", " 000000001000 "), "9F0206000000001000");  // text is trimmed
    EXPECT_EQ(tlv("DF45", Value()), "DF4500");
    EXPECT_EQ(tlv("5A", Value::binary({1, 2})), "5A020102");
    EXPECT_EQ(tlv("5A", "123"),
              "5A02"
              "0123");  // odd text: the length counts the bytes written
    // A number is refused, whereas the null Value above builds a zero-length TLV.
    EXPECT_EQ(tlv("DF01", 5), "<none>");
    // At 127 the two builders differ: getTlvDataValue writes 82 00 7F, and the dictionary builder
    // checked below writes 7F. Both fields announce 127 bytes, but the output is not the same, so
    // a shared length helper would break one of the two tables.
    const std::pair<std::size_t, const char*> lengths[] = {{126, "7E"},   {127, "82007F"}, {128, "8180"},
                                                           {255, "81FF"}, {256, "820100"}, {65535, "82FFFF"}};
    for (const auto& [n, field] : lengths) {
        const auto out = util().getTlvDataValue("C4", Value::binary(Bytes(n, 0xAB)));
        ASSERT_TRUE(out) << n;
        // The tag C4 is one byte, so the length field starts at offset 1 and spans half as many
        // bytes as field has digits. For 256 that is three bytes, and the whole TLV has 1 + 3 +
        // 256 = 260.
        EXPECT_EQ(hex(Bytes(out->begin() + 1, out->begin() + 1 + std::string(field).size() / 2)), field) << n;
        EXPECT_EQ(out->size(), 1 + std::string(field).size() / 2 + n) << n;
    }
    vplatform::LogCapture logs;
    EXPECT_FALSE(util().getTlvDataValue("C4", Value::binary(Bytes(65536, 0))));  // no silent truncation
    EXPECT_FALSE(logs.lines().empty());

    const std::pair<std::size_t, std::string> dictLengths[] = {{127, "7F"}, {128, "8180"}, {256, "820100"}};
    for (const auto& [n, field] : dictLengths) {
        const std::string value(n * 2, 'A');
        EXPECT_EQ(CH3_TlvCodec::convertTlvDictToHexString(Value{{"DF8315", value}}), "DF8315" + field + value)
            << n;
    }
    // 131072 digits are 65536 bytes, one more than two length bytes can announce, and the result
    // is empty.
    EXPECT_EQ(CH3_TlvCodec::convertTlvDictToHexString(Value{{"C4", std::string(131072, 'A')}}), "");
    EXPECT_EQ(CH3_TlvCodec::convertTlvDictToHexString(Value::object()), "");
}

TEST(TlvBuild, EncodeTlvRefusesOddTagsAndValues) {
    EXPECT_EQ(util().encodeTlv(Value{{"9F02", "000000001000"}, {"5A", Value::binary({0x11, 0x22})}}),
              "9F0206000000001000"
              "5A021122");
    // An odd number of digits is refused here, in the tag as in the value below, while
    // getTlvDataValue pads 123 to 0123.
    EXPECT_EQ(util().encodeTlv(Value{{"9F0", "00"}}), "");
    EXPECT_EQ(util().encodeTlv(Value{{"9F02", "000"}}), "");
    EXPECT_EQ(util().encodeTlv(Value{{"9F02", Value::binary({1, 2, 3})}}), "");
    // The 9F02 entry is valid, yet it is not returned alone: one refused entry empties the whole
    // result.
    EXPECT_EQ(util().encodeTlv(Value{{"9F02", "00"}, {"5A", true}}), "");
    EXPECT_EQ(util().encodeTlv(Value::object()), "");
}

TEST(TlvLists, TemplatesTagsAndDol) {
    EXPECT_EQ(CH3_UtilityController::decodeTlv_TemplateTag61("6103AABBCC6102DDEE"),
              (std::vector<std::string>{"AABBCC", "DDEE"}));
    // An empty template keeps its place as an empty string, but one whose value is cut short, like
    // 6105AA below, is left out.
    EXPECT_EQ(CH3_UtilityController::decodeTlv_TemplateTag61("6100"
                                                             "6101AA"),
              (std::vector<std::string>{"", "AA"}));
    EXPECT_EQ(CH3_UtilityController::decodeTlv_TemplateTag61("6105AA"), std::vector<std::string>{});
    // A zero byte ends the tag list, so the 5A after it is not returned. A tag cut by the end of
    // the text, such as 9F alone, is returned as it stands.
    EXPECT_EQ(util().decodeTagsString("9F0295DF831500"
                                      "5A"),
              (std::vector<std::string>{"9F02", "95", "DF8315"}));
    EXPECT_EQ(util().decodeTagsString("9F"), (std::vector<std::string>{"9F"}));

    // Validation only reports: df99 is named as invalid and is still written into dolString, in
    // the letter case it was given in.
    const Value dol =
        CH3_TlvCodec::convertTagArrayToDolDataIsRequireTagValidation({"9F02", "df99", "95"}, true);
    EXPECT_EQ(dol, (Value{{"invalidTag", "df99"}, {"dolString", "9F02df9995"}}));
    // 9f02 is not reported, so the check ignores letter case; several invalid tags are joined with
    // commas in the order given.
    EXPECT_EQ(CH3_TlvCodec::convertTagArrayToDolDataIsRequireTagValidation({"DF99", "9f02", "XX"},
                                                                           true)["invalidTag"],
              "DF99,XX");
    // With validation off, the DF99 reported above goes unreported.
    EXPECT_EQ(CH3_TlvCodec::convertTagArrayToDolDataIsRequireTagValidation({"DF99"}, false)["invalidTag"],
              "");
    EXPECT_EQ(CH3_TlvCodec::convertTagArrayToDolDataIsRequireTagValidation({}, true),
              (Value{{"invalidTag", ""}, {"dolString", ""}}));
}

TEST(TlvTexts, TvrAndTsiBits) {
    // Bit 8 is the highest bit of a byte: 80 in the first byte gives Byte 1 Bit 8, and 41 in the
    // fifth gives bits 7 and 1, the higher one first.
    EXPECT_EQ(util().decodeTag95("8000000000"),
              (std::vector<std::string>{"Byte 1 Bit 8 Offline data authentication was not performed"}));
    EXPECT_EQ(util().decodeTag95("0000000041"),
              (std::vector<std::string>{"Byte 5 Bit 7 Issuer authentication failed", "Byte 5 Bit 1 RFU"}));
    EXPECT_EQ(util().decodeTag95("0000000000").size(), 0u);
    // Five bytes of eight bits make 40 texts, so reserved bits are reported too.
    EXPECT_EQ(util().decodeTag95("FFFFFFFFFF").size(), 40u);
    // Input shorter than five bytes is decoded for the bytes it has.
    EXPECT_EQ(util().decodeTag95("80"),
              (std::vector<std::string>{"Byte 1 Bit 8 Offline data authentication was not performed"}));
    // 04 is bit 3 of the first byte and 20 is bit 6 of the second. The character U+FFFC before RFU
    // is part of the expected text and has to match.
    EXPECT_EQ(
        util().decodeTag9B("0420"),
        (std::vector<std::string>{"Byte 1 Bit 3 Script processing was performed", "Byte 2 Bit 6 \uFFFCRFU"}));
}

TEST(TlvCardData, NamedEntries) {
    struct Case {
        const char* input;
        Value expectedSubset;
        std::vector<std::string> absent;
    };
    // The name of C3 depends on the tags beside it: with C5 it is batchKsn, with C6 reversalKsn,
    // and with C0 it disappears, even under its own tag. Some values are shaped as well: maskedPAN
    // is C4 without its trailing F, and serviceCode is 201 out of the digits 2010.
    const Case cases[] = {
        {"C4071234567890123F", Value{{"maskedPAN", "1234567890123"}, {"C4", "1234567890123F"}}, {}},
        {"CC022010", Value{{"serviceCode", "201"}}, {}},
        {"CD0111"
         "DF0B0122",
         Value{{"mac", "22"}},
         {}},
        {"C30111"
         "C50122",
         Value{{"batchKsn", "11"}, {"encBatchMessage", "22"}, {"C3", "11"}},
         {}},
        {"C30111"
         "C60133",
         Value{{"reversalKsn", "11"}, {"encReversalMessage", "33"}},
         {"batchKsn"}},
        {"C30111"
         "C00144",
         Value{{"onlineMessageKsn", "44"}},
         {"C3", "batchKsn", "reversalKsn"}},
        {"CA0155", Value{{"encTrack2EqRandomNumber", "55"}, {"randomNumber", "55"}}, {}},
        {"CE0101"
         "990102",
         Value{{"epb", "02"}},
         {}},
        {"DF83150166"
         "DF82030177",
         Value{{"data", "66"}, {"encWorkingKey", "77"}},
         {}},
    };
    for (const auto& c : cases) {
        const Value r = CH3_TlvCodec::decodeTlv(c.input);
        // A missing key reads as a null Value, so it fails the comparison with the input and the
        // key printed. Only the listed entries are checked; a surplus one is noticed only if
        // absent names it.
        for (const auto& [k, v] : c.expectedSubset.items())
            EXPECT_EQ(r.value(k, Value()), v) << c.input << " " << k;
        for (const auto& k : c.absent) EXPECT_FALSE(r.contains(k)) << c.input << " " << k;
    }
    const Value aid = CH3_TlvCodec::decodeTlv_AID(
        "9F0607A0000000031010"
        "DF837C0101"
        "5A0111");
    // 5A has no name in this decoding and is left out, so the two named tags are the whole result.
    EXPECT_EQ(aid, (Value{{"appIndex", "01"}, {"aid", "A0000000031010"}}));
}

TEST(TlvCustomTags, TableHoldsEveryNamedTag) {
    const Value table = CH3_TlvCodec::getCustomTagDict();
    // The table runs from name to tag, so names can share a tag, as batchKsn and reversalKsn share
    // C3 below. The fixed count has to change with each name added or removed.
    EXPECT_EQ(table.size(), 158u);
    EXPECT_EQ(table["batchKsn"], "C3");
    EXPECT_EQ(table["reversalKsn"], "C3");
    EXPECT_EQ(table["pinKsn"], "DF05");
    EXPECT_EQ(table[""], "DF4B");
    EXPECT_EQ(table["bID (Kespa Serial Number)"], "DF834F");
    EXPECT_EQ(table["Authorisation Response Code \u6388\u6B0A\u4EE3\u78BC"], "8A");
    EXPECT_EQ(table["samCardSlotNumber"], "DF8354");
    EXPECT_NO_THROW((void)table.dump());  // every name is valid text
}

// The flat result as text: "TAG=VALUE" per entry, then how the walk ended.
std::string kespaIndexText(const CH3_TlvCodec::Index& index) {
    std::string out;
    for (std::size_t i = 0; i < index.size(); ++i) {
        // The walk does not descend into values, so an entry marked as nested is a failure for
        // every input.
        EXPECT_FALSE(index[i].nested);
        out += index.tagHex(i) + "=" + index.valueHex(i) + " ";
    }
    // The ending is part of the text because different inputs can leave the same entries: 5A0111
    // is all that remains both before a cut tag and before a cut length.
    switch (index.status()) {
        case vplatform::ber::Status::End:
            return out + "End";
        case vplatform::ber::Status::EndTag:
            return out + "EndTag";
        case vplatform::ber::Status::ValueCut:
            return out + "ValueCut";
        case vplatform::ber::Status::TagCut:
            return out + "TagCut";
        case vplatform::ber::Status::LengthCut:
            return out + "LengthCut";
        case vplatform::ber::Status::LengthForm:
            return out + "LengthForm";
        default:
            return out + "?";
    }
}

TEST(TlvIndex, HoldsEveryWholeTlvInOrderAndHowTheWalkEnded) {
    struct Case {
        const char* input;
        const char* entries;
    };
    const Case cases[] = {
        {"", "End"},
        {"5A0111 9F0206 000000001000", "5A=11 9F02=000000001000 End"},
        {"5A0111 5A0122", "5A=11 5A=22 End"},                           // duplicates both kept
        {"5A0111 00 5A0122", "5A=11 EndTag"},                           // zero fill ends the data
        {"5A0111 9F0206 0000", "5A=11 ValueCut"},                       // the cut TLV is left out
        {"5A0111 9F", "5A=11 TagCut"},                                  // a tag running into the end
        {"5A0111 9F02", "5A=11 LengthCut"},                             // no length byte
        {"5A0111 9F02 82 01", "5A=11 LengthCut"},                       // length field cut short
        {"5A0111 9F02 83 000001 00", "5A=11 LengthForm"},               // a form the reader never sends
        {"DF818181818181818101 01 33", "DF818181818181818101=33 End"},  // a tag of ten bytes
        {"C4 81 02 1234 CC 82 0001 20", "C4=1234 CC=20 End"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string text = c.input;
        // The spaces only group the digits for reading and must go before the text is parsed.
        std::erase(text, ' ');
        const auto index = CH3_TlvCodec::indexTlvHexString(text);
        EXPECT_EQ(kespaIndexText(index), c.entries);
        // The dictionary made from it keeps each tag's last occurrence: what findTlv finds.
        const auto dict = CH3_TlvCodec::convertTlvHexStringToDict(text);
        for (std::size_t i = 0; i < index.size(); ++i) {
            const std::string tag = index.tagHex(i);
            ASSERT_TRUE(dict.contains(tag)) << tag;
            // A tag's number covers eight bytes at most, so a longer tag is looked up by its
            // bytes. That find returns the first occurrence where findTlv returns the last; the
            // ten-byte tag in the table occurs once, so both are the same entry. A case that
            // repeats such a tag would need another lookup here.
            const std::size_t found =
                index[i].tagSize <= 8 ? CH3_TlvCodec::findTlv(index, index[i].tag) : index.find(index.tag(i));
            EXPECT_EQ(dict.text(tag), index.valueHex(found)) << tag;
        }
    }
    const auto twice = CH3_TlvCodec::indexTlvHexString("5A01115A0122");
    // On a repeated tag the two lookups disagree by design of their results: findTlv gives the
    // last position, 1, and find the first, 0.
    EXPECT_EQ(CH3_TlvCodec::findTlv(twice, 0x5A), 1u);
    EXPECT_EQ(twice.find(0x5A), 0u);
    EXPECT_EQ(CH3_TlvCodec::findTlv(twice, 0x5F20), CH3_TlvCodec::Index::npos);
    // whole returns the tag and length bytes together with the value, here for the second 5A.
    EXPECT_EQ(ch3_hex::encode(twice.whole(1)), "5A0122");
}

TEST(TlvIndex, NamedCardDataFieldsMatchTheDecodedDictionary) {
    // CD with DF0B and CE with 99 appear in both orders, so the two routes are compared with
    // either tag first.
    const char* inputs[] = {
        "C4071234567890123F",
        "C40212FF",
        "C4 01 F0",
        "CC022010",
        "CC03201099",
        "CD0111DF0B0122",
        "DF0B0122CD0111",
        "C30111C50122",
        "C30111C60133",
        "C30111C00144",
        "CA0155",
        "CE0101990102",
        "990102CE0101",
        "DF83150166DF82030177",
        "CB020102 C4054123454646 CC022010 DF82040101 DF83210108",
        "C40112 C40334567F",  // the later occurrence wins
    };
    // Each name is asked of each input, so absence is compared too: for C30111C00144 neither route
    // may give batchKsn.
    const char* names[] = {"onlineMessageKsn",
                           "onlinePinKsn",
                           "encOnlineMessage",
                           "maskedPAN",
                           "encBatchMessage",
                           "encReversalMessage",
                           "track2EqKsn",
                           "encTrack2Eq",
                           "encPAN",
                           "encTrack2EqRandomNumber",
                           "finalMessage",
                           "serviceCode",
                           "mac",
                           "epb",
                           "encWorkingKey",
                           "accountSelected",
                           "epbRandomNumber",
                           "data",
                           "randomNumber",
                           "batchKsn",
                           "reversalKsn"};
    for (const char* input : inputs) {
        std::string text = input;
        std::erase(text, ' ');
        const Value decoded = CH3_TlvCodec::decodeTlv(text);
        const auto index = CH3_TlvCodec::indexTlvHexString(text);
        for (const char* name : names) {
            SCOPED_TRACE(std::string(input) + " " + name);
            const auto field = CH3_TlvCodec::decodedTlvField(index, name);
            // Presence must agree before a value is read, since field may be empty and decoded may
            // lack the name.
            ASSERT_EQ(field.has_value(), decoded.contains(name));
            if (field) {
                EXPECT_EQ(*field, decoded[name]);
            }
        }
    }
    // The loop shows only that the two routes agree; this fixes the value itself: the last C4 is
    // 34567F, and its F is dropped.
    EXPECT_EQ(CH3_TlvCodec::decodedTlvField(CH3_TlvCodec::indexTlvHexString("C40112C40334567F"), "maskedPAN"),
              "34567");
}

}  // namespace
