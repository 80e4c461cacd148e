// The stored requests' delivery state, durability, pages and indexes, on a real SQLCipher file.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/tests/counting_vfs.h"
#include "tillora/store/tests/store_file_test_support.h"

using namespace vendamo;
using namespace vendamo::testing;

namespace {

using Err = std::optional<vplatform::Error>;

OfflineTransactionRecord storedSale(std::string reference, std::string date = "2026-03-05-10-07-42",
                                    std::string_view scope = TLROfflineTransactionScopePublic,
                                    std::size_t documentSize = 0) {
    std::string document = "<Request>" + reference + "</Request>";
    if (documentSize > document.size()) document += std::string(documentSize - document.size(), ' ');
    return OfflineTransactionRecord(document, std::move(date), "https://127.0.0.1:1/generic.cex", 45, "1250",
                                    "0", std::move(reference), 0, "sale", 1, std::string(scope),
                                    std::nullopt);
}

std::vector<std::string> userReferences(const std::vector<OfflineTransactionRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.userReference());
    return out;
}

class StoredRequestDeliveryTest : public StoreFileTest {
  protected:
    // The store's connection uses the file layer that was the default when it opened: the counting
    // one goes only after the store has closed.
    void TearDown() override {
        StoreFileTest::TearDown();
        vfs_.reset();
    }
    // Counts what connections opened from now on do on the disk.
    CountingVfs& counting() {
        vfs_ = std::make_unique<CountingVfs>();
        return *vfs_;
    }

    SQLiteHelper store() { return SQLiteHelper::init(); }

    void insert(const OfflineTransactionRecord& record) {
        Err error;
        store().insertTransactionRecordError(record, &error);
        ASSERT_FALSE(error);
    }

    OfflineTransactionRecord pending(const std::string& reference) {
        Err error;
        auto records =
            store().getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error);
        for (auto& r : records.value_or(std::vector<OfflineTransactionRecord>{}))
            if (r.userReference() == reference) return r;
        ADD_FAILURE() << reference << " is not pending";
        return storedSale(reference);
    }

    // Every pending public record, walked `size` at a time; `visit` sees each page.
    std::vector<std::string> walk(
        std::size_t size,
        const std::function<void(const std::vector<OfflineTransactionRecord>&)>& visit = {}) {
        std::vector<std::string> seen;
        std::optional<SQLiteHelper::PagePosition> after;
        for (int pages = 0; pages < 100; ++pages) {
            Err error;
            const auto page = store().getPendingTransactionRecordsPageWithScopeError(
                TLROfflineTransactionScopePublic, size, after, &error);
            EXPECT_FALSE(error);
            if (!page || page->empty()) break;
            EXPECT_LE(page->size(), size);
            if (visit) visit(*page);
            const auto some = userReferences(*page);
            seen.insert(seen.end(), some.begin(), some.end());
            after = SQLiteHelper::PagePosition{page->back().dateAndTime(), page->back().guid()};
        }
        return seen;
    }

  private:
    std::unique_ptr<CountingVfs> vfs_;
};

}  // namespace

