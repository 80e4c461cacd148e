/*
 * Checks the hex and number conversions, the TLV codec and the description texts. Bytes go through
 * MPITLVParser into MPITLVObject nodes and back, and the results are compared with fixed hex,
 * lengths or the original input. Decoded nodes view a shared record while built nodes are made
 * from tags and values; the two kinds have to encode alike and mix in one array. The tag table of
 * MPIDescription supplies the names and decides which values the dumps mask.
 */
#include "lumeko/mpi_tlv.h"

#include <gtest/gtest.h>

#include <optional>

#include "lumeko/lumeko_models.h"
#include "lumeko/mpi_binary_util.h"
#include "lumeko/mpi_util.h"
#include "lumeko/tests/hex_text.h"
#include "platform/core/ber_tlv.h"

namespace draviton {
namespace {

using testing::bytesOf;
using testing::hex;

using Hex = MPIBinaryUtil;

// The message has to carry the complete text, so the catch blocks compare what(), which
// EXPECT_THROW can't do. byteWithHexString differs: it throws for a wrong length but returns 0 for
// illegal digits such as ZZ, which a caller can't tell from a real 00.
TEST(MPIBinaryUtilTest, HexTextsConvertBothWaysAndBadTextRaisesWithTheWholeText) {
    EXPECT_EQ(Hex::bytesWithHexString("00a1FF"), (Bytes{0x00, 0xA1, 0xFF}));
    EXPECT_EQ(Hex::hexStringWithBytes({0x00, 0xA1, 0xFF}), "00A1FF");
    EXPECT_TRUE(Hex::bytesWithHexString("").empty());
    try {
        Hex::bytesWithHexString("ABC");
        FAIL() << "odd length accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "hexBinary needs to be even-length: ABC");
    }
    try {
        Hex::bytesWithHexString("A1G2");
        FAIL() << "illegal character accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "contains illegal character for hexBinary: A1G2");
    }
    EXPECT_THROW(Hex::byteWithHexString("ABC"), std::invalid_argument);
    EXPECT_EQ(Hex::byteWithHexString("ZZ"), 0);
    EXPECT_EQ(Hex::byteWithHexString("7f"), 0x7F);
}

TEST(MPIBinaryUtilTest, NumberConversionsFollowTheirTextKinds) {
    // With the flag set, the two hex digits are read as decimal: 0x42 gives 42, and 0x4A gives 0
    // because A isn't a decimal digit.
    EXPECT_EQ(Hex::intWithByteIsFrankly(0x42, true), 42u);
    EXPECT_EQ(Hex::intWithByteIsFrankly(0x4A, true), 0u);
    EXPECT_EQ(Hex::intWithByte(0x4A), 0x4Au);
    EXPECT_EQ(Hex::hexStringWithInt(5), "05");
    // Padding only goes up to two digits, so 0x123 becomes an odd-length text that
    // bytesWithHexString would refuse.
    EXPECT_EQ(Hex::hexStringWithInt(0x123), "123");
    EXPECT_EQ(Hex::intWithHexString("0A0B"), 0x0A0B);
    // The result has to be wider than a signed 32-bit number, or FFFFFFFF would come back as -1.
    EXPECT_EQ(Hex::intWithHexString("FFFFFFFF"), 0xFFFFFFFFLL);
    EXPECT_EQ(Hex::intWithHexString("XYZ1"), 0);
    EXPECT_EQ(Hex::intWithHexStringIsFrankly("0042", true), 42);
    EXPECT_EQ(Hex::intWithHexStringIsFrankly("4A", true), 0);
    EXPECT_EQ(Hex::binaryStringWithByte(0xA5), "10100101");
    EXPECT_EQ(Hex::binaryStringWithBytesIndex({0x01, 0x80}, 1), "10000000");
    EXPECT_EQ(Hex::hexStringWithBinaryString("1010010100000001"), "A501");
    // Binary text is taken in groups of eight digits, so four digits give an empty string rather
    // than a padded byte.
    EXPECT_EQ(Hex::hexStringWithBinaryString("1010"), "");
    EXPECT_EQ(Hex::byteWithBytesIndex({}, 0), 0);
    EXPECT_EQ(Hex::byteWithBytesIndex({1, 2}, 5), 0);
}

TEST(MPIBinaryUtilTest, TextKindChecks) {
    struct Case {
        const char* text;
        bool hex, decimal, binary;
    };
    // The kinds overlap: 01010101 is hex, decimal and binary at once, so code that picks by kind
    // has to test the narrowest first. Length counts as well as digits: the empty and odd-length
    // texts here match no kind, which is why 0101010 isn't binary.
    const Case cases[] = {
        {"A", false, false, false},       {"ABC", false, false, false},   {"0a1B", true, false, false},
        {"1234", true, true, false},      {"01010101", true, true, true}, {"", false, false, false},
        {"0101010", false, false, false}, {"12 4", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Hex::isHexString(c.text), c.hex);
        EXPECT_EQ(Hex::isDecimalString(c.text), c.decimal);
        EXPECT_EQ(Hex::isBinaryString(c.text), c.binary);
    }
}

TEST(MPIBinaryUtilTest, PrintableTextExcludesTheVerticalLineButAllowsItsFullwidthForm) {
    // An empty string counts as available while a missing one, std::nullopt, doesn't.
    EXPECT_TRUE(Hex::isAvailableStringWithString(std::string("")));
    EXPECT_TRUE(Hex::isAvailableStringWithString(std::string("Hello, World! 1.2\t")));
    EXPECT_FALSE(Hex::isAvailableStringWithString(std::string("a|b")));
    // The literal is split because \x9C directly followed by b would be read as one longer hex
    // escape.
    EXPECT_TRUE(
        Hex::isAvailableStringWithString(std::string("a\xEF\xBD\x9C"
                                                     "b")));
    // Being valid UTF-8 isn't enough: the accented letter is well formed and still refused. A lone
    // C3 or FF is not UTF-8 at all.
    EXPECT_FALSE(Hex::isAvailableStringWithString(std::string("caf\xC3\xA9")));
    EXPECT_FALSE(Hex::isAvailableStringWithString(std::nullopt));
    EXPECT_FALSE(Hex::isAvailableStringWithBytes({0xC3}));
    EXPECT_FALSE(Hex::isAvailableStringWithBytes({0x01, 0x02}));
    EXPECT_EQ(Hex::stringWithBytes({0xFF}), std::nullopt);
}

TEST(MPITLVTest, DecodesAPrimitiveNodeWithItsLengths) {
    const auto nodes = MPITLVParser::decodeWithBytes(hex("9F0206000000001000"));
    ASSERT_EQ(nodes.size(), 1u);
    const auto& n = *nodes[0];
    EXPECT_EQ(n.tag().tagID(), 0x9F02u);
    // 9F 02 is the tag, 06 the length field, then 6 value bytes follow, so the whole node is 2+1+6
    // = 9.
    EXPECT_EQ(n.tLength(), 2u);
    EXPECT_EQ(n.lLength(), 1u);
    EXPECT_EQ(n.vLength(), 6u);
    EXPECT_EQ(n.fullLength(), 9u);
    EXPECT_FALSE(n.isConstructed());
    EXPECT_TRUE(n.isRawData());
    // data() gives text when the value is printable, such as SN1 further down, and hex digits
    // otherwise, as here.
    EXPECT_EQ(n.data(), "000000001000");
}

TEST(MPITLVTest, ATagByte0FEndsTheLevel) {
    // A second complete 5A node follows the 0F and is dropped.
    EXPECT_EQ(MPITLVParser::decodeWithBytes(hex("5A01110F5A0122")).size(), 1u);
}

TEST(MPITLVTest, ConstructedTestTreatsTag63AsPrimitive) {
    // The usual sign is bit 0x20 of the first tag byte: set in E1 and BF, clear in DF. 63 has it
    // set too and is the exception: its value 3B 00 would otherwise expand into an empty child
    // with tag 3B.
    EXPECT_FALSE(MPITLVObject::isConstructedTag(0x63));
    EXPECT_TRUE(MPITLVObject::isConstructedTag(0xE1));
    EXPECT_TRUE(MPITLVObject::isConstructedTag(0xBF0C));
    EXPECT_FALSE(MPITLVObject::isConstructedTag(0xDFA205));
    const auto atr = MPITLVParser::decodeWithBytes(hex("63023B00"));
    ASSERT_EQ(atr.size(), 1u);
    EXPECT_FALSE(atr[0]->constructedTLVObject());
    EXPECT_EQ(bytesOf(atr[0]->rawData()), (Bytes{0x3B, 0x00}));
}

TEST(MPITLVTest, LengthFieldsUseTheShortestForm) {
    struct Case {
        std::size_t length;
        const char* field;
    };
    // The lengths sit around each change of form. Up to 127 the byte is the length itself; above
    // that the first byte is 80 hex plus the number of length bytes. 70000 is 011170 in hex, three
    // bytes, so its field is 83011170.
    const Case cases[] = {{0, "00"},         {127, "7F"},         {128, "8180"},
                          {255, "81FF"},     {256, "820100"},     {300, "82012C"},
                          {65535, "82FFFF"}, {65536, "83010000"}, {70000, "83011170"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes value(c.length, 0xAB);
        const Bytes encoded = MPITLVParser::encodeWithTagValue(0xC4, value);
        const Bytes field = hex(c.field);
        // One tag byte, the length field and the value. A mismatch has to stop the test, because
        // the slice below takes field.size() bytes from encoded without another check.
        ASSERT_EQ(encoded.size(), 1 + field.size() + c.length);
        EXPECT_EQ(encoded[0], 0xC4);
        EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.begin() + 1 + static_cast<long>(field.size())), field);
        const auto node = MPITLVObject::initWIthTagValue(0xC4, value);
        EXPECT_EQ(node->lLength(), field.size());
        const auto decoded = MPITLVParser::decodeWithBytes(encoded);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0]->vLength(), c.length);
        EXPECT_EQ(bytesOf(decoded[0]->rawData()), value);
    }
}

