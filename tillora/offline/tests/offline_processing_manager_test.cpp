/*
 * Checks the host's view of stored offline sales: counting and totalling them, removing failed
 * ones, and sending failed ones again through a gateway whose answers the test scripts. The
 * fixture resets the manager around a test and makes the library count as started. A test puts
 * records straight into the store, calls the manager, then compares the manager's figures, the
 * store and the messages the gateway received. A resend reports through a delegate after the call
 * has returned, so a test waits for that report before it reads the result. A refused call raises
 * an exception, while the error argument is checked to stay empty.
 */
#include "tillora/offline/offline_processing_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "tillora/config/initialisation_exception.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/tests/gateway_test_support.h"

using namespace vendamo;
using namespace vendamo::testing;
using namespace std::chrono_literals;

namespace {

using Err = std::optional<vplatform::Error>;

// Collects the outcome of a resend; waits for it at most a bounded time.
class ResendOutcome : public OfflineRequestDelegate {
  public:
    // The fields and done_ change under one lock, so a waiter that sees done_ also sees the
    // complete result. A second report would overwrite the first.
    void offlineRequestResentErrorCodes(const OfflineRequest& request, bool resent,
                                        const std::vector<std::int64_t>& codes) override {
        std::lock_guard lock(mutex_);
        guid_ = request.guid();
        resent_ = resent;
        codes_ = codes;
        done_ = true;
        cv_.notify_all();
    }
    // Returns false if no report came within 20 seconds, and returns at once if it came before the
    // wait began. Because done_ is never cleared, each resend needs a fresh object.
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return done_; });
    }
    bool resent() const {
        std::lock_guard lock(mutex_);
        return resent_;
    }
    std::vector<std::int64_t> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    std::int64_t guid() const {
        std::lock_guard lock(mutex_);
        return guid_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool resent_ = false;
    std::vector<std::int64_t> codes_;
    std::int64_t guid_ = 0;
};

// The reason must match as a whole, not in part. ADD_FAILURE records the failure without throwing,
// so it does not land in the catch below; an exception of another type passes through to the test.
void expectRaise(const std::function<void()>& call, const std::string& reason) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << reason;
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_EQ(e.reason(), reason);
    }
}

class OfflineProcessingManagerTest : public GatewayTest {
  protected:
    void SetUp() override {
        GatewayTest::SetUp();
        OfflineProcessingManager::resetForTesting();
        // Changes a copy and sets it back, so the hooks the base fixture may have installed stay
        // as they are.
        auto hooks = StoreServices::hooks();
        hooks.isTilloraInitialised = [] { return true; };
        StoreServices::setHooks(hooks);
    }
    void TearDown() override {
        // The manager goes first, while what the base fixture set up is still there.
        OfflineProcessingManager::resetForTesting();
        GatewayTest::TearDown();
    }

    // A failed public sale with the given codes; its host view.
    OfflineRequest failedSale(const std::string& reference, std::string date, std::string amount = "1000") {
        // Takes the path a real failure leaves behind: stored as pending, found again by its
        // reference to learn its guid, marked failed, then read back. The reference must be unique
        // among pending records, since the first match is taken.
        Err error;
        const std::string xml = offlineSaleDocument(reference, amount);
        const auto store = SQLiteHelper::init();
        store.insertTransactionRecordError(
            OfflineTransactionRecord(xml, std::move(date), gateway_.requestUrl(), 45, amount, "0", reference,
                                     0, "sale", 1, std::string(TLROfflineTransactionScopePublic),
                                     std::nullopt),
            &error);
        auto records =
            store.getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error);
        // A failed read counts as an empty list and so ends at the failure below.
        for (auto& r : records.value_or(std::vector<OfflineTransactionRecord>{})) {
            if (r.userReference() != reference) continue;
            r.setErrorCodes({5107});
            store.markTransactionRecordAsFailedError(r, &error);
            EXPECT_FALSE(error);
            return OfflineRequest::fromRecord(*store.getTransactionRecordError(r.guid(), &error));
        }
        ADD_FAILURE() << "not stored";
        // Only satisfies the return type: ADD_FAILURE does not leave the function, and the test is
        // already marked as failed.
        return OfflineRequest("", "", "", 0, "", 0, {});
    }
};

}  // namespace

TEST_F(OfflineProcessingManagerTest, OnlyAfterTheLibraryHasStarted) {
    auto hooks = StoreServices::hooks();
    // A missing hook must count as not started, just like one that answers false.
    hooks.isTilloraInitialised = nullptr;
    StoreServices::setHooks(hooks);
    EXPECT_THROW(OfflineProcessingManager::init(), InitialisationException);
    hooks.isTilloraInitialised = [] { return false; };
    StoreServices::setHooks(hooks);
    EXPECT_THROW(OfflineProcessingManager::init(), InitialisationException);
}

