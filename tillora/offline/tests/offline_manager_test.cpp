/*
 * Runs the offline manager's passes over an encrypted store and a simulated gateway, and checks
 * what is sent, in what order, and what stays stored after each answer. A test fills the store,
 * queues the gateway's answers, runs a pass, then compares the requests received with the records
 * still pending or failed. Queued answers go out one per request, so they must be pushed in the
 * expected sending order. The backoff and dispose tests instead let passes fire on a serial queue
 * under a virtual clock. Where the store must refuse a write or change during a pass, the test
 * uses a connection of its own.
 */
#include "tillora/offline/offline_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/store_lock.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/tests/gateway_test_support.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

using namespace vendamo;
using namespace vendamo::testing;
using namespace std::chrono_literals;

namespace {

using Err = std::optional<vplatform::Error>;
using Answer = sim::VureDuduAnswer;

// Starts from a default-built value and lets `set` change it in place, so a test names only the
// fields that matter. An Answer left untouched is an approval.
template <class T, class Set>
T with(Set set) {
    T value;
    set(value);
    return value;
}

// A refusal is local result "1" plus one error code, and that code decides whether the record
// counts as settled. The lambda moves `code` out, which works because `with` calls it exactly
// once.
Answer refused(std::string code) {
    return with<Answer>([&](auto& a) {
        a.localResult = "1";
        a.errors = {{std::move(code), "refused"}};
    });
}

// The manager a test creates is kept in `manager_` so that TearDown can stop it. A test that
// creates several has to dispose each one first, since manager() simply overwrites the pointer.
class OfflineManagerTest : public GatewayTest {
  protected:
    // A sale approved offline, as it is stored for the gateway, carrying `reference`.
    std::string document(const std::string& reference) { return offlineSaleDocument(reference); }

    // Each record has the amount 1000, which the summary totals rely on. For `xml`, nullopt means
    // a document built from the reference, while an empty string stores a record without a
    // document. The ASSERTs return from this helper only, so after a failed insert the test is
    // marked failed but still runs on.
    void store(const std::string& reference, std::string_view scope = TLROfflineTransactionScopePublic,
               std::string type = "sale", std::optional<std::string> xml = std::nullopt,
               std::string date = StoredDate::storedForm(vplatform::wallClockNow()),
               OptionalText lastRetry = std::nullopt) {
        const OfflineTransactionRecord record(xml ? *xml : document(reference), std::move(date),
                                              gateway_.requestUrl(), 45, "1000", "0", reference, 0,
                                              std::move(type), 1, std::string(scope), std::nullopt);
        Err error;
        SQLiteHelper::init().insertTransactionRecordError(record, &error);
        ASSERT_FALSE(error);
        if (lastRetry) {
            // Inserts take no last retry: set it as a send attempt would.
            auto rows = *SQLiteHelper::init().getTransactionRecordsScopeError("pending", scope, &error);
            // The row is found by its user reference, so references have to be unique among the
            // pending records of a scope. If none matches, no retry time is set and nothing
            // reports it.
            for (auto& r : rows)
                if (r.userReference() == reference) {
                    r.setLastRetryDateAndTime(lastRetry);
                    SQLiteHelper::init().updateTransactionRecordWithLastRetryDateAndErrorsError(r, &error);
                }
        }
    }

    // An event carries the same kind of document as a sale, so sent() finds its reference in the
    // same way and one list shows how events and transactions are ordered.
    void storeEvent(const std::string& reference) {
        Err error;
        SQLiteHelper::init().insertDeviceEventRecordError(
            OfflineRecord(document(reference), StoredDate::storedForm(vplatform::wallClockNow()),
                          gateway_.requestUrl(), 30000, 0),
            &error);
        ASSERT_FALSE(error);
    }

    // The user references of the requests the gateway received, in order.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& m : gateway_.messages()) out.push_back(m.userReference);
        return out;
    }

    // Keyed by user reference, so of two records sharing one only the first is kept and size()
    // counts distinct references. A failed read gives an empty map, but the EXPECT has then
    // already failed the test, so a later empty() check cannot hide it.
    std::map<std::string, OfflineTransactionRecord> stored(std::string_view state, std::string_view scope) {
        Err error;
        std::map<std::string, OfflineTransactionRecord> out;
        auto records = SQLiteHelper::init().getTransactionRecordsScopeError(state, scope, &error);
        EXPECT_TRUE(records);
        if (records)
            for (auto& r : *records) out.emplace(r.userReference(), std::move(r));
        return out;
    }

    // A manager whose passes the test runs itself: its own passes lie a day ahead.
    std::shared_ptr<OfflineManager> manager() {
        // The base wait is 86400 s and the cap 172800 s. A test ends long before the first timed
        // pass, so the requests it counts come only from its own processRequests calls.
        manager_ = OfflineManager::
            initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(86400, 172800,
                                                                                                60);
        return manager_;
    }

    void TearDown() override {
        // The manager is stopped before the base class takes down what its passes use. Some tests
        // have already disposed it, so dispose has to accept a second call; tests that never made
        // a manager leave the pointer null.
        if (manager_) manager_->dispose();
        manager_.reset();
        GatewayTest::TearDown();
    }

    std::shared_ptr<OfflineManager> manager_;
};

}  // namespace

