#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tillora/codec/cc_ber.h"

using namespace vendamo;
using vplatform::Bytes;

namespace {

Bytes amountValue() { return {0x00, 0x00, 0x00, 0x00, 0x10, 0x00}; }
Bytes panValue() { return {0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}; }

}  // namespace

TEST(BerEncode, NestedTemplateWithLengths) {
    CCTlv root(0xE1);
    root.addChildWithTagIdAndValue(0x9F02, amountValue());
    root.addChildWithTagIdAndValue(0x5A, panValue());
    const Bytes encoded = CCBer::tlvToBytes(root);
    Bytes expected = {0xE1, 0x13, 0x9F, 0x02, 0x06};
    const auto amount = amountValue();
    expected.insert(expected.end(), amount.begin(), amount.end());
    expected.insert(expected.end(), {0x5A, 0x08});
    const auto pan = panValue();
    expected.insert(expected.end(), pan.begin(), pan.end());
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(root.valueLength(), 19);
    EXPECT_EQ(root.headerLength(), 2);
    EXPECT_EQ(root.children()[0]->headerLength(), 3);
}

TEST(BerEncode, LengthFormsAndListTrailer) {
    const struct {
        std::size_t size;
        Bytes header;
    } cases[] = {
        {127, {0x5A, 0x7F}},
        {128, {0x5A, 0x81, 0x80}},
        {255, {0x5A, 0x81, 0xFF}},
        {256, {0x5A, 0x82, 0x01, 0x00}},
        {300, {0x5A, 0x82, 0x01, 0x2C}},
        {65535, {0x5A, 0x82, 0xFF, 0xFF}},
        {65536, {0x5A, 0x83, 0x01, 0x00, 0x00}},
        {70000, {0x5A, 0x83, 0x01, 0x11, 0x70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        CCTlv node(0x5A, Bytes(c.size, 0x33));
        const Bytes encoded = CCBer::tlvToBytes(node);
        ASSERT_EQ(encoded.size(), c.header.size() + c.size);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + static_cast<long>(c.header.size())), c.header);
        EXPECT_EQ(CCBer::calculateInternalLengths(node), static_cast<std::int64_t>(encoded.size()));
        // Decoding reads the same form back, and one value byte short is no result.
        const auto decoded = CCBer::decode(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->tagId(), 0x5A);
        EXPECT_EQ(decoded->value(), Bytes(c.size, 0x33));
        EXPECT_FALSE(CCBer::decode(CCBer::ByteView(encoded).first(encoded.size() - 1)));
    }

    // 295 value bytes + 5 header bytes = 300 bytes, counted low byte first.
    const CCBer::TlvList list{std::make_shared<CCTlv>(0xDF01, Bytes(295, 0x01))};
    const Bytes withTrailer = CCBer::tlvListToBytes(list);
    ASSERT_EQ(withTrailer.size(), 302u);
    EXPECT_EQ(withTrailer[300], 0x2C);
    EXPECT_EQ(withTrailer[301], 0x01);
    EXPECT_EQ(CCBer::tlvListToBytesIncludeLength(list, false).size(), 300u);

    // A zero tag writes no tag byte.
    CCTlv untagged(0, Bytes{0xAA});
    EXPECT_EQ(CCBer::tlvToBytes(untagged), (Bytes{0x01, 0xAA}));
}

TEST(BerDecode, EdgeCases) {
    const Bytes whole = {0xE1, 0x03, 0x5A, 0x01, 0x12};
    auto tree = CCBer::decode(whole);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->tagId(), 0xE1);
    ASSERT_EQ(tree->children().size(), 1u);
    EXPECT_EQ(tree->children()[0]->tagId(), 0x5A);
    EXPECT_EQ(tree->children()[0]->value(), Bytes{0x12});

    EXPECT_FALSE(CCBer::decode(Bytes{0x5A, 0x02, 0x12}));  // value cut short
    EXPECT_FALSE(CCBer::decode(Bytes{}));
    EXPECT_FALSE(CCBer::decode(Bytes{0x9F}));              // tag cut short
    EXPECT_FALSE(CCBer::decode(Bytes{0x5A}));              // no length
    EXPECT_FALSE(CCBer::decode(Bytes{0x5A, 0x82, 0x01}));  // length cut short

    // A template longer than the data keeps the child that fits.
    auto overlong = CCBer::decode(Bytes{0xE1, 0x09, 0x5A, 0x01, 0x12});
    ASSERT_TRUE(overlong);
    ASSERT_EQ(overlong->children().size(), 1u);
    EXPECT_EQ(overlong->children()[0]->value(), Bytes{0x12});

    // Several top-level items: the last is the result; the DOL form keeps them all.
    const Bytes two = {0x9F, 0x02, 0x01, 0x07, 0x5A, 0x01, 0x12};
    EXPECT_EQ(CCBer::decode(two)->tagId(), 0x5A);
    auto dol = CCBer::decodeDol(two);
    ASSERT_EQ(dol->children().size(), 2u);
    EXPECT_EQ(dol->tagId(), 0);
    EXPECT_EQ(dol->children()[0]->tagId(), 0x9F02);
    EXPECT_EQ(CCBer::decodeWithOffsetToCount(two, 4, 0)->tagId(), 0x5A);
    EXPECT_EQ(CCBer::decodeWithOffsetToCount(two, 0, 4)->tagId(), 0x9F02);
    EXPECT_FALSE(CCBer::decodeWithOffsetToCount(two, 9, 0));
}