TEST_F(StoredRequestDeliveryTest, EveryChangeToAStoredRequestSyncsTheLogBeforeItReturnsAndSettingsDoNot) {
    const CountingVfs& vfs = counting();
    openStore();
    insert(storedSale("first"));
    auto record = pending("first");
    const SQLiteHelper h = store();
    const struct {
        const char* name;
        std::function<void(Err*)> change;
    } cases[] = {
        {"insert", [&](Err* e) { h.insertTransactionRecordError(storedSale("second"), e); }},
        {"in flight", [&](Err* e) { h.markTransactionRecordInFlightError(record.guid(), "guid-1", e); }},
        {"retry and errors",
         [&](Err* e) {
             record.setErrorCodes({5010});
             record.setLastRetryDateAndTime(std::string("2026-03-05-11-00-00"));
             h.updateTransactionRecordWithLastRetryDateAndErrorsError(record, e);
         }},
        {"settled", [&](Err* e) { h.markTransactionRecordSettledError(record.guid(), e); }},
        {"failed", [&](Err* e) { h.markTransactionRecordAsFailedError(record, e); }},
        {"delete", [&](Err* e) { h.deleteTransactionRecordWithGuidError(record.guid(), e); }},
        {"device event",
         [&](Err* e) {
             h.insertDeviceEventRecordError(
                 OfflineRecord("<Request/>", "2026-03-05-10-07-42", "https://127.0.0.1:1/e", 30000, 0), e);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = vfs.logSyncs();
        Err error;
        c.change(&error);
        ASSERT_FALSE(error);
        EXPECT_GT(vfs.logSyncs(), before);
        // The connection is back at its own level: a setting's commit is not synced.
        const std::size_t afterChange = vfs.logSyncs();
        h.insertStringValueTo("afterChange", std::string(c.name), PropertiesTable);
        EXPECT_EQ(vfs.logSyncs(), afterChange);
    }
}

TEST_F(StoredRequestDeliveryTest, TheDeliveryOfARecordIsInItsRowUntilAnAnswerEndsIt) {
    openStore();
    insert(storedSale("sent"));
    auto record = pending("sent");
    EXPECT_FALSE(record.deliveryGuid());
    EXPECT_FALSE(record.settled());

    Err error;
    EXPECT_TRUE(store().markTransactionRecordInFlightError(record.guid(), "7e1f-identity", &error));
    ASSERT_FALSE(error);
    record = pending("sent");
    EXPECT_EQ(record.deliveryGuid(), "7e1f-identity");
    // The record as the host sees it and as it is read by guid carries it too.
    EXPECT_EQ(store().getTransactionRecordError(record.guid(), &error)->deliveryGuid(), "7e1f-identity");

    // A decline's write ends the delivery when the record says so.
    record.setDeliveryGuid(std::nullopt);
    record.setLastRetryDateAndTime(std::string("2026-03-05-11-00-00"));
    store().updateTransactionRecordWithLastRetryDateAndErrorsError(record, &error);
    ASSERT_FALSE(error);
    EXPECT_FALSE(pending("sent").deliveryGuid());

    store().markTransactionRecordSettledError(record.guid(), &error);
    ASSERT_FALSE(error);
    EXPECT_TRUE(pending("sent").settled());

    // A record that is not there cannot be put in flight.
    store().deleteTransactionRecordWithGuidError(record.guid(), &error);
    EXPECT_FALSE(store().markTransactionRecordInFlightError(record.guid(), "late", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorStorageWrite);
}

// Two senders that both read a record before either marked it: the first mark takes it, the second
// finds it taken and writes nothing, so only one of them sends it.
TEST_F(StoredRequestDeliveryTest, AnInFlightMarkTakesOnlyARecordThatNoSendHolds) {
    openStore();
    insert(storedSale("contended"));
    const auto record = pending("contended");
    const SQLiteHelper h = store();
    Err error;
    EXPECT_TRUE(h.markTransactionRecordInFlightError(record.guid(), "first-sender", &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(h.markTransactionRecordInFlightError(record.guid(), "second-sender", &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(pending("contended").deliveryGuid(), "first-sender");
    // The holder asking again still holds it.
    EXPECT_TRUE(h.markTransactionRecordInFlightError(record.guid(), "first-sender", &error));
    EXPECT_FALSE(error);

    // Once an answer ends the delivery, the next send takes it anew.
    auto ended = pending("contended");
    ended.setDeliveryGuid(std::nullopt);
    ended.setLastRetryDateAndTime(std::string("2026-03-05-11-00-00"));
    h.updateTransactionRecordWithLastRetryDateAndErrorsError(ended, &error);
    ASSERT_FALSE(error);
    EXPECT_TRUE(h.markTransactionRecordInFlightError(record.guid(), "second-sender", &error));
    EXPECT_EQ(pending("contended").deliveryGuid(), "second-sender");

    // A mark the store refuses takes nothing, and says so.
    insert(storedSale("refused"));
    {
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF delivery_guid ON offline_records "
                    "BEGIN SELECT RAISE(ABORT,'full'); END;"));
    }
    EXPECT_FALSE(h.markTransactionRecordInFlightError(pending("refused").guid(), "third-sender", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorStorageWrite);
    EXPECT_FALSE(pending("refused").deliveryGuid());
}

TEST_F(StoredRequestDeliveryTest, PagesWalkTheirStateAndScopeOldestFirstOnceWhateverThePagesDelete) {
    openStore();
    // Inserted out of order; two share their second, which their guids then order.
    for (const auto& [reference, date] : std::vector<std::pair<std::string, std::string>>{
             {"c", "2026-03-05-10-00-03"},
             {"a1", "2026-03-05-10-00-01"},
             {"e", "2026-03-05-10-00-05"},
             {"b", "2026-03-05-10-00-02"},
             {"a2", "2026-03-05-10-00-01"},
             {"d", "2026-03-05-10-00-04"},
         })
        insert(storedSale(reference, date));
    insert(storedSale("private", "2026-03-05-09-00-00", TLROfflineTransactionScopePrivate));
    insert(storedSale("failed", "2026-03-05-09-00-00"));
    Err error;
    store().markTransactionRecordAsFailedError(pending("failed"), &error);
    // A record of the other gateway mode is not there for this one.
    setStoreLiveMode(false);
    insert(storedSale("other mode", "2026-03-05-09-00-00"));
    setStoreLiveMode(true);

    const std::vector<std::string> oldestFirst{"a1", "a2", "b", "c", "d", "e"};
    for (const std::size_t size : {1u, 2u, 4u, 6u, 50u}) {
        SCOPED_TRACE("pages of " + std::to_string(size));
        EXPECT_EQ(walk(size), oldestFirst);
    }
    // A walk that deletes what it read, and a record stored meanwhile that sorts after the walk's
    // place, reads everything once.
    bool added = false;
    const auto seen = walk(2, [&](const std::vector<OfflineTransactionRecord>& page) {
        for (const auto& r : page) store().deleteTransactionRecordWithGuidError(r.guid(), &error);
        if (!added) insert(storedSale("f", "2026-03-05-10-00-06"));
        added = true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b", "c", "d", "e", "f"}));
    EXPECT_TRUE(walk(10).empty());

    // Device events walk the same way.
    for (const auto& date : {"2026-03-05-10-00-02", "2026-03-05-10-00-01", "2026-03-05-10-00-03"})
        store().insertDeviceEventRecordError(OfflineRecord("<E/>", date, "https://127.0.0.1:1/e", 30000, 0),
                                             &error);
    std::vector<std::string> events;
    std::optional<SQLiteHelper::PagePosition> after;
    while (true) {
        const auto page = store().getPendingDeviceEventRecordsPage(2, after, &error);
        ASSERT_TRUE(page);
        if (page->empty()) break;
        for (const auto& e : *page) events.push_back(e.dateAndTime());
        after = SQLiteHelper::PagePosition{page->back().dateAndTime(), page->back().guid()};
    }
    EXPECT_EQ(events, (std::vector<std::string>{"2026-03-05-10-00-01", "2026-03-05-10-00-02",
                                                "2026-03-05-10-00-03"}));
}

// Counts, totals and the first page read the indexes, not the records: with two hundred records of
// four kilobytes each (a thousand pages), each reads a few pages of a cold file.
TEST_F(StoredRequestDeliveryTest, CountsTotalsAndAPageReadTheIndexesNotEveryRecord) {
    openStore();
    {
        // One transaction of the test's own: the fixture costs one sync, not two hundred.
        RawDatabase db(encryptedPath(), "correct horse");
        std::string sql = "BEGIN;";
        for (int i = 0; i < 200; ++i) {
            sql +=
                "INSERT INTO offline_records (date_and_time,server_url,server_timeout,request_xml,state,type,"
                "auth_type,error_codes,amount,gratuity,reference,live_mode,scope,linked_card_ease_ref) "
                "VALUES (printf('2026-03-05-10-%02d-%02d', " +
                std::to_string(i / 60) + ", " + std::to_string(i % 60) +
                "),'u','45',printf('%.4096c', 'x'),'pending','sale','offline','','1250','0','r" +
                std::to_string(i) + "','YES','public','');";
        }
        ASSERT_TRUE(db.exec(sql + "COMMIT;")) << db.lastError();
    }
    closeStore();
    const CountingVfs& vfs = counting();
    Err error;
    const struct {
        const char* name;
        std::function<bool(const SQLiteHelper&)> query;
    } cases[] = {
        {"count",
         [&](const SQLiteHelper& h) {
             return h.getPendingTransactionCountWithScopeError("public", &error) == 200;
         }},
        {"total",
         [&](const SQLiteHelper& h) {
             return h.getPendingTransactionTotalWithScopeError("public", &error) == 250000;
         }},
        {"counts by type",
         [&](const SQLiteHelper& h) {
             return h.getPendingTransactionTypeCountWithScopeError("public", &error)->at("sale") == 200;
         }},
        {"oldest",
         [&](const SQLiteHelper& h) {
             return h.getDateAndTimeOfOldestPendingStoredRequestWithScopeError("public", &error) ==
                    "2026-03-05-10-00-00";
         }},
        {"a page of five",
         [&](const SQLiteHelper& h) {
             const auto page =
                 h.getPendingTransactionRecordsPageWithScopeError("public", 5, std::nullopt, &error);
             return page && userReferences(*page) == std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"} &&
                    page->back().requestXML().size() == 4096;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each on a store opened afresh: nothing of the file is in memory yet.
        openStore();
        const std::size_t before = vfs.reads();
        EXPECT_TRUE(c.query(store()));
        EXPECT_FALSE(error);
        // The whole table is over a thousand pages; the index of two hundred rows a handful.
        EXPECT_LT(vfs.reads() - before, 60u);
        closeStore();
    }
    // What those bounds leave out: reading every record costs every page.
    openStore();
    const std::size_t before = vfs.reads();
    EXPECT_EQ(store().getPendingTransactionRecordsWithScopeError("public", &error)->size(), 200u);
    EXPECT_GT(vfs.reads() - before, 800u);
}

TEST_F(StoredRequestDeliveryTest, AStoreMadeBeforeDeliveriesWereKeptGainsTheirColumnsAndIndexesOnce) {
    openStore();
    closeStore();
    const auto schema = [&] {
        RawDatabase db(encryptedPath(), "correct horse");
        const auto rows = db.query("SELECT type, name, sql FROM sqlite_master ORDER BY name;");
        EXPECT_TRUE(rows) << db.lastError();
        return rows.value_or(std::vector<Row>{});
    };
    const auto current = schema();
    {
        // The same file as a build before them left it: the request's sixteen columns, no index, no
        // forwarded references, a record.
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(db.exec(
            "BEGIN; DROP TABLE forwarded_transactions; DROP INDEX offline_records_by_age; "
            "DROP INDEX offline_records_by_type; "
            "DROP INDEX offline_records_by_link; DROP INDEX device_event_records_by_age; "
            "DROP TABLE offline_record_tally; DROP TABLE offline_records; "
            "CREATE TABLE offline_records (guid INTEGER PRIMARY KEY AUTOINCREMENT, date_and_time TEXT, "
            "last_retry_date_and_time TEXT, server_url TEXT, server_timeout TEXT, request_xml TEXT, state "
            "TEXT, "
            "type TEXT, auth_type TEXT, error_codes TEXT, amount TEXT, gratuity TEXT, reference TEXT, "
            "live_mode TEXT, scope TEXT, linked_card_ease_ref TEXT); "
            "INSERT INTO offline_records "
            "(date_and_time,server_url,server_timeout,request_xml,state,type,auth_type,"
            "error_codes,amount,gratuity,reference,live_mode,scope,linked_card_ease_ref) VALUES "
            "('2026-03-05-10-00-00','u','45','<r/>','pending','sale','offline','','1250','0','kept','YES',"
            "'public',''); COMMIT;"))
            << db.lastError();
    }
    openStore();
    Err error;
    const auto page = store().getPendingTransactionRecordsPageWithScopeError(TLROfflineTransactionScopePublic,
                                                                             10, std::nullopt, &error);
    ASSERT_TRUE(page) << error->code;
    ASSERT_EQ(userReferences(*page), std::vector<std::string>{"kept"});
    // The tally starts from the records already there.
    EXPECT_EQ(store().getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic, &error), 1);
    EXPECT_FALSE((*page)[0].deliveryGuid());
    store().markTransactionRecordInFlightError((*page)[0].guid(), "after-upgrade", &error);
    EXPECT_FALSE(error);
    closeStore();
    EXPECT_EQ(schema().size(), current.size());

    // Opening again changes nothing more.
    const auto upgraded = schema();
    openStore();
    closeStore();
    EXPECT_EQ(schema(), upgraded);
}

// The counts come from a tally the triggers keep: after every kind of change, including changes made
// outside the store and changes a trigger refuses, each count is the number of rows.
TEST_F(StoredRequestDeliveryTest, CountsStayTheNumberOfRowsThroughEveryKindOfChange) {
    openStore();
    const SQLiteHelper h = store();
    const auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        RawDatabase db(encryptedPath(), "correct horse");
        for (const auto& state : {"pending", "failed"}) {
            for (const auto scope : {TLROfflineTransactionScopePublic, TLROfflineTransactionScopePrivate}) {
                const auto rows =
                    db.query(std::string("SELECT count(*) FROM offline_records WHERE state='") + state +
                             "' AND scope='" + std::string(scope) + "' AND live_mode='YES';");
                ASSERT_TRUE(rows);
                Err error;
                EXPECT_EQ(std::to_string(h.getTransactionCountScopeError(state, scope, &error)),
                          *(*rows)[0][0])
                    << state << " " << scope;
                EXPECT_FALSE(error);
            }
        }
    };
    check("empty");
    for (int i = 0; i < 3; ++i) insert(storedSale("p" + std::to_string(i)));
    insert(storedSale("q", "2026-03-05-10-07-42", TLROfflineTransactionScopePrivate));
    check("inserted");
    Err error;
    h.markTransactionRecordAsFailedError(pending("p0"), &error);
    h.markTransactionRecordAsFailedError(pending("p1"), &error);
    check("two failed");
    h.deleteTransactionRecordWithGuidError(pending("p2").guid(), &error);
    check("one deleted");
    {
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(db.exec("UPDATE offline_records SET scope='private' WHERE reference='p1';"));
        ASSERT_TRUE(
            db.exec("INSERT INTO offline_records (date_and_time,server_url,server_timeout,request_xml,"
                    "state,type,auth_type,error_codes,amount,gratuity,reference,live_mode,scope) VALUES "
                    "('2026-03-05-10-00-00','u','45','<r/>','pending','sale','offline','','1','0',"
                    "'no scope','YES',NULL);"));
        ASSERT_TRUE(db.exec("UPDATE offline_records SET scope='public' WHERE scope IS NULL;"));
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER refuse BEFORE DELETE ON offline_records BEGIN "
                    "SELECT RAISE(ABORT,'full'); END;"));
    }
    check("changed outside the store");
    h.deleteTransactionRecordWithGuidError(pending("no scope").guid(), &error);
    EXPECT_TRUE(error);
    check("a refused delete");
}

// A forwarding pass reads only the records it may have to act on, picked from the index: four hundred
// records of four kilobytes tried an hour ago cost it the index's few pages, not a look at each.
TEST_F(StoredRequestDeliveryTest, APassesPageHoldsOnlyWhatMayBeDueAndReadsNothingElse) {
    openStore();
    {
        RawDatabase db(encryptedPath(), "correct horse");
        std::string sql = "BEGIN;";
        const auto row = [](const std::string& reference, const std::string& created,
                            const std::string& retried) {
            return "INSERT INTO offline_records "
                   "(date_and_time,last_retry_date_and_time,server_url,server_timeout,"
                   "request_xml,state,type,auth_type,error_codes,amount,gratuity,reference,live_mode,scope,"
                   "linked_card_ease_ref) VALUES ('" +
                   created + "'," + retried +
                   ",'u','45',printf('%.4096c', 'x'),'pending','sale','offline','','1250','0','" + reference +
                   "','YES','public','');";
        };
        for (int i = 0; i < 400; ++i)
            sql += row("tried-" + std::to_string(i), "2026-03-05-10-00-00", "'2026-03-05-11-00-00'");
        sql += row("never tried", "2026-03-05-10-00-01", "NULL");
        sql += row("tried long ago", "2026-03-05-10-00-02", "'2026-03-03-11-00-00'");
        sql += row("stored too long", "2026-01-01-10-00-00", "'2026-03-05-11-00-00'");
        sql += row("unreadable try", "2026-03-05-10-00-03", "'yesterday'");
        sql += row("settled", "2026-03-05-10-00-04", "'2026-03-05-11-00-00'");
        ASSERT_TRUE(db.exec(sql + "COMMIT;")) << db.lastError();
    }
    Err error;
    const auto settled = pending("settled");
    store().markTransactionRecordSettledError(settled.guid(), &error);
    ASSERT_FALSE(error);
    closeStore();
    const CountingVfs& vfs = counting();
    openStore();
    // As a pass at 12:00 sees it with a retry period of a day and a storage period of thirty days.
    const SQLiteHelper::DueFilter due{"2026-03-04-12-00-00", "2026-02-03-12-00-00"};
    const std::size_t before = vfs.reads();
    const auto page = store().getPendingTransactionRecordsPageWithScopeError(TLROfflineTransactionScopePublic,
                                                                             50, std::nullopt, &error, due);
    ASSERT_TRUE(page);
    EXPECT_EQ(userReferences(*page),
              (std::vector<std::string>{"stored too long", "never tried", "tried long ago", "unreadable try",
                                        "settled"}));
    // The index of four hundred rows and the five records themselves; a look at each row is over 150.
    EXPECT_LT(vfs.reads() - before, 100u);
}