TEST(OfflineManagerBackoff, WaitBoundsForEachFailureCount) {
    // These replace the random source with its two extremes. A draw lies in 0 to bound - 1 and
    // counts milliseconds, so a 60 s jitter span gives at most 59.999 s.
    const auto lowest = [](std::uint64_t) -> std::uint64_t { return 0; };
    const auto highest = [](std::uint64_t bound) { return bound - 1; };
    // Below the cap the wait is 60 * 2^failures plus jitter, whose span is 60 s per failure and at
    // least 60 s: 3 failures give 480 + 179.999 = 659.999. At 7 failures 7680 passes the cap, so
    // jitter is taken off 7200 instead: 7200 - 419.999 = 6780.001. There the lowest draw gives the
    // longest wait. The span stops growing at 12 failures, or 720 s, so 12 and 20 share the same
    // bounds.
    const struct {
        std::int64_t failures;
        double lowest;
        double highest;
    } cases[] = {
        {0, 60, 119.999},    {1, 120, 179.999},    {3, 480, 659.999},    {6, 3840, 4199.999},
        {7, 7200, 6780.001}, {12, 7200, 6480.001}, {20, 7200, 6480.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_DOUBLE_EQ(OfflineManager::nextWait(c.failures, 60, 7200, 60, lowest), c.lowest);
        EXPECT_NEAR(OfflineManager::nextWait(c.failures, 60, 7200, 60, highest), c.highest, 1e-9);
    }
    // With the real random source the exact wait is unknown, so only the range is checked. The
    // jitter is at least 0 and below 720 s: 7200 itself can occur, 6480 cannot.
    for (int i = 0; i < 200; ++i) {
        const double wait = OfflineManager::nextWait(20, 60, 7200, 60, &OfflineManager::cryptographicRandom);
        ASSERT_GT(wait, 6480);
        ASSERT_LE(wait, 7200);
    }
}

TEST_F(OfflineManagerTest, BacksOffUnderTheVirtualClockAndResetsWhenTheGatewayAnswers) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    // The virtual clock is in force before the manager exists, so the very first pass is scheduled
    // on it and the test never waits in real time.
    vplatform::ClockScope scope(clock);
    store("backoff-1");
    // The gateway is down: every send fails at once with 503. Each arrival is noted in virtual time.
    std::mutex mutex;
    std::vector<vplatform::TimePoint> arrivals;
    // The handler runs while the test is advancing the clock, possibly on another thread, so this
    // flag is atomic and `arrivals` is guarded by the mutex.
    std::atomic<bool> down{true};
    gateway_.https().setHandler("POST", "/generic.cex", [&](const sim::RecordedRequest&) {
        std::lock_guard lock(mutex);
        arrivals.push_back(vplatform::monotonicNow());
        if (down) return sim::Reply::text(503, "down");
        return sim::Reply{200, {}, "<Response><Result><LocalResult>0</LocalResult></Result></Response>", {}};
    });
    const auto queue = std::make_shared<vplatform::SerialQueue>("offline-test");
    const auto start = clock->now();
    // The jitter at its top: each wait is the longest its failure count allows.
    manager_ =
        OfflineManager::initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(
            60, 7200, 60, queue, [](std::uint64_t bound) { return bound - 1; });

    // Passes at 60 s, then after waits of 179.999, 359.999, 659.999 ... capped at 7200 - jitter.
    const std::vector<double> waits{60,       179.999,  359.999,  659.999,  1199.999,
                                    2219.999, 4199.999, 6780.001, 6720.001, 6660.001,
                                    6600.001, 6540.001, 6480.001, 6480.001, 6480.001};
    double elapsed = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        // Each wait starts at the previous pass, so due times add up: 60, then 239.999, then
        // 599.998. Entry i of `waits` follows i failures, and the first is the bare base without
        // jitter.
        elapsed += waits[i];
        const auto due = start + vplatform::secondsToDuration(elapsed);
        // Two checks bracket the pass: just before its due time it must not have arrived, just
        // after it must have. A wait that is too short fails the first, one that is too long the
        // second.
        clock->advanceTo(due - 2ms);
        {
            // The lock is dropped before the clock moves on, because the handler takes the same
            // mutex; holding it across advanceTo would block the reply that the pass waits for.
            std::lock_guard lock(mutex);
            ASSERT_EQ(arrivals.size(), i);
        }
        // Waits are summed in floating point on both sides: allow a millisecond either way.
        clock->advanceTo(due + 1ms);
        std::lock_guard lock(mutex);
        ASSERT_EQ(arrivals.size(), i + 1);
        EXPECT_LE(std::chrono::abs(arrivals.back() - due), 1ms);
    }
    EXPECT_EQ(manager_->failedAttempts(), 15);

    // The gateway is back: the sale is sent, settled and deleted, and the wait falls to the base.
    down = false;
    // After 15 failures the jitter span is at its limit of 720 s, so the next pass comes 6480.001
    // s after the last one.
    clock->advanceTo(start + vplatform::secondsToDuration(elapsed + 6480.001) + 1ms);
    EXPECT_EQ(manager_->failedAttempts(), 0);
    // With no failures the wait is the 60 s base plus the top jitter of 59.999 s. Only a new
    // manager's first pass goes without jitter.
    EXPECT_DOUBLE_EQ(manager_->processingFrequency(), 119.999);
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
    manager_->dispose();
    // At 119.999 s a pass, a day would hold about 720 of them, so an unchanged count of 16
    // arrivals shows that dispose ended the schedule.
    clock->advance(24h);
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrivals.size(), waits.size() + 1);
}

