// Arabic shaping for the reader's printer, and the small readings of the card-service answers.

#include "kespa/controller/commands/emv_device3_arabic_character_utility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kespa/controller/commands/emv_device3_card_service_rules.h"

namespace draviton {
namespace {

// The tests reach the shaper through this one const reference, so they can only call its const
// methods and all work on the same shared instance.
const EmvDevice3_ArabicCharacterUtility& arabic() {
    return EmvDevice3_ArabicCharacterUtility::sharedInstance();
}

// Each text is shaped as a whole, because a letter's form depends on what stands on both sides of
// it. Of the forms of beh, FE8F is isolated, FE90 final, FE91 initial and FE92 medial, so three in
// a row come out as FE91 FE92 FE90.
TEST(ArabicShapingTest, TextsShapeByTheirNeighbours) {
    struct Case {
        const char* name;
        std::u16string text;
        // Four upper-case hex digits for each output code unit, in the order of the text. A
        // lam-alef pair takes one unit, so two input letters can give just four digits.
        std::string hex;
    };
    // The rows with jeh and alef show one-sided joining. Jeh joins the beh before it, which
    // becomes initial FE91, and takes its final form FB8B; it does not join onwards, so the last
    // beh is isolated FE8F.
    const std::vector<Case> cases{
        {"beh three times: initial, medial, final", u"\u0628\u0628\u0628", "FE91FE92FE90"},
        {"lam and alef alone: the isolated ligature", u"\u0644\u0627", "FEFB"},
        {"lam and alef after a joining letter: the final ligature", u"\u0628\u0644\u0627", "FE91FEFC"},
        {"the other alefs make their own ligatures", u"\u0644\u0622 \u0644\u0623 \u0644\u0625",
         "FEF50020FEF70020FEF9"},
        {"lam before a letter without a ligature joins it", u"\u0644\u0645", "FEDFFEE2"},
        {"alef does not join the letter after it", u"\u0627\u0628", "FE8DFE8F"},
        {"hamza has one form", u"\u0628\u0621", "FE91FE80"},
        {"tatweel joins both ways", u"\u0628\u0640\u0628", "FE910640FE90"},
        {"letters of forms A", u"\u067E\u06CC", "FB58FBFD"},
        {"jeh has no initial form", u"\u0628\u0698\u0628", "FE91FB8BFE8F"},
        {"the zero-width non-joiner is dropped and parts the letters", u"\u0628\u200C\u0628", "FE8FFE8F"},
        {"text without Arabic letters keeps its code units", u"Ab 1\u00E9", "004100620020003100E9"},
        {"an unlisted Arabic code point gives 0", u"\u064B", "0000"},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arabic().convertToPresentationB(c.text), c.hex);
    }
}

TEST(ArabicShapingTest, TableHoldsTheStandardFormsAndNothingElse) {
    // The table has one row for each code point from U+0621 to U+06CC, gaps included: 0x06CC -
    // 0x0621 + 1 = 172.
    const auto& table = EmvDevice3_ArabicCharacterUtility::arabic_forms_b();
    ASSERT_EQ(table.size(), 172u);
    // The index is the distance from U+0621 and is not range-checked, so pass code points from
    // U+0621 to U+06CC.
    const auto row = [&](std::int32_t cp) { return table[static_cast<std::size_t>(cp - 0x0621)]; };
    using Row = EmvDevice3_ArabicCharacterUtility::Row;
    // The columns are isolated, final, initial and medial form, two that hold -1 in the rows
    // compared here, and the isolated and final lam ligature. A 0 means no such form; hamza
    // repeats its one form as its final.
    EXPECT_EQ(row(0x0621), (Row{0xFE80, 0xFE80, 0, 0, -1, -1, 0, 0}));
    EXPECT_EQ(row(0x0627), (Row{0xFE8D, 0xFE8E, 0, 0, -1, -1, 0xFEFB, 0xFEFC}));
    EXPECT_EQ(row(0x064A), (Row{0xFEF1, 0xFEF2, 0xFEF3, 0xFEF4, -1, -1, 0, 0}));
    EXPECT_EQ(row(0x06CC), (Row{0xFBFC, 0xFBFD, 0xFBFE, 0xFBFF, -1, -1, 0, 0}));
    // A code point without a form still has its row, filled with zeros, so that the rows after it
    // keep their index.
    EXPECT_EQ(row(0x063B), (Row{0, 0, 0, 0, -1, -1, 0, 0}));
    // Forms-B letters from U+0622 to U+064A run through U+FE81 to U+FEF4 in order: every isolated form
    // follows the one before it by the number of forms that one has.
    std::int32_t expected = 0xFE81;
    for (std::int32_t cp = 0x0622; cp <= 0x064A; ++cp) {
        if (cp >= 0x063B && cp <= 0x0641) {
            // U+063B to U+0640 are skipped without advancing the expected value; U+0641 is let
            // through again. Its isolated form must therefore follow directly on the four forms of
            // U+063A: FECD + 4 = FED1.
            if (cp != 0x0641) continue;
        }
        SCOPED_TRACE(cp);
        const Row r = row(cp);
        EXPECT_EQ(r[0], expected);
        EXPECT_EQ(r[1], expected + 1);
        // A letter has both an initial and a medial form or neither. Alef with madda has two, FE81
        // and FE82, so the next letter starts at FE83.
        if (r[2] != 0) {
            EXPECT_EQ(r[2], expected + 2);
            EXPECT_EQ(r[3], expected + 3);
            expected += 4;
        } else {
            EXPECT_EQ(r[3], 0);
            expected += 2;
        }
    }
    // The last letter, U+064A, takes FEF1 to FEF4, which leaves the count at the first lam-alef
    // ligature, FEF5.
    EXPECT_EQ(expected, 0xFEF5);
}

TEST(ArabicShapingTest, LetterClasses) {
    struct Case {
        std::int32_t cp;
        bool letter, linking;
    };
    // U+0620 and U+06CD lie just outside the table at either end. Linking means joining the letter
    // that follows, so hamza, alef and jeh are letters that do not link.
    const std::vector<Case> cases{
        {0x0620, false, false}, {0x0621, true, false},  {0x0627, true, false},
        {0x0628, true, true},   {0x0640, true, true},   {0x0698, true, false},
        {0x06CC, true, true},   {0x06CD, false, false}, {0x200C, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        EXPECT_EQ(arabic().is_arabic_letter(c.cp), c.letter);
        EXPECT_EQ(arabic().is_linking_type(c.cp), c.linking);
    }
    EXPECT_TRUE(arabic().is_zero_width_letter(0x200C));
    // Both pair checks take the lam first and the alef second; a beh in either place makes the
    // answer false.
    EXPECT_TRUE(arabic().is_lam_alefNext(0x0644, 0x0625));
    EXPECT_FALSE(arabic().is_lam_alefNext(0x0644, 0x0628));
    EXPECT_TRUE(arabic().is_alef_prev_lamCp(0x0644, 0x0622));
    EXPECT_FALSE(arabic().is_alef_prev_lamCp(0x0628, 0x0627));
    // Lam given together with an alef yields -1 instead of a form, because the pair is written as
    // a single ligature. An unlisted code point, by contrast, shapes to 0.
    EXPECT_EQ(arabic().get_presentation_form_b_of_charNextCp(0x0644, 0, 0x0627), -1);
    EXPECT_EQ(EmvDevice3_ArabicCharacterUtility::boolToInt(true), 1);
}

TEST(CardServiceRulesTest, CardNumberPhoneNumberAndAccountReadings) {
    using namespace emv3_card_services;
    // One trailing F is padding and goes when digits stand before it. A lone F, a number without
    // padding and an empty text come back unchanged.
    EXPECT_EQ(cardNumberWithoutPad("4761739001010119F"), "4761739001010119");
    EXPECT_EQ(cardNumberWithoutPad("F"), "F");
    EXPECT_EQ(cardNumberWithoutPad("476173900101011"), "476173900101011");
    EXPECT_EQ(cardNumberWithoutPad(""), "");

    struct PhoneCase {
        std::optional<std::string> df56;
        std::int32_t result;
    };
    // An absent value, an empty one and an unknown one all read as 222, the same result as 05, so
    // a caller cannot tell them apart by the number.
    for (const auto& c : std::vector<PhoneCase>{{"00", 219},
                                                {"02", 221},
                                                {"04", 223},
                                                {"05", 222},
                                                {std::nullopt, 222},
                                                {"", 222},
                                                {"ZZ", 222}}) {
        SCOPED_TRACE(c.df56.value_or("absent"));
        EXPECT_EQ(phoneNumberResultOf(c.df56), c.result);
    }
    // Every two hex digits are one character code: 31 32 33 are the characters 1, 2 and 3. A
    // single digit makes no whole byte and gives an empty text.
    EXPECT_EQ(phoneDigitsOf("313233"), "123");
    EXPECT_EQ(phoneDigitsOf("3031"), "01");
    EXPECT_EQ(phoneDigitsOf("3"), "");

    // The account type's hex text is read as decimal digits, the reading we take the reader to use
    // (no reader has told us otherwise): a letter ends the digits, so 0A reads 0.
    for (const auto& [text, value] : std::vector<std::pair<std::string, long long>>{
             {"0A", 0}, {"12", 12}, {"03", 3}, {"A1", 0}, {"", 0}}) {
        SCOPED_TRACE(text);
        // The text 12 reads as twelve, not as hex 12, which would be 18. A1 starts with a letter,
        // so no digit is read and the value is 0.
        EXPECT_EQ(emv3_commands::decimalPrefix(text), value);
    }
}

}  // namespace
}  // namespace draviton
