/*
 * Runs receipts from a finished cash sale to the place they are delivered, and checks both ends. A
 * sale stores the last completed transaction, its formatted text is the expected value, and the
 * sending calls pass that text to the composer's recording handler or to the fake server behind
 * tms_. Results come back on two paths: the return value with its error at once, and a line in the
 * journal of host_ later, which is why the tests wait with eventually. The configured sources
 * decide which route a receipt takes. The composer is shared by the whole process, so the fixture
 * resets it around each test.
 */
#include <gtest/gtest.h>

#include "platform/services/composer.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

namespace composer = vplatform::composer;

// Supplies one header text and leaves the rest to the base class. The same string shows up in
// front of the SMS body and at the start of the email subject.
class HeaderTexts : public ReceiptTextManager {
  public:
    OptionalText getReceiptFromText() const override { return std::string("Receipt from Corner Shop"); }
};

class ReceiptOutputTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Clears what an earlier test recorded or marked as available; tests that never touch the
        // handler then start with no SMS, mail or printer on the device.
        composer::Composer::shared().resetForTesting();
        startLibrary();
        tillora()->setDelegate(host_);
    }
    void TearDown() override {
        EngineTest::TearDown();
        composer::Composer::shared().resetForTesting();
    }

    // Takes the sources as the strings the configuration stores. In these tests "1" for both sends
    // through the device, "0" for SMS refuses with 130000, and "3" for SMS uses the server as well
    // as the device.
    void setSources(const std::string& sms, const std::string& email) {
        configureEngine([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setReceiptSourceSmsConfigurationError(sms, &error));
            EXPECT_TRUE(p.setReceiptSourceEmailConfigurationError(email, &error));
            EXPECT_TRUE(p.setMerchantNameAddressConfigurationError(std::string("Corner Shop"), &error));
        });
    }

    // A cash sale the gateway approves becomes the last completed transaction.
    std::string completeCashSale() {
        // The sale needs both settings: a merchant account for CASH and cash support switched on.
        configureEngine([](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setMerchantAccountsConfigurationError(std::string("CARD=GBP;CASH=GBP"), &error));
            EXPECT_TRUE(p.setCashSupportedConfigurationError(std::string("Y"), &error));
        });
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(
            tillora()->processCashTransactionReferenceError(std::string("1250"), std::nullopt, &error));
        // The sale finishes after the call has returned, so the stored record may be read only
        // once the host has a result.
        EXPECT_TRUE(eventually([&] { return host_->lastResult() != nullptr; }));
        const auto record = tillora()->tilloraImpl()->properties()->lastCompletedTransactionDetails();
        EXPECT_TRUE(record);
        // Formats the stored record with the same texts and the same false merchant flag that the
        // first test passes to the sending calls, so the two texts can be compared exactly.
        const auto receipt = ReceiptData::getReceiptDataWithTransactionDetails(record);
        return receipt->getPreformattedReceiptTextMerchantReceipt(&texts_, false);
    }

    // Handed to the library by address, so it is a member and outlives the calls that are still
    // completing within a test.
    HeaderTexts texts_;
};

TEST_F(ReceiptOutputTest, TheLastTransactionReachesTheSheetsAndThePrinterWithItsReceiptText) {
    setSources("1", "1");
    const auto text = completeCashSale();
    // An empty text would make the comparisons of mail body and print text below pass without
    // proving anything.
    ASSERT_FALSE(text.empty());
    auto recording = composer::Composer::shared().recordingHandler();
    // Without these flags the device calls return false, as the printer test shows with 130004.
    recording->setAvailable(true, true);
    recording->setPrintAvailable(true);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(
        tillora()->sendSmsLastTransactionReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
            std::string("+447700900123"), std::string("Shop"), host_, &texts_, false, &error));
    ASSERT_TRUE(
        tillora()
            ->sendEmailLastTransactionReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
                std::string("buyer@example.com"), std::string("shop@example.com"), std::string("Shop"), host_,
                &texts_, false, &error));
    ASSERT_TRUE(tillora()->airPrintLastTransactionReceiptDelegatePrintButtonMerchantReceiptError(
        &texts_, host_, false, &error));
    // The three completions are separate journal lines, where 1 means success; all must arrive
    // before the recorded requests are read.
    ASSERT_TRUE(eventually([&] {
        return host_->has("smsDataCompleted 1") && host_->has("emailDataCompleted 1") &&
               host_->has("airPrintDataCompleted 1");
    }));
    const auto messages = recording->messageRequests();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"+447700900123"});
    EXPECT_EQ(messages[0].body, "Receipt from Corner Shop " + text);
    const auto mail = recording->mailRequests();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].toRecipients, std::vector<std::string>{"buyer@example.com"});
    // The repetition is intended: the header text comes first, then the configured merchant name.
    // The sender name "Shop" given in the call is not used here.
    EXPECT_EQ(mail[0].subject, "Receipt from Corner Shop Corner Shop");
    EXPECT_EQ(mail[0].body, text);
    EXPECT_FALSE(mail[0].bodyIsHTML);
    const auto prints = recording->printRequests();
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].jobName, "Sale Receipt");
    EXPECT_EQ(prints[0].text, text);
}