TEST_F(OfflineManagerTest, AfterDisposeNoPassSendsEvenOneAlreadyScheduled) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    store("never-sent");
    const auto queue = std::make_shared<vplatform::SerialQueue>("offline-test");
    manager_ =
        OfflineManager::initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(
            60, 7200, 60, queue);
    // Disposed before the clock has moved, while the first pass is still due in 60 s. The three
    // hours that follow go well past that time.
    manager_->dispose();
    clock->advance(3h);
    EXPECT_TRUE(gateway_.messages().empty());
    EXPECT_TRUE(manager_->cancelled());
}

TEST_F(OfflineManagerTest, PrivateRecordsFirstAndEachAnswerSettlesItsRecord) {
    // Two kinds of record must be passed over without a send: those stored 31 days ago, which have
    // expired, and one last tried an hour ago, whose retry period still runs.
    const std::string old = StoredDate::storedForm(vplatform::wallClockNow() - 31 * 24h);
    const std::string hourAgo = StoredDate::storedForm(vplatform::wallClockNow() - 1h);
    store("public-sale");
    store("conf-confirmed", TLROfflineTransactionScopePrivate, "sale_conf");
    store("conf-voided", TLROfflineTransactionScopePrivate, "sale_conf");
    store("rv-private", TLROfflineTransactionScopePrivate, "recovery_void");
    // Same type and same answer as rv-private, differing only in scope. For the private one 2202
    // settles the void and the record goes; for this public one it is an ordinary refusal and the
    // record stays.
    store("rv-public", TLROfflineTransactionScopePublic, "recovery_void");
    store("void-voided", TLROfflineTransactionScopePrivate, "sale_void");
    store("public-empty", TLROfflineTransactionScopePublic, "sale", std::string());
    store("public-expired", TLROfflineTransactionScopePublic, "sale", std::nullopt, old);
    store("private-expired", TLROfflineTransactionScopePrivate, "sale_conf", std::nullopt, old);
    store("public-tried", TLROfflineTransactionScopePublic, "sale", std::nullopt,
          StoredDate::storedForm(vplatform::wallClockNow()), hourAgo);
    storeEvent("event-approved");
    storeEvent("event-declined");
    // Answers in sending order: the private records first (oldest first), then the public, then events.
    gateway_.pushAnswer(refused("1006"));  // conf-confirmed: already confirmed
    gateway_.pushAnswer(refused("2202"));  // conf-voided: already voided is no settlement of a confirmation
    gateway_.pushAnswer(refused("2202"));  // rv-private
    gateway_.pushAnswer(refused("2202"));  // void-voided
    gateway_.pushAnswer(with<Answer>([](auto&) {}));  // public-sale approved
    gateway_.pushAnswer(refused("2202"));             // rv-public
    gateway_.pushAnswer(with<Answer>([](auto&) {}));  // event-approved
    gateway_.pushAnswer(refused("1005"));             // event-declined
    // Twelve records are stored but only eight answers pushed: public-empty, public-expired,
    // private-expired and public-tried never reach the gateway. If one of them were sent it would
    // use up the answer meant for the next, and the checks below would fail.
    manager()->processRequests();

    EXPECT_EQ(sent(),
              (std::vector<std::string>{"conf-confirmed", "conf-voided", "rv-private", "void-voided",
                                        "public-sale", "rv-public", "event-approved", "event-declined"}));
    // A refusal that does not settle its record leaves it pending with the mapped code and the
    // time of the attempt, which holds it back until its retry period has passed.
    const auto pendingPrivate = stored("pending", TLROfflineTransactionScopePrivate);
    ASSERT_EQ(pendingPrivate.size(), 1u);
    EXPECT_EQ(pendingPrivate.at("conf-voided").errorCodes(), (std::vector<std::int32_t>{5046}));
    EXPECT_TRUE(pendingPrivate.at("conf-voided").lastRetryDateAndTime());
    const auto pendingPublic = stored("pending", TLROfflineTransactionScopePublic);
    ASSERT_EQ(pendingPublic.size(), 2u);
    EXPECT_EQ(pendingPublic.at("rv-public").errorCodes(), (std::vector<std::int32_t>{5046}));
    // Skipping a record must not touch its retry time. If each pass renewed it, the period would
    // start again every time and the sale would never come due.
    EXPECT_EQ(pendingPublic.at("public-tried").lastRetryDateAndTime(), hourAgo);
    // Public records that cannot be sent are kept as failed with a code that tells why: 5003 for
    // the missing document, 5107 for the expired one.
    const auto failed = stored("failed", TLROfflineTransactionScopePublic);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed.at("public-empty").errorCodes(), (std::vector<std::int32_t>{5003}));
    EXPECT_EQ(failed.at("public-expired").errorCodes(), (std::vector<std::int32_t>{5107}));
    // private-expired is neither pending nor failed after the pass, nor was it sent: an expired
    // private record is dropped from the store, where an expired public one is kept as failed.
    EXPECT_TRUE(stored("failed", TLROfflineTransactionScopePrivate).empty());

    Err error;
    const auto events = *SQLiteHelper::init().getPendingDeviceEventRecords(&error);
    ASSERT_EQ(events.size(), 1u);
    // Answers to device events are not mapped: the decline leaves no codes, only the attempt's time.
    EXPECT_TRUE(events[0].errorCodes().empty());
    EXPECT_TRUE(events[0].lastRetryDateAndTime());
    // Several requests were refused, yet a refusal is still an answer. Only a gateway that cannot
    // be reached raises the count and so lengthens the wait.
    EXPECT_EQ(manager_->failedAttempts(), 0);
}

