/*
 * Checks the set of tag values read from one level of tag, length and value items. Each level is
 * read into a Bluepad50TagValues and then listed as text, so that content and order are compared
 * in one step. The rules under test are key order, the last of a repeated tag winning, empty
 * values being left out and a damaged item ending the walk. A last test compares the set with
 * TlvUtils on random input.
 */
#include "tillora/pinpad-drivers/bluepad50_tag_values.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "platform/core/hex.h"
#include "tillora/codec/tlv_utils.h"

namespace vendamo {
namespace {

// Takes bare items, without the status bytes or the template around them.
vplatform::Bytes levelBytes(std::string_view text) {
    std::string compact(text);
    std::erase(compact, ' ');
    return vplatform::hex::decode(compact).value();
}

// Writes the entries in the order the set iterates, so a wrong order fails as surely as a wrong
// value.
std::string listed(const Bluepad50TagValues& values) {
    std::string text;
    for (const auto& [key, value] : values)
        text += key + "=" + vplatform::hex::encode(value, vplatform::hex::Case::Lower) + ";";
    return text;
}

TEST(Bluepad50TagValues, ReadsOneLevelInKeyOrder) {
    struct Case {
        const char* name;
        const char* level;
        const char* expected;
    };
    // Keys sort as lower-case hex text, hence 5a, 9f21, c1, df8123. Items read before the damage
    // are kept: C205 claims 5 bytes and has 2, so only c1 remains. C285 announces five length
    // bytes, and that form is refused although the bytes are present.
    const Case cases[] = {
        {"key text order, not arrival", "C10103 9F2102 0102 5A0112 DF812301 07",
         "5a=12;9f21=0102;c1=03;df8123=07;"},
        {"a repeat keeps the last, even apart", "C10101 9F2101 AA C10102 5A0112 C10103",
         "5a=12;9f21=aa;c1=03;"},
        {"empty values left out", "C100 C20105 C380", "c2=05;"},
        {"a cut item ends the walk", "C10101 C20501 02", "c1=01;"},
        {"a bad length form ends the walk", "C10101 C285 0000000001 AA", "c1=01;"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listed(Bluepad50TagValues::read(levelBytes(c.level))), c.expected);
    }
}

TEST(Bluepad50TagValues, FindTakesEitherCaseAndRefusesKeysNoTagHas) {
    // C1 appears twice but counts once, which makes the size 2. Its second copy uses the long
    // form, where 82 means two length bytes, 0002, and so the value is 0506.
    const auto values = Bluepad50TagValues::read(levelBytes("9F2103 010203 C10104 C1820002 0506"));
    EXPECT_EQ(values.size(), 2u);
    ASSERT_TRUE(values.find("9f21"));
    EXPECT_EQ(vplatform::hex::encode(*values.find("9F21")), "010203");
    EXPECT_EQ(vplatform::hex::encode(values.find("c1").value()), "0506");
    // The keys are empty, odd in length, not hex, too long, absent, and the first half of 9f21.
    // None may match, and none may fail harder than by giving no value.
    for (const char* key : {"", "c", "9f2", "zz", "9f21000000000000000000", "c2", "9f"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(values.find(key));
    }
}

TEST(Bluepad50TagValues, ACopyOutlivesItsSource) {
    Bluepad50TagValues copy;
    {
        vplatform::Bytes level = levelBytes("C10104 C203 AABBCC");
        const auto values = Bluepad50TagValues::read(level);
        std::fill(level.begin(), level.end(), 0);  // the set holds its own bytes
        copy = values;
    }
    EXPECT_EQ(listed(copy), "c1=04;c2=aabbcc;");
    // Building from a list follows the rules of reading: C1 is lowered and sorted first, the
    // second c2 wins, x1 is dropped as not hex and the empty c3 is left out.
    const Bluepad50TagValues built{
        {"c2", {0xAA}}, {"C1", {0x04}}, {"c2", {0xBB}}, {"x1", {0x01}}, {"c3", {}}};
    EXPECT_EQ(listed(built), "c1=04;c2=bb;");
}

// The set must say what the store's reader says of the same bytes: random levels of items from a small
// pool of tags (so that repeats are common), with empty values, long forms and a cut last item.
TEST(Bluepad50TagValues, AgreesWithTheStoreReaderOnRandomLevels) {
    // The fixed seed makes each run produce the same levels, so a failing round can be repeated.
    std::mt19937 rng(39);
    const vplatform::Bytes tags[] = {{0xC1}, {0xC2}, {0x5A}, {0x9F, 0x21}, {0x9F, 0x02}, {0xDF, 0x81, 0x23}};
    for (int round = 0; round < 300; ++round) {
        vplatform::Bytes level;
        const int items = static_cast<int>(rng() % 12);
        for (int i = 0; i < items; ++i) {
            const auto& tag = tags[rng() % std::size(tags)];
            level.insert(level.end(), tag.begin(), tag.end());
            // About a quarter of the values are forced to be empty; the rest are 0 to 139 bytes
            // long.
            const std::size_t length = rng() % 4 == 0 ? 0 : rng() % 140;
            // From 128 on, a length needs the 81 prefix: 130 is written as 81 82. With 139 as the
            // highest length, one length byte is enough.
            if (length >= 0x80) level.push_back(0x81);
            level.push_back(static_cast<std::uint8_t>(length));
            for (std::size_t k = 0; k < length; ++k) level.push_back(static_cast<std::uint8_t>(rng()));
        }
        // Removes between one byte and all of them. The check for an empty level comes first
        // because the modulo would otherwise divide by zero.
        if (!level.empty() && rng() % 3 == 0) level.resize(level.size() - 1 - rng() % level.size());
        SCOPED_TRACE(vplatform::hex::encode(level));
        const auto reference = TlvUtils::extractTagValuesSize(level);
        const auto values = Bluepad50TagValues::read(level);
        std::string expected;
        for (const auto& [key, value] : reference)
            expected += key + "=" + vplatform::hex::encode(value, vplatform::hex::Case::Lower) + ";";
        EXPECT_EQ(listed(values), expected);
    }
}

}  // namespace
}  // namespace vendamo