TEST(BerDecode, RoundTripOfABuiltTree) {
    auto root = std::make_shared<CCTlv>(0xFF8101);
    auto inner = root->addChildWithTagId(0xE2);
    inner->addChildWithTagIdAndValue(0x9F02, amountValue());
    inner->addChildWithTagIdAndValue(0xDF8F01, Bytes(300, 0x44));
    root->addChildWithTagIdAndValue(0x5A, panValue());
    const Bytes encoded = CCBer::tlvToBytes(*root);

    auto decoded = CCBer::decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->tagId(), 0xFF8101);
    EXPECT_EQ(CCBer::tlvToBytes(*decoded), encoded);
    EXPECT_EQ(decoded->children()[0]->children()[1]->value()->size(), 300u);
}

TEST(BerDecode, DeepNestingStopsDescending) {
    Bytes data = {0x5A, 0x01, 0x12};
    for (int i = 0; i < 5000; ++i) {
        const auto n = data.size();
        Bytes wrapped = {0xE1, 0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        wrapped.insert(wrapped.end(), data.begin(), data.end());
        data = std::move(wrapped);
    }
    auto tree = CCBer::decode(data);  // must not exhaust the stack
    ASSERT_TRUE(tree);
    int depth = 0;
    for (CCTlv* node = tree.get(); !node->children().empty(); node = node->children()[0].get()) ++depth;
    EXPECT_EQ(depth, CCBer::kMaxDecodeDepth);
}

namespace {

// Items whose value is the header of a longer constructed item: each unit is read once at its own
// level and again inside the item before it, so a walk without a bound doubles its work with every
// unit. 41 units and a closing item make 167 bytes.
Bytes overlappingUnits(int units) {
    Bytes data;
    for (int i = 0; i < units; ++i) data.insert(data.end(), {0xE0, 0x02, 0xE0, 0x7F});
    data.insert(data.end(), {0x5A, 0x01, 0x12});
    return data;
}

// Items read, counted as the decoder charges them: a header of at least two bytes, and the value of
// a primitive one.
std::int64_t footprint(const CCTlv& node) {
    std::int64_t total = 2 + static_cast<std::int64_t>(node.value() ? node.value()->size() : 0);
    for (const auto& child : node.children())
        if (child) total += footprint(*child);
    return total;
}

}  // namespace

TEST(BerDecode, OverlappingItemsAreRefusedWithinTheInputsBudget) {
    for (const int units : {6, 12, 41}) {
        const Bytes data = overlappingUnits(units);
        SCOPED_TRACE(std::to_string(data.size()) + " bytes");
        const auto started = std::chrono::steady_clock::now();
        const auto tree = CCBer::decode(data);
        const auto dol = CCBer::decodeDol(data);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_LT(elapsed, std::chrono::seconds(1));
        // Stops at the first size a walk without a bound overspends, before the ones it cannot finish.
        if (tree) ASSERT_LE(footprint(*tree), CCBer::decodeBudget(data.size()));
        ASSERT_LE(footprint(*dol) - 2, CCBer::decodeBudget(data.size()));
        if (units == 41) {
            ASSERT_EQ(data.size(), 167u);
            EXPECT_FALSE(tree);
            EXPECT_TRUE(dol->children().empty());
        }
    }

    // A parent handed in keeps what it had, and nothing of the refused data.
    CCTlv parent(0xE1);
    parent.addChildWithTagIdAndValue(0x9F02, amountValue());
    const Bytes hostile = overlappingUnits(41);
    EXPECT_FALSE(CCBer::internalDecodeValueOffsetLength(&parent, hostile, 0,
                                                        static_cast<std::int64_t>(hostile.size())));
    ASSERT_EQ(parent.children().size(), 1u);
    EXPECT_EQ(parent.children()[0]->tagId(), 0x9F02);
}

namespace {

// The same overlap with a long primitive item at the end: each unit's inner item reaches to the end of
// the data, so the primitive is read once more for every level it overlaps, 2^units times in all, and
// each read copies its value. The cost is in the value bytes; the headers are a few dozen bytes.
Bytes overlapsBeforeALongValue(int units, std::size_t valueSize) {
    Bytes data = {0x5A, 0x82, static_cast<std::uint8_t>(valueSize >> 8),
                  static_cast<std::uint8_t>(valueSize)};
    data.insert(data.end(), valueSize, 0x33);
    for (int i = 0; i < units; ++i) {
        const std::size_t rest = data.size();
        const Bytes unit = {
            0xE0, 0x04, 0xE0, 0x82, static_cast<std::uint8_t>(rest >> 8), static_cast<std::uint8_t>(rest)};
        data.insert(data.begin(), unit.begin(), unit.end());
    }
    return data;
}

}  // namespace

TEST(BerDecode, LongValuesReadOverAndOverAreChargedToTheBudget) {
    const struct {
        int units;
        std::size_t valueSize;
        bool refused;
    } cases[] = {
        {1, 1000, false},  // the value read twice: within four times the data's size
        {3, 1000, true},   // eight times
        {3, 40000, true},
    };
    for (const auto& c : cases) {
        const Bytes data = overlapsBeforeALongValue(c.units, c.valueSize);
        SCOPED_TRACE(std::to_string(c.units) + " units before " + std::to_string(c.valueSize) +
                     " value bytes");
        const auto tree = CCBer::decode(data);
        const auto dol = CCBer::decodeDol(data);
        if (c.refused) {
            EXPECT_FALSE(tree);
            EXPECT_TRUE(dol->children().empty());
            continue;
        }
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->value(), Bytes(c.valueSize, 0x33));
        EXPECT_LE(footprint(*dol) - 2, CCBer::decodeBudget(data.size()));
    }
}

