#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lumeko/mpi_response_data.h"
#include "lumeko/mpi_tlv.h"
#include "lumeko/mpi_util.h"
#include "lumeko/tests/hex_text.h"
#include "platform/core/ber_tlv_index.h"
#include "platform/core/hex.h"

namespace draviton {
namespace {

using testing::bytesOf;
using testing::hex;
using vplatform::ber::Index;

// The flat result as a tree in text: "TAG=VALUE" for a primitive entry, "TAG{...}" for a nested one.
std::string mpiIndexLevelText(const Index& index, std::size_t first, std::size_t end) {
    std::string out;
    for (std::size_t i = first; i < end; i = index.nextSibling(i)) {
        if (!out.empty()) out += " ";
        out += index.tagHex(i);
        out += index[i].nested ? "{" + mpiIndexLevelText(index, i + 1, index[i].end) + "}"
                               : "=" + index.valueHex(i);
    }
    return out;
}

TEST(MPITLVIndexTest, NestsConstructedNodesAndStopsWhereTheTreeStops) {
    struct Case {
        const char* input;
        const char* tree;
        vplatform::ber::Status status;
    };
    using S = vplatform::ber::Status;
    const Case cases[] = {
        {"9F0206000000001000", "9F02=000000001000", S::End},
        {"E1119F020600000000100048020103DF7F0131", "E1{9F02=000000001000 48=0103 DF7F=31}", S::End},
        {"FF7F06C10101C20102 E003E10100", "FF7F{C1=01 C2=02} E0{E1{}}", S::End},
        {"63023B00", "63=3B00", S::End},                  // 63 holds an answer to reset, not TLV
        {"5A01110F5A0122", "5A=11", S::EndTag},           // 0F ends the level
        {"C30101C40541", "C3=01", S::ValueCut},           // the node cut short is left out
        {"E1035A0511 C30100", "E1{} C3=00", S::End},      // a cut child keeps the value to itself
        {"E1045A01110F C30100", "E1{5A=11}", S::EndTag},  // the terminator ends the outer level too
        {"5A80 C30101", "5A= C3=01", S::End},             // 80 reads as length 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Index index = MPITLVParser::indexWithBytes(hex(c.input));
        EXPECT_EQ(mpiIndexLevelText(index, 0, index.size()), c.tree);
        EXPECT_EQ(index.status(), c.status);
        // The nodes are made from the index: the same tree, and the input back where it was whole.
        const auto nodes = MPITLVParser::nodesOfIndex(index);
        std::size_t top = 0;
        for (std::size_t i = 0; i < index.size(); i = index.nextSibling(i), ++top) {
            ASSERT_LT(top, nodes.size());
            EXPECT_EQ(nodes[top]->tag().tagID(), index[i].tag);
            EXPECT_EQ(nodes[top]->fullLength(), index.whole(i).size());
            EXPECT_EQ(nodes[top]->constructedTLVObject().has_value(), index[i].nested);
        }
        EXPECT_EQ(top, nodes.size());
    }
}

// Nodes as a tree in text: tag, the three lengths and the raw value, and the children in braces.
std::string mpiNodesText(const MPITLVArray& nodes) {
    std::string out;
    for (const auto& node : nodes) {
        if (!out.empty()) out += " ";
        out += vplatform::hex::encode(MPITLVParser::encodeWithTag(node->tag().tagID(), {}))
                   .substr(0, 2 * node->tLength());
        out += "/" + std::to_string(node->tLength()) + "," + std::to_string(node->lLength()) + "," +
               std::to_string(node->vLength()) + "=" + vplatform::hex::encode(node->rawData());
        if (node->constructedTLVObject()) out += "{" + mpiNodesText(*node->constructedTLVObject()) + "}";
    }
    return out;
}

// decodeWithBytes gives nodes that view the index it makes; the nodes of an index made apart are the
// same. Both give the tree the decoding rules give: terminators, cut values, the depth limit and the
// answer-to-reset tag included.
TEST(MPITLVIndexTest, NodesFromTheBytesAreTheNodesFromTheIndex) {
    Bytes deep{0x01, 0x00};
    for (int i = 0; i < 40; ++i) deep = MPITLVParser::encodeWithTagValue(0xE0, deep);
    struct Case {
        std::string name;
        Bytes bytes;
        const char* tree;  // null: the depth is checked instead
    };
    const Case cases[] = {
        {"primitive", hex("9F0206000000001000"), "9F02/2,1,6=000000001000"},
        {"template", hex("E1119F020600000000100048020103DF7F0131"),
         "E1/1,1,17=9F020600000000100048020103DF7F0131{9F02/2,1,6=000000001000 48/1,1,2=0103 DF7F/2,1,1=31}"},
        {"nested templates", hex("FF7F06C10101C20102 E003E10100"),
         "FF7F/2,1,6=C10101C20102{C1/1,1,1=01 C2/1,1,1=02} E0/1,1,3=E10100{E1/1,1,1=00{}}"},
        {"answer to reset", hex("63023B00"), "63/1,1,2=3B00"},
        {"terminator", hex("5A01110F5A0122"), "5A/1,1,1=11"},
        {"cut value", hex("C30101C40541"), "C3/1,1,1=01"},
        {"cut child", hex("E1035A0511 C30100"), "E1/1,1,3=5A0511{} C3/1,1,1=00"},
        {"terminator in a child", hex("E1045A01110F C30100"), "E1/1,1,4=5A01110F{5A/1,1,1=11}"},
        {"terminator then a sibling in the value", hex("E1075A01110F C30100 DF0D0141"),
         "E1/1,1,7=5A01110FC30100{5A/1,1,1=11}"},
        {"length 80", hex("5A80 C30101"), "5A/1,1,0= C3/1,1,1=01"},
        {"deeper than the limit", deep, nullptr},
        {"nothing", Bytes{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string straight = mpiNodesText(MPITLVParser::decodeWithBytes(c.bytes));
        EXPECT_EQ(straight, mpiNodesText(MPITLVParser::nodesOfIndex(MPITLVParser::indexWithBytes(c.bytes))));
        if (c.tree) {
            EXPECT_EQ(straight, c.tree);
        } else {
            EXPECT_EQ(static_cast<std::size_t>(std::count(straight.begin(), straight.end(), '{')),
                      MPITLVParser::kMaxDepth);
        }
    }
}

TEST(MPITLVIndexTest, DepthLimitLeavesTheDeepestTemplateRaw) {
    Bytes deep{0x01, 0x00};
    for (int i = 0; i < 50; ++i) deep = MPITLVParser::encodeWithTagValue(0xE0, deep);
    const Index index = MPITLVParser::indexWithBytes(deep);
    ASSERT_EQ(index.size(), MPITLVParser::kMaxDepth + 1);
    for (std::size_t i = 0; i < index.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(index[i].depth, i);
        EXPECT_EQ(index[i].nested, i < MPITLVParser::kMaxDepth);
        EXPECT_EQ(index[i].end, index.size());
    }
    EXPECT_EQ(MPITLVParser::encodeWithArray(MPITLVParser::nodesOfIndex(index)), deep);
}

// Lookups on the index find what the tree lookups find: matches of a level before the ones below it,
// tags by their description (an unknown number only as the undefined mark).
TEST(MPITLVIndexTest, LookupsFindWhatTheTreeLookupsFind) {
    const Bytes body =
        hex("DF0D0141"                                    // A at the top
            "E111 ED0A DF0D0142 DF7F03312E30 DFAF010101"  // B and an unknown tag inside two templates
            "ED07 DF0D0143 C30101"                        // C nested one level
            "9F1E0453455249");                            // printable text
    const auto nodes = MPITLVParser::decodeWithBytes(body);
    const Index index = MPITLVParser::indexWithBytes(body);
    struct Case {
        std::uint64_t tag;
        std::size_t nth;
        const char* text;  // null when missing
    };
    const Case cases[] = {
        {0xDF0D, 0, "A"},
        {0xDF0D, 1, "B"},
        {0xDF0D, 2, "C"},
        {0xDF0D, 3, nullptr},
        {0xDF7F, 0, "1.0"},
        {0xC3, 0, "01"},
        {0x9F1E, 0, "SERI"},
        {0xFFFFFFFF, 0, "01"},
        {0xDFAF01, 0, nullptr},
        {0x5A, 0, nullptr},
        {0xED, 1, "DF0D0142DF7F03312E30"},
        {0xED, 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.nth));
        const auto node = MPIUtil::tlvObjectFromArrayTagIndex(nodes, c.tag, c.nth);
        const std::size_t entry = MPIUtil::entryOfTag(index, c.tag, c.nth);
        ASSERT_EQ(entry != Index::npos, node != nullptr);
        EXPECT_EQ(MPIUtil::textOfTag(index, c.tag, c.nth), MPIUtil::textOfTag(nodes, c.tag, c.nth));
        EXPECT_EQ(MPIUtil::firstByteOfTag(index, c.tag, c.nth), MPIUtil::firstByteOfTag(nodes, c.tag, c.nth));
        if (!c.text) continue;
        EXPECT_EQ(MPIUtil::textOfTag(index, c.tag, c.nth), c.text);
        EXPECT_EQ(Bytes(index.value(entry).begin(), index.value(entry).end()), bytesOf(node->rawData()));
    }
    EXPECT_EQ(MPIUtil::entryOfTag(index, 0xED, 0), 6u);  // the top level's ED before the one inside E1
    EXPECT_EQ(MPIUtil::firstByteOfTag(index, 0xC3), 1);
}

TEST(MPITLVIndexTest, AResponseIndexesItsBodyOnly) {
    // NAD PCB LEN, body C3 01 0A, SW1 SW2, LRC.
    const auto response = MPIResponseData::parseResponse(hex("000005 C3010A 9000 00"));
    const Index& index = response->tlvIndex();
    EXPECT_EQ(mpiIndexLevelText(index, 0, index.size()), "C3=0A");
    EXPECT_TRUE(MPIUtil::isDeviceRebooted(*response));
    EXPECT_EQ(response->tlv().size(), 1u);
}

}  // namespace
}  // namespace draviton