TEST_F(OfflineProcessingManagerTest, CountsTotalsAndTheFailedOnes) {
    Err error;
    const auto manager = OfflineProcessingManager::init();
    EXPECT_FALSE(manager->dateTimeOfOldestStoredRequestError(&error));
    failedSale("failed-1", "2026-05-04-03-02-01", "250");
    // The later date goes in first, so the oldest request has to be found by date and not by order
    // of insertion.
    for (const auto& [reference, date] :
         {std::pair{"p1", "2026-05-06-00-00-00"}, std::pair{"p2", "2026-05-05-00-00-00"}}) {
        SQLiteHelper::init().insertTransactionRecordError(
            OfflineTransactionRecord("<r/>", date, "u", 45, "1000", "0", reference, 0, "refund", 1,
                                     std::string(TLROfflineTransactionScopePublic), std::nullopt),
            &error);
    }
    // The library's own records stay out of the host's view.
    SQLiteHelper::init().insertTransactionRecordError(
        OfflineTransactionRecord("<r/>", "2026-01-01-00-00-00", "u", 45, "9", "0", "", 0, "sale_conf", 0,
                                 std::string(TLROfflineTransactionScopePrivate), std::nullopt),
        &error);
    EXPECT_EQ(manager->numberOfStoredRequestsError(&error), 2);
    EXPECT_EQ(manager->numberOfFailedRequestsError(&error), 1);
    // Two pending refunds of 1000 each; the failed 250 and the private 9 are left out.
    EXPECT_EQ(manager->totalAmountStoredError(&error), 2000);
    EXPECT_EQ(manager->totalAmountFailedError(&error), 250);
    EXPECT_EQ(manager->pendingRequestVolumesError(&error)->at("refund"), 2);
    // The type is present with a count of zero, although a private record of that type is stored.
    EXPECT_EQ(manager->pendingRequestVolumesError(&error)->at("sale_conf"), 0);
    EXPECT_EQ(manager->failedRequestTotalsError(&error)->at("sale"), 250);
    // The failed sale of 4 May and the private record of 1 January are older, but only pending
    // public ones count. The host's form puts the day first.
    EXPECT_EQ(manager->dateTimeOfOldestStoredRequestError(&error), "05/05/2026 00:00:00");
    const auto failed = manager->failedOfflineRequestsError(&error);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ((*failed)[0].dateTime(), "04/05/2026 03:02:01");
    EXPECT_EQ((*failed)[0].userReference(), "failed-1");
    EXPECT_EQ((*failed)[0].errorCodes(), (std::vector<std::int32_t>{5107}));
    EXPECT_FALSE(error);
}

