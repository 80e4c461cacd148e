#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_tlv.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::Bytes;

Bytes hex(std::string_view text) { return DVTtlv::dataForHex(text); }

// 70 template holding the card number 5A and the cardholder name 5F20.
const char* kTemplate = "70 12 5A 08 41 11 11 11 11 11 11 11 5F 20 05 41 2F 42 45 4E";

TEST(Tlv, ParsesPrimitiveAndMultiByteTags) {
    const DVTtlv tlv(hex("9F02 06 000000001000"), std::nullopt);
    ASSERT_EQ(tlv.tlvList().size(), 1u);
    EXPECT_EQ(tlv.tlvList()[0].tag().rawTag(), hex("9F02"));
    EXPECT_FALSE(tlv.tlvList()[0].isNested());
    EXPECT_EQ(tlv.tlvList()[0].value().size(), 6u);
    EXPECT_EQ(tlv.hexValueForTag(DVTtlvTag::tagWithHexString("9F02")), "000000001000");
    EXPECT_FALSE(tlv.hexValueForTag(DVTtlvTag::tagWithHexString("9F03")));

    struct Case {
        const char* data;
        std::size_t length;
    };
    for (const Case c :
         {Case{"DF AE 5A 01", 3}, Case{"5F 20 00", 2}, Case{"82 02", 1}, Case{"9F", 1}, Case{"", 0}}) {
        EXPECT_EQ(DVTtlv::tagFromData(hex(c.data)).length(), c.length) << c.data;
    }
}

TEST(Tlv, OpensConstructedTagsUnlessListedAsEncrypted) {
    const DVTtlv opened(hex(kTemplate), std::nullopt);
    ASSERT_EQ(opened.tlvList().size(), 1u);
    ASSERT_TRUE(opened.tlvList()[0].isNested());
    const DVTtlvList nested = opened.tlvList()[0].entries();
    EXPECT_EQ(nested.size(), 2u);
    EXPECT_EQ(opened.hexValueForTag(DVTtlvTag::tagWithHexString("5F20")), "412F42454E");
    EXPECT_FALSE(opened.hexValueForTag(DVTtlvTag::tagWithHexString("70")));

    const DVTtlv raw(hex(kTemplate), std::vector<DVTtlvTag>{DVTtlvTag::tagWithHexString("70")});
    ASSERT_EQ(raw.tlvList().size(), 1u);
    EXPECT_FALSE(raw.tlvList()[0].isNested());
    EXPECT_EQ(raw.hexValueForTag(DVTtlvTag::tagWithHexString("70")), "5A0841111111111111115F2005412F42454E");
    EXPECT_FALSE(raw.hexValueForTag(DVTtlvTag::tagWithHexString("5F20")));
}