TEST(BerDecode, ManySmallWellFormedItemsStillDecode) {
    // Items of well-formed data share no bytes: however many and however small, they cost no more
    // than the data's size.
    auto root = std::make_shared<CCTlv>(0xE1);
    for (int i = 0; i < 3000; ++i) {
        auto inner = root->addChildWithTagId(0xE2);
        inner->addChildWithTagIdAndValue(0x5A, Bytes{});
    }
    const Bytes encoded = CCBer::tlvToBytes(*root);
    const auto decoded = CCBer::decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->children().size(), 3000u);
    EXPECT_EQ(CCBer::tlvToBytes(*decoded), encoded);
    EXPECT_EQ(CCBer::decodeDol(encoded)->children().size(), 1u);
}

TEST(BerPrint, MaskedAndPlainDumps) {
    auto tree = CCBer::decode(Bytes{0xE1, 0x03, 0x5A, 0x01, 0x12});
    ASSERT_TRUE(tree);
    EXPECT_EQ(CCBer::printableTlvStringDepthMaskTags(tree.get(), 0, {0x5A}), "E1:03:\n    5A:01:**");
    EXPECT_EQ(CCBer::printableTlvStringDepth(tree.get(), 0), "E1:03:\n    5A:01:12");
    EXPECT_EQ(CCBer::printableTlvStringDepth(nullptr, 0), "");

    CCTlv amount(0x9F02, amountValue());
    EXPECT_EQ(CCBer::printableTlvStringDepth(&amount, 2), "  9F02:06:000000001000");
    EXPECT_EQ(CCBer::toAsciiHex(Bytes{0xAB, 0x01}), "AB01");
    EXPECT_EQ(CCBer::getSecureLog("ABCD"), "****");
    EXPECT_EQ(CCBer::getSecureLog(std::nullopt), std::nullopt);
}

TEST(BerPrint, CardDataTagsMaskEveryCardNumberTrackAndPinTag) {
    const std::set<std::int32_t> tags = CCBer::cardDataTags();
    CCTlv root(0xE1);
    for (const std::int32_t tag : {0x56, 0x57, 0x5A, 0x99, 0x9F1F, 0x9F20, 0x9F6B}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(tags.count(tag), 1u);
        root.addChildWithTagIdAndValue(tag, panValue());
    }
    root.addChildWithTagIdAndValue(0x9F02, amountValue());
    const std::string dump = CCBer::printableTlvStringDepthMaskTags(&root, 0, tags);
    EXPECT_EQ(dump.find("4111111111111111"), std::string::npos) << dump;
    EXPECT_NE(dump.find("9F02:06:000000001000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("5A:08:****************"), std::string::npos) << dump;
}