TEST_F(OfflineProcessingManagerTest, RemoveOnlyFailedOnesAndNothingForOnesAlreadyGone) {
    const auto manager = OfflineProcessingManager::init();
    const auto request = failedSale("to-remove", "2026-05-04-03-02-01");
    // Has the guid of a record that is failed in the store but carries no error codes, so the
    // refusal must come from the object handed in.
    const OfflineRequest pending("04/05/2026 03:02:01", "1", "x", 0, "sale", request.guid(), {});
    expectRaise([&] { manager->removeFailedTransactionRequestError(pending, nullptr); },
                "Only failed requests can be removed.");
    Err error;
    manager->removeFailedTransactionRequestError(request, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(manager->numberOfFailedRequestsError(&error), 0);
    // Gone already: nothing happens, nothing is reported, and the flag is free again.
    manager->removeFailedTransactionRequestError(request, &error);
    EXPECT_FALSE(error);
}

TEST_F(OfflineProcessingManagerTest, ResendApprovedDeclinedRunningAndGone) {
    const auto manager = OfflineProcessingManager::init();
    const auto approvedOne = failedSale("resend-ok", "2026-05-04-03-02-01");
    const auto declinedOne = failedSale("resend-no", "2026-05-04-03-02-02");
    Err error;

    // A pending request cannot be resent; a failed one can after that.
    const OfflineRequest pending("", "1", "x", 0, "sale", approvedOne.guid(), {});
    expectRaise([&] { manager->resendFailedTransactionRequestDelegateError(pending, nullptr, &error); },
                "Only failed requests can be resent.");

    // While a resend waits for the gateway, every other action raises.
    gateway_.pushAnswer([] {
        sim::VureDuduAnswer a;
        // Holds the first resend open long enough for the two refused calls below.
        a.delay = 1500ms;
        return a;
    }());
    auto approved = std::make_shared<ResendOutcome>();
    manager->resendFailedTransactionRequestDelegateError(approvedOne, approved, &error);
    ASSERT_FALSE(error);
    // Only once the message has arrived is the resend known to be waiting for its answer.
    ASSERT_TRUE(gateway_.waitForMessages(1, 10s));
    // Uses the other record, which shows that the block covers the whole manager and not one
    // request.
    expectRaise([&] { manager->resendFailedTransactionRequestDelegateError(declinedOne, nullptr, &error); },
                "Failed request is already being processed.");
    expectRaise([&] { manager->removeFailedTransactionRequestError(declinedOne, &error); },
                "Failed request is already being processed.");
    ASSERT_TRUE(approved->wait());
    EXPECT_TRUE(approved->resent());
    EXPECT_TRUE(approved->codes().empty());
    EXPECT_EQ(approved->guid(), approvedOne.guid());
    // Two failed sales less the approved one leaves declinedOne.
    EXPECT_EQ(manager->numberOfFailedRequestsError(&error), 1);

    // A decline keeps the record failed, with the decline's codes in place of the old ones.
    gateway_.pushAnswer([] {
        sim::VureDuduAnswer a;
        a.localResult = "1";
        a.errors = {{"1005", "no"}, {"2111", "no"}};
        return a;
    }());
    auto declined = std::make_shared<ResendOutcome>();
    // Relies on the manager being free again by the time the previous resend has reported.
    manager->resendFailedTransactionRequestDelegateError(declinedOne, declined, &error);
    ASSERT_TRUE(declined->wait());
    EXPECT_FALSE(declined->resent());
    // The gateway's 1005 and 2111 reach the host as 5010 and 5011, and the original 5107 is gone.
    EXPECT_EQ(declined->codes(), (std::vector<std::int64_t>{5010, 5011}));
    const auto still = manager->failedOfflineRequestsError(&error);
    ASSERT_EQ(still->size(), 1u);
    EXPECT_EQ((*still)[0].errorCodes(), (std::vector<std::int32_t>{5010, 5011}));

    // The approved one is gone: a resend raises and leaves no flag behind.
    expectRaise(
        [&] { manager->resendFailedTransactionRequestDelegateError(approvedOne, nullptr, &error); },
        "Request does not exist. It was removed by integrator or after being sent successfully to platform");
    auto again = std::make_shared<ResendOutcome>();
    // No answer is queued here, so the gateway's default one applies, which approves.
    manager->resendFailedTransactionRequestDelegateError((*still)[0], again, &error);
    ASSERT_TRUE(again->wait());
    EXPECT_TRUE(again->resent());
    EXPECT_EQ(manager->numberOfFailedRequestsError(&error), 0);
    EXPECT_FALSE(error);
}

// A resend approved for part of its amount may have charged: the record stays failed and keeps its
// delivery mark, so a later resend is the same request, which the gateway answers as a copy of the
// first rather than charging again.
TEST_F(OfflineProcessingManagerTest, AResendAfterAPartialApprovalKeepsItsDeliveryMarkAndIsTheSameRequest) {
    const auto manager = OfflineProcessingManager::init();
    const auto request = failedSale("partial-1", "2026-05-04-03-02-03");
    // Reads the store directly, as the mark belongs to the record. The check on the record tells a
    // missing record from one without a mark, since both return nothing.
    const auto mark = [&] {
        Err error;
        const auto record = SQLiteHelper::init().getTransactionRecordError(request.guid(), &error);
        EXPECT_TRUE(record);
        return record ? record->deliveryGuid() : std::nullopt;
    };
    EXPECT_FALSE(mark());
    // One answer for two resends: the second must be recognised as a copy. If it were taken as
    // new, the default approval would make resent() true and remove the record.
    gateway_.pushAnswer([] {
        sim::VureDuduAnswer a;
        a.localResult = "10";
        a.amountOnlineApproved = "6.00";
        return a;
    }());
    Err error;
    std::vector<std::optional<std::string>> marks;
    for (int resend = 0; resend < 2; ++resend) {
        SCOPED_TRACE(resend);
        auto outcome = std::make_shared<ResendOutcome>();
        manager->resendFailedTransactionRequestDelegateError(request, outcome, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(outcome->wait());
        EXPECT_FALSE(outcome->resent());
        EXPECT_EQ(manager->numberOfFailedRequestsError(&error), 1);
        marks.push_back(mark());
        // Without this, two missing marks would compare equal below.
        ASSERT_TRUE(marks.back());
    }
    EXPECT_EQ(marks[1], marks[0]);
    const auto messages = gateway_.messages();
    ASSERT_EQ(messages.size(), 2u);
    // Equal marks alone would not do: the whole message has to be identical, and the gateway must
    // count one approval for two messages.
    EXPECT_EQ(messages[1].body, messages[0].body);
    EXPECT_TRUE(messages[1].duplicate);
    EXPECT_EQ(gateway_.approvalsByUserReference().at("partial-1"), 1);
}