TEST_F(OfflineManagerTest, AnUnreachableGatewayEndsThePassAndCountsFailures) {
    store("first");
    store("second");
    // Status 500 is taken as an unreachable gateway, not as a decline. The pass ends before
    // "second", and "first" gets neither codes nor a retry time, so it is due again at the very
    // next pass instead of waiting out a retry period.
    gateway_.pushAnswer(with<Answer>([](auto& a) { a.status = 500; }));
    manager()->processRequests();
    EXPECT_EQ(sent(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(manager_->failedAttempts(), 1);
    const auto pending = stored("pending", TLROfflineTransactionScopePublic);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_FALSE(pending.at("first").lastRetryDateAndTime());
    EXPECT_TRUE(pending.at("first").errorCodes().empty());
}

TEST_F(OfflineManagerTest, AStoreFailureStopsThePassAndASettledSaleIsNeverSentTwice) {
    // Both cases break the write that follows an answer. What differs is what a second send would
    // mean: after an approval the sale must not go out again, after a decline it may.
    const struct {
        const char* name;
        const char* trigger;
        Answer answer;
    } cases[] = {
        {"delete after approval", "BEFORE DELETE", with<Answer>([](auto&) {})},
        // Only the decline's own write is refused: marking the sale in flight before its send still works.
        {"update after a decline", "BEFORE UPDATE OF last_retry_date_and_time", refused("1005")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_.clear();
        store("one");
        store("two");
        {
            RawDatabase db(encryptedPath(), "correct horse");
            ASSERT_TRUE(db.exec(std::string("CREATE TRIGGER refuse ") + c.trigger +
                                " ON offline_records BEGIN SELECT RAISE(ABORT,'full'); END;"));
        }
        // A standing answer serves every request of the case, so the three passes below need no
        // count of how many answers to queue.
        gateway_.setStandingAnswer(c.answer);
        auto m = manager();
        m->processRequests();
        EXPECT_EQ(sent(), (std::vector<std::string>{"one"}));
        // The store still refuses: nothing more is sent.
        m->processRequests();
        // After the approval this manager still knows the sale is settled and tries only the
        // delete again. The decline left nothing in the store, so "one" is still due and is sent a
        // second time; the write then fails again and "two" is not reached.
        const bool settled = std::string(c.trigger) == "BEFORE DELETE";
        EXPECT_EQ(sent(),
                  (settled ? std::vector<std::string>{"one"} : std::vector<std::string>{"one", "one"}));
        EXPECT_EQ(stored("pending", TLROfflineTransactionScopePublic).size(), 2u);
        {
            RawDatabase db(encryptedPath(), "correct horse");
            ASSERT_TRUE(db.exec("DROP TRIGGER refuse;"));
        }
        m->processRequests();
        // The settled sale is deleted first and never sent again; the other goes now.
        const auto all = sent();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), "two");
        // In the decline case each of the three passes sends "one" once, and the last can at last
        // record the decline and go on to "two". In the approval case only the first pass sent it.
        EXPECT_EQ(std::count(all.begin(), all.end(), "one"), settled ? 1 : 3);
        Err error;
        // The declined sales are still pending here, and the next case stores the same two
        // references, so they are removed first. After the approval case there is nothing left to
        // delete.
        for (const auto& [reference, record] : stored("pending", TLROfflineTransactionScopePublic))
            SQLiteHelper::init().deleteTransactionRecordError(record, &error);
        m->dispose();
    }
}

// A stored sale of the host's that the gateway approves as it is forwarded is remembered with the
// reference the gateway gave it before its record goes (the library's own requests are not). When that
// cannot be written the sale stays stored, and its next send, a copy, brings the same approval.
TEST_F(OfflineManagerTest, AForwardedSaleKeepsTheGatewaysReferenceBeforeItsRecordGoes) {
    using Where = SQLiteHelper::StoredTransactionFate::Where;
    store("conf", TLROfflineTransactionScopePrivate, "sale_conf");
    store("forwarded");
    // The guid is read while the record is still pending. Once the record has gone, the guid is
    // what its fate is looked up by.
    const std::int64_t guid = stored("pending", TLROfflineTransactionScopePublic).at("forwarded").guid();
    {
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER refuse BEFORE INSERT ON forwarded_transactions BEGIN SELECT "
                    "RAISE(ABORT,'full'); END;"));
    }
    auto m = manager();
    // The trigger stops only the remembering of forwarded sales. The private confirmation is not
    // remembered, so it settles in this pass and is absent from the second, while "forwarded"
    // stays and is sent again.
    m->processRequests();
    EXPECT_EQ(sent(), (std::vector<std::string>{"conf", "forwarded"}));
    Err error;
    EXPECT_EQ(SQLiteHelper::init().storedTransactionFateError(guid, &error)->where, Where::Waiting)
        << "kept while its reference cannot be";
    {
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(db.exec("DROP TRIGGER refuse;"));
    }
    m->processRequests();
    EXPECT_EQ(sent(), (std::vector<std::string>{"conf", "forwarded", "forwarded"}));
    EXPECT_EQ(gateway_.approvalsByUserReference().at("forwarded"), 1) << "the copy charged nothing more";
    const auto fate = SQLiteHelper::init().storedTransactionFateError(guid, &error);
    ASSERT_FALSE(error);
    EXPECT_EQ(fate->where, Where::Forwarded);
    EXPECT_FALSE(fate->vureDuduReference.empty());
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
    RawDatabase db(encryptedPath(), "correct horse");
    const auto rows = db.query("SELECT guid FROM forwarded_transactions;");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << "the library's own confirmation is not remembered";
    EXPECT_EQ(*(*rows)[0][0], std::to_string(guid));
}

