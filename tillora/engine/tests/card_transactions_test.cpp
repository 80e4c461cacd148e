#include <gtest/gtest.h>

#include "tillora/config/offline_record.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/stored_date.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/engine/transaction_details.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo::testing {
namespace {

const std::string kOriginal = "0123456789abcdef0123456789abcdef0123";

class CardTransactionTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        startLibrary();
        tillora()->setDelegate(host_);
    }

    static long saleError(const OptionalText& amount, const OptionalText& reference = std::nullopt) {
        std::optional<vplatform::Error> error;
        const bool started = Tillora::sharedInstance()->processSaleTransactionReferenceAmountTypeError(
            amount, reference, 0, &error);
        EXPECT_EQ(started, !error);
        return error ? error->code : 0;
    }

    // A recovery void of `original` left in the store by an exchange whose outcome was lost.
    void storeRecoveryVoid(const std::string& original) {
        const VureDuduXml gateway(TilloraPropertiesImpl::init());
        std::optional<vplatform::Error> error;
        const auto xml =
            gateway.generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
                std::string("7777777777abcdef0123456789abcdef0123"), {}, {}, std::nullopt, &error);
        ASSERT_FALSE(xml.empty()) << (error ? error->code : 0);
        const OfflineTransactionRecord record(
            xml, StoredDate::storedForm(vplatform::wallClockNow()), gateway_.requestUrl(), 45, "0", "0", "",
            kOfflineRecordStatePending, std::string(TLROfflineRequestTypeRecoveryVoid), 0,
            std::string(TLROfflineTransactionScopePrivate), original);
        SQLiteHelper::init().insertTransactionRecordError(record, &error);
        ASSERT_FALSE(error);
    }

    static std::size_t storedRecoveryVoids(const std::string& original) {
        std::optional<vplatform::Error> error;
        const auto records = SQLiteHelper::init().getLinkedTransactionRecordsRequestTypeError(
            original, TLROfflineRequestTypeRecoveryVoid, &error);
        return records ? records->size() : 99;
    }

    static void allowLinkedRefunds(TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setLinkedRefundsSupportedConfigurationError(std::string("Y"), &error));
    }
};