TEST(Tlv, ReadsShortAndLongLengths) {
    struct Case {
        const char* field;
        std::optional<std::uint32_t> value;
        bool multibyte;
    };
    const Case cases[] = {
        {"05", 5, false},
        {"7F", 127, false},
        {"81 80", 128, true},
        {"81 FF", 255, true},
        {"82 01 00", 256, true},
        {"82 FF FF", 65535, true},
        {"83 01 00 00", 65536, true},
        {"84 00 01 00 00", 65536, true},
        {"80", std::nullopt, true},
        {"82 01", std::nullopt, true},
        {"85 00 00 00 00 01", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const DVTtlvLength length(hex(c.field));
        EXPECT_EQ(length.valueLength(), c.value) << c.field;
        EXPECT_EQ(length.isMultibyte(), c.multibyte) << c.field;
    }
    Bytes long128 = hex("9F 1F 81 80");
    long128.resize(long128.size() + 128, 0xAB);
    EXPECT_EQ(DVTtlv(long128, std::nullopt).hexValueForTag(DVTtlvTag::tagWithHexString("9F1F"))->size(),
              256u);
}

// The parser reads each length form at its boundary, and an item one value byte short empties the list.
TEST(Tlv, ParsesEveryLengthFormAtItsBoundary) {
    const std::pair<std::size_t, const char*> cases[] = {
        {127, "7F"},       {128, "81 80"},      {255, "81 FF"},
        {256, "82 01 00"}, {65535, "82 FF FF"}, {65536, "83 01 00 00"},
    };
    for (const auto& [size, field] : cases) {
        SCOPED_TRACE(size);
        Bytes data = hex("DF AE 02");
        const Bytes lengthField = hex(field);
        data.insert(data.end(), lengthField.begin(), lengthField.end());
        data.resize(data.size() + size, 0x5C);
        const DVTtlv tlv(data, std::nullopt);
        ASSERT_EQ(tlv.tlvList().size(), 1u);
        EXPECT_FALSE(tlv.tlvList()[0].isNested());
        const auto value = tlv.tlvList()[0].value();
        EXPECT_EQ(Bytes(value.begin(), value.end()), Bytes(size, 0x5C));
        data.pop_back();
        EXPECT_TRUE(DVTtlv(data, std::nullopt).tlvList().empty());
    }
}

TEST(Tlv, MalformedDataGivesNothingAndNeverReadsPastTheEnd) {
    const char* malformed[] = {
        "9F02 07 000000001000",   // value runs past the end
        "5A 01 11 9F02 06 0000",  // a good entry, then one cut short: the whole level is empty
        "5A 01 11 9F",            // tag at the very end, no length
        "5A 01 11 DF AE",         // tag with continuation bytes up to the end
        "5A 01 11 9F02 82 01",    // long-form count runs past the end
        "5A 01 11 9F02 80",       // long form without count bytes
    };
    for (const char* data : malformed) EXPECT_TRUE(DVTtlv(hex(data), std::nullopt).tlvList().empty()) << data;

    // A malformed nested value empties only itself.
    const DVTtlv partly(hex("70 03 5A 05 11 5F20 01 41"), std::nullopt);
    ASSERT_EQ(partly.tlvList().size(), 2u);
    EXPECT_TRUE(partly.tlvList()[0].isNested());
    EXPECT_TRUE(partly.tlvList()[0].entries().empty());
    EXPECT_EQ(partly.hexValueForTag(DVTtlvTag::tagWithHexString("5F20")), "41");

    EXPECT_TRUE(DVTtlv(hex("5A 00"), std::nullopt).tlvList().empty());  // two bytes are not parsed
    EXPECT_FALSE(DVTtlv(hex("5A 00"), std::vector<DVTtlvTag>{}).encryptedTagArray());
    EXPECT_TRUE(DVTtlv(std::nullopt, std::nullopt).tlvList().empty());
}

TEST(Tlv, DeepNestingIsBounded) {
    // 200 nested templates of tag E1 around one primitive.
    Bytes data = hex("5A 01 11");
    for (int i = 0; i < 200; ++i) {
        Bytes outer = {0xE1};
        if (data.size() < 0x80) {
            outer.push_back(static_cast<std::uint8_t>(data.size()));
        } else {
            outer.push_back(0x82);
            outer.push_back(static_cast<std::uint8_t>(data.size() >> 8));
            outer.push_back(static_cast<std::uint8_t>(data.size()));
        }
        outer.insert(outer.end(), data.begin(), data.end());
        data = std::move(outer);
    }
    const DVTtlv tlv(data, std::nullopt);
    ASSERT_EQ(tlv.tlvList().size(), 1u);
    EXPECT_FALSE(tlv.hexValueForTag(DVTtlvTag::tagWithHexString("5A")));
}

TEST(Tlv, HexTextToBytes) {
    EXPECT_EQ(DVTtlv::dataForHex("9f 02"), (Bytes{0x9F, 0x02}));
    EXPECT_EQ(DVTtlv::dataForHex("ABC"), (Bytes{0xAB}));
    EXPECT_EQ(DVTtlv::dataForHex("A"), Bytes{});
    EXPECT_EQ(DVTtlv::dataForHex("AZ ZA zz"), (Bytes{0x0A, 0x00, 0x00}));
}

TEST(Tlv, TagsCompareByTheirBytes) {
    const auto a = DVTtlvTag::tagWithHexString("5F20");
    EXPECT_EQ(a, DVTtlvTag::tagWithData({0x5F, 0x20}));
    EXPECT_EQ(a.hash(), DVTtlvTag::tagWithData({0x5F, 0x20}).hash());
    EXPECT_FALSE(a == DVTtlvTag::tagWithHexString("5F2000"));
    EXPECT_TRUE(DVTtlvTag::tagWithHexString("70").isConstructed());
    EXPECT_FALSE(a.isConstructed());
    EXPECT_EQ(a.description(), "<5f20>");
}

TEST(Tlv, LogLineNamesOnlyTheSize) {
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture capture;
    const DVTtlv tlv(hex(kTemplate), std::nullopt);
    DVTLogger::sharedLogger().resetForTesting();
    EXPECT_TRUE(capture.contains("-[DVTtlv tlvArrayFromData:] TLV: 20 bytes"));
    EXPECT_EQ(capture.joined().find("4111"), std::string::npos);
}

// The flat result as a tree in text: "TAG=VALUE" for a raw entry, "TAG{...}" for a nested one.
std::string dvtIndexText(const vplatform::ber::Index& index, std::size_t first, std::size_t end) {
    std::string out;
    for (std::size_t i = first; i < end; i = index.nextSibling(i)) {
        if (!out.empty()) out += " ";
        out += index.tagHex(i);
        out +=
            index[i].nested ? "{" + dvtIndexText(index, i + 1, index[i].end) + "}" : "=" + index.valueHex(i);
    }
    return out;
}

TEST(TlvIndex, NestsWhatTheListNestsAndEmptiesMalformedLevels) {
    using S = vplatform::ber::Status;
    struct Case {
        const char* input;
        const char* tree;
        S status;
        const char* first5A;  // hexValueForTag of 5A, null when none
    };
    const Case cases[] = {
        {kTemplate, "70{5A=4111111111111111 5F20=412F42454E}", S::End, "4111111111111111"},
        // Depth first: the nested 5A comes before the later top-level one.
        {"70 03 5A0111 5A0122", "70{5A=11} 5A=22", S::End, "11"},
        // A malformed nested value empties only itself, and its bytes are not searched.
        {"70 03 5A0511 5F20 01 41", "70{} 5F20=41", S::End, nullptr},
        {"70 04 5A0111 9F", "70{}", S::End, nullptr},
        // A malformed top level leaves nothing.
        {"5A 01 11 9F02 06 0000", "", S::ValueCut, nullptr},
        {"5A 01 11 9F02 80", "", S::LengthForm, nullptr},
        {"5A 01 11 DF AE", "", S::TagCut, nullptr},
        {"70 03 5A0111 9F02 82 01", "", S::LengthCut, nullptr},
    };
    const DVTtlv parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto index = parser.indexFromData(hex(c.input));
        EXPECT_EQ(dvtIndexText(index, 0, index.size()), c.tree);
        EXPECT_EQ(index.status(), c.status);
        const DVTtlv tlv(hex(c.input), std::nullopt);
        const auto found = tlv.hexValueForTag(DVTtlvTag::tagWithHexString("5A"));
        ASSERT_EQ(found.has_value(), c.first5A != nullptr);
        if (found) {
            EXPECT_EQ(*found, c.first5A);
        }
        // The list made from the index searches the same way.
        EXPECT_EQ(DVTtlv::hexValueForTagWithArray(DVTtlvTag::tagWithHexString("5A"), tlv.tlvList()), found);
        EXPECT_EQ(tlv.tlvList().size(), parser.tlvArrayFromData(hex(c.input)).size());
    }
}

