/*
 * Exercises the SQLite store of offline transactions and device events through SQLiteHelper. Tests
 * usually build a record with sale(), insert it through store(), then read it back by scope,
 * state, type or guid and compare fields, counts and totals. Where the helper's own view would
 * prove too little, a test opens the same file with RawDatabase to see the stored text, plant rows
 * or make statements fail. The live mode is state shared by the helpers, and transaction queries
 * filter by it, so it has to be set before rows are written or counted. Store failures arrive
 * through the Err out-parameter, while a missing live mode source or an unmapped state or auth
 * value raises an exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tillora/config/initialisation_exception.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/tests/store_file_test_support.h"

using namespace vendamo;
using namespace vendamo::testing;

namespace {

using Err = std::optional<vplatform::Error>;

// Builds an unsent transaction record whose defaults suit a plain public sale of 1250, so a test
// names only the fields it cares about. The request document is derived from the reference, which
// makes each record's XML recognisable when it is read back.
OfflineTransactionRecord sale(std::string reference, std::string amount = "1250",
                              std::string date = "2026-03-05-10-07-42",
                              std::string_view scope = TLROfflineTransactionScopePublic,
                              std::string type = "sale", std::int64_t authType = 1,
                              OptionalText linked = std::nullopt) {
    // Must be built before the return statement, because reference is moved into the record there
    // and its content could not be relied on afterwards.
    const std::string document = "<Request>" + reference + "</Request>";
    return OfflineTransactionRecord(document, std::move(date), "https://127.0.0.1:1/generic.cex", 45,
                                    std::move(amount), "0", std::move(reference), 0, std::move(type),
                                    authType, std::string(scope), std::move(linked));
}

// Reduces a query result to its user references in the order returned. A result without a value
// gives an empty list too, so a test expecting no records also has to look at the error to tell a
// failed read from an empty one.
std::vector<std::string> references(const std::optional<std::vector<OfflineTransactionRecord>>& records) {
    std::vector<std::string> out;
    if (records)
        for (const auto& r : *records) out.push_back(r.userReference());
    return out;
}

// Gives each test an opened store. The base SetUp runs first, and openStore() comes after it so
// that store() has a database to work on.
class StoredRequestsTest : public StoreFileTest {
  protected:
    void SetUp() override {
        StoreFileTest::SetUp();
        openStore();
    }
    // Asks init() for a helper on each call, so consecutive operations in a test share the
    // database file and the configured mode rather than a helper object held by the test.
    SQLiteHelper store() { return SQLiteHelper::init(); }
    void setLiveMode(bool live) { setStoreLiveMode(live); }
};

}  // namespace

TEST_F(StoredRequestsTest, InsertedRecordsReadBackWithEveryFieldAndAFreshGuid) {
    // One case for each of the auth types 0 to 3, with the text it must be stored as. The linked
    // reference is tried absent, empty and filled, and both scopes appear.
    const struct {
        std::string reference;
        std::int64_t authType;
        std::string_view scope;
        OptionalText linked;
        std::string authText;
    } cases[] = {
        {"r-empty", 0, TLROfflineTransactionScopePublic, std::nullopt, "empty"},
        {"r-offline", 1, TLROfflineTransactionScopePrivate, std::string("LINK-1"), "offline"},
        {"r-voice", 2, TLROfflineTransactionScopePublic, std::string(""), "voicereferral"},
        {"r-deferred", 3, TLROfflineTransactionScopePrivate, std::string("LINK-3"), "deferredauth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto record =
            sale(c.reference, "777", "2026-01-02-03-04-05", c.scope, "refund", c.authType, c.linked);
        // Two codes rather than one, so that the stored list shows both its separator and its
        // order.
        record.setErrorCodes({5107, 5029});
        Err error;
        const auto guid = store().insertTransactionRecordError(record, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(guid);

        const auto read = store().getPendingTransactionRecordsWithScopeError(c.scope, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(read);
        // Searches by reference instead of taking the first record, since rows of earlier cases
        // stay pending: when r-voice is read, r-empty is in the same public scope.
        const auto it = std::find_if(read->begin(), read->end(),
                                     [&](const auto& r) { return r.userReference() == c.reference; });
        ASSERT_NE(it, read->end());
        EXPECT_GT(it->guid(), 0);
        EXPECT_EQ(it->guid(), *guid) << "the insert gives the guid of the row it made";
        EXPECT_EQ(it->requestXML(), "<Request>" + c.reference + "</Request>");
        EXPECT_EQ(it->dateAndTime(), "2026-01-02-03-04-05");
        EXPECT_EQ(it->serverURL(), "https://127.0.0.1:1/generic.cex");
        EXPECT_EQ(it->serverTimeout(), 45);
        EXPECT_EQ(it->amount(), "777");
        EXPECT_EQ(it->gratuity(), "0");
        EXPECT_EQ(it->type(), "refund");
        EXPECT_EQ(it->authType(), c.authType);
        EXPECT_EQ(it->scope(), c.scope);
        // An absent linked reference and an empty one both read back as empty text, so the
        // difference between them does not survive storage.
        EXPECT_EQ(it->linkedVureDuduRef(), c.linked.value_or(""));
        EXPECT_EQ(it->state(), 0);
        EXPECT_FALSE(it->lastRetryDateAndTime());
        EXPECT_EQ(it->errorCodes(), (std::vector<std::int32_t>{5107, 5029}));

        // Reads the row without the helper, because a wrong text form that is written and parsed
        // by the same mapping would still pass the checks above.
        RawDatabase db(encryptedPath(), "correct horse");
        const auto row = db.query(
            "SELECT auth_type, state, live_mode, error_codes, server_timeout FROM "
            "offline_records WHERE guid=" +
            std::to_string(it->guid()) + ";");
        ASSERT_TRUE(row);
        ASSERT_EQ(row->size(), 1u);
        // State 0 is stored as pending and the live mode as YES. Every error code is followed by a
        // comma, the last one included, so {5107, 5029} becomes "5107,5029,". The numeric timeout
        // comes back from the raw query as text.
        EXPECT_EQ((*row)[0], (Row{c.authText, "pending", "YES", "5107,5029,", "45"}));
    }
}

// What became of a stored transaction of the host's, by its guid: waiting, failed, forwarded with the
// gateway's reference (also while its record is still there), or unknown; rows of the library's own
// scopes are not the host's.
TEST_F(StoredRequestsTest, AStoredTransactionsFateIsWaitingFailedForwardedOrUnknown) {
    using Where = SQLiteHelper::StoredTransactionFate::Where;
    Err error;
    const auto waiting =
        store().insertTransactionRecordError(sale("waiting", "1250", "2026-03-05-10-07-42"), &error);
    const auto failed = store().insertTransactionRecordError(sale("failed"), &error);
    const auto forwarded =
        store().insertTransactionRecordError(sale("forwarded", "900", "2026-03-06-11-00-01"), &error);
    const auto kept = store().insertTransactionRecordError(
        sale("private", "1", "2026-03-05-10-07-42", TLROfflineTransactionScopePrivate), &error);
    ASSERT_FALSE(error);
    // The guids are dereferenced from here on, so each one must exist, whatever the error says.
    ASSERT_TRUE(waiting && failed && forwarded && kept);
    // Marking takes a record, not a guid, so the stored row is fetched first to get one that
    // carries its guid.
    auto failing = *store().getTransactionRecordError(*failed, &error);
    store().markTransactionRecordAsFailedError(failing, &error);
    // Done while the record is still in the store. This lets the first check() below show that
    // forwarded wins over waiting for a row that is still there.
    store().rememberForwardedTransactionError(*forwarded, "VDREF-9", &error);
    ASSERT_FALSE(error);

    // The expected fate of each guid. The private row does have a date in the store, yet its
    // expected date is empty: an unknown fate gives nothing away about the row. The last guid lies
    // 100 past the newest one handed out.
    const struct {
        const char* what;
        std::int64_t guid;
        Where where;
        const char* date;
        const char* reference;
    } rows[] = {
        {"waiting", *waiting, Where::Waiting, "2026-03-05-10-07-42", ""},
        {"failed", *failed, Where::Failed, "2026-03-05-10-07-42", ""},
        {"forwarded, its record not yet deleted", *forwarded, Where::Forwarded, "2026-03-06-11-00-01",
         "VDREF-9"},
        {"the library's own", *kept, Where::Unknown, "", ""},
        {"never stored", *kept + 100, Where::Unknown, "", ""},
    };
    // Run before and after the forwarded record is deleted, with the same expectations both times.
    // A failed ASSERT inside leaves only this lambda, so the test body carries on after it.
    const auto check = [&] {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            const auto fate = store().storedTransactionFateError(row.guid, &error);
            ASSERT_FALSE(error);
            ASSERT_TRUE(fate);
            EXPECT_EQ(fate->where, row.where);
            EXPECT_EQ(fate->dateAndTime, row.date);
            EXPECT_EQ(fate->vureDuduReference, row.reference);
        }
    };
    check();
    // Deleted once forwarded: the reference stays.
    store().deleteTransactionRecordWithGuidError(*forwarded, &error);
    ASSERT_FALSE(error);
    // The forwarded row must still give its date as well as its reference, so both have to be kept
    // somewhere that outlives the record.
    check();
    // A record that is gone cannot be remembered as forwarded.
    store().rememberForwardedTransactionError(*kept + 100, "VDREF-X", &error);
    // Remembering an unknown guid is not reported as an error. A caller learns that nothing was
    // kept only by asking for the fate, as the next line does.
    EXPECT_FALSE(error);
    EXPECT_EQ(store().storedTransactionFateError(*kept + 100, &error)->where, Where::Unknown);
}

TEST_F(StoredRequestsTest, ValuesWithQuotesAreDataNotStatementText) {
    // Pasted between quotes in a condition, this would read = 'x' OR '1'='1', which is true for
    // every row. Each query below would then return or count too much.
    const std::string hostile = "x' OR '1'='1";
    Err error;
    store().insertTransactionRecordError(sale("plain", "10", "2026-01-01-00-00-00",
                                              TLROfflineTransactionScopePublic, "sale", 1, std::string("R1")),
                                         &error);
    store().insertTransactionRecordError(
        sale(hostile, "20", "2026-01-01-00-00-00", TLROfflineTransactionScopePublic, "sale", 1, hostile),
        &error);
    ASSERT_FALSE(error);
    // Only the row linked to exactly this text may match. Had the quotes ended the literal, the
    // row named plain would be listed as well.
    EXPECT_EQ(references(store().getLinkedTransactionRecordsRequestTypeError(hostile, "sale", &error)),
              (std::vector<std::string>{hostile}));
    EXPECT_TRUE(references(store().getTransactionRecordsScopeError("pending", hostile, &error)).empty());
    EXPECT_EQ(store().getPendingTransactionCountWithScopeError("public' OR '1'='1", &error), 0);
    EXPECT_FALSE(error);
    // The true scope finds both rows, which shows that the 0 above came from the odd scope text
    // and not from an empty table.
    EXPECT_EQ(store().getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic, &error), 2);
}

// Rows carry the mode they were inserted under. One row is stored in each mode, and the test then
// looks from the live side at the row of the other.
TEST_F(StoredRequestsTest, QueriesSeeOnlyTheConfiguredModeButDeletesByGuidSeeAll) {
    setLiveMode(false);
    Err error;
    store().insertTransactionRecordError(sale("test-mode"), &error);
    const auto stored =
        store().getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    // Kept so that the row can still be addressed after the mode changes and hides it.
    const auto guid = stored->front().guid();

    setLiveMode(true);
    store().insertTransactionRecordError(sale("live-mode"), &error);
    ASSERT_FALSE(error);
    EXPECT_EQ(references(store().getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic,
                                                                            &error)),
              (std::vector<std::string>{"live-mode"}));
    // Lookups by guid are filtered by mode as well, so an existing row of the other mode is
    // reported as not stored, without an error.
    EXPECT_FALSE(store().isRequestWithGuidStoredError(guid, &error));
    EXPECT_FALSE(store().getTransactionRecordError(guid, &error));
    // Both rows hold the default amount of 1250, so a total that ignored the mode would be 2500.
    EXPECT_EQ(store().getPendingTransactionTotalWithScopeError(TLROfflineTransactionScopePublic, &error),
              1250);
    EXPECT_FALSE(error);

    store().deleteTransactionRecordWithGuidError(guid, &error);
    ASSERT_FALSE(error);
    // The mode has to go back before looking. In live mode the row was invisible anyway, and an
    // empty result would not prove that it was deleted.
    setLiveMode(false);
    EXPECT_TRUE(references(store().getPendingTransactionRecordsWithScopeError(
                               TLROfflineTransactionScopePublic, &error))
                    .empty());
}

TEST_F(StoredRequestsTest, QueriesOfStoredTransactionsAreRefusedWithoutALiveModeToFilterBy) {
    // Replaces the mode source with an empty one. The lack of a mode then surfaces as an
    // InitialisationException from reads and writes alike, and the Err stays unset, so a caller
    // that checks only the error would miss it.
    SQLiteHelper::setLiveModeSource({});
    Err error;
    EXPECT_THROW(store().insertTransactionRecordError(sale("no mode"), &error), InitialisationException);
    EXPECT_THROW(store().getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic, &error),
                 InitialisationException);
    EXPECT_FALSE(error);
    // Deletes by guid see every row whatever the mode.
    store().deleteTransactionRecordWithGuidError(1, &error);
    EXPECT_FALSE(error);
}

TEST_F(StoredRequestsTest, CountsAndTotalsByTypeAreSeededAndSixtyFourBit) {
    Err error;
    const auto empty =
        store().getPendingTransactionTypeCountWithScopeError(TLROfflineTransactionScopePublic, &error);
    ASSERT_TRUE(empty);
    // Six types are present with zero even when nothing is stored, so callers can look them up
    // directly. The whole table is compared, which means that an additional seeded type fails here
    // too.
    EXPECT_EQ(*empty, (SQLiteHelper::TypeTable{{"refund", 0},
                                               {"refund_conf", 0},
                                               {"refund_void", 0},
                                               {"sale", 0},
                                               {"sale_conf", 0},
                                               {"sale_void", 0}}));

    // 300 sales of 99,999.99: a total past the 32-bit range. 299 rows as the store writes them, in
    // one transaction of the test's own so that the fixture costs one sync instead of 299, and one
    // through the store.
    {
        RawDatabase db(encryptedPath(), "correct horse");
        std::string sql = "BEGIN;";
        for (int i = 0; i < 299; ++i) {
            // These rows bypass the helper's conversions, so they must use the stored text forms
            // themselves: pending, offline, YES and public. With another mode or scope the queries
            // below would skip them.
            sql +=
                "INSERT INTO offline_records (date_and_time,server_url,server_timeout,request_xml,state,type,"
                "auth_type,error_codes,amount,gratuity,reference,live_mode,scope,linked_card_ease_ref) "
                "VALUES "
                "('2026-01-01-00-00-00','u','45','<r/>','pending','sale','offline','','9999999','0','s" +
                std::to_string(i) + "','YES','public','');";
        }
        ASSERT_TRUE(db.exec(sql + "COMMIT;")) << db.lastError();
    }
    store().insertTransactionRecordError(sale("s299", "9999999"), &error);
    // A type outside the six seeded ones, with amount 0: it adds an entry to the tables and one to
    // the count but leaves the totals unchanged.
    store().insertTransactionRecordError(
        sale("rv", "0", "2026-01-01-00-00-00", TLROfflineTransactionScopePublic, "recovery_void", 0), &error);
    ASSERT_FALSE(error);

    const auto totals =
        store().getPendingTransactionTypeTotalWithScopeError(TLROfflineTransactionScopePublic, &error);
    ASSERT_TRUE(totals);
    // 300 times 9,999,999 is 2,999,999,700, above the signed 32-bit maximum of 2,147,483,647, so a
    // sum held in such an integer would not give this value.
    EXPECT_EQ(totals->at("sale"), 2'999'999'700);
    // at() throws for a missing key, so this also checks that a type found only in the rows gets
    // its own entry.
    EXPECT_EQ(totals->at("recovery_void"), 0);
    EXPECT_EQ(totals->at("refund"), 0);
    EXPECT_EQ(store().getPendingTransactionTotalWithScopeError(TLROfflineTransactionScopePublic, &error),
              2'999'999'700);
    const auto counts =
        store().getPendingTransactionTypeCountWithScopeError(TLROfflineTransactionScopePublic, &error);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->at("sale"), 300);
    EXPECT_EQ(counts->at("recovery_void"), 1);
    // The 300 pending sales must not leak into the failed table, where sale is present only
    // through its seeded zero.
    EXPECT_EQ(store()
                  .getFailedTransactionTypeTotalWithScopeError(TLROfflineTransactionScopePublic, &error)
                  ->at("sale"),
              0);
    EXPECT_FALSE(error);
}

TEST_F(StoredRequestsTest, StateChangesAndTheOldestPendingDate) {
    Err error;
    // With nothing pending there is no date to give, and that is not an error.
    EXPECT_FALSE(store().getDateAndTimeOfOldestPendingStoredRequestWithScopeError(
        TLROfflineTransactionScopePublic, &error));
    EXPECT_FALSE(error);
    // The oldest date is inserted second, so taking the first or the last row inserted would give
    // a wrong answer. The zero-padded form, largest unit first, makes text order the same as time
    // order.
    for (const auto* date : {"2026-03-10-00-00-00", "2026-03-02-00-00-00", "2026-03-05-00-00-00"})
        store().insertTransactionRecordError(sale(date, "5", date), &error);
    auto records =
        *store().getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(store().getDateAndTimeOfOldestPendingStoredRequestWithScopeError(
                  TLROfflineTransactionScopePublic, &error),
              "2026-03-02-00-00-00");

    // Both oldest and other below refer to elements inside records, so the vector must not be
    // resized or reassigned while they are in use.
    auto& oldest = *std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.dateAndTime() == "2026-03-02-00-00-00"; });
    // The codes are set on the record before the call because marking it as failed writes them
    // together with the new state, as the later read confirms.
    oldest.setErrorCodes({5107});
    store().markTransactionRecordAsFailedError(oldest, &error);
    // Picks a record that is not the oldest, without assuming the order in which the query
    // returned them.
    auto& other = records.front().guid() == oldest.guid() ? records[1] : records.front();
    other.setLastRetryDateAndTime(std::string("2026-04-01-00-00-00"));
    other.setErrorCodes({5002});
    store().updateTransactionRecordWithLastRetryDateAndErrorsError(other, &error);
    ASSERT_FALSE(error);

    // One of the three rows has moved to failed, and the retried one still counts as pending. Each
    // amount is 5, so the failed total is 5.
    EXPECT_EQ(store().getFailedTransactionCountWithScopeError(TLROfflineTransactionScopePublic, &error), 1);
    EXPECT_EQ(store().getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic, &error), 2);
    EXPECT_EQ(store().getFailedTransactionTotalWithScopeError(TLROfflineTransactionScopePublic, &error), 5);
    // The failed row held the earliest date, so the next one, 2026-03-05, takes its place.
    // Recording a retry does not alter a row's own date.
    EXPECT_EQ(store().getDateAndTimeOfOldestPendingStoredRequestWithScopeError(
                  TLROfflineTransactionScopePublic, &error),
              "2026-03-05-00-00-00");
    const auto failed = store().getTransactionRecordError(oldest.guid(), &error);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state(), 1);
    EXPECT_EQ(failed->errorCodes(), (std::vector<std::int32_t>{5107}));
    const auto retried = store().getTransactionRecordError(other.guid(), &error);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->lastRetryDateAndTime(), "2026-04-01-00-00-00");
    EXPECT_EQ(retried->errorCodes(), (std::vector<std::int32_t>{5002}));
    EXPECT_EQ(retried->state(), 0);

    store().deleteTransactionRecordError(*retried, &error);
    EXPECT_FALSE(store().isRequestWithGuidStoredError(other.guid(), &error));
    EXPECT_FALSE(error);
}

// Covers two kinds of failure: statements that are stopped while they run, and statements whose
// table no longer exists. Failed writes give code 9004 and failed reads give 9003.
TEST_F(StoredRequestsTest, WritesThatDoNotHappenAreReportedAndReadsThatCannotRunToo) {
    Err error;
    store().insertTransactionRecordError(sale("keep"), &error);
    // Fetched before the triggers are added, and copied, so a record with a real guid is at hand
    // for the writes that are going to fail.
    const auto record =
        store().getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error)->front();
    {
        RawDatabase db(encryptedPath(), "correct horse");
        // Each trigger aborts its kind of statement before a row is touched. Reads keep working,
        // which the check after the loop depends on.
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER no_change BEFORE DELETE ON offline_records BEGIN SELECT "
                    "RAISE(ABORT,'no'); END;"
                    "CREATE TRIGGER no_update BEFORE UPDATE ON offline_records BEGIN SELECT "
                    "RAISE(ABORT,'no'); END;"
                    "CREATE TRIGGER no_insert BEFORE INSERT ON offline_records BEGIN SELECT "
                    "RAISE(ABORT,'no'); END;"))
            << db.lastError();
    }
    const struct {
        const char* name;
        std::function<void(Err*)> write;
    } writes[] = {
        {"insert", [&](Err* e) { store().insertTransactionRecordError(sale("new"), e); }},
        {"delete", [&](Err* e) { store().deleteTransactionRecordError(record, e); }},
        {"mark failed", [&](Err* e) { store().markTransactionRecordAsFailedError(record, e); }},
        {"last retry",
         [&](Err* e) { store().updateTransactionRecordWithLastRetryDateAndErrorsError(record, e); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        // A fresh error for each write, so that a failure left by an earlier entry cannot pass for
        // this one's.
        Err failure;
        w.write(&failure);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->domain, "Tillora");
        EXPECT_EQ(failure->code, 9004);
    }
    // The refused delete must have left the row in place, so the reported error matches what is in
    // the store.
    EXPECT_TRUE(store().isRequestWithGuidStoredError(record.guid(), &error));

    {
        RawDatabase db(encryptedPath(), "correct horse");
        // SQLite drops a table's triggers along with it, so the failures that follow come from the
        // missing table and no longer from the aborts.
        ASSERT_TRUE(db.exec("DROP TABLE offline_records;"));
    }
    // A missing table cannot even be prepared: an unchanged record must not pass for deleted.
    const struct {
        const char* name;
        std::function<void(Err*)> op;
        long code;
    } missing[] = {
        {"delete", [&](Err* e) { store().deleteTransactionRecordWithGuidError(record.guid(), e); }, 9004},
        {"records",
         [&](Err* e) { EXPECT_FALSE(store().getPendingTransactionRecordsWithScopeError("public", e)); },
         9003},
        {"count",
         [&](Err* e) { EXPECT_EQ(store().getPendingTransactionCountWithScopeError("public", e), 0); }, 9003},
        {"types",
         [&](Err* e) { EXPECT_FALSE(store().getPendingTransactionTypeTotalWithScopeError("public", e)); },
         9003},
        {"guid", [&](Err* e) { EXPECT_FALSE(store().isRequestWithGuidStoredError(record.guid(), e)); }, 9003},
    };
    // A failed count gives 0 and a failed guid lookup gives false, the same values as for an empty
    // store. Only the error tells these cases apart, so callers have to check it.
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        Err failure;
        m.op(&failure);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, m.code);
    }
}

TEST_F(StoredRequestsTest, TextFormsRaiseOutsideTheirTablesAndARowWithForeignTextIsAReadError) {
    const auto helper = store();
    EXPECT_EQ(helper.getStringFromState(1), "failed");
    EXPECT_EQ(helper.getStateFromString("pending"), 0);
    EXPECT_EQ(helper.getStringFromAuthType(2), "voicereferral");
    EXPECT_EQ(helper.getAuthTypeFromString("deferredauth"), 3);
    // The nearest values outside the tables: states end at 1 and auth types at 3. The text lookup
    // is case-sensitive, so "Pending" is refused although "pending" maps to 0.
    const struct {
        const char* name;
        std::function<void()> call;
        std::string reason;
    } raising[] = {
        {"state", [&] { helper.getStringFromState(2); }, "state not found 2"},
        {"state text", [&] { helper.getStateFromString("Pending"); }, "state string not found Pending"},
        {"auth type", [&] { helper.getStringFromAuthType(4); }, "auth type not found 4"},
        {"auth text", [&] { helper.getAuthTypeFromString("none"); }, "auth type string not found none"},
    };
    for (const auto& r : raising) {
        SCOPED_TRACE(r.name);
        // Caught by hand rather than with EXPECT_THROW because the name and the reason are
        // compared too, and the reason has to quote the rejected value.
        try {
            r.call();
            ADD_FAILURE() << "no exception";
        } catch (const TilloraException& e) {
            EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
            EXPECT_EQ(e.reason(), r.reason);
        }
    }

    {
        RawDatabase db(encryptedPath(), "correct horse");
        // Pending, YES and public are needed for the query to select this row at all. Only then
        // does its unknown auth type reach the conversion.
        ASSERT_TRUE(
            db.exec("INSERT INTO offline_records (date_and_time,state,auth_type,live_mode,scope) VALUES "
                    "('2026-01-01-00-00-00','pending','bogus','YES','public');"));
    }
    Err error;
    // Inside a query the unknown text must not escape as an exception: the read as a whole gives
    // no value and reports 9003 instead.
    EXPECT_FALSE(
        store().getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 9003);
}

TEST_F(StoredRequestsTest, DeviceEventsKeepTheirMillisecondTimeoutAndRetries) {
    Err error;
    // The timeout here is 30000 and must come back unchanged, whereas the transactions above store
    // 45 as it is.
    OfflineRecord event("<Request>event</Request>", "2026-02-01-00-00-00", "https://127.0.0.1:1/event", 30000,
                        0);
    store().insertDeviceEventRecordError(event, &error);
    {
        RawDatabase db(encryptedPath(), "correct horse");
        // Leaves out server_timeout, to see what a row without one reads as: 45000, the default
        // expected below.
        ASSERT_TRUE(
            db.exec("INSERT INTO device_event_records (date_and_time,server_url,request_xml,state) VALUES "
                    "('2026-02-02-00-00-00','u','<e/>','pending');"));
    }
    auto events = store().getPendingDeviceEventRecords(&error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    // The checks by position expect the event that was inserted first, which also has the earlier
    // date, to come first.
    EXPECT_EQ((*events)[0].serverTimeout(), 30000);
    EXPECT_EQ((*events)[0].requestXML(), "<Request>event</Request>");
    EXPECT_EQ((*events)[1].serverTimeout(), 45000);

    auto& first = (*events)[0];
    first.setLastRetryDateAndTime(std::string("2026-02-03-00-00-00"));
    // The same code twice, as after two retries that failed alike. The list must keep repeats and
    // not collapse them into a set.
    first.setErrorCodes({5002, 5002});
    store().updateDeviceEventWithLastRetryDateAndErrorsError(first, &error);
    store().updateDeviceEventRecordAsFailedError((*events)[1], &error);
    ASSERT_FALSE(error);
    // Assigning the new result replaces the records that first refers to, so first must not be
    // used after this line.
    events = store().getPendingDeviceEventRecords(&error);
    // The event marked as failed has left the pending list, while the retried one stays in it with
    // its date and codes. The query by state below finds the failed one.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().lastRetryDateAndTime(), "2026-02-03-00-00-00");
    EXPECT_EQ(events->front().errorCodes(), (std::vector<std::int32_t>{5002, 5002}));
    EXPECT_EQ(store().getDeviceEventRecordsError("failed", &error)->size(), 1u);

    store().deleteDeviceEventRecordError(events->front(), &error);
    EXPECT_TRUE(store().getPendingDeviceEventRecords(&error)->empty());
    EXPECT_FALSE(error);
}
