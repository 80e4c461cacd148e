/*
 * Checks how a finished Bluepad50 sale becomes a TransactionDetails record, and what of it is
 * stored and shown. The inputs are a gateway answer, the card's tags and the terminal settings;
 * the fixture fills in the common part and each test sets the flags for chip, contactless or
 * swipe. build() makes the record alone, while the long-named Bluepad50Utils function also saves
 * it through the properties. The last two tests need no store: one is a table for the PIN
 * decision, the other looks into the bytes of the final display command.
 */
#include "tillora/pinpad-drivers/bluepad50_transaction_record.h"

#include <gtest/gtest.h>

#include "platform/core/hex.h"
#include "tillora/common/transaction_details.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"
#include "tillora/pinpad/transaction_check_list.h"
#include "tillora/settings/tests/store_test_support.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {
namespace {

std::string hexOf(std::string_view text) {
    return vplatform::hex::encode(vplatform::asBytes(text), vplatform::hex::Case::Lower);
}

std::shared_ptr<CEXIccTag> icc(std::string tag, std::string value) {
    return CEXIccTag::iccTagWithTagValue(std::move(tag), std::move(value));
}

// Prints a "?" for a missing tag or value, so that a gap shows up in the comparison and does not
// crash it.
std::string tagList(const TransactionDetails& record) {
    std::string text;
    for (const auto& t : record.iccTags())
        text += t->tag().value_or("?") + "=" + t->value().value_or("?") + ";";
    return text;
}

// Only the result code varies between tests. They rely on 2 as an approval, 3 as a partial
// approval and 4 as a voice referral. The other fields are fixed and differ from the card's own
// values where both exist, such as issue number 07 against 01, so a test can tell which source
// won.
std::shared_ptr<AuthResponse> answer(std::int32_t onlineResult) {
    auto response = std::make_shared<AuthResponse>();
    response->setOnlineResultCode(onlineResult);
    response->setAuthCode("A1B2C3");
    response->setVureDuduReference("REF-9");
    response->setIssueNumber("07");
    response->setCardScheme("VISA");
    response->setAmountApproved("1250");
    response->setDateTime("20261214061530");
    return response;
}

// The tags a card leaves after a chip or contactless transaction, the secret ones included.
Bluepad50TransactionRecord::IccTags cardTags(std::string aid, std::string cvmResults) {
    // The order matters to the tests: one of them overwrites index 2, 0x9f11, and another expects
    // 0x5a at index 4, where 0xC6 stands. The keys mix upper and lower case on purpose of
    // matching, since 0x9F12 and 0x9f11 must both be found.
    return {icc("0x50", hexOf("VISA CREDIT")),
            icc("0x9F12", hexOf("Carte Bleue")),
            icc("0x9f11", "01"),
            icc("0x9f06", std::move(aid)),
            icc("0xC6", hexOf("476173******0119F")),
            icc("EncryptedCardDetails", "00112233"),
            icc("0xc2", "aabbcc"),
            icc("0x5f20", hexOf("CARDHOLDER/A")),
            icc("0x5f34", "01"),
            icc("0x9f34", std::move(cvmResults)),
            icc("0x9f5d", "000000012345"),
            icc("0x9f26", "0102030405060708")};
}

class Bluepad50RecordTest : public testing::StoreTest {
  protected:
    // The base set-up and the open store come first, because the properties created next are read
    // and written by the tests.
    void SetUp() override {
        StoreTest::SetUp();
        openStore();
        properties_ = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        // The terminal of the mode the settings are in.
        ASSERT_TRUE(
            properties_->setTestVureDuduTerminalIdConfigurationError(std::string("12345678"), &error));
        ASSERT_TRUE(
            properties_->setLiveVureDuduTerminalIdConfigurationError(std::string("87654321"), &error));
        // Both terminal ids were set to different values, so a record that took the live one would
        // show 87654321.
        properties_->setLiveMode(false);
        // The amount is in minor units: 1500 with the gratuity of 100 gives the total of 1600
        // checked later. The contactless and emvCompatible flags are not set here, and a test that
        // leaves them alone gets a swiped card.
        input_.amount = "1500";
        input_.gratuity = 100;
        input_.currency = std::make_shared<CurrencyImpl>("826", "GBP", 2, "\u00a3");
        input_.date = std::chrono::system_clock::now();
        input_.transactionState = 1;
        input_.maskedPan = "476173******0119";
    }

