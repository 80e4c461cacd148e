/*
 * Covers cash sales, the closing of an authorisation and the gateway test check. Each call is
 * first checked on the spot and answered with an error code; accepted work then goes to the
 * gateway and its outcome is read from the host's journal. Cash can fall back to the offline store
 * when the gateway gives no answer, provided the settings allow it. A close becomes either a
 * confirmation or a void, depending on its total.
 */
#include <gtest/gtest.h>

#include "platform/core/tests/held_port.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_result.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo::testing {
namespace {

const std::string kAuthorisation = "0123456789abcdef0123456789abcdef4444";

class CashCloseTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        startLibrary();
        tillora()->setDelegate(host_);
    }

    // Adds a cash account beside the card one and turns cash on. The offline limits are set in
    // both cases, so the support value, "2" or "0", is the only difference between the two offline
    // tests.
    void allowCash(bool offline) {
        configureEngine([offline](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setMerchantAccountsConfigurationError(std::string("CARD=GBP;CASH=GBP"), &error));
            EXPECT_TRUE(p.setCashSupportedConfigurationError(std::string("Y"), &error));
            EXPECT_TRUE(p.setOfflineSupportConfigurationError(std::string(offline ? "2" : "0"), &error));
            EXPECT_TRUE(
                p.setOfflineTransactionVolumeLimitsConfigurationError(std::string("10,100000"), &error));
        });
    }

    // Reads the public scope, where offline cash sales are stored; recovery voids use the private
    // one. A lookup without a result becomes an empty list.
    static std::vector<OfflineTransactionRecord> pendingPublic() {
        std::optional<vplatform::Error> error;
        auto records = SQLiteHelper::init().getPendingTransactionRecordsWithScopeError(
            TLROfflineTransactionScopePublic, &error);
        return records ? *records : std::vector<OfflineTransactionRecord>{};
    }

    // Closes the fixed authorisation and gives 0 when accepted, otherwise the error code, while
    // checking that flag and error agree.
    static long closeError(const OptionalText& amount, const OptionalText& gratuity) {
        std::optional<vplatform::Error> error;
        const bool accepted = Tillora::sharedInstance()->closeTransactionAmountGratuityReferenceError(
            kAuthorisation, amount, gratuity, std::nullopt, &error);
        EXPECT_EQ(accepted, !error);
        return error ? error->code : 0;
    }
};

TEST_F(CashCloseTest, CashIsCheckedAfterTheAmountAndAcceptedWhileACardTransactionRuns) {
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(tillora()->processCashTransactionReferenceError(std::string("0"), std::nullopt, &error));
    // Cash is not enabled yet, but the zero amount is reported first; the same call with "500"
    // then gets as far as 1015.
    EXPECT_EQ(error->code, 5009);
    error.reset();
    EXPECT_FALSE(tillora()->processCashTransactionReferenceError(std::string("500"), std::nullopt, &error));
    EXPECT_EQ(error->code, 1015);
    allowCash(false);
    // A card sale would be refused with 1008 in this state, whereas cash does not need the PIN pad
    // and goes ahead.
    TilloraStatus::setState(TilloraStateTransaction);
    error.reset();
    ASSERT_TRUE(
        tillora()->processCashTransactionReferenceError(std::string("500"), std::string("C-1"), &error));
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 3; }));
    const auto line = host_->journal.entries().back();
    EXPECT_EQ(line.rfind("cash 0 ", 0), 0u) << line;
    const auto messages = gateway_.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].amount, "500");
    EXPECT_EQ(messages[0].userReference, "C-1");
    const auto record = tillora()->tilloraImpl()->properties()->lastCompletedTransactionDetails();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->processType(), 4);
    // The gateway answered, so nothing may be left in the store to be sent a second time.
    EXPECT_TRUE(pendingPublic().empty());
    // A cash sale cannot be refunded as a card transaction.
    EXPECT_THROW(tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
                     std::string("500"), std::nullopt, std::nullopt, &error),
                 TilloraException);
}

TEST_F(CashCloseTest, WithoutAnAnswerCashIsAcceptedOfflineAndStoredOnce) {
    allowCash(true);
    // Taken from the gateway's port before stop() and held until the test ends, while the engine
    // tries to connect.
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    gateway_.stop();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(
        tillora()->processCashTransactionReferenceError(std::string("750"), std::string("C-2"), &error));
    // The dash stands where an answered sale would show its gateway reference, and "none" means
    // that no error came with the result.
    ASSERT_TRUE(eventually([&] { return host_->has("cash 0 - none"); }))
        << ::testing::PrintToString(host_->journal.entries());
    const auto stored = pendingPublic();
    // Exactly one record: a second would charge the sale twice when stored records are sent.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].type(), "sale");
    EXPECT_EQ(stored[0].amount(), "750");
    EXPECT_EQ(stored[0].userReference(), "C-2");
    const auto result = host_->lastResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->receiptData());
}