TEST(MPITLVTest, BuiltNodesEncodeTheirTagsAndChildren) {
    // An empty child list still encodes, as a template of length 00, while the null node at the
    // end of this test gives nullopt.
    EXPECT_EQ(MPITLVParser::encodeWithTLVObject(MPITLVObject::initWIthTagConstruct(0xE0, {})), hex("E000"));
    // The null child is skipped when the template is built. Two children remain, 3 bytes for 9C
    // and 5 for DFA204, which gives length 08.
    const auto tree =
        MPITLVObject::initWIthTagConstruct(0xE0, {MPITLVObject::initWIthTagByteValue(0x9C, 0x00), nullptr,
                                                  MPITLVObject::initWIthTagValue(0xDFA204, {0x01})});
    EXPECT_EQ(MPITLVParser::encodeWithTLVObject(tree), hex("E0089C0100DFA2040101"));
    EXPECT_EQ(tree->vLength(), 8u);
    EXPECT_EQ(tree->constructedTLVObject()->size(), 2u);
    EXPECT_EQ(MPITLVParser::encodeWithTLVObject(nullptr), std::nullopt);
}

TEST(MPITLVTest, DecodeAndReencodeGiveTheInputBackIncludingUnknownTags) {
    const char* inputs[] = {
        "E1119F020600000000100048020103DF7F0131",
        "E10DED0BDF0D03656D76DFAF010101",  // DFAF01 is not a known tag
        "FF7F06C10101C20102E003E10100",    // nested templates, unknown constructed tag
        "5A0812345678901234565F2403251231",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        const auto nodes = MPITLVParser::decodeWithBytes(hex(input));
        EXPECT_EQ(MPITLVParser::encodeWithArray(nodes), hex(input));
    }
    const auto nodes = MPITLVParser::decodeWithBytes(hex(inputs[1]));
    // Lookups go by the described tag, and tags outside the table share the mark FFFFFFFF, so
    // searching for it finds an unknown node. tagID() still holds the real number, so DFAF01 isn't
    // lost on encoding.
    const auto unknown = MPIUtil::tlvObjectFromArrayTag(nodes, 0xFFFFFFFF);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->tag().tagID(), 0xDFAF01u);
    EXPECT_TRUE(unknown->tag().tagDescription().isUnknown());
}

