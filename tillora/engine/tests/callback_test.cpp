/*
 * Checks how callback records queued on the engine become calls on the host delegate. Records go
 * in through addCallback and come out on one delivery thread, which writes lines to the host's
 * journal; the tests read order, thread and content from there. Delivery runs beside the test, so
 * arrivals are polled with eventually or a latch, while direct calls to carryOutCallback are
 * checked at once.
 */
#include <gtest/gtest.h>

#include <set>

#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/pinpad/standalone_transaction_result.h"

namespace vendamo::testing {
namespace {

class CallbackThreadTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        startLibrary();
        tillora()->setDelegate(host_);
    }
};

TEST_F(CallbackThreadTest, RecordsFromSeveralThreadsArriveInQueueOrderOnOneThread) {
    constexpr int kPerThread = 40;
    // The journal may already hold lines from start-up. Their number is taken before any producer
    // runs, so they can be cut off the front later.
    const auto startUpLines = static_cast<long>(host_->journal.size());
    std::mutex turn;
    std::vector<int> queued;  // the order addCallback saw, under `turn`
    auto produce = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            // One lock covers both the note in `queued` and the addCallback call. With separate
            // locks, another thread could slip in between and the noted order would differ from
            // the real queue order. Codes come from the size under the same lock, so they run from
            // 9000 to 9119 without repeats.
            std::lock_guard lock(turn);
            const int code = 9000 + static_cast<int>(queued.size());
            queued.push_back(code);
            Tillora::sharedInstance()->addCallback(std::make_shared<ProcessUpdateCallback>(code));
        }
    };
    std::thread a(produce), b(produce), c(produce);
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(eventually(
        [&] { return static_cast<long>(host_->journal.size()) >= 3 * kPerThread + startUpLines; }));
    auto entries = host_->journal.entries();
    entries.erase(entries.begin(), entries.begin() + startUpLines);
    Entries expected;
    for (int code : queued) expected.push_back("processUpdated " + std::to_string(code));
    EXPECT_EQ(entries, expected);
    // The same count is cut here because the host's thread list is read as one entry per journal
    // line, which leaves just the thread ids of the 120 records.
    auto threads = host_->threads();
    threads.erase(threads.begin(), threads.begin() + startUpLines);
    const std::set<std::thread::id> distinct(threads.begin(), threads.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), std::this_thread::get_id());
}

TEST_F(CallbackThreadTest, NothingIsDeliveredOnceTheThreadIsStopped) {
    // The host stops the engine from inside a delivery, with another record already waiting behind it.
    auto engine = tillora()->tilloraImpl();
    vplatform::testing::RealTimeLatch returned;
    // This runs on the delivery thread, so stopCallbacksThread has to return without waiting for
    // that thread to end. If it waited for itself, the latch would never open and waitFor would
    // fail.
    host_->onProcessUpdated = [&](std::int32_t code) {
        if (code != CardEntryPrompted) return;
        engine->addCallback(std::make_shared<ProcessUpdateCallback>(CardSwiped));
        engine->stopCallbacksThread();
        returned.open();
    };
    engine->addCallback(std::make_shared<ProcessUpdateCallback>(CardEntryPrompted));
    ASSERT_TRUE(returned.waitFor());
    engine->addCallback(std::make_shared<ProcessUpdateCallback>(CardSwipeError));
    // A stop from outside waits for nothing now, and the records stay undelivered.
    engine->stopCallbacksThread();
    // Of the three records, 8003 was being delivered when the stop came, 8010 was waiting behind
    // it and 8011 was added afterwards.
    EXPECT_TRUE(host_->has("processUpdated 8003"));
    EXPECT_FALSE(host_->has("processUpdated 8010"));
    EXPECT_FALSE(host_->has("processUpdated 8011"));
}

TEST_F(CallbackThreadTest, EachRecordKindMakesItsHostCall) {
    auto result = std::make_shared<StandaloneTransactionResult>(
        0, 1, OptionalText("A1"), 0, OptionalText("VD-1"), std::nullopt, OptionalText("100"), std::nullopt,
        std::nullopt, std::nullopt, nullptr, nullptr, std::nullopt, nullptr);
    struct Case {
        std::shared_ptr<DelegateCallback> record;
        std::string call;  // empty: no host call
    };
    // Flags appear in the journal as 1 and 0, so a signature record made with true, false, true
    // gives "verifySignature 101". The plain records of type 9 and -1 match no host call.
    const std::vector<Case> cases{
        {std::make_shared<ProcessUpdateCallback>(OnlineAuthorisation), "processUpdated 8002"},
        {std::make_shared<VoiceReferralCallback>(true, OptionalText("0800"), false),
         "voiceReferral 1 0800 0"},
        {std::make_shared<SignatureCallback>(true, false, true, nullptr), "verifySignature 101"},
        {std::make_shared<IdVerificationCallback>(true), "verifyId 1"},
        {std::make_shared<ForcedAcceptanceCallback>(false), "forceAcceptance 0"},
        {std::make_shared<PartialApprovalCallback>(OptionalText("450"), true), "partial 450 1"},
        {std::make_shared<TransactionResultCallback>(result, Errors{tilloraError(5059)}),
         "standalone 0 VD-1 [5059]"},
        {std::make_shared<CardDetailsCallback>(OptionalText("476173******0010"), std::nullopt,
                                               OptionalText("2612"), true, Errors{}),
         "cardDetails 476173******0010 2612 1 []"},
        // The reason stays with the record.
        {std::make_shared<DeferredAuthorizationCallback>(true, false, 3), "deferred 10"},
        {std::make_shared<DelegateCallback>(9), ""},
        {std::make_shared<DelegateCallback>(-1), ""},
    };
    auto engine = tillora()->tilloraImpl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record->callbackType());
        const auto before = host_->journal.size();
        // Called directly rather than queued, so the journal can be compared right after the call:
        // one more line for a known kind, none for the others.
        engine->carryOutCallback(*c.record);
        const auto entries = host_->journal.entries();
        if (c.call.empty()) {
            EXPECT_EQ(entries.size(), before);
        } else {
            ASSERT_EQ(entries.size(), before + 1);
            EXPECT_EQ(entries.back(), c.call);
        }
    }
}

TEST_F(CallbackThreadTest, ARecordWithoutADelegateIsDroppedAndAnEmptyOneIgnored) {
    auto engine = tillora()->tilloraImpl();
    engine->setDelegate(std::weak_ptr<TilloraDelegate>());
    // Carried out on the test's own thread while no delegate is set, so 8001 is already dropped
    // when the host returns and cannot turn up late.
    engine->carryOutCallback(ProcessUpdateCallback(StartingTransaction));
    engine->addCallback(nullptr);
    engine->setDelegate(host_);
    // Acts as a marker behind the null record: once 8010 arrives, the queue has got past the null
    // one and still delivers.
    engine->addCallback(std::make_shared<ProcessUpdateCallback>(CardSwiped));
    ASSERT_TRUE(eventually([&] { return host_->has("processUpdated 8010"); }));
    EXPECT_FALSE(host_->has("processUpdated 8001"));
}

}  // namespace
}  // namespace vendamo::testing