TEST_F(ReceiptOutputTest, APrintWithoutAPrinterReportsNo) {
    completeCashSale();
    std::optional<vplatform::Error> error;
    // The failure is told twice, by the false return with 130004 and by a completion line ending
    // in 0, and no print request is recorded.
    EXPECT_FALSE(tillora()->airPrintLastTransactionReceiptDelegatePrintButtonMerchantReceiptError(
        &texts_, host_, true, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 130004);
    ASSERT_TRUE(eventually([&] { return host_->has("airPrintDataCompleted 0"); }));
    EXPECT_TRUE(composer::Composer::shared().recordingHandler()->printRequests().empty());
}

TEST_F(ReceiptOutputTest, SourcesDecideBetweenTheServerAndTheDevice) {
    completeCashSale();
    std::optional<vplatform::Error> error;
    setSources("0", "0");
    EXPECT_FALSE(
        tillora()->sendSmsReceiptStringPhoneNumberFromNameTransactionReferenceDelegateViewControllerError(
            std::string("hi"), std::string("+4470"), std::string("Shop"), std::nullopt, host_, &error));
    EXPECT_EQ(error->code, 130000);
    EXPECT_FALSE(tillora()->canSendSms());
    // Both: the server request goes out even though the device cannot send texts.
    setSources("3", "2");
    error.reset();
    // A false return does not mean that nothing was sent: the device half fails with 130001 while
    // the server half completes with 1.
    EXPECT_FALSE(
        tillora()->sendSmsReceiptStringPhoneNumberFromNameTransactionReferenceDelegateViewControllerError(
            std::string("Thanks"), std::string("+4470"), std::string("Shop"), std::string("R-5"), host_,
            &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 130001);
    ASSERT_TRUE(eventually([&] { return host_->has("smsDataCompleted 1"); }));
    const auto sent = tms_->sent();
    // One entry also proves that the refused "hi" above never reached the server.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "sms");
    EXPECT_EQ(sent[0].body, "Thanks");
    EXPECT_EQ(sent[0].reference, "R-5");
    EXPECT_EQ(sent[0].applicationIdentifier, "app-1");
    EXPECT_TRUE(tillora()->canSendSms());
    // Through the server the sender's address must be an address; on the device it is not used.
    EXPECT_THROW(
        tillora()
            ->sendEmailReceiptStringSubjectToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerError(
                std::string("t"), std::string("s"), std::string("buyer@example.com"),
                std::string("not an address"), std::string("Shop"), std::nullopt, host_, &error),
        TilloraException);
    // The same malformed sender now passes validation, and the call gets as far as 130003 because
    // the device has no mail available.
    setSources("1", "1");
    error.reset();
    EXPECT_FALSE(
        tillora()
            ->sendEmailReceiptStringSubjectToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerError(
                std::string("t"), std::string("s"), std::string("buyer@example.com"),
                std::string("not an address"), std::string("Shop"), std::nullopt, host_, &error));
    EXPECT_EQ(error->code, 130003);
    // A malformed phone number raises an exception instead of filling error, even with the device
    // as the source.
    EXPECT_THROW(
        tillora()->sendSmsReceiptStringPhoneNumberFromNameTransactionReferenceDelegateViewControllerError(
            std::string("hi"), std::string("07700 900"), std::string("Shop"), std::nullopt, host_, &error),
        TilloraException);
}

TEST_F(ReceiptOutputTest, IccTagsAreListedByNameInStoredOrder) {
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(tillora()->areLastTransactionICCTagsAvailable());
    EXPECT_EQ(tillora()->lastTransactionICCTagsString(&error), "");
    // The tags are written through a separate properties object and read back through the library,
    // so they live in shared storage and not in one instance.
    auto snapshot = TilloraPropertiesImpl::init();
    ASSERT_TRUE(snapshot->setLastTransactionICCTagsConfigurationError(
        std::vector<std::shared_ptr<CEXIccTag>>{
            CEXIccTag::iccTagWithTagValue(std::string("0x9F26"), std::string("AB12")),
            CEXIccTag::iccTagWithTagValue(std::string("0xdf99"), std::string("01"))},
        &error));
    EXPECT_TRUE(tillora()->areLastTransactionICCTagsAvailable());
    // 0x9F26 is listed by its name, while 0xdf99 has none and keeps its identifier as written,
    // lower case included. Each entry ends in a newline, so the joined string needs no separator.
    EXPECT_EQ(tillora()->lastTransactionICCTags(&error),
              (std::vector<std::string>{"Application Cryptogram: AB12\n", "0xdf99: 01\n"}));
    EXPECT_EQ(tillora()->lastTransactionICCTagsString(&error), "Application Cryptogram: AB12\n0xdf99: 01\n");
}

}  // namespace
}  // namespace vendamo::testing