TEST(MPITLVTest, TruncatedInputNeverReadsPastTheEnd) {
    // The cuts fall inside a tag (9F), before a length (9F02), inside a value and inside a
    // template. 5A84FFFFFFFF claims a value of almost 4 GiB and 5A8F0102 claims 15 length bytes
    // with two present, so a length must be checked against the input before it is used.
    const char* inputs[] = {"9F", "9F02", "9F0206000000", "E1059F0206", "5A84FFFFFFFF", "5A8F0102", "DF"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        const auto nodes = MPITLVParser::decodeWithBytes(hex(input));
        for (const auto& n : nodes) EXPECT_LE(n->rawData().size(), hex(input).size());
    }
    // C4 announces 5 bytes and has one; the complete C3 before it is still returned.
    const auto partial = MPITLVParser::decodeWithBytes(hex("C30101C40541"));
    ASSERT_EQ(partial.size(), 1u);  // the node cut short is left out
    EXPECT_EQ(partial[0]->tag().tagID(), 0xC3u);
    // A template whose child is cut short keeps its value to itself: the bytes never become siblings.
    const auto cut = MPITLVParser::decodeWithBytes(hex("E1035A0511 C30100"));
    // 5A wants 5 bytes but E1 leaves it one. Reading on past the 3 bytes of E1 would swallow the
    // C3 node.
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(bytesOf(cut[0]->rawData()), hex("5A0511"));
    EXPECT_EQ(cut[1]->tag().tagID(), 0xC3u);
}

