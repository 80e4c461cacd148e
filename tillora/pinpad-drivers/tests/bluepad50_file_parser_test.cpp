/*
 * Checks how configuration text becomes tag-length-value bytes and how stored files are compared
 * with version values. Results are mostly compared whole, as hex, so a wrong length or order fails
 * as surely as a wrong value. Plain text gives one byte string ending in a version record;
 * contactless text gives a tree, or a map with variants under keys 1 and 2. Identifiers such as
 * "c3,e1" drive the choice of files to update.
 */
#include "tillora/pinpad-drivers/bluepad50_file_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/hex.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"

namespace vendamo {
namespace {

// Lets expected hex carry spaces as visual breaks; the encoder writes none.
std::string compactHex(std::string text) {
    std::erase(text, ' ');
    return text;
}

std::string fileHex(const std::optional<vplatform::Bytes>& bytes) {
    return bytes ? vplatform::hex::encode(*bytes) : std::string("(none)");
}

TEST(Bluepad50ConfigurationText, ConvertsToTemplates) {
    struct Case {
        const char* name;
        std::string text;
        const char* bytes;
    };
    const Case cases[] = {
        {"two records", "9F1A 0826\n-\n9F1A 0826\nVersion 1.0.0.2\n",
         "E1059F1A020826E1059F1A020826EA06CA0401000002"},
        {"comments, blanks, split values, CRLF", "# terminal\r\n\r\n9F1A 08 26\r\nversion 1.2.3.4\r\n",
         "E1059F1A020826EA06CA0401020304"},
        {"trailing dash gives an empty record", "9F1A 0826\n-\nVersion 1.0.0.2",
         "E1059F1A020826E100EA06CA0401000002"},
        {"the last version counts", "Version 9.9.9.9\nVersion 0.0.0.1\n", "E100EA06CA0400000001"},
        {"no version", "9F1A 0826\n", "(none)"},
        {"three numbers", "Version 1.0.2\n", "(none)"},
        {"number above 255", "Version 1.0.0.256\n", "(none)"},
        {"odd value", "9F1A 082\nVersion 1.0.0.2\n", "(none)"},
        {"tag not hex", "9G1A 0826\nVersion 1.0.0.2\n", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileHex(Bluepad50FileParser::getFileBytesTemplate(c.text, "e1")), c.bytes);
    }
}

TEST(Bluepad50ConfigurationText, LongLengths) {
    // The argument is hex text, two characters per byte. Up to 127 the length is one byte; above
    // that 81 or 82 tells how many length bytes follow, so 300 (0x012C) gives 82 01 2c.
    EXPECT_EQ(Bluepad50FileParser::getHexLength(std::string(200 * 2, 'A')), "81c8");
    EXPECT_EQ(Bluepad50FileParser::getHexLength(std::string(300 * 2, 'A')), "82012c");
    EXPECT_EQ(Bluepad50FileParser::getHexLength(std::string(127 * 2, 'A')), "7f");
    EXPECT_EQ(Bluepad50FileParser::getHexLength(std::string(128 * 2, 'A')), "8180");
    // A 200-byte item inside a record: the record's length takes the long form too.
    const auto bytes = Bluepad50FileParser::getFileBytesTemplate(
        "DF01 " + std::string(400, 'B') + "\nVersion 1.0.0.0", "e2");
    ASSERT_TRUE(bytes);
    // The item takes 2 tag bytes, 2 length bytes and 200 value bytes: 204, or CC, which is itself
    // above 127.
    EXPECT_EQ(vplatform::hex::encode(vplatform::ByteView(*bytes).first(7)), "E281CCDF0181C8");
    // Three bytes for E2 81 CC, then the item, then the eight-byte version record.
    EXPECT_EQ(bytes->size(), 3u + 204u + 8u);
}

TEST(Bluepad50ContactlessText, NestingAndRefundVariant) {
    const auto nested = Bluepad50FileParser::getConfigFileTlv("- E1\n-- E2\n9F06 A0000000041010\n");
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0]->tagId(), 0xE1);
    ASSERT_EQ(nested[0]->children().size(), 1u);
    EXPECT_EQ(nested[0]->children()[0]->tagId(), 0xE2);
    const auto config =
        Bluepad50FileParser::getContactlessConfigTemplate("- E1\n-- E2\n9F06 A0000000041010\n");
    // The innermost item is 2 + 1 + 7 = 10 bytes (0A); E2 and its length byte make it 12 (0C).
    EXPECT_EQ(vplatform::hex::encode(config.at(1)), "E10CE20A9F0607A0000000041010");
    EXPECT_EQ(config.at(1), config.at(2));  // the AID is not a direct child of E1