TEST_F(OfflineManagerTest, SummaryUploadOncePerManagerWithShortLines) {
    std::vector<std::vector<TmsLogLine>> uploads;
    // The present hooks are copied and one is replaced, so the other services go on working as the
    // fixture set them up.
    auto hooks = StoreServices::hooks();
    hooks.uploadTmsLog = [&](const std::vector<TmsLogLine>& lines, Err*) {
        uploads.push_back(lines);
        return true;
    };
    StoreServices::setHooks(hooks);
    configure([](TilloraPropertiesImpl& p) {
        Err e;
        ASSERT_TRUE(p.setTmsLogOfflineDataEnabledConfigurationError(std::string("Y"), &e));
        ASSERT_TRUE(p.setPinpadNameConfigurationError(std::string("Orvik-7"), &e));
    });
    for (int i = 0; i < 6; ++i) store("summary-" + std::to_string(i));
    store("summary-empty", TLROfflineTransactionScopePublic, "sale", std::string());
    // With every send failing the sales stay pending, so the second pass has just as much to
    // report. That there is one upload is then due to the manager, not to an emptied store.
    gateway_.setStandingAnswer(with<Answer>([](auto& a) { a.status = 500; }));
    auto m = manager();
    m->processRequests();
    m->processRequests();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& lines = uploads[0];
    // Four summary lines come first: volumes and totals for pending requests, then for failed
    // ones. Seven entries do not fit in one line of 250 characters, so at least two more lines
    // follow.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(
        lines[0].text,
        "[Orvik-7] Pending Requests Volumes, SaleCount=7, SaleConfCount=0, SaleVoidCount=0, RefundCount=0, "
        "RefundConfCount=0, RefundVoidCount=0");
    EXPECT_EQ(
        lines[1].text,
        "[Orvik-7] Pending Requests Totals, SaleTotal=7000, SaleConfTotal=0, SaleVoidTotal=0, RefundTotal=0, "
        "RefundConfTotal=0, RefundVoidTotal=0");
    // rfind with start position 0 can match only at the beginning, so it tests for a prefix; what
    // follows the count is left open.
    EXPECT_EQ(lines[2].text.rfind("[Orvik-7] Failed Requests Volumes, SaleCount=0", 0), 0u);
    std::size_t entries = 0;
    for (std::size_t i = 4; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].text);
        EXPECT_EQ(lines[i].level, 1);
        EXPECT_EQ(lines[i].text.rfind("[Orvik-7] Pending Req Data,{Amount=1000, UserRef=summary-", 0), 0u);
        EXPECT_LE(lines[i].text.size(), 250u);
        // One line may hold several entries, so each "{Amount=" is counted, not each line.
        // Searching on from at + 1 steps past the match just found. The total of 7 shows that no
        // sale was lost or repeated where lines were split.
        for (std::size_t at = lines[i].text.find("{Amount="); at != std::string::npos;
             at = lines[i].text.find("{Amount=", at + 1))
            ++entries;
    }
    EXPECT_EQ(entries, 7u);
    // Entries tell whether a document is there, never what it holds.
    bool sawEmpty = false;
    for (const auto& l : lines) {
        EXPECT_EQ(l.text.find("<Request"), std::string::npos);
        // Only summary-empty was stored without a document, so a HasXML=NO on the line that names
        // it has to be its own.
        sawEmpty = sawEmpty || (l.text.find("UserRef=summary-empty, ") != std::string::npos &&
                                l.text.find("HasXML=NO") != std::string::npos);
    }
    EXPECT_TRUE(sawEmpty);
}

TEST_F(OfflineManagerTest, AnApprovedRefundWhoseAcknowledgementIsLostIsVoidedOnReplay) {
    reliabilityMode();
    const std::string original = "0123456789abcdef0123456789abcdef0123";
    // The acknowledgement comes 2.5 s late, longer than the library waits for it. The gateway has
    // by then approved the refund, which the library has to report as declined.
    gateway_.pushNotificationReply(with<sim::VureDuduNotificationReply>([](auto& n) { n.delay = 2500ms; }));
    const auto answer = VureDuduXml(TilloraPropertiesImpl::init())
                            .performRefundOnVureDuduReferenceReferenceAmount(
                                original, std::string("refund-1"), std::string("700"));
    ASSERT_EQ(answer->onlineResultCode(), kOnlineResultDeclined);
    const auto refund = gateway_.operations();
    ASSERT_EQ(refund.size(), 1u);
    EXPECT_TRUE(refund[0].request && refund[0].request->messageType == "Refund");
    // The host was told the refund did not happen, so the library stores a request of its own, in
    // the private scope, to undo it at the gateway. Without that record the approved refund would
    // stand.
    const auto voids = stored("pending", TLROfflineTransactionScopePrivate);
    ASSERT_EQ(voids.size(), 1u);

    manager()->processRequests();
    const auto ops = gateway_.operations();
    ASSERT_EQ(ops.size(), 2u);
    ASSERT_TRUE(ops[1].request);
    EXPECT_EQ(ops[1].request->messageType, "Void");
    EXPECT_EQ(ops[1].request->messageTypeCount, 1u);
    // The void has to name the refund's own guid, not `original`, the reference the refund was
    // made on; otherwise it would be aimed at the earlier transaction.
    EXPECT_EQ(ops[1].request->vureDuduReference, refund[0].guid);
    EXPECT_TRUE(ops[1].notified);
    EXPECT_TRUE(gateway_.operationByGuid(refund[0].guid)->voided);
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePrivate).empty());
}