    std::shared_ptr<TilloraPropertiesImpl> properties_;
    Bluepad50TransactionRecord::Input input_;
};

TEST_F(Bluepad50RecordTest, ChipCardKeepsItsTagsButNoSecretsAndOnlyTheLastFourDigits) {
    input_.authResponse = answer(2);
    input_.emvCompatible = true;
    input_.signatureCompleted = true;
    input_.iccTags = cardTags("a0000000031010ff01", "010002");
    const auto record = Bluepad50TransactionRecord::build(input_, *properties_);
    // Of twelve tags nine remain. EncryptedCardDetails, 0xc2 and 0x5f20 are gone, and 0xC6 is
    // replaced in its place by 0x5a with just the digits 0119. The other tags keep their order and
    // the spelling of their keys, as 0x9F12 shows.
    EXPECT_EQ(
        tagList(*record),
        "0x50=" + hexOf("VISA CREDIT") + ";0x9F12=" + hexOf("Carte Bleue") +
            ";0x9f11=01;0x9f06=a0000000031010ff01;0x5a=0119;0x5f34=01;0x9f34=010002;0x9f5d=000000012345;"
            "0x9f26=0102030405060708;");
    EXPECT_EQ(record->iccPan(), "476173******0119");
    // The process type is 0 for chip, 1 for swipe, 2 for contactless Mastercard and 3 for
    // contactless Visa.
    EXPECT_EQ(record->processType(), 0);
    EXPECT_EQ(record->applicationIdentifier(), "A0000000031010FF01") << "a chip card keeps the whole AID";
    EXPECT_EQ(record->applicationPreferredName(), "Carte Bleue") << "code table 01 makes the name readable";
    EXPECT_EQ(record->iccIssueNumber(), "01") << "the card's sequence number wins over the gateway's";
    EXPECT_EQ(record->terminalIdentifier(), "12345678");
    // Follows from the tag 0x9f34, here 010002, by the rules in the CvmResultsTable test.
    EXPECT_TRUE(record->pinVerified());
    EXPECT_TRUE(record->signatureCompleted());
    EXPECT_FALSE(record->isVoiceReferral());
    EXPECT_FALSE(record->consumerDeviceVerificationCarriedOut());
    EXPECT_EQ(record->availableOfflineSpendingAmountMinor(), std::nullopt) << "only for contactless";
    EXPECT_EQ(record->authCode(), "A1B2C3");
    EXPECT_EQ(record->vureDuduReference(), "REF-9");
    EXPECT_EQ(record->amountPartiallyAuthorised(), "1250");
    // The gateway's 20261214061530 is rearranged with the day first.
    EXPECT_EQ(record->dateTime(), "14/12/2026 06:15:30");
    EXPECT_EQ(record->getTotalAmountMinor(), "1600");
}

// The card tags are those of the chip test, so the differences come from the contactless flag, the
// changed code table and the answer.
TEST_F(Bluepad50RecordTest, ContactlessVisaCutsTheAidAndTakesTheOfflineBalance) {
    input_.authResponse = answer(4);
    input_.contactless = true;
    input_.onDeviceCVM = true;
    input_.iccTags = cardTags("a0000000031010ff01", "010002");
    input_.iccTags[2] = icc("0x9f11", "02");  // the preferred name is not readable: the label is shown
    const auto record = Bluepad50TransactionRecord::build(input_, *properties_);
    EXPECT_EQ(record->processType(), 3);
    // The AID is cut to 14 hex digits, 7 bytes, which removes the trailing ff01.
    EXPECT_EQ(record->applicationIdentifier(), "A0000000031010");
    EXPECT_EQ(record->applicationPreferredName(), "VISA CREDIT");
    EXPECT_EQ(record->availableOfflineSpendingAmountMinor(), "000000012345");
    EXPECT_TRUE(record->consumerDeviceVerificationCarriedOut());
    EXPECT_FALSE(record->pinVerified()) << "an offline PIN does not count for contactless";
    EXPECT_TRUE(record->isVoiceReferral());

    // Building the tags anew also brings back code table 01. The contactless flag and the answer
    // with code 4 stay in input_ from the first half.
    input_.iccTags = cardTags("a0000000041010", "020000");
    const auto mastercard = Bluepad50TransactionRecord::build(input_, *properties_);
    EXPECT_EQ(mastercard->processType(), 2);
    EXPECT_EQ(mastercard->applicationIdentifier(), "A0000000041010");
    EXPECT_FALSE(mastercard->pinVerified()) << "an online PIN needs an approval";
    // Just the answer changes from 4 to 2. With the same 020000 from the card, that alone makes
    // the PIN count as verified.
    input_.authResponse = answer(2);
    EXPECT_TRUE(Bluepad50TransactionRecord::build(input_, *properties_)->pinVerified());
}

TEST_F(Bluepad50RecordTest, SwipedCardTakesTheTerminalAndIgnoresTags) {
    // The tags are supplied although no chip or contactless flag is set, to prove that the record
    // leaves them out.
    input_.iccTags = cardTags("a0000000031010", "010002");
    const auto record = Bluepad50TransactionRecord::build(input_, *properties_);
    EXPECT_EQ(record->processType(), 1);
    EXPECT_EQ(record->terminalIdentifier(), "12345678");
    EXPECT_TRUE(record->iccTags().empty());
    EXPECT_EQ(record->iccPan(), "476173******0119");
    EXPECT_EQ(record->authCode(), std::nullopt) << "no answer";
    EXPECT_FALSE(record->pinVerified());
}

TEST_F(Bluepad50RecordTest, SavingKeepsTheRecordAndOnlyCardTagsReachTheStore) {
    TransactionCheckList checks;
    // The checklist says that a signature was completed, and the chip record below must take that
    // over.
    checks.signatureCompleted = true;
    std::optional<vplatform::Error> error;
    // The arguments are positional, in the order the function's name lists them. After the masked
    // track 2 come three flags, save, contactless and on-device CVM, so "true, false, false" means
    // a saved chip sale. A swapped flag would still compile.
    const auto chip = Bluepad50Utils::
        createAndSaveTransactionDetailsAmountGratuityCurrencyDateLocationTransactionResultTransactionStateTransactionTypeSignatureVerifideEmvCompatablePropertiesIccTagsMaskedPanMaskedTrack2SaveToDatabaseContactlessOnDeviceCVMTransactionChecklist(
            answer(2), "1500", 0, input_.currency, input_.date, std::nullopt, 0, 1, 0, true, true,
            *properties_, cardTags("a0000000031010", "010002"), "476173******0119", "4761730000000119=2512",
            true, false, false, checks);
    // Compares pointers: the properties must hold this very record, not an equal one.
    EXPECT_EQ(properties_->lastCompletedTransactionDetails(), chip);
    EXPECT_TRUE(chip->signatureCompleted());
    const auto stored = properties_->lastTransactionICCTags(&error);
    ASSERT_TRUE(stored);
    // Stops the test if the counts differ, which also protects the index 4 used next.
    ASSERT_EQ(stored->size(), chip->iccTags().size());
    EXPECT_EQ((*stored)[4]->tag(), "0x5a");
    EXPECT_EQ((*stored)[4]->value(), "0119");

    // A signature receipt's record is not kept; a swiped card's is, without touching the stored tags.
    const auto receipt = Bluepad50Utils::
        createAndSaveTransactionDetailsAmountGratuityCurrencyDateLocationTransactionResultTransactionStateTransactionTypeSignatureVerifideEmvCompatablePropertiesIccTagsMaskedPanMaskedTrack2SaveToDatabaseContactlessOnDeviceCVMTransactionChecklist(
            nullptr, "1500", 0, input_.currency, input_.date, std::nullopt, 0, 1, 0, false, true,
            *properties_, {}, "476173******0119", std::nullopt, false, false, false, checks);
    // The receipt call passes false for saving, so the last completed record is still the chip
    // one.
    EXPECT_EQ(properties_->lastCompletedTransactionDetails(), chip);
    const auto swiped = Bluepad50Utils::
        createAndSaveTransactionDetailsAmountGratuityCurrencyDateLocationTransactionResultTransactionStateTransactionTypeSignatureVerifideEmvCompatablePropertiesIccTagsMaskedPanMaskedTrack2SaveToDatabaseContactlessOnDeviceCVMTransactionChecklist(
            nullptr, "1500", 0, input_.currency, input_.date, std::nullopt, 2, 1, 0, false, false,
            *properties_, {}, "476173******0119", std::nullopt, true, false, false, TransactionCheckList{});
    EXPECT_NE(receipt, swiped);
    EXPECT_EQ(properties_->lastCompletedTransactionDetails(), swiped);
    EXPECT_EQ(properties_->lastTransactionICCTags(&error)->size(), chip->iccTags().size());
}

// The three bytes are the method, the condition and the result, and the online code matters for
// some methods only.
TEST(Bluepad50PinVerified, CvmResultsTable) {
    struct Case {
        const char* cvm;
        bool contactless;
        std::int32_t online;
        bool verified;
    };
    // 410002 counts like 010002, so the 0x40 bit of the method is ignored. Methods 01, 04 and 05
    // pass with result 02, and 03 passes with 00. Method 02 looks past the result byte and needs
    // online code 2. Method 1e never counts, even when approved. For contactless, 010002 fails and
    // 020000 with code 2 passes. Text that is not exactly three hex bytes gives false: 0100 is
    // short, 01000200 is long and zz0002 is not hex.
    const Case cases[] = {
        {"010002", false, 0, true},    {"410002", false, 0, true},  {"010001", false, 0, false},
        {"040002", false, 0, true},    {"040000", false, 0, false}, {"030000", false, 0, true},
        {"030001", false, 0, false},   {"050002", false, 0, true},  {"020000", false, 2, true},
        {"020000", false, 1, false},   {"1e0000", false, 2, false}, {"010002", true, 2, false},
        {"020000", true, 2, true},     {"020000", true, 0, false},  {"0100", false, 0, false},
        {"01000200", false, 0, false}, {"zz0002", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cvm) + (c.contactless ? " contactless" : " chip") + " online " +
                     std::to_string(c.online));
        EXPECT_EQ(Bluepad50TransactionRecord::pinVerified(c.cvm, c.contactless, c.online), c.verified);
    }
}