TEST_F(CashCloseTest, WithoutAnAnswerAndWithoutOfflineProcessingCashFails) {
    allowCash(false);
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    gateway_.stop();
    std::optional<vplatform::Error> error;
    // Accepted at the start, because the lack of an answer is only found out later and then
    // reported as "no-result".
    ASSERT_TRUE(tillora()->processCashTransactionReferenceError(std::string("750"), std::nullopt, &error));
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 3; }));
    EXPECT_EQ(host_->journal.entries().back().rfind("cash no-result ", 0), 0u);
    EXPECT_TRUE(pendingPublic().empty());
    // A failed sale must not become the last completed transaction, or it could be offered for a
    // refund.
    EXPECT_FALSE(tillora()->tilloraImpl()->properties()->lastCompletedTransactionDetails());
}

// A malformed amount or gratuity must not turn a close into a void of a good authorisation.
TEST_F(CashCloseTest, OnlyAValidZeroTotalVoidsAndMalformedAmountsAreRefused) {
    struct Case {
        const char* name;
        OptionalText amount, gratuity;
        long code;
    };
    // Amount and gratuity are both checked as text before they are added. "abc" read as a number
    // could count as 0 and make the total zero, which means a void. "0" with "abc" is refused with
    // 5009, while "500" with "abc" gives 5006.
    const std::vector<Case> cases{
        {"letters, no gratuity", std::string("abc"), std::string(""), 5006},
        {"letters, missing gratuity", std::string("abc"), std::nullopt, 5006},
        {"zero with a malformed gratuity", std::string("0"), std::string("abc"), 5009},
        {"amount with a malformed gratuity", std::string("500"), std::string("abc"), 5006},
        {"digits behind letters", std::string("0x10"), std::string(""), 5006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(closeError(c.amount, c.gratuity), c.code);
    }
    TilloraStatus::setState(TilloraStateTransaction);
    EXPECT_EQ(closeError(std::string("500"), std::string("0")), 1008);
    TilloraStatus::setState(TilloraStateIdle);
    // None of the refused closes, nor the one made in the busy state, may have reached the
    // gateway.
    EXPECT_TRUE(gateway_.messages().empty());

    gateway_.pushAnswer(sim::VureDuduAnswer{});
    // Zero with an empty gratuity is a valid total of 0, so the authorisation is released with a
    // "Void" message instead of being confirmed.
    EXPECT_EQ(closeError(std::string("0"), std::string("")), 0);
    ASSERT_TRUE(eventually([&] { return host_->has("close 1 " + kAuthorisation + " none"); }));
    ASSERT_EQ(gateway_.messages().size(), 1u);
    EXPECT_EQ(gateway_.messages()[0].messageType, "Void");
    EXPECT_EQ(gateway_.messages()[0].vureDuduReference, kAuthorisation);
}

TEST_F(CashCloseTest, ACloseConfirmsTheAmountWithItsGratuity) {
    gateway_.pushAnswer(sim::VureDuduAnswer{});
    // 500 plus 0 is above zero, so this goes out as "Conf". The host sees the same "close 1" line
    // as for a void, so only the message type tells the two apart.
    EXPECT_EQ(closeError(std::string("500"), std::string("0")), 0);
    ASSERT_TRUE(eventually([&] { return host_->has("close 1 " + kAuthorisation + " none"); }));
    ASSERT_EQ(gateway_.messages().size(), 1u);
    EXPECT_EQ(gateway_.messages()[0].messageType, "Conf");
    EXPECT_EQ(closeError(std::string("500"), std::nullopt), 0);
    std::optional<vplatform::Error> error;
    // The first argument is the reference of the authorisation, here empty, and "500" is the
    // amount; 5014 is therefore about the reference.
    EXPECT_FALSE(tillora()->closeTransactionAmountGratuityReferenceError(std::string(""), std::string("500"),
                                                                         std::nullopt, std::nullopt, &error));
    EXPECT_EQ(error->code, 5014);
}

TEST_F(CashCloseTest, TheTestCheckReportsTheGatewaysAnswer) {
    tillora()->testCheck();
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 3; }));
    // Kept before the second check is started, because back() would then return the newer line.
    const auto first = host_->journal.entries().back();
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    gateway_.stop();
    tillora()->testCheck();
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 4; }));
    EXPECT_EQ(first, "test 1 none");
    // Only the start of the line is compared: the check must fail with some error, whichever code
    // the broken connection produces.
    EXPECT_EQ(host_->journal.entries().back().rfind("test 0 [", 0), 0u) << host_->journal.entries().back();
}

}  // namespace
}  // namespace vendamo::testing