TEST(MPITLVTest, DeepNestingStopsExpandingAtTheDepthLimitAndStillRoundTrips) {
    // An empty node wrapped in 50 templates, the last wrapper being the root. The count has to
    // stay above kMaxDepth, or decoding would reach the bottom before the limit.
    Bytes deep{0x01, 0x00};
    for (int i = 0; i < 50; ++i) deep = MPITLVParser::encodeWithTagValue(0xE0, deep);
    const auto nodes = MPITLVParser::decodeWithBytes(deep);
    ASSERT_EQ(nodes.size(), 1u);
    // The template at the limit keeps its contents as raw bytes, so the encoding still matches the
    // input.
    EXPECT_EQ(MPITLVParser::encodeWithArray(nodes), deep);
    std::size_t expanded = 0;
    // Follows the first child down and counts the expanded templates; the walk ends at the one
    // left raw, which has no child list.
    for (auto n = nodes[0]; n->constructedTLVObject() && !n->constructedTLVObject()->empty();
         n = n->constructedTLVObject()->front()) {
        ++expanded;
    }
    EXPECT_EQ(expanded, MPITLVParser::kMaxDepth);
}

// A node or a level taken out of a decode keeps the record it views after the decoded array is gone; a
// decoded level gathered into memory with a built node encodes as both did.
TEST(MPITLVTest, NodesKeepTheRecordTheyView) {
    MPITLVObjectPtr serial;
    std::optional<MPITLVArray> children;
    {
        // nodes is destroyed at the closing brace, so serial and children must keep the bytes
        // alive themselves. Nodes that only borrowed from the array would dangle in the checks
        // below.
        const auto nodes = MPITLVParser::decodeWithBytes(hex("E1105A0841111111111111119F1E03534E31"));
        serial = MPIUtil::tlvObjectFromArrayTag(nodes, 0x9F1E);
        children = nodes[0]->constructedTLVObject();
    }
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->data(), "SN1");
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 2u);
    EXPECT_EQ((*children)[1]->data(), "SN1");
    // The copy is an array of its own, so adding the built 9C node leaves children at two. The
    // encoded template then holds 10+6+3 = 19 bytes, 13 in hex.
    MPITLVArray gathered = *children;
    gathered.push_back(MPITLVObject::initWIthTagByteValue(0x9C, 0x00));
    EXPECT_EQ(gathered.size(), 3u);
    EXPECT_EQ(children->size(), 2u);
    EXPECT_EQ(MPITLVParser::encodeWithArray(gathered), hex("5A084111111111111111 9F1E03534E31 9C0100"));
    EXPECT_EQ(MPITLVParser::encodeWithTLVObject(MPITLVObject::initWIthTagConstruct(0xE0, gathered)),
              hex("E0 13 5A084111111111111111 9F1E03534E31 9C0100"));
}

