/*
 * Pins down, table by table, the conversions behind the reader protocol: hex, decimal, binary,
 * amounts, check bytes and the parsing of length-prefixed answers. Apart from the number-prefix
 * test, each test runs on a fixture that resets the settings and the helper before fetching the
 * shared instance. Row loops use non-fatal expectations where nothing is dereferenced, with a
 * trace naming the row, so one bad row does not hide the rest. Many expected values cover
 * malformed input, which yields zero, empty text or no value depending on the function.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/detail/corvanta_text.h"

namespace vendamo {
namespace {

using vplatform::Bytes;
using vplatform::Value;

class CastlesConversionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        // Fetched only after both resets, so a test does not hold an instance obtained before
        // them.
        helper = CorvantaCastleHelperMethod::getInstance();
    }
    std::shared_ptr<CorvantaCastleHelperMethod> helper;
};

// Codes from the reader and the gateway are read by their leading digits; a run longer than a long
// holds stops before it would overflow.
TEST(CastlesLeadingNumber, ReadsLeadingDigitsAndStopsBeforeOverflow) {
    struct Case {
        const char* text;
        long value;
    };
    // The guard stops early: the 19-digit maximum of a 64-bit long keeps only its first 18 digits,
    // although the last would still fit. A longer run of nines likewise ends at 18 digits.
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"07", 7},
        {"91x", 91},
        {"89155", 89155},
        {"9223372036854775807", 922337203685477580},
        {"99999999999999999999999", 999999999999999999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(corvanta_text::leadingNumber(c.text), c.value);
    }
}

TEST_F(CastlesConversionsTest, HexTextToBytes) {
    struct Case {
        const char* hex;
        Bytes bytes;
    };
    // Digits are paired from the left, so an odd last digit becomes a byte of its own: "ABC" gives
    // AB, 0C. An unreadable pair still produces a byte, which keeps the later ones in position.
    const Case cases[] = {
        {"", {}},
        {"0A1b", {0x0A, 0x1B}},
        {"ABC", {0xAB, 0x0C}},
        {"7", {0x07}},
        {"G1", {0x00}},  // a pair that starts with a non-digit
        {"1G", {0x01}},  // read as far as the digits go
        {"ff00FF", {0xFF, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(helper->convertHexStringToByteData(c.hex), c.bytes);
    }
}

TEST_F(CastlesConversionsTest, BytesAndTextToHexDifferInCase) {
    EXPECT_EQ(helper->convertByteArrayToHexString(Bytes{0x0A, 0xFF}), "0aff");
    EXPECT_EQ(helper->convertByteArrayToHexString(Bytes{0x4A, 0x6F}), "4a6f");
    EXPECT_EQ(helper->convertByteArrayToHexString(Bytes{}), "");
    EXPECT_EQ(helper->convertStringToHex("Jo"), "4A6F");
    EXPECT_EQ(helper->convertStringToHex("AB"), "4142");
    // Text is converted byte by byte, so one accented character gives two pairs.
    EXPECT_EQ(helper->convertStringToHex("\xC3\xA9"), "C3A9");  // é as UTF-8
    EXPECT_EQ(helper->convertStringToHex(""), "");
}

TEST_F(CastlesConversionsTest, HexToTextAndToInteger) {
    EXPECT_EQ(CorvantaCastleHelperMethod::convertHexToString("4A6F"), "Jo");
    // Odd length gives no value, whereas empty input gives empty text; callers can tell the two
    // apart.
    EXPECT_EQ(CorvantaCastleHelperMethod::convertHexToString("4A6"), std::nullopt);
    EXPECT_EQ(CorvantaCastleHelperMethod::convertHexToString(std::nullopt), std::nullopt);
    EXPECT_EQ(CorvantaCastleHelperMethod::convertHexToString(""), "");
    // Each pair is a code point, not a UTF-8 byte, so E9 grows to two bytes in the result.
    EXPECT_EQ(CorvantaCastleHelperMethod::convertHexToString("E9"), "\xC3\xA9");  // U+00E9 as UTF-8
    // The unreadable pair ZZ becomes a NUL character. The explicit length 2 is needed because a
    // plain literal would end at that NUL.
    EXPECT_EQ(CorvantaCastleHelperMethod::convertHexToString("ZZ41"), std::string("\0A", 2));

    struct Case {
        const char* hex;
        std::uint32_t value;
    };
    // One leading # or 0x is accepted and reading stops at the first non-digit, but a leading
    // space already counts as one and gives 0.
    const Case cases[] = {
        {"001E", 30},
        {"#1E", 30},
        {" 1E", 0},
        {"", 0},
        {"0x1e", 30},
        {"1e zz", 30},
        {"G", 0},
        {"FFFFFFFF", 0xFFFFFFFF},
        {"1FFFFFFFF", 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(CorvantaCastleHelperMethod::convertHexToInt(c.hex), c.value);
    }
}

TEST_F(CastlesConversionsTest, DecimalToHexAndFileOffsets) {
    struct Case {
        std::uint32_t value;
        const char* hex;
        const char* offset;
    };
    // The hex column has at least two digits, the offset column at least four. Nonzero multiples
    // of 256 have their two bytes swapped in the offset: 12800 is 3200 and becomes 0032, while 300
    // stays 012c. Five digits pass through unchanged.
    const Case cases[] = {
        {0, "00", "0000"},       {5, "05", "0005"},       {16, "10", "0010"},
        {255, "ff", "00ff"},     {256, "100", "0001"},    {300, "12c", "012c"},
        {12800, "3200", "0032"}, {25600, "6400", "0064"}, {70000, "11170", "11170"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(helper->convertDecimalToHex(c.value), c.hex);
        EXPECT_EQ(helper->calculateOffsetCount(c.value), c.offset);
    }
}

TEST_F(CastlesConversionsTest, AmountsToTwelveDigitsOfMinorUnits) {
    EXPECT_EQ(helper->stripOutAmntSign("$1,260.50"), "1260.50");
    EXPECT_EQ(helper->stripOutAmntSign(""), "");
    struct Case {
        const char* amount;
        const char* digits;
    };
    // The result is decimal digits, despite the method's name. The fraction is padded or cut to
    // two places, never rounded: 12.5 gives 1250 and 12.999 gives 1299. Twelve is a minimum width,
    // so the last row keeps 13 digits.
    const Case cases[] = {
        {"12.5", "000000001250"},          {"12", "000000001200"},
        {"12.", "000000001200"},           {"12.999", "000000001299"},
        {"0.05", "000000000005"},          {"0", "000000000000"},
        {"1234567890.12", "123456789012"}, {"12345678901.00", "1234567890100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(helper->convertAmntToHex(c.amount), c.digits);
    }
}

TEST_F(CastlesConversionsTest, StatusWordsEncryptionAndBits) {
    // The status word is the four digits between the two length bytes and the check byte. An
    // answer with one byte too many yields empty text.
    EXPECT_EQ(helper->parseRespondData("0003000003"), "0000");
    EXPECT_EQ(helper->parseRespondData("00036a826a"), "6a82");
    EXPECT_EQ(helper->parseRespondData("000300000300"), "");
    EXPECT_EQ(helper->parseRespondData(""), "");

    const auto plain = CorvantaCastleTags::fromValue({{"DFAE03", std::string(20, '0')}});
    const auto nineteen = CorvantaCastleTags::fromValue({{"DFAE03", std::string(19, '0')}});
    const auto empty = CorvantaCastleTags::fromValue({{"DFAE03", ""}});
    const auto keyed = CorvantaCastleTags::fromValue({{"DFAE03", "FFFF9876543210E00001"}});
    const CorvantaCastleTags without;
    EXPECT_FALSE(CorvantaCastleHelperMethod::isEncrypted(&plain, true));
    EXPECT_FALSE(CorvantaCastleHelperMethod::isEncrypted(&empty, true));
    // One zero fewer than twenty already counts as encrypted, as do a missing tag, a null pointer
    // and a false second argument.
    EXPECT_TRUE(CorvantaCastleHelperMethod::isEncrypted(&nineteen, true));
    EXPECT_TRUE(CorvantaCastleHelperMethod::isEncrypted(&keyed, true));
    EXPECT_TRUE(CorvantaCastleHelperMethod::isEncrypted(&without, true));
    EXPECT_TRUE(CorvantaCastleHelperMethod::isEncrypted(&plain, false));
    EXPECT_TRUE(CorvantaCastleHelperMethod::isEncrypted(nullptr, true));

    struct Case {
        std::uint32_t value;
        std::int32_t width;
        std::string bits;
    };
    // The width counts hex digits, four bits each: 0x1E with width 2 fills eight places. Values 0
    // and 1 come back as a single digit whatever the width, and a longer value is not cut.
    const Case cases[] = {
        {0x1E, 2, "00011110"},   {5, 0, "101"}, {1, 2, "1"}, {0, 6, "0"}, {2, 6, std::string(22, '0') + "10"},
        {0x1FF, 2, "111111111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(helper->toBinary(c.value, c.width), c.bits);
    }
}

TEST_F(CastlesConversionsTest, CheckByteAndFrameCompleteness) {
    EXPECT_EQ(helper->buildLRC(Bytes{0x01, 0x02, 0x03}), 0x00);
    // The check byte is the XOR of the bytes: A2 ^ 75 = D7, then D7 ^ 73 = A4.
    EXPECT_EQ(helper->buildLRC(Bytes{0xA2, 0x00, 0x00, 0x75, 0x73}), 0xA4);
    EXPECT_EQ(helper->buildLRC(Bytes{}), 0);

    struct Case {
        const char* text;
        bool complete;
    };
    // The first two bytes give the number of bytes that follow, check byte included, and the match
    // must be exact: 0003 needs three, and both two and four fail.
    const Case cases[] = {
        {"0003aabbcc", true}, {"0003aabb", false}, {"0003aabbccdd", false}, {"00", false},
        {"0000", true},       {"", false},         {"0001ff", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(helper->isReadCompleted(c.text), c.complete);
    }
}

// The hex text of a device-information frame: a 60-byte payload after the two length bytes, then
// the check byte; `lengthByte` is the low length byte as sent.
std::string deviceInfoFrame(std::uint8_t state, std::uint8_t battery, std::uint8_t lengthByte = 61) {
    std::string text = "00";
    const char* digits = "0123456789abcdef";
    const auto put = [&](std::uint8_t b) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    };
    // The default 61 is the 60-byte payload plus the check byte. Other values leave the frame's
    // real size alone, so the declared length disagrees with it.
    put(lengthByte);
    put(0xF2);
    put(0x00);
    const auto field = [&](const std::string& s, std::size_t width) {
        // Short fields are filled with spaces and long ones cut, so later fields keep their
        // offsets.
        for (std::size_t i = 0; i < width; ++i) put(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0x20);
    };
    field("CASTLES1", 8);
    field("MP200-PRODUCT-ID", 16);
    field("SN00000000000042", 16);
    field("HW-01.02", 8);
    field("SW-05.03", 8);
    put(state);
    put(battery);
    put(0x5C);  // the check byte, whatever its value
    return text;
}

TEST_F(CastlesConversionsTest, DeviceInformationAnswer) {
    const auto info = helper->parseDeviceInfo(deviceInfoFrame(0x01, 0x64));
    ASSERT_TRUE(info);
    // Two length bytes, 60 of payload and one check byte make 63 bytes, or 126 hex digits.
    EXPECT_EQ(deviceInfoFrame(0x01, 0x64).size(), 126u);
    EXPECT_EQ((*info)["vendorID"], "CASTLES1");
    EXPECT_EQ((*info)["productID"], "MP200-PRODUCT-ID");
    EXPECT_EQ((*info)["serialNum"], "SN00000000000042");
    EXPECT_EQ((*info)["hwVersion"], "HW-01.02");
    EXPECT_EQ((*info)["swVersion"], "SW-05.03");
    EXPECT_EQ((*info)["deviceState"], "Normal  Mode");
    // The battery byte is reported as decimal text: 0x64 becomes 100.
    EXPECT_EQ((*info)["batteryLevel"], "100");
    EXPECT_EQ((*info)["misc"], "5c");
    EXPECT_EQ(info->size(), 8u);

    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool parses;
        const char* state;
    };
    const Case cases[] = {
        {"initial mode", deviceInfoFrame(0x00, 10), true, "Initial Mode"},
        {"any other state byte", deviceInfoFrame(0x7F, 10), true, "Normal  Mode"},
        {"length byte one too small", deviceInfoFrame(0x01, 10, 60), false, ""},
        {"length byte one too large", deviceInfoFrame(0x01, 10, 62), false, ""},
        {"empty", std::string(), false, ""},
        {"absent", std::nullopt, false, ""},
        {"too short for its fields", std::string("0003f20000"), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = helper->parseDeviceInfo(c.text);
        // Fatal on purpose: the state check below dereferences the result, which must hold a
        // value.
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (c.parses) {
            EXPECT_EQ((*parsed)["deviceState"], c.state);
        }
    }
}

TEST_F(CastlesConversionsTest, FileHashAnswer) {
    // The length 0x13 is 19: two status bytes, sixteen hash bytes and the check byte. The next
    // answer is complete but carries no hash, and the last is cut short; both give empty text.
    EXPECT_EQ(helper->parseConfigHashString("00130000"
                                            "00112233445566778899aabbccddeeff"
                                            "42"),
              "00112233445566778899aabbccddeeff");
    EXPECT_EQ(helper->parseConfigHashString("0003000000"), "");
    EXPECT_EQ(helper->parseConfigHashString("000300"), "");
}

}  // namespace
}  // namespace vendamo
