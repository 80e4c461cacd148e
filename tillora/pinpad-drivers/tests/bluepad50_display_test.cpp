/*
 * Pins down what the PIN pad shows: how a message is wrapped and vertically centred on four lines
 * of 21 characters, and which prompt is picked at the start and at the end of a transaction.
 * Picking the key and building the command are separate functions, so the start test calls both
 * and expects them to agree on whether there is a prompt. The final test goes through the keys
 * first, then builds one command to see the placeholders filled and the text converted.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/core/hex.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"

namespace vendamo {
namespace {

TEST(Bluepad50Display, Wrapping) {
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += i ? " x" : "x";
    const std::string eleven = "x x x x x x x x x x x";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // Eleven letters and ten spaces fill 21 characters, so four lines keep 44 of the fifty words
    // and the last six are dropped. Text of one or two lines gets a blank line above it, three or
    // four lines start at the top, and empty text stays a single empty line. A word too long for
    // any line does not start in the rest of the current one: "aaaa" stands alone, and the 30
    // letters split into 21 and 9.
    const Case cases[] = {
        {"fifty short words", fifty, {eleven, eleven, eleven, eleven}},
        {"long word",
         std::string(50, 'w'),
         {std::string(21, 'w'), std::string(21, 'w'), std::string(8, 'w')}},
        {"one word", "Hello", {"", "Hello"}},
        {"empty", "", {""}},
        {"double spaces", "a  b", {"", "a b"}},
        {"word after a full line",
         "aaaa " + std::string(30, 'b'),
         {"aaaa", std::string(21, 'b'), std::string(9, 'b')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bluepad50Utils::centreAlignDisplayText(c.text), c.lines);
    }
    // Characters, not bytes, count: 21 accented letters fill one line.
    std::string accented;
    // These 21 letters are 42 bytes, so a limit counted in bytes would cut the line in the middle
    // of a letter.
    for (int i = 0; i < 21; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(Bluepad50Utils::centreAlignDisplayText(accented + " x"),
              (std::vector<std::string>{"", accented, "x"}));
}

TEST(Bluepad50Display, CardEntryPromptChoice) {
    struct Case {
        bool contactless, tryAgain, emv, swipe;
        const char* key;  // null: no prompt
    };
    // tryAgain changes the key only while contactless is on. With contactless, emv and swipe all
    // off there is no prompt, whatever tryAgain says.
    const Case cases[] = {
        {true, true, true, true, "CNTL_TRY_AGAIN_OROSWIPE"},
        {true, true, true, false, "CNTL_TRY_AGAIN_EMV"},
        {true, true, false, true, "CNTL_TRY_AGAIN_SWIPE"},
        {true, true, false, false, "CNTL_TRY_AGAIN"},
        {true, false, true, true, "PLEASE_INSERT_OR_SWIPE_CARD_CNTL"},
        {true, false, true, false, "PLEASE_INSERT_CARD_CNTL"},
        {true, false, false, true, "PLEASE_SWIPE_CARD_CNTL"},
        {true, false, false, false, "CONTACTLESS_START"},
        {false, true, true, true, "PLEASE_INSERT_OR_SWIPE_CARD"},
        {false, false, true, false, "PLEASE_INSERT_CARD"},
        {false, true, false, true, "PLEASE_SWIPE_CARD"},
        {false, false, false, false, nullptr},
        {false, true, false, false, nullptr},
    };
    const PinPadPrompts prompts({}, "en");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "none");
        // The functions take emv and swipe before tryAgain, while the table has tryAgain second.
        // Swapped bool arguments would still compile, so keep the order in mind when adding cases.
        const auto key = Bluepad50Utils::startTransactionPromptKey(c.contactless, c.emv, c.swipe, c.tryAgain);
        const auto command = Bluepad50Utils::getDisplayTextForStartTransaction(c.contactless, c.emv, c.swipe,
                                                                               prompts, c.tryAgain);
        EXPECT_EQ(key.has_value(), c.key != nullptr);
        EXPECT_EQ(command.has_value(), c.key != nullptr);
        if (c.key) {
            EXPECT_EQ(*key, c.key);
        }
    }
}

TEST(Bluepad50Display, FinalPromptChoiceAndFilling) {
    struct Case {
        bool approved, card, partial, offline;
        const char* key;
    };
    // A declined result ignores partial, and offline adds the spending amount. The approved rows
    // cover the eight combinations of the other three flags: partial picks the family of keys,
    // card and offline the variant within it.
    const Case cases[] = {
        {false, true, false, true, "TRANSACTION_DECLINED_SPENDING_AMOUNT"},
        {false, true, true, false, "TRANSACTION_DECLINED"},
        {true, true, true, true, "PARTIAL_APPROVAL_AMOUNT_CARD_OFFLINE_AMOUNT"},
        {true, true, true, false, "PARTIAL_APPROVAL_AMOUNT_CARD"},
        {true, false, true, true, "PARTIAL_APPROVAL_AMOUNT_OFFLINE_AMOUNT"},
        {true, false, true, false, "PARTIAL_APPROVAL_AMOUNT"},
        {true, true, false, true, "TRANSACTION_APPROVED_PLEASE_REMOVE_YOUR_CARD_SPENDING_AMOUNT"},
        {true, true, false, false, "TRANSACTION_APPROVED_PLEASE_REMOVE_YOUR_CARD"},
        {true, false, false, true, "TRANSACTION_APPROVED_SPENDING_AMOUNT"},
        {true, false, false, false, "TRANSACTION_APPROVED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Bluepad50Utils::completeTransactionPromptKey(c.approved, c.card, c.partial, c.offline),
                  c.key);
    }
    // The amount literals below are split after \xA3 because a hex escape takes in every hex digit
    // that follows it; joined, the 5 or the 1 would become part of the escape.
    const PinPadPrompts prompts({}, "en");
    // Partial approval with a balance: "Partial Approval", "<$amount$>", "Balance: <$offlineamount$>".
    const Bluepad50Command command =
        Bluepad50Utils::getDisplayTextCommandForCompleteTransaction(true, false, prompts, true,
                                                                    "\xC2\xA3"
                                                                    "5.00",
                                                                    std::string_view("\xC2\xA3"
                                                                                     "1.00"));
    const std::string bytes = vplatform::hex::encode(command.buffer());
    // P1 is code table 00 and P2 counts three entries, one for each line of the prompt.
    EXPECT_EQ(bytes.substr(0, 8), "D1020003");
    // "£5.00" and "Balance: £1.00" in ISO-8859-1.
    EXPECT_NE(bytes.find("A3352E3030"), std::string::npos);
    EXPECT_NE(bytes.find("42616C616E63653A20A3312E3030"), std::string::npos);
    EXPECT_EQ(bytes.find("3C24"), std::string::npos);  // no "<$" left
}

}  // namespace
}  // namespace vendamo