TEST(MPITLVTest, DescriptionsNameTagsAndMaskCardData) {
    const auto nodes = MPITLVParser::decodeWithBytes(hex("E1105A0841111111111111119F1E03534E31"));
    // A nested node is indented by two spaces, and a printable value is shown as hex followed by
    // its text. The digits searched for below are the hex form of the 5A value, which must appear
    // in neither dump.
    const std::string text = nodes[0]->description();
    EXPECT_NE(text.find("E1 (Response_Data):\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  9F1E (Interface_Device_Serial_Number) = 534E31 (SN1)\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
    const std::string outline = nodes[0]->outline();
    EXPECT_NE(outline.find(" [Response_Data] tLength(1),tagID(E1),vLength(16):\n"), std::string::npos)
        << outline;
    EXPECT_NE(
        outline.find(
            "   [Interface_Device_Serial_Number] tLength(2),tagID(9F1E),vLength(3),data[534E31],text[SN1]\n"),
        std::string::npos)
        << outline;
    EXPECT_EQ(outline.find("4111111111111111"), std::string::npos) << outline;
    // An unknown tag prints its real number. The empty value leaves both hex and text blank, hence
    // the two spaces and empty brackets.
    EXPECT_EQ(MPITLVParser::decodeWithBytes(hex("DFAF0100"))[0]->description(), "DFAF01 (UNKNOWN) =  ()\n");
}

// Every tag the table marks masked keeps its value out of both dumps, at the top and inside a
// template, as hex and as text; the card-data tags are among them.
TEST(MPITLVTest, DumpsMaskEverySensitiveTagOfTheTable) {
    const auto& table = MPIDescription::tagTable();
    ASSERT_TRUE(table.isSorted());
    // With the pad's own masked track 2 forms, which keep the expiry.
    for (const std::uint64_t tag :
         {0x56u, 0x57u, 0x5Au, 0x99u, 0x9F1Fu, 0x9F20u, 0x9F6Bu, 0xDFAE04u, 0xDFAE22u, 0xDFAE57u}) {
        SCOPED_TRACE(tag);
        EXPECT_TRUE(MPITLVObject::isSensitiveTag(tag));
    }
    // The platform's own list of sensitive EMV tags must be covered by this table, so a tag added
    // there without a masked row here fails.
    for (const auto& row : vplatform::ber::emvSensitiveTags().rows()) {
        SCOPED_TRACE(row.tag);
        EXPECT_TRUE(table.isMasked(row.tag));
    }
    const std::string secret = "4111111111111111";  // printable, so an unmasked dump would show it as text
    const Bytes value(secret.begin(), secret.end());
    const std::string secretHex = Hex::hexStringWithBytes(value);
    // Counts the rows tested, because the loop skips unmasked ones and would pass without checking
    // anything if none were masked.
    std::size_t masked = 0;
    for (const auto& row : table.rows()) {
        if (!row.masked) continue;
        ++masked;
        SCOPED_TRACE(Hex::hexStringWithInt(row.tag));
        const auto node = MPITLVObject::initWIthTagValue(row.tag, value);
        const auto tree = MPITLVObject::initWIthTagConstruct(0xE1, {node});
        // Both dumps are taken from the node alone and from inside E1, since masking has to hold
        // when a parent prints its children. The mask still tells the length.
        for (const std::string& dump :
             {node->description(), node->outline(), tree->description(), tree->outline()}) {
            EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
            EXPECT_EQ(dump.find(secretHex), std::string::npos) << dump;
            EXPECT_NE(dump.find("<16 bytes masked>"), std::string::npos) << dump;
        }
    }
    EXPECT_GE(masked, 8u);
    // Names come from the same table: a masked row without a name of its own is "UNKNOWN".
    EXPECT_STREQ(MPIDescription::tagNameWithTag(0x57), "Track_2_Equivalent_Data");
    EXPECT_STREQ(MPIDescription::tagNameWithTag(0xDFAE04), "Online_PIN_Data");
    EXPECT_STREQ(MPIDescription::tagNameWithTag(0x9F6B), "UNKNOWN");
    // A tag outside the table is shown.
    const auto plain = MPITLVObject::initWIthTagValue(0x9F1E, value);
    // The same value does show up under an unmasked tag, which proves that the searches above
    // would find it if it were printed.
    EXPECT_NE(plain->description().find(secretHex), std::string::npos);
}

TEST(MPIDescriptionTest, KnownAndUnknownTags) {
    const MPIDescription known(0x9F02);
    EXPECT_EQ(known.tag(), 0x9F02u);
    EXPECT_FALSE(known.isUnknown());
    EXPECT_EQ(known.outline(), "MPIDescription(0x9F02)");
    // Outside the table tag() becomes the mark FFFFFFFF while tagID() keeps 9F99. The name can't
    // stand in for isUnknown(), because a listed tag without a name gives UNKNOWN as well.
    const MPIDescription unknown(0x9F99);
    EXPECT_EQ(unknown.tag(), 0xFFFFFFFFu);
    EXPECT_TRUE(unknown.isUnknown());
    EXPECT_EQ(unknown.tagID(), 0x9F99u);
    EXPECT_EQ(MPITag(0x9F99).outline(), "MPIDescription(0xFFFFFFFF)(0xFFFFFFFF)");
    EXPECT_STREQ(MPIDescription::tagNameWithTag(0xDFA205), "Keyboard_Data");
    EXPECT_STREQ(MPIDescription::tagNameWithTag(0x9F18), "UNKNOWN");  // listed, but has no name
}

TEST(LumekoModelsTest, DescriptionTexts) {
    // The texts are compared in full, so a changed label, order or separator fails here.
    const ServiceCode code{2, 0, 1};
    EXPECT_EQ(code.stringValue(), "201");
    EXPECT_EQ(code.description(), "ServiceCode [201]");
    CardStatus status;
    status.isCardPresent = true;
    status.isEMVCompatible = true;
    EXPECT_EQ(status.description(),
              "CardStatus [isInserted=1, isEMV=1, isMSR=0, isTrack1=0, isTrack2=0, isTrack3=0]");
    // These bytes give a different mix from the status above: not inserted, with tracks 2 and 3
    // but not 1, so swapped flags would show.
    const auto fromBytes = CardStatus::fromBytes({0x02, 0x0D});
    EXPECT_EQ(fromBytes.description(),
              "CardStatus [isInserted=0, isEMV=1, isMSR=1, isTrack1=0, isTrack2=1, isTrack3=1]");
    CardData card;
    card.cardStatus = status;
    // The first member, the whole track text, is left out of the description; PAN, expiry and
    // service code are printed. Card fields left unset appear as (null).
    card.track2Data = Track2Data{";4111********1111=2512201", "4111********1111", "2512", code};
    EXPECT_EQ(card.description(),
              "CardData [status=" + status.description() +
                  ", ATR=(null), sred=(null), KSN=(null), track2=Track2Data [PAN=4111********1111, exp=2512, "
                  "serviceCode=ServiceCode [201]]]");
    // 05 gives two set flags with a clear one between them, so the byte is a set of flags and not
    // a level that counts up.
    EXPECT_EQ(P2PEStatus::fromByte(0x05).description(),
              "P2PEStatus [isInitialised=1, isPINReady=0, isSREDReady=1]");
    SoftwareInfo info;
    info.serialNumber = "SN1";
    EXPECT_EQ(
        info.description(),
        "SoftwareInfo [serialNo=SN1, OSVersion=(null), OSType=(null), MPIVersion=(null), MPIType=(null)]");
    // The 16 hex digits of PIN data stand for 8 bytes, and only that count is printed, while the
    // KSN appears in full.
    const OnlinePinResponse pin{std::string("0123456789ABCDEF"), std::string("FFFF01")};
    EXPECT_EQ(pin.description(), "OnlinePinResponse [pinData=<8 bytes masked>, pinKSN=FFFF01]");
}

}  // namespace
}  // namespace draviton