TEST_F(OfflineManagerTest, ASaleIsInFlightInTheStoreBeforeItGoesOutAndGoesAsStored) {
    store("marked-1");
    // Read before the pass, because the approval deletes the record and its document could no
    // longer be compared with what was sent.
    const std::string storedDocument =
        stored("pending", TLROfflineTransactionScopePublic).at("marked-1").requestXML();
    std::mutex mutex;
    std::vector<std::string> unnamedHeaders;
    std::string body;
    std::optional<std::string> inStore;
    gateway_.https().setHandler("POST", "/generic.cex", [&](const sim::RecordedRequest& request) {
        // Read from a connection of the test's own while the request is at the gateway.
        RawDatabase db(encryptedPath(), "correct horse");
        const auto rows = db.query("SELECT delivery_guid FROM offline_records WHERE reference='marked-1';");
        std::lock_guard lock(mutex);
        body = request.body;
        for (const auto& [name, value] : request.headers) {
            // Only headers with the gateway's prefix are judged, so ordinary HTTP headers are
            // ignored. Any prefixed name outside the five listed is collected and fails the test.
            const bool gatewayHeader = name.rfind("VureDuduV2-", 0) == 0;
            if (gatewayHeader && name != "VureDuduV2-TerminalID" && name != "VureDuduV2-TransactionGUID" &&
                name != "VureDuduV2-OperationToken" && name != "VureDuduV2-TransferMode" &&
                name != "VureDuduV2-TransferModePullIntervalTimeout")
                unnamedHeaders.push_back(name);
        }
        // `inStore` stays empty both when the row is missing and when its delivery guid is NULL,
        // so the one ASSERT after the pass covers either way of sending an unmarked sale.
        if (rows && rows->size() == 1) inStore = (*rows)[0][0];
        return sim::Reply{200, {}, "<Response><Result><LocalResult>0</LocalResult></Result></Response>", {}};
    });
    manager()->processRequests();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(inStore);
    EXPECT_EQ(inStore->size(), 36u) << *inStore;
    // The stored document byte for byte, and nothing beside it that the gateway does not know.
    EXPECT_EQ(body, storedDocument);
    // front() would be undefined on an empty vector, but the message is evaluated only when the
    // expectation fails, and then there is at least one name.
    EXPECT_TRUE(unnamedHeaders.empty()) << unnamedHeaders.front();
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
}

// One forwarder per store: while another holds the store's forwarding lock (another process's pass), a
// pass sends nothing and marks nothing; once it lets go, the next pass forwards.
TEST_F(OfflineManagerTest, APassLeavesTheStoreToTheForwarderThatHoldsIt) {
    store("held-1");
    {
        const StoreLock other = SQLiteHelper::tryLockForForwarding();
        ASSERT_TRUE(other.held());
        vplatform::LogCapture log;
        manager()->processRequests();
        EXPECT_TRUE(gateway_.messages().empty());
        EXPECT_TRUE(log.contains("being forwarded by another process"));
        EXPECT_FALSE(stored("pending", TLROfflineTransactionScopePublic).at("held-1").deliveryGuid());
        // Finding the store taken is not a failure of the gateway, so it must not lengthen the
        // wait before the next pass.
        EXPECT_EQ(manager_->failedAttempts(), 0);
    }
    // The same manager runs again, now that `other` has gone out of scope and released the lock.
    // Calling manager() here would create a second one while the first is still active.
    manager_->processRequests();
    EXPECT_EQ(sent(), (std::vector<std::string>{"held-1"}));
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
    // The pass let go of the lock when it ended.
    EXPECT_TRUE(SQLiteHelper::tryLockForForwarding().held());
}

// A pass holds its own lock, apart from the one that opening the store takes: a process that opens the
// store while another's pass waits on the gateway opens it at once, and is not told that it is busy.
TEST_F(OfflineManagerTest, TheStoreOpensWhileAPassForwards) {
    store("opened-1");
    // Opening waits no longer than this for a holder of its lock: failing, it says busy soon.
    SQLiteHelper::setBusyTimeoutForTesting(300ms);
    std::mutex mutex;
    std::optional<SQLiteHelper::PasswordCheck> opened;
    std::optional<bool> forwardingHeld;
    gateway_.https().setHandler("POST", "/generic.cex", [&](const sim::RecordedRequest&) {
        const auto check = SQLiteHelper::checkPassword(std::string("correct horse"));
        // The lock can be taken only if no one has it, so failing to get it means that the pass
        // holds it. Had the attempt succeeded, the temporary would let go again at the end of this
        // line.
        const bool held = !SQLiteHelper::tryLockForForwarding().held();
        std::lock_guard lock(mutex);
        opened = check;
        forwardingHeld = held;
        return sim::Reply{200, {}, "<Response><Result><LocalResult>0</LocalResult></Result></Response>", {}};
    });
    manager()->processRequests();
    std::lock_guard lock(mutex);
    // Both values are set only in the handler, so this has to stop the test before they are
    // dereferenced below.
    ASSERT_TRUE(opened && forwardingHeld) << "the request never reached the gateway";
    EXPECT_TRUE(*forwardingHeld) << "the pass held its lock while the store was opened";
    EXPECT_EQ(*opened, SQLiteHelper::PasswordCheck::Opens);
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty()) << "the pass went on";
}