TEST_F(CardTransactionTest, ASaleIsCheckedInOrderAndNothingReachesTheDriverAfterARefusal) {
    struct Case {
        const char* name;
        std::int32_t state;
        OptionalText amount;
        long code;
    };
    const std::vector<Case> cases{
        {"busy before anything else", TilloraStatePinPadCheck, std::string("abc"), 1008},
        {"zero", TilloraStateIdle, std::string("0"), 5009},
        {"too large", TilloraStateIdle, std::string("10000000"), 5006},
        {"not digits", TilloraStateIdle, std::string("12a"), 5006},
        {"empty", TilloraStateIdle, std::string(""), 5007},
        {"missing", TilloraStateIdle, std::nullopt, 5007},
        {"no PIN pad", TilloraStateIdle, std::string("1000"), 1010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TilloraStatus::setState(c.state);
        EXPECT_EQ(saleError(c.amount), c.code);
        TilloraStatus::setState(TilloraStateIdle);
    }
    EXPECT_THROW(saleError(std::string("1000"), std::string(51, 'r')), TilloraException);

    auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    TilloraStatus::setState(TilloraStateTransaction);
    EXPECT_EQ(saleError(std::string("1000")), 1008);
    TilloraStatus::setState(TilloraStateIdle);
    EXPECT_EQ(saleError(std::string("0")), 5009);
    EXPECT_TRUE(pad->sales().empty());
    EXPECT_EQ(saleError(std::string("1000")), 0);
    const auto sales = pad->sales();
    ASSERT_EQ(sales.size(), 1u);
    const auto& sale = sales[0];
    EXPECT_EQ(sale.amount, 1000);
    EXPECT_EQ(sale.reference, "");  // a missing reference reaches the engine as ""
    EXPECT_EQ(sale.transactionType, 1);
    // The driver works on the fresh snapshot the engine now holds.
    EXPECT_EQ(sale.properties, tillora()->tilloraImpl()->properties());
}

TEST_F(CardTransactionTest, TerminalManagementStateRefusesBeforeTheAmountIsLookedAt) {
    auto schedule = TmsUpdateProperty::init();
    schedule.setTerminalState(false);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(schedule.save(&error));
    EXPECT_EQ(saleError(std::string("abc")), 1005);
    schedule.setTerminalState(true);
    schedule.setApplicationUpdateRequired(TilloraPropertiesImpl::softwareVersion());
    ASSERT_TRUE(schedule.save(&error));
    EXPECT_EQ(saleError(std::string("1000")), 1001);
}

TEST_F(CardTransactionTest, RefundsNeedTheirSettingAndALastTransactionFirst) {
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(tillora()->processRefundTransactionReferenceAmountTypeOperatorPinError(
        std::string("500"), std::nullopt, 0, std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1013);  // even with no PIN pad connected
    error.reset();
    EXPECT_FALSE(tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
        std::string("500"), std::nullopt, std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1007);
    error.reset();
    EXPECT_FALSE(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        std::string("VD-1"), std::nullopt, std::nullopt, std::string("500"), std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1014);
    EXPECT_THROW(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
                     std::nullopt, std::nullopt, std::nullopt, std::string("500"), std::nullopt, &error),
                 TilloraException);
    EXPECT_TRUE(gateway_.messages().empty());
}

TEST_F(CardTransactionTest, ALinkedRefundReplaysTheStoredRecoveryVoidFirst) {
    configureEngine(&CardTransactionTest::allowLinkedRefunds);
    storeRecoveryVoid(kOriginal);
    gateway_.pushAnswer(sim::VureDuduAnswer{});  // the replayed void
    gateway_.pushAnswer(sim::VureDuduAnswer{});  // the refund
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        std::string(kOriginal), std::string("R-9"), std::string("476173******0010"), std::string("500"),
        std::nullopt, &error));
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 3; }));
    const auto last = host_->journal.entries().back();
    EXPECT_EQ(last.rfind("refund 0 ", 0), 0u) << last;
    const auto messages = gateway_.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].messageType, "Void");
    EXPECT_EQ(messages[1].messageType, "Refund");
    EXPECT_EQ(messages[1].vureDuduReference, kOriginal);
    EXPECT_EQ(messages[1].userReference, "R-9");
    EXPECT_EQ(messages[1].amount, "500");
    EXPECT_EQ(storedRecoveryVoids(kOriginal), 0u);
    const auto record = tillora()->tilloraImpl()->properties()->lastLinkedRefundTransactionDetails();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->transactionType(), 1);
    EXPECT_EQ(record->processType(), 6);
    EXPECT_EQ(record->maskPan(), "476173******0010");
    ASSERT_TRUE(host_->lastResult());
    EXPECT_TRUE(host_->lastResult()->receiptData());
}

TEST_F(CardTransactionTest, ARecoveryVoidWithoutAnAnswerEndsTheRefundAndStaysStored) {
    configureEngine(&CardTransactionTest::allowLinkedRefunds);
    storeRecoveryVoid(kOriginal);
    const auto sentBefore = gateway_.messages().size();
    gateway_.stop();  // no answer at all
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        std::string(kOriginal), std::nullopt, std::nullopt, std::string("500"), std::nullopt, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("refund no-result [5002]"); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_EQ(gateway_.messages().size(), sentBefore);
    EXPECT_GE(storedRecoveryVoids(kOriginal), 1u);
}

TEST_F(CardTransactionTest, ARefundOfAVoidedTransactionIsReportedWithoutReachingTheGateway) {
    configureEngine(&CardTransactionTest::allowLinkedRefunds);
    auto details = std::make_shared<TransactionDetails>(std::string("1000"), nullptr, std::string("A1"),
                                                        std::string("VD-5"), std::nullopt, std::nullopt,
                                                        std::nullopt, std::string("01/01/2026 10:00:00"), 0,
                                                        false, false, std::nullopt, 0, 2, 0, 0, std::nullopt);
    tillora()->tilloraImpl()->properties()->setLastCompletedTransactionDetails(details);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
        std::string("1000"), std::nullopt, std::nullopt, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("refund no-result [5046]"); }));
    EXPECT_TRUE(gateway_.messages().empty());
}

}  // namespace
}  // namespace vendamo::testing
