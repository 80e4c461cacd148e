/*
 * Checks the hex encoder and decoder both against fixed tables and against references computed
 * apart from them: snprintf for the written digits, strtol for the value of a single character.
 * The writing tests come first, then the reading of one digit, then whole texts under different
 * rules for odd lengths and bad pairs. The round trip at the end ties both directions together.
 * The tests share no state, so they can run in any order.
 */
#include "platform/core/hex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vplatform::hex {
namespace {

// Byte i holds the value i, so its two digits must stand at offset 2 * i of the text: 0x0A gives
// "0A" at offset 20.
TEST(Hex, WritesTwoDigitsPerByteInTheAskedCase) {
    const Bytes all = [] {
        Bytes b(256);
        for (int i = 0; i < 256; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        return b;
    }();
    const std::string upper = encode(all);
    const std::string lower = encode(all, Case::Lower);
    ASSERT_EQ(upper.size(), 512u);
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02X", i);
        EXPECT_EQ(upper.substr(static_cast<std::size_t>(2 * i), 2), expected);
        std::snprintf(expected, sizeof expected, "%02x", i);
        EXPECT_EQ(lower.substr(static_cast<std::size_t>(2 * i), 2), expected);
    }
    // Runs of every length up to three blocks of sixteen, from several starts, in both cases: whole
    // blocks and the tail after them give the same digits.
    for (std::size_t start = 0; start < 16; ++start) {
        for (std::size_t length = 0; length <= 48; ++length) {
            // The last run starts at 15 * 13 = 195 and ends by 243, inside the 256 bytes; a larger
            // factor or length could leave the buffer. As 13 is odd, the sixteen starts fall on
            // sixteen different offsets within a block of sixteen.
            const ByteView run = ByteView(all).subspan(start * 13, length);
            std::string wantUpper, wantLower;
            for (const std::uint8_t b : run) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02X", b);
                wantUpper += pair;
                std::snprintf(pair, sizeof pair, "%02x", b);
                wantLower += pair;
            }
            // ASSERT ends the test at the first mismatch, as one broken block would otherwise
            // repeat its failure over many of the 784 runs.
            ASSERT_EQ(encode(run), wantUpper) << "start " << start << " length " << length;
            ASSERT_EQ(encode(run, Case::Lower), wantLower) << "start " << start << " length " << length;
        }
    }
    // The text starts non-empty so that a call that overwrote it would show.
    std::string out = "x";
    append(out, Bytes{0x9F, 0x02});
    appendByte(out, 0xAB, Case::Lower);
    EXPECT_EQ(out, "x9F02ab");
    EXPECT_EQ(encode(Bytes{}), "");
}

// The digit count is a minimum, not a width: 0x123 with 2 stays "123", while 0xABC with 8 gets
// five zeros in front. Zero still gives one digit.
TEST(Hex, WritesNumbersWithoutLeadingZeros) {
    const struct {
        std::uint64_t value;
        std::size_t minDigits;
        Case letterCase;
        const char* expected;
    } cases[] = {
        {0, 1, Case::Upper, "0"},
        {0, 2, Case::Upper, "00"},
        {5, 2, Case::Upper, "05"},
        {0x123, 2, Case::Upper, "123"},
        {0x9F02, 1, Case::Lower, "9f02"},
        {0xFFFFFFFFFFFFFFFFull, 1, Case::Upper, "FFFFFFFFFFFFFFFF"},
        {0xABC, 8, Case::Upper, "00000ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(number(c.value, c.minDigits, c.letterCase), c.expected);
    }
}

TEST(Hex, DigitValuesAgreeWithTheCLibraryForEveryCharacter) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char text[2] = {static_cast<char>(c), '\0'};
        char* end = nullptr;
        const long reference = std::strtol(text, &end, 16);
        // A digit counts only if strtol consumed exactly that one character; otherwise the
        // expected value is -1.
        const bool isDigitForC = c != 0 && end == text + 1 && c != ' ' && c != '+' && c != '-';
        EXPECT_EQ(digitValue(static_cast<char>(c)), isDigitForC ? static_cast<int>(reference) : -1);
    }
}