// Nothing goes out that the store has not marked in flight for this sender: a mark the store refuses,
// a record gone, or one another sender took after this pass read it.
TEST_F(OfflineManagerTest, ASaleThatCannotBeMarkedInFlightIsNotSent) {
    // The outcomes differ in how far the pass goes. A refused mark or a vanished record ends it,
    // so mark-3 stays behind unmarked; a record taken by another sender is merely skipped, and
    // mark-3 is still sent.
    const struct {
        const char* name;
        // Run at the gateway while it answers the first sale, before the pass marks the second.
        const char* meanwhile;
        const char* trigger;
        std::vector<std::string> sent;
        std::vector<std::string> unmarked;  // still pending, never marked
    } cases[] = {
        {"the store refuses the mark",
         "",
         "CREATE TRIGGER refuse BEFORE UPDATE OF delivery_guid ON offline_records "
         "BEGIN SELECT RAISE(ABORT,'full'); END;",
         {},
         {"mark-1", "mark-2", "mark-3"}},
        {"the record is gone",
         "DELETE FROM offline_records WHERE reference='mark-2';",
         "",
         {"mark-1"},
         {"mark-3"}},
        {"another sender took it",
         "UPDATE offline_records SET delivery_guid='other' WHERE reference='mark-2';",
         "",
         {"mark-1", "mark-3"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_.clear();
        {
            RawDatabase db(encryptedPath(), "correct horse");
            // The first case leaves all three sales pending, so each case starts by emptying the
            // table.
            ASSERT_TRUE(db.exec("DELETE FROM offline_records;"));
        }
        const auto base = vplatform::wallClockNow() - 1h;
        // The dates lie one second apart, which fixes the sending order: mark-1 has to go first,
        // as its request is the moment at which mark-2 is changed.
        for (int i = 1; i <= 3; ++i)
            store("mark-" + std::to_string(i), TLROfflineTransactionScopePublic, "sale", std::nullopt,
                  StoredDate::storedForm(base + std::chrono::seconds(i)));
        if (*c.trigger) {
            RawDatabase db(encryptedPath(), "correct horse");
            ASSERT_TRUE(db.exec(c.trigger));
        }
        std::atomic<bool> done{false};
        const std::string meanwhile = c.meanwhile;
        gateway_.https().setHandler("POST", "/generic.cex", [&](const sim::RecordedRequest& request) {
            // exchange returns the former value, so the statement runs only for the first request,
            // after the pass has read its records and before it marks mark-2.
            if (!meanwhile.empty() && !done.exchange(true)) {
                RawDatabase db(encryptedPath(), "correct horse");
                db.exec(meanwhile);
            }
            const auto message = sim::VureDuduGateway::readMessage(request.body);
            return sim::Reply{
                200,
                {},
                "<Response><TransactionDetails><Reference>" + message.userReference +
                    "</Reference></TransactionDetails><Result><LocalResult>0</LocalResult></Result>"
                    "</Response>",
                {}};
        });
        manager()->processRequests();
        std::vector<std::string> references;
        // This handler answers in place of the gateway's own, so the references are read from the
        // raw requests the server recorded.
        for (const auto& request : gateway_.https().requests())
            references.push_back(sim::VureDuduGateway::readMessage(request.body).userReference);
        EXPECT_EQ(references, c.sent);
        const auto pending = stored("pending", TLROfflineTransactionScopePublic);
        for (const auto& reference : c.unmarked) {
            SCOPED_TRACE(reference);
            ASSERT_TRUE(pending.count(reference));
            EXPECT_FALSE(pending.at(reference).deliveryGuid());
        }
        // The other sender's mark has to survive the pass: overwriting or clearing it would let
        // two senders forward the same sale.
        if (std::string(c.name) == "another sender took it") {
            ASSERT_TRUE(pending.count("mark-2"));
            EXPECT_EQ(pending.at("mark-2").deliveryGuid(), "other");
        }
        if (*c.trigger) {
            RawDatabase db(encryptedPath(), "correct horse");
            ASSERT_TRUE(db.exec("DROP TRIGGER refuse;"));
        }
        manager_->dispose();
    }
}

// The gateway charges the sale but its answer never arrives; the process then ends. After the restart
// the sale goes again under the identity the store kept, and the gateway's answer to the copy is its
// first approval, marked duplicate: the sale is settled, and charged once.
TEST_F(OfflineManagerTest, AnAnswerLostAfterTheGatewayChargedIsResolvedAfterARestartWithoutASecondCharge) {
    store("lost-1");
    const std::string storedDocument =
        stored("pending", TLROfflineTransactionScopePublic).at("lost-1").requestXML();
    // The gateway approves and remembers the sale although its reply is a 500, so to the library
    // this looks just like a send that never arrived.
    gateway_.pushAnswer(with<Answer>([](auto& a) { a.status = 500; }));
    manager()->processRequests();
    ASSERT_EQ(gateway_.messages().size(), 1u);
    EXPECT_TRUE(gateway_.messages()[0].approvedAnew);
    const auto identity = stored("pending", TLROfflineTransactionScopePublic).at("lost-1").deliveryGuid();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size(), 36u);

    // The manager is stopped before its store is closed. The new one starts with nothing in
    // memory, so what it knows of the first send is what the store kept.
    manager_->dispose();
    closeStore();
    openStore();
    vplatform::LogCapture log;
    manager()->processRequests();
    const auto messages = gateway_.messages();
    ASSERT_EQ(messages.size(), 2u);
    // The same request both times, byte for byte: the gateway knows the copy by what it carries.
    EXPECT_EQ(messages[0].body, storedDocument);
    EXPECT_EQ(messages[1].body, storedDocument);
    EXPECT_TRUE(messages[1].duplicate);
    EXPECT_EQ(gateway_.approvalsByUserReference(), (std::map<std::string, int>{{"lost-1", 1}}));
    EXPECT_TRUE(log.contains("settled without a second approval"));
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
    EXPECT_TRUE(stored("failed", TLROfflineTransactionScopePublic).empty());
}

TEST_F(OfflineManagerTest, ACopysAnswerIsTheFirstApprovalMarkedDuplicate) {
    store("copied");
    // One snapshot serves both sends, and no manager takes part, so nothing marks or deletes the
    // record in between and the two requests carry the same document.
    const auto record = stored("pending", TLROfflineTransactionScopePublic).at("copied");
    const VureDuduXml layer;
    const auto first = layer.performStoredTransactionRequest(record);
    const auto copy = layer.performStoredTransactionRequest(record);
    EXPECT_EQ(first->onlineResultCode(), kOnlineResultApproved);
    EXPECT_FALSE(first->duplicate());
    EXPECT_EQ(copy->onlineResultCode(), kOnlineResultApproved);
    EXPECT_TRUE(copy->duplicate());
    EXPECT_EQ(copy->vureDuduReference(), first->vureDuduReference());
    EXPECT_EQ(copy->authCode(), first->authCode());
    EXPECT_EQ(copy->amountApproved(), first->amountApproved());
    EXPECT_EQ(gateway_.approvalsByUserReference().at("copied"), 1);
}

TEST_F(OfflineManagerTest, ADeclinedSaleIsTriedAgainLaterAsANewRequest) {
    store("declined-1");
    gateway_.pushAnswer(refused("1005"));
    manager()->processRequests();
    auto pending = stored("pending", TLROfflineTransactionScopePublic);
    ASSERT_EQ(pending.size(), 1u);
    // A decline is a final answer to that request, so the in-flight mark is cleared. After a lost
    // answer it stays, because the outcome is still unknown.
    EXPECT_FALSE(pending.at("declined-1").deliveryGuid());
    {
        // Its retry period has passed.
        RawDatabase db(encryptedPath(), "correct horse");
        // Without this the second pass would skip the sale, whose attempt was recorded only a
        // moment ago.
        ASSERT_TRUE(db.exec("UPDATE offline_records SET last_retry_date_and_time='2000-01-01-00-00-00';"));
    }
    manager()->processRequests();
    const auto messages = gateway_.messages();
    ASSERT_EQ(messages.size(), 2u);
    // The same document: the gateway, which remembers only what it approved, decides it anew.
    EXPECT_EQ(messages[1].body, messages[0].body);
    EXPECT_FALSE(messages[1].duplicate);
    EXPECT_TRUE(messages[1].approvedAnew);
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
}

TEST_F(OfflineManagerTest, AStoredSaleApprovedForPartOfItsAmountIsSettledAndNotSentAgain) {
    store("partial-1");
    store("whole-1");
    // Local result "10" with 6.00 approved is a partial approval. The money has been taken, so the
    // record has to go like that of a full approval; sending it again could charge the customer a
    // second time.
    gateway_.pushAnswer(with<Answer>([](auto& a) {
        a.localResult = "10";
        a.amountOnlineApproved = "6.00";
    }));
    manager()->processRequests();
    EXPECT_EQ(sent(), (std::vector<std::string>{"partial-1", "whole-1"}));
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
    EXPECT_TRUE(stored("failed", TLROfflineTransactionScopePublic).empty());
    {
        // Were it still stored, its retry period would now have passed.
        RawDatabase db(encryptedPath(), "correct horse");
        // Both records should have gone by now. The update then matches no row and still succeeds,
        // so the ASSERT checks only that the statement ran.
        ASSERT_TRUE(db.exec("UPDATE offline_records SET last_retry_date_and_time='2000-01-01-00-00-00';"));
    }
    manager()->processRequests();
    EXPECT_EQ(sent(), (std::vector<std::string>{"partial-1", "whole-1"}));
    EXPECT_EQ(manager_->failedAttempts(), 0);
}

TEST_F(OfflineManagerTest, APassReadsPageByPageAndSendsEveryDueRecordOldestFirst) {
    // Two full pages and a third with three records, so the pass has to cross two page boundaries
    // and also finish a page that is not full.
    const std::size_t count = OfflineManager::kPageSize * 2 + 3;
    std::vector<std::string> expected;
    const auto base = vplatform::wallClockNow() - 10h;
    // Stored newest first; the pass sends oldest first across its pages.
    for (std::size_t i = count; i-- > 0;) {
        // The index runs down from count - 1 to 0 and is also the age order, page-0 being the
        // oldest. Insertion order is thus the reverse of date order, and a pass that followed
        // insertion order would fail.
        const std::string reference = "page-" + std::to_string(i);
        store(reference, TLROfflineTransactionScopePublic, "sale", std::nullopt,
              StoredDate::storedForm(base + std::chrono::seconds(i)));
    }
    for (std::size_t i = 0; i < count; ++i) expected.push_back("page-" + std::to_string(i));
    manager()->processRequests();
    // Each approval deletes its record while the pass is still reading pages. If a page began at a
    // plain row offset, the rows would move up and a page's worth be skipped; the full list shows
    // that none is missed or sent twice.
    EXPECT_EQ(sent(), expected);
    EXPECT_TRUE(stored("pending", TLROfflineTransactionScopePublic).empty());
}
