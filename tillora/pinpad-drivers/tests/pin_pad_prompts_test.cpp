/*
 * Checks the prompt file parser and the lookup built on it. parsePrompts turns the text into one
 * dictionary for each language, and PinPadPrompts picks from that table, then from its English
 * part, then from the built-in prompts. Placeholders are filled last, on a copy of the stored
 * lines. Damaged or empty input has to leave usable prompts behind.
 */
#include "tillora/pinpad-drivers/pin_pad_prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vendamo {
namespace {

PromptLanguageTable parse(std::string_view text) {
    return PinPadPromptsParser::parsePrompts(
        vplatform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(PinPadPromptsParser, BlocksLinesAndValues) {
    // Lines end here with a line feed, with CR LF, with U+2028 (E2 80 A8), with U+0085 (C2 85) and
    // with a vertical tab. A hyphen ends a block. The first space separates key from value, and
    // NOBLANK, which has none, adds no entry.
    const PromptLanguageTable table = parse(
        "Language_code fr\n"
        "# PLEASE_REMOVE_CARD commented out\n"
        "\n"
        "PLEASE_REMOVE_CARD |Retirez la carte\r\n"
        "CNTL_TRY_AGAIN |Please Insert Card||Press C to cancel\xE2\x80\xA8"
        "UPDATING a\xC2\x85"
        "UPDATING b\x0B"
        "NOBLANK\n"
        "-\n"
        "TRANSACTION_APPROVED Approved\n");
    ASSERT_EQ(table.size(), 2u);
    const PromptDictionary& fr = table.at("fr");
    // Each bar starts a new display line, so a leading bar gives an empty first line and a double
    // bar an empty one in the middle.
    EXPECT_EQ(fr.at("PLEASE_REMOVE_CARD"), (PromptLines{"", "Retirez la carte"}));
    EXPECT_EQ(fr.at("CNTL_TRY_AGAIN"), (PromptLines{"", "Please Insert Card", "", "Press C to cancel"}));
    EXPECT_EQ(fr.at("UPDATING"), (PromptLines{"b"}));  // the last value of a repeated key
    EXPECT_EQ(fr.count("NOBLANK"), 0u);
    EXPECT_EQ(fr.count("#"), 0u);
    // The second block has no language code and counts as English.
    EXPECT_EQ(table.at("en").at("TRANSACTION_APPROVED"), (PromptLines{"Approved"}));
}

TEST(PinPadPromptsParser, HyphenSplitsAndBadInput) {
    // A hyphen ends the block even inside a value, so "Abbruch-Taste C" is cut after Abbruch.
    const PromptLanguageTable split = parse("Language_code de\nPRESS_C_TO_CANCEL Abbruch-Taste C\nX y\n");
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split.at("de").at("PRESS_C_TO_CANCEL"), (PromptLines{"Abbruch"}));
    // The piece after the hyphen starts the next block: "Taste C" is a key and a value there.
    EXPECT_EQ(split.at("en").at("Taste"), (PromptLines{"C"}));
    // FF cannot occur in UTF-8. The whole input is refused then, including the valid line before
    // it.
    EXPECT_TRUE(parse("Language_code en\nA \xFF\n").empty());
    // A later block of the same language replaces an earlier one.
    EXPECT_EQ(parse("A one\n-\nA two\n").at("en").at("A"), (PromptLines{"two"}));
}

TEST(PinPadPromptsParser, EmptyTrailingBlockKeepsTheEnglishPrompts) {
    // The part after the hyphen is empty and names no language. If it were stored as English, it
    // would replace the real block, because later blocks win.
    const PromptLanguageTable table = parse("Language_code en\nA one\n-\n\n");
    ASSERT_EQ(table.count("en"), 1u);
    EXPECT_EQ(table.at("en").at("A"), (PromptLines{"one"}));
}

TEST(PinPadPrompts, LanguageFallback) {
    const PromptLanguageTable table = parse(
        "Language_code en\nCode_table 01\nPLEASE_INSERT_CARD File English\n-\n"
        "Language_code de\nPLEASE_REMOVE_CARD Karte entfernen\n");
    // Each lookup below goes one step further: found in German, found in the file's English block,
    // found in the built-in prompts, and found nowhere, which gives no value.
    PinPadPrompts prompts(table, "de");
    EXPECT_EQ(prompts.getPrompt(TLRPromptPleaseRemoveCard), (PromptLines{"Karte entfernen"}));
    EXPECT_EQ(prompts.getPrompt(TLRPromptPleaseInsertCard), (PromptLines{"File English"}));
    EXPECT_EQ(prompts.getPrompt(TLRPromptUpdating), (PromptLines{"", "Updating..."}));
    EXPECT_FALSE(prompts.getPrompt("NO_SUCH_KEY"));
    EXPECT_EQ(prompts.getCodeTable(TLRPromptCodeTable), "01");  // from the English block

    prompts.setLanguage("fr");  // not in the file: the English block
    EXPECT_EQ(prompts.currentPrompts().count(TLRPromptPleaseInsertCard), 1u);

    PinPadPrompts builtIn({}, "fr");
    // Without a file the code table is 00, not the 01 that the English block above supplied.
    EXPECT_EQ(builtIn.getCodeTable(TLRPromptCodeTable), "00");
    EXPECT_EQ(builtIn.getPrompt(TLRCntlPromptContactlessStart),
              (PromptLines{"Press OK For", "Contactless", "", "Press C to cancel"}));
    EXPECT_EQ(builtIn.currentPrompts().size(), 35u);
    // Comparing addresses shows that both calls return the same object.
    EXPECT_EQ(&PinPadPrompts::getUpdating(), &PinPadPrompts::getUpdating());  // built once
}

TEST(PinPadPrompts, Placeholders) {
    // Names match in any case, so <$AMOUNT$> and <$amount$> are both filled. "<$Amount$x" lacks
    // the closing bracket and stays as it is.
    PinPadPrompts prompts(parse("P <$AMOUNT$> and <$amount$>|<$Amount$x|<$offlineamount$>\n"), "en");
    const std::vector<std::pair<std::string, std::string>> values{{"amount", "$12.50"},
                                                                  {"offlineamount", "$3"}};
    EXPECT_EQ(prompts.getPromptWithExtenttion("P", &values),
              (PromptLines{"$12.50 and $12.50", "<$Amount$x", "$3"}));
    // Filling never changes what is stored.
    EXPECT_EQ(prompts.getPrompt("P"),
              (PromptLines{"<$AMOUNT$> and <$amount$>", "<$Amount$x", "<$offlineamount$>"}));
    // A value holding the pattern itself is not filled again.
    const std::vector<std::pair<std::string, std::string>> recursive{{"amount", "<$amount$>"}};
    EXPECT_EQ(prompts.getPromptWithExtenttion("P", &recursive)->front(), "<$amount$> and <$amount$>");
    // This key is not in the parsed text, so placeholders in built-in prompts are filled as well.
    EXPECT_EQ(prompts.getPromptWithExtenttion(TLRPromptPartialApprovalAmount, &values),
              (PromptLines{"", "Partial Approval", "$12.50"}));
}

}  // namespace
}  // namespace vendamo