    const std::string text =
        "# contactless\n"
        "9F1A 0826\n"  // before any template: dropped
        "- E7\n"
        "9F06 A0000000041010\n"
        "DF8123 000000010000\n"
        "DF8121 0000000000\n"
        "DF8117 E0\n"
        "9F09 0002\n"
        "- E7\n"
        "9F06 A0000000031010\n"
        "DF8123 000000010000\n"
        "--- E8\n";  // two levels down: ignored
    const auto both = Bluepad50FileParser::getContactlessConfigTemplate(text);
    const std::string second = "E7149F0607A0000000031010DF8123060000000100 00";
    // The first template holds 10 + 10 + 9 + 5 + 5 = 39 bytes (27). Refund values have the same
    // width as those they replace, so 27 stays under key 2. The second template keeps its DF8123
    // value there because its AID differs.
    EXPECT_EQ(
        vplatform::hex::encode(both.at(1)),
        compactHex("E7279F0607A0000000041010DF8123060000000100 00DF8121050000000000DF811701E09F09020002" +
                   second));
    // Only the MasterCard template gets the refund values, in place and in order.
    EXPECT_EQ(
        vplatform::hex::encode(both.at(2)),
        compactHex("E7279F0607A0000000041010DF8123060000000000 00DF812105FFFFFFFFFFDF8117010 09F09020002" +
                   second));
}

TEST(Bluepad50Files, TemplateNumbersAndFilesToUpdate) {
    // The number is the hex after the comma; with no comma, or nothing behind it, the result is 0.
    EXPECT_EQ(Bluepad50Utils::templateForFileIdentifier("c3,e1"), 0xE1);
    EXPECT_EQ(Bluepad50Utils::templateForFileIdentifier("d3,e7"), 0xE7);
    EXPECT_EQ(Bluepad50Utils::templateForFileIdentifier("c3"), 0);
    EXPECT_EQ(Bluepad50Utils::templateForFileIdentifier("c3,"), 0);

    const std::map<std::string, std::string> stored{
        {"c3,e1", "1.0.0.2"}, {"c5,e3", "2.0.0.0"}, {"cf,e5", "1.0.0.0"}};
    const auto versions = Bluepad50Utils::getIdentifierVersionMap(stored);
    const auto names = Bluepad50Utils::getIdentifierFilenameMap({"c3,e1", "c5,e3", "cf,e5"});
    EXPECT_EQ(versions.at("c5"), "2.0.0.0");
    EXPECT_EQ(names.at("c5"), "c5,e3");
    const Bluepad50TagValues same{{"c3", {1, 0, 0, 2}}, {"c5", {2, 0, 0, 0}}, {"cf", {1, 0, 0, 0}}};
    EXPECT_TRUE(
        Bluepad50Utils::getFilesToUpdateIdentifierVersionMapIdentifierFilenameMap(same, versions, names)
            .empty());
    // c3 differs in its last number and cf has no value at all, so both are listed; c5 matches and
    // is left out.
    const Bluepad50TagValues differs{{"c3", {1, 0, 0, 3}}, {"c5", {2, 0, 0, 0}}};
    EXPECT_EQ(
        Bluepad50Utils::getFilesToUpdateIdentifierVersionMapIdentifierFilenameMap(differs, versions, names),
        (std::vector<std::string>{"c3,e1", "cf,e5"}));
}

}  // namespace
}  // namespace vendamo
