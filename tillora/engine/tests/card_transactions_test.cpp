/*
 * Drives card sales and refunds through the public library object and checks what reaches the PIN
 * pad, the gateway and the host. Refusals at the start come back as an error code or a
 * TilloraException, while a started gateway refund reports its outcome later through the host's
 * journal. The fixture starts the library and sets the delegate; tests then switch on the refund
 * settings they need, since refunds are refused without them. Stored recovery voids live in the
 * shared SQLite store and link a refund to an earlier exchange.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "platform/core/tests/held_port.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_result.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo::testing {
namespace {

// Used both as the link of the stored recovery void and as the reference being refunded; the
// engine finds the void only if the two agree.
const std::string kOriginal = "0123456789abcdef0123456789abcdef0123";

class CardTransactionTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        startLibrary();
        tillora()->setDelegate(host_);
    }

    // Gives 0 for a started sale and the error code otherwise. It also checks on each call that
    // the returned flag and the error agree, so a refusal without an error fails the test.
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
        // The request is built by the real XML generator so that the engine can replay it. Its own
        // reference starts with 7777777777 and differs from `original`, so the void can be found
        // only through the link stored in the record.
        const auto xml =
            gateway.generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
                std::string("7777777777abcdef0123456789abcdef0123"), {}, {}, std::nullopt, &error);
        ASSERT_FALSE(xml.empty()) << (error ? error->code : 0);
        // Pending state, the recovery void type and `original` as the last argument are what make
        // this record match the lookup that a linked refund does before it is sent.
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
        // A failed lookup gives 99, so it cannot pass for the zero that shows the void was
        // removed.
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
    // Each row isolates one check. The first has a bad amount as well as a busy state, and 1008
    // shows that the state is looked at first. The last has a valid amount and an idle state, so
    // only the absent PIN pad is left to refuse it with 1010.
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
        // Back to idle, so the state of one row does not decide the result of the next or of the
        // sales after the loop.
        TilloraStatus::setState(TilloraStateIdle);
    }
    // At 51 characters the reference is one over the limit of 50. No PIN pad is connected yet, so
    // raising here instead of returning 1010 shows that the length is checked before the pad.
    EXPECT_THROW(saleError(std::string("1000"), std::string(51, 'r')), TilloraException);

    auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    // The refusals are repeated with a pad connected, because only then does an empty sales list
    // prove that the engine held them back.
    TilloraStatus::setState(TilloraStateTransaction);
    EXPECT_EQ(saleError(std::string("1000")), 1008);
    TilloraStatus::setState(TilloraStateIdle);
    EXPECT_EQ(saleError(std::string("0")), 5009);
    EXPECT_TRUE(pad->sales().empty());
    EXPECT_EQ(saleError(std::string("1000")), 0);
    const auto sales = pad->sales();
    ASSERT_EQ(sales.size(), 1u);
    const auto& sale = sales[0];
    // The amount enters as the text "1000" and reaches the driver as the number 1000.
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
    // "abc" would give 5006 if the amount were read first, so 1005 proves the order.
    EXPECT_EQ(saleError(std::string("abc")), 1005);
    schedule.setTerminalState(true);
    // Asking for an update to the version that is already running is enough to block sales. The
    // amount below is valid, so 1001 comes from the schedule and is found before the absent PIN
    // pad.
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
    // Cleared between calls, otherwise the code of the previous refusal could satisfy the next
    // ASSERT_TRUE.
    error.reset();
    EXPECT_FALSE(tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
        std::string("500"), std::nullopt, std::nullopt, &error));
    ASSERT_TRUE(error);
    // No transaction has completed yet, so there is nothing to refund. This is found before the
    // linked refund setting, which is also off here and gives 1014 in the next call.
    EXPECT_EQ(error->code, 1007);
    error.reset();
    EXPECT_FALSE(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        std::string("VD-1"), std::nullopt, std::nullopt, std::string("500"), std::nullopt, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1014);
    // The same call as above but without a reference. It raises rather than giving 1014, so the
    // missing reference is noticed before the setting is consulted.
    EXPECT_THROW(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
                     std::nullopt, std::nullopt, std::nullopt, std::string("500"), std::nullopt, &error),
                 TilloraException);
    EXPECT_TRUE(gateway_.messages().empty());
}

using ErrorSlot = std::optional<vplatform::Error>*;

// A completed, approved card sale (processType 0) or cash sale (4), or a refund of one
// (transactionType 1).
std::shared_ptr<TransactionDetails> lastTransaction(std::int32_t processType, std::int32_t transactionType) {
    return std::make_shared<TransactionDetails>(
        std::string("1000"), nullptr, std::string("A1"), std::string(kOriginal), std::nullopt, std::nullopt,
        std::nullopt, std::string("01/01/2026 10:00:00"), 0, false, false, std::nullopt, 0, 1, processType,
        transactionType, std::nullopt);
}

// Wrong arguments are raised as exceptions, not returned through the error slot. Each row makes
// one such call, and both the exception name and the exact reason text are compared, as hosts may
// depend on them.
TEST_F(CardTransactionTest, TheEnginesArgumentErrorsCarryThePlatformsName) {
    struct Case {
        const char* reason;
        std::function<void(ErrorSlot)> call;
    };
    const auto impl = tillora()->tilloraImpl();
    const std::vector<Case> cases{
        {"Reference may have a maximum of 50 characters.",
         [&](ErrorSlot error) {
             tillora()->processSaleTransactionReferenceAmountTypeError(std::string("1000"),
                                                                       std::string(51, 'r'), 0, error);
         }},
        {"Cannot Refund a previously refunded transaction!",
         [&](ErrorSlot error) {
             // Process type 0 with transaction type 1 is a card refund, so refunding it again must
             // be rejected.
             impl->properties()->setLastCompletedTransactionDetails(lastTransaction(0, 1));
             tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
                 std::string("500"), std::nullopt, std::nullopt, error);
         }},
        {"Transaction may not be Cash or Cheque.",
         [&](ErrorSlot error) {
             // Process type 4 with transaction type 0 is a cash sale, which has no card to refund
             // to.
             impl->properties()->setLastCompletedTransactionDetails(lastTransaction(4, 0));
             tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
                 std::string("500"), std::nullopt, std::nullopt, error);
         }},
        {"VureDudu reference may not be nil.",
         [&](ErrorSlot error) {
             tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
                 std::nullopt, std::nullopt, std::nullopt, std::string("500"), std::nullopt, error);
         }},
        {"signature cannot be null", [&](ErrorSlot) { tillora()->setSignature(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::optional<vplatform::Error> error;
        try {
            c.call(&error);
            ADD_FAILURE() << "nothing raised";
        } catch (const TilloraException& e) {
            EXPECT_EQ(e.name(), "NSInvalidArgumentException");
            EXPECT_EQ(e.reason(), c.reason);
        }
        // An exception leaves the caller's error slot untouched, so a host sees one kind of
        // failure and not both.
        EXPECT_FALSE(error);
    }
    EXPECT_TRUE(gateway_.messages().empty());
}

TEST_F(CardTransactionTest, ARefundWithTheWrongOperatorPinFailsAfterThePauseAndTheRightOneGoesThrough) {
    // Both refund kinds are switched on together with the PIN rule; otherwise the calls would stop
    // at 1013 or 1014 and never get to compare the PIN.
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setStandaloneRefundsSupportedConfigurationError(std::string("Y"), &error));
        EXPECT_TRUE(p.setLinkedRefundsSupportedConfigurationError(std::string("Y"), &error));
        EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
        EXPECT_TRUE(p.setOperatorPinRequiredForRefundsConfigurationError(std::string("Y"), &error));
    });
    auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    gateway_.setStandingAnswer(sim::VureDuduAnswer{});
    const auto impl = tillora()->tilloraImpl();
    // Counts only lines that begin with "refund ", so start-up or PIN pad lines in the journal do
    // not disturb the comparison.
    auto refundReports = [&] {
        const auto lines = host_->journal.entries();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("refund ", 0) == 0; });
    };
    struct Case {
        const char* method;
        std::function<bool(const OptionalText& pin, ErrorSlot error)> refund;
        bool linked;  // carried out with the gateway and reported, else handed to the PIN pad
    };
    const Case cases[] = {
        {"refundLastCompletedTransaction",
         [&](const OptionalText& pin, ErrorSlot error) {
             // Set again on each call, because the row is run three times, with a wrong, a
             // malformed and a correct PIN, and each run needs an approved sale to refund.
             impl->properties()->setLastCompletedTransactionDetails(lastTransaction(0, 0));
             return tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
                 std::string("500"), std::nullopt, pin, error);
         },
         true},
        {"refundTransactionWithVureDuduReference",
         [&](const OptionalText& pin, ErrorSlot error) {
             return tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
                 std::string(kOriginal), std::nullopt, std::nullopt, std::string("500"), pin, error);
         },
         true},
        {"processRefundTransaction",
         [&](const OptionalText& pin, ErrorSlot error) {
             return tillora()->processRefundTransactionReferenceAmountTypeOperatorPinError(
                 std::string("500"), std::nullopt, 0, pin, error);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Rows share one pad, gateway and journal, so the checks compare with the counts at the
        // start of the row rather than with fixed totals.
        const auto salesBefore = pad->sales().size();
        const auto sentBefore = gateway_.messages().size();
        const auto reportsBefore = refundReports();
        {
            // The virtual clock lasts only for this block. The pause is measured without really
            // waiting, and the malformed and correct PINs that follow run on normal time again.
            auto clock = std::make_shared<vplatform::VirtualClock>();
            vplatform::ClockScope scope(clock);
            // The caller is held on the clock: it asks from a queue thread while this one moves time.
            using Outcome = std::pair<bool, std::optional<vplatform::Error>>;
            // Held by shared pointer and copied into the posted task, so it outlives this block if
            // an assertion returns early while the task is still running.
            auto outcome = std::make_shared<std::promise<Outcome>>();
            auto answered = outcome->get_future();
            const auto start = clock->now();
            vplatform::GlobalQueue::shared()->post([outcome, refund = c.refund] {
                std::optional<vplatform::Error> error;
                const bool started = refund(std::string("4321"), &error);
                outcome->set_value({started, error});
            });
            // A zero wait only asks whether the answer is there. Blocking on the future would stop
            // this thread from moving time, and the held caller would never be released.
            ASSERT_TRUE(eventually(
                [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
            const auto [started, error] = answered.get();
            EXPECT_FALSE(started);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 5106);
            // Measured on the virtual clock from before the task was posted, so the three seconds
            // include the whole call.
            EXPECT_GE(clock->now() - start, std::chrono::seconds(3)) << "the wrong PIN holds its caller";
        }
        // Neither the pad, the gateway nor the host may notice a refund that was stopped by its
        // PIN.
        EXPECT_EQ(pad->sales().size(), salesBefore);
        EXPECT_EQ(gateway_.messages().size(), sentBefore);
        EXPECT_EQ(refundReports(), reportsBefore);

        // A malformed PIN is the caller's mistake, named after the operation.
        try {
            std::optional<vplatform::Error> error;
            // "12a4" has the right length but contains a letter. It raises instead of returning
            // 5106, and the text starts with the operation, for example
            // "Tillora::processRefundTransaction".
            c.refund(std::string("12a4"), &error);
            ADD_FAILURE() << "nothing raised";
        } catch (const TilloraException& e) {
            EXPECT_EQ(e.name(), "NSInvalidArgumentException");
            EXPECT_EQ(e.reason(),
                      "Tillora::" + std::string(c.method) + " operator PIN contains illegal characters.");
        }

        std::optional<vplatform::Error> error;
        ASSERT_TRUE(c.refund(std::string("1234"), &error)) << (error ? error->code : 0);
        EXPECT_FALSE(error);
        if (c.linked) {
            // A linked refund finishes in the background, so its report is awaited first; by then
            // its single gateway message must have been recorded.
            ASSERT_TRUE(eventually([&] { return refundReports() == reportsBefore + 1; }));
            const auto messages = gateway_.messages();
            ASSERT_EQ(messages.size(), sentBefore + 1);
            EXPECT_EQ(messages.back().messageType, "Refund");
            EXPECT_EQ(messages.back().vureDuduReference, kOriginal);
        } else {
            // A standalone refund goes to the pad before the call returns, so no waiting is
            // needed. It arrives as transaction type 2, where a sale is 1.
            const auto sales = pad->sales();
            ASSERT_EQ(sales.size(), salesBefore + 1);
            EXPECT_EQ(sales.back().transactionType, 2);
            EXPECT_EQ(sales.back().amount, 500);
        }
    }
}

TEST_F(CardTransactionTest, ALinkedRefundReplaysTheStoredRecoveryVoidFirst) {
    configureEngine(&CardTransactionTest::allowLinkedRefunds);
    storeRecoveryVoid(kOriginal);
    // Answers are used in the order they are pushed, and the void has to go out before the refund.
    gateway_.pushAnswer(sim::VureDuduAnswer{});  // the replayed void
    gateway_.pushAnswer(sim::VureDuduAnswer{});  // the refund
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        std::string(kOriginal), std::string("R-9"), std::string("476173******0010"), std::string("500"),
        std::nullopt, &error));
    // The refund report is taken to be the third line, after those written at start-up, and
    // entries().back() is read on that basis.
    ASSERT_TRUE(eventually([&] { return host_->journal.size() >= 3; }));
    const auto last = host_->journal.entries().back();
    EXPECT_EQ(last.rfind("refund 0 ", 0), 0u) << last;
    const auto messages = gateway_.messages();
    // Exactly two messages, void first: the refund must not be sent while the earlier exchange is
    // still unresolved.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].messageType, "Void");
    EXPECT_EQ(messages[1].messageType, "Refund");
    EXPECT_EQ(messages[1].vureDuduReference, kOriginal);
    EXPECT_EQ(messages[1].userReference, "R-9");
    EXPECT_EQ(messages[1].amount, "500");
    // An answered void is removed from the store, so a later refund of the same reference will not
    // replay it.
    EXPECT_EQ(storedRecoveryVoids(kOriginal), 0u);
    // Linked refunds are kept in their own slot, separate from the last completed transaction. The
    // masked card number given by the caller is carried into it.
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
    // Derived from the gateway's port while the gateway is still running, and kept in scope for
    // the rest of the test, so it must come before stop().
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    gateway_.stop();  // no answer at all
    std::optional<vplatform::Error> error;
    // The call itself succeeds because the void is replayed only after the refund has been
    // accepted; the failure follows as a report with 5002.
    ASSERT_TRUE(tillora()->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        std::string(kOriginal), std::nullopt, std::nullopt, std::string("500"), std::nullopt, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("refund no-result [5002]"); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_EQ(gateway_.messages().size(), sentBefore);
    // The void must remain stored, since its outcome is still unknown and a later refund has to
    // try it again.
    EXPECT_GE(storedRecoveryVoids(kOriginal), 1u);
}

TEST_F(CardTransactionTest, ARefundOfAVoidedTransactionIsReportedWithoutReachingTheGateway) {
    configureEngine(&CardTransactionTest::allowLinkedRefunds);
    // Matches lastTransaction(0, 0) in its trailing values except for the 2 where that helper
    // passes 1; this is what marks the sale as voided.
    auto details = std::make_shared<TransactionDetails>(std::string("1000"), nullptr, std::string("A1"),
                                                        std::string("VD-5"), std::nullopt, std::nullopt,
                                                        std::nullopt, std::string("01/01/2026 10:00:00"), 0,
                                                        false, false, std::nullopt, 0, 2, 0, 0, std::nullopt);
    tillora()->tilloraImpl()->properties()->setLastCompletedTransactionDetails(details);
    std::optional<vplatform::Error> error;
    // Unlike a refund of a refund, which raises, this one is accepted and then reported with 5046.
    // The host must therefore wait for the report even though nothing is sent.
    ASSERT_TRUE(tillora()->refundLastCompletedTransactionReferenceOperatorPinError(
        std::string("1000"), std::nullopt, std::nullopt, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("refund no-result [5046]"); }));
    EXPECT_TRUE(gateway_.messages().empty());
}

}  // namespace
}  // namespace vendamo::testing