TEST(Bluepad50FinalPrompt, PartialApprovalShowsTheApprovedAmountInTheCurrency) {
    // The empty table means that the texts looked for below are the built-in English ones.
    const PinPadPrompts prompts({}, "en");
    const CurrencyImpl gbp("826", "GBP", 2, "\u00a3");
    const auto partial = answer(3);
    const auto command = Bluepad50Utils::
        getDisplayTextCommandForCompleteTransactionCardInsertedPromptsAuthResponseOfflineSpending(
            true, true, prompts, partial.get(), std::nullopt, &gbp);
    // The command is searched as raw bytes, so the test pins the texts but not the control bytes
    // or the layout around them.
    const std::string bytes(command.buffer().begin(), command.buffer().end());
    EXPECT_NE(bytes.find("Partial Approval"), std::string::npos);
    // The literal is split because a hex escape takes in every hex digit after it; written as one,
    // the 12 of the amount would become part of the escape. The amount is 1250 with the currency's
    // two decimals.
    EXPECT_NE(bytes.find("\xA3"
                         "12.50"),
              std::string::npos)
        << "the symbol in ISO 8859-1";
    EXPECT_NE(bytes.find("Please Remove Card"), std::string::npos);

    // A full approval shows no amount; a decline ignores the partial answer.
    const auto approved = Bluepad50Utils::
        getDisplayTextCommandForCompleteTransactionCardInsertedPromptsAuthResponseOfflineSpending(
            true, false, prompts, answer(2).get(), std::nullopt, &gbp);
    const std::string approvedBytes(approved.buffer().begin(), approved.buffer().end());
    EXPECT_NE(approvedBytes.find("Approved"), std::string::npos);
    // The answer still carries 1250 as its approved amount, so it is result code 2 that keeps the
    // amount off the display.
    EXPECT_EQ(approvedBytes.find("12.50"), std::string::npos);
    const auto declined = Bluepad50Utils::
        getDisplayTextCommandForCompleteTransactionCardInsertedPromptsAuthResponseOfflineSpending(
            false, true, prompts, partial.get(), "9.99", &gbp);
    const std::string declinedBytes(declined.buffer().begin(), declined.buffer().end());
    EXPECT_NE(declinedBytes.find("Declined"), std::string::npos);
    // The offline balance is a separate argument and is shown even when the sale is declined.
    EXPECT_NE(declinedBytes.find("Balance: 9.99"), std::string::npos);
}

}  // namespace
}  // namespace vendamo