TEST(Hex, ReadsByTheCallersRules) {
    // An odd text is read as if a zero stood in front, so "ABC" pairs as 0A, BC. Blanks count
    // towards the length here: " 0a1B " splits into " 0", "a1" and "B ".
    constexpr ReadRules kLeadingZeroScan{OddLength::LeadingZero, BadPair::Scan};
    constexpr ReadRules kOddRejectedBadZero{OddLength::Reject, BadPair::Zero};
    // Blanks go before the pairing, so "9f 02" is four digits and loses none to the odd-length
    // rule. A tab stays and spoils its pair.
    constexpr ReadRules kBlanksDroppedLeadingDigit{OddLength::DropLast, BadPair::LeadingDigit, true};
    const struct {
        const char* name;
        std::string text;
        ReadRules rules;
        std::optional<Bytes> expected;
    } cases[] = {
        {"strict, either case", "0a1B", kStrict, Bytes{0x0A, 0x1B}},
        {"strict, empty", "", kStrict, Bytes{}},
        {"strict, odd", "ABC", kStrict, std::nullopt},
        {"strict, not hex", "zz", kStrict, std::nullopt},
        {"strict, blank", "0A 1B", kStrict, std::nullopt},
        {"leading zero", "ABC", kLeadingZeroScan, Bytes{0x0A, 0xBC}},
        {"leading zero, one digit", "7", kLeadingZeroScan, Bytes{0x07}},
        {"scan: digits present", "1G", kLeadingZeroScan, Bytes{0x01}},
        {"scan: blank first", " 1", kLeadingZeroScan, Bytes{0x01}},
        {"scan: tab first", "\t1", kLeadingZeroScan, Bytes{0x01}},
        {"scan: no digit", "G1", kLeadingZeroScan, Bytes{0x00}},
        {"scan: untrimmed", " 0a1B ", kLeadingZeroScan, Bytes{0x00, 0xA1, 0x0B}},
        {"bad pair zero", "zz12", kOddRejectedBadZero, Bytes{0x00, 0x12}},
        {"bad pair zero, odd", "zz1", kOddRejectedBadZero, std::nullopt},
        {"drop last", "ABC", kBlanksDroppedLeadingDigit, Bytes{0xAB}},
        {"blanks dropped", "9f 02", kBlanksDroppedLeadingDigit, Bytes{0x9F, 0x02}},
        {"leading digit", "1G", kBlanksDroppedLeadingDigit, Bytes{0x01}},
        {"leading digit, none", "G1", kBlanksDroppedLeadingDigit, Bytes{0x00}},
        {"tab is no blank there", "\t1", kBlanksDroppedLeadingDigit, Bytes{0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text expects an engaged, empty result, distinct from the nullopt of a refusal.
        EXPECT_EQ(decode(c.text, c.rules), c.expected);
        // Appending keeps what the buffer held, and a refused text leaves it as it was.
        Bytes out{0xEE};
        const bool ok = decodeInto(c.text, out, c.rules);
        EXPECT_EQ(ok, c.expected.has_value());
        Bytes expectedOut{0xEE};
        if (c.expected) expectedOut.insert(expectedOut.end(), c.expected->begin(), c.expected->end());
        EXPECT_EQ(out, expectedOut);
    }
}

TEST(Hex, RoundTripsEveryByte) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(decode(encode(all)), all);
    EXPECT_EQ(decode(encode(all, Case::Lower)), all);
}

// "+1" has an even length and would pass a check built on strtol, which takes a sign.
TEST(Hex, IsHexNeedsEvenLengthAndDigitsOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"", true}, {"0aF9", true}, {"0", false}, {"0g", false}, {"0a ", false}, {"+1", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isHex(text), expected);
    }
}

}  // namespace
}  // namespace vplatform::hex