// A list as a tree in text, in the same form as dvtIndexText.
std::string dvtListText(const DVTtlvList& entries) {
    std::string out;
    for (const DVTtlvEntry entry : entries) {
        if (!out.empty()) out += " ";
        out += vplatform::hex::encode(entry.rawTag());
        if (!entry.isNested()) {
            out += "=" + vplatform::hex::encode(entry.value());
        } else {
            out += "{" + dvtListText(entry.entries()) + "}";
        }
    }
    return out;
}

// The list apps ask for views the parse's index; a list of an index made apart is the same. Both must
// give the same tree: nesting, emptied malformed levels, the depth limit, encrypted tags kept raw.
TEST(TlvIndex, TheListFromTheBytesIsTheListFromTheIndex) {
    Bytes deep = hex("5A 01 11");
    for (int i = 0; i < DVTtlv::kMaxDepth + 2; ++i) {
        Bytes outer = {0xE2, static_cast<std::uint8_t>(deep.size())};
        outer.insert(outer.end(), deep.begin(), deep.end());
        deep = std::move(outer);
    }
    struct Case {
        std::string name;
        Bytes input;
        const char* tree;  // null: checked against the index only
    };
    const Case cases[] = {
        {"template", hex(kTemplate), "70{5A=4111111111111111 5F20=412F42454E}"},
        {"nested then top level", hex("70 03 5A0111 5A0122"), "70{5A=11} 5A=22"},
        {"malformed nested value", hex("70 03 5A0511 5F20 01 41"), "70{} 5F20=41"},
        {"nested value cut in a tag", hex("70 04 5A0111 9F"), "70{}"},
        {"malformed top level", hex("5A 01 11 9F02 06 0000"), ""},
        {"cut long length", hex("70 03 5A0111 9F02 82 01"), ""},
        {"empty template and empty value", hex("70 00 5A 00"), "70{} 5A="},
        {"encrypted tag stays raw", hex("E1 03 5A0111 E2 03 5A0122"), "E1=5A0111 E2{5A=22}"},
        {"deeper than the limit", deep, nullptr},
        {"nothing", Bytes{}, ""},
    };
    DVTtlv parser;
    parser.setEncryptedTagArray(std::vector<DVTtlvTag>{DVTtlvTag::tagWithHexString("E1")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string list = dvtListText(parser.tlvArrayFromData(c.input));
        if (c.tree) EXPECT_EQ(list, c.tree);
        EXPECT_EQ(list, dvtListText(DVTtlv::entriesOfIndex(parser.indexFromData(c.input))));
    }
}

// An entry or a nested list taken out of a parse keeps the record it views after the parse and its list
// are gone; entries made in memory nest and are searched as parsed ones are.
TEST(TlvIndex, EntriesKeepTheRecordTheyView) {
    std::optional<DVTtlvEntry> name;
    std::optional<DVTtlvList> nested;
    {
        const DVTtlv tlv(hex(kTemplate), std::nullopt);
        nested = tlv.tlvList()[0].entries();
        name = (*nested)[1];
    }
    EXPECT_EQ(dvtListText(*nested), "5A=4111111111111111 5F20=412F42454E");
    EXPECT_EQ(vplatform::hex::encode(name->rawTag()), "5F20");
    EXPECT_EQ(vplatform::hex::encode(name->value()), "412F42454E");
    const DVTtlvList made{DVTtlvEntry(DVTtlvTag::tagWithHexString("70"),
                                      DVTtlvList{DVTtlvEntry(DVTtlvTag::tagWithHexString("5A"), hex("11"))}),
                          *name};
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(dvtListText(made), "70{5A=11} 5F20=412F42454E");
    EXPECT_EQ(DVTtlv::hexValueForTagWithArray(DVTtlvTag::tagWithHexString("5A"), made), "11");
    EXPECT_EQ(DVTtlv::hexValueForTagWithArray(DVTtlvTag::tagWithHexString("5F20"), made), "412F42454E");
}

TEST(TlvIndex, EncryptedTagsStayRawAndASetListReplacesTheParse) {
    const DVTtlv raw(hex(kTemplate), std::vector<DVTtlvTag>{DVTtlvTag::tagWithHexString("70")});
    const auto index = raw.indexFromData(hex(kTemplate));
    EXPECT_EQ(dvtIndexText(index, 0, index.size()), "70=5A0841111111111111115F2005412F42454E");
    EXPECT_EQ(DVTtlv::rawEntryForTag(index, hex("70")), 0u);
    EXPECT_EQ(DVTtlv::rawEntryForTag(index, hex("5A")), vplatform::ber::Index::npos);

    DVTtlv replaced(hex(kTemplate), std::nullopt);
    EXPECT_EQ(replaced.hexValueForTag(DVTtlvTag::tagWithHexString("5F20")), "412F42454E");
    replaced.setTlvList({DVTtlvEntry{DVTtlvTag::tagWithHexString("5F20"), Bytes{0x42}}});
    EXPECT_EQ(replaced.hexValueForTag(DVTtlvTag::tagWithHexString("5F20")), "42");
    EXPECT_FALSE(replaced.hexValueForTag(DVTtlvTag::tagWithHexString("5A")));
}

}  // namespace
}  // namespace draviton
