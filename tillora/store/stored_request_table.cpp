/*
 * Keeps the requests waiting to be sent, transactions in offline_records and device events in
 * device_event_records, on one SQLite connection. prepareForForwarding comes first: it adds the
 * delivery columns, indexes, forwarded references and trigger-kept tally that other methods use.
 * Changes go through write, which outside a caller's transaction has the commit synced to disk
 * before it returns. Queries that return lists give all their rows or an error, not a part of
 * them. States and auth types are texts in the file and numbers in the records, converted on the
 * way in and out.
 */
#include "tillora/store/stored_request_table.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "tillora/config/tillora_exception.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/sqlite_statement.h"

namespace vendamo {

namespace {

using detail::Statement;

constexpr std::string_view kInternalInconsistency = "NSInternalInconsistencyException";

// The columns of a stored transaction, in the order the readers take them: the fourteen of the request
// and its delivery's two. A reader that also takes the state has it next, at kStateColumn.
constexpr std::string_view kRecordColumns =
    "guid,date_and_time,last_retry_date_and_time,server_url,server_timeout,request_xml,amount,gratuity,"
    "reference,type,auth_type,error_codes,scope,linked_card_ease_ref,delivery_guid,settled";
// kRecordColumns fills columns 0 to 15, so a state selected after it is column 16. Changing the
// columns there means changing this number and the positions in readRecord.
constexpr int kStateColumn = 16;
constexpr std::string_view kSettled = "YES";

// The delivery columns, added to tables made before they existed.
constexpr std::string_view kDeliveryColumns[] = {"delivery_guid", "settled"};

// typeTable starts from these at zero, so a type with no rows still shows in the counts and
// totals.
constexpr std::array<std::string_view, 6> kSeededTypes{
    TLROfflineRequestTypeSale,   TLROfflineRequestTypeSaleConf,   TLROfflineRequestTypeSaleVoid,
    TLROfflineRequestTypeRefund, TLROfflineRequestTypeRefundConf, TLROfflineRequestTypeRefundVoid};

bool lessIgnoringCase(std::string_view a, std::string_view b) {
    // The casts are needed because std::tolower is undefined for a negative char, which a byte
    // above 127 can be.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

void fail(StoredRequestTable::Error* error, long code) { vplatform::setError(error, tilloraError(code)); }

// Binds the values to parameters 1, 2, 3 and on, so the list must follow the order of the SQL's
// columns. An empty value is bound as empty text, not NULL. SQLite copies the texts, so the views
// need to last only for this call.
bool bindAll(Statement& st, std::initializer_list<std::string_view> values) {
    int index = 1;
    for (const auto& value : values) {
        if (st.bind(index++, value) != SQLITE_OK) return false;
    }
    return true;
}

// One row of the stored-transaction readers (kRecordColumns) with the state it is known to have.
OfflineTransactionRecord readRecord(const Statement& st, std::int32_t state) {
    const auto timeout = st.isNull(4) ? 45 : StoredRequestTable::integerValue(st.view(4));
    // The numbers are positions in kRecordColumns. Columns read with view turn NULL into empty
    // text, while those read with text keep it absent. authTypeFromString throws on a text it does
    // not know, so callers must be ready to catch.
    OfflineTransactionRecord record(std::string(st.view(5)), std::string(st.view(1)), std::string(st.view(3)),
                                    timeout, std::string(st.view(6)), std::string(st.view(7)),
                                    std::string(st.view(8)), state, std::string(st.view(9)),
                                    StoredRequestTable::authTypeFromString(st.view(10)),
                                    std::string(st.view(12)), st.text(13));
    record.setLastRetryDateAndTime(st.text(2));
    record.setErrorCodesFromString(st.text(11));
    record.setGuid(st.int64(0));
    record.setDeliveryGuid(st.text(14));
    record.setSettled(st.view(15) == kSettled);
    return record;
}

// Raises the connection's sync level to FULL for one change made outside a transaction, so that the
// commit syncs the log before it returns, and puts the level back afterwards.
class DurableChange {
  public:
    // Raises the level if it is below FULL and remembers the old one for the destructor. From
    // NORMAL, which is 1, it goes to 2 and restore_ becomes 1; at 2 or 3 nothing changes and
    // restore_ stays -1.
    explicit DurableChange(sqlite3* db) : db_(db) {
        if (!sqlite3_get_autocommit(db)) return;  // the caller's commit decides
        Statement level(db, "PRAGMA synchronous;");
        if (!level.ok() || level.step() != SQLITE_ROW) {
            ok_ = false;
            return;
        }
        const std::int64_t now = level.int64(0);
        if (now >= kFull) return;
        Statement full(db, "PRAGMA synchronous=FULL;");
        ok_ = full.ok() && full.step() == SQLITE_DONE;
        if (ok_) restore_ = now;
    }
    // If the level cannot be put back it stays at FULL: later commits are slower but no less
    // durable.
    ~DurableChange() {
        if (restore_ < 0) return;
        Statement back(db_, "PRAGMA synchronous=" + std::to_string(restore_) + ";");
        if (back.ok()) back.step();
    }
    DurableChange(const DurableChange&) = delete;
    DurableChange& operator=(const DurableChange&) = delete;

    // False when the level could not be raised: the change would not be sure to reach the disk.
    bool ok() const { return ok_; }

  private:
    // SQLite's number for synchronous=FULL. The levels are ordered, from OFF at 0 to EXTRA at 3,
    // so a plain comparison tells whether to raise.
    static constexpr std::int64_t kFull = 2;
    sqlite3* db_;
    bool ok_ = true;
    std::int64_t restore_ = -1;
};

// Positions follow the column lists of the two device event queries, which part from
// kRecordColumns after request_xml: 6 is error_codes here and amount there.
OfflineRecord readEvent(const Statement& st, std::int32_t state) {
    const auto timeout = st.isNull(4) ? 45000 : StoredRequestTable::integerValue(st.view(4));
    OfflineRecord record(std::string(st.view(5)), std::string(st.view(1)), std::string(st.view(3)), timeout,
                         state);
    record.setLastRetryDateAndTime(st.text(2));
    record.setErrorCodesFromString(st.text(6));
    record.setGuid(st.int64(0));
    return record;
}

// Every row of a stored-transaction query, each with the given state; 9003 when the rows cannot all be
// read.
std::optional<StoredRequestTable::Records> readRecords(Statement& st, std::int32_t state,
                                                       StoredRequestTable::Error* error) {
    StoredRequestTable::Records records;
    int rc;
    try {
        while ((rc = st.step()) == SQLITE_ROW) records.push_back(readRecord(st, state));
    } catch (const TilloraException&) {
        rc = SQLITE_CORRUPT;  // a row whose texts are none of ours cannot be read
    }
    // Rows gathered so far are dropped on a failure, since a short list could not be told from a
    // complete one.
    if (rc != SQLITE_DONE) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return records;
}

// Unlike readRecords this has no catch: readEvent takes the state from the caller and calls
// neither stateFromString nor authTypeFromString.
std::optional<StoredRequestTable::Events> readEvents(Statement& st, std::int32_t state,
                                                     StoredRequestTable::Error* error) {
    StoredRequestTable::Events events;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) events.push_back(readEvent(st, state));
    if (rc != SQLITE_DONE) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return events;
}

// For one statement that returns no rows: a row coming back counts as failure, and SQLite compiles
// just the first statement of the text. A CREATE TRIGGER with several statements between BEGIN and
// END is still one.
bool run(sqlite3* db, const std::string& sql) {
    Statement st(db, sql);
    return st.ok() && st.step() == SQLITE_DONE;
}

// Answers through `exists`; the return value tells whether the question could be asked. table_info
// gives one row per column, with the name in column 1, and no rows for a missing table, so an
// empty `column` asks for the table itself. The table name is pasted into the SQL and must be a
// fixed one.
bool tableHas(sqlite3* db, std::string_view table, std::string_view column, bool* exists) {
    Statement st(db, "PRAGMA table_info(" + std::string(table) + ");");
    if (!st.ok()) return false;
    *exists = false;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        if (column.empty() || st.view(1) == column) *exists = true;
    }
    return rc == SQLITE_DONE;
}

}  // namespace

namespace {

// The number of rows of each (live mode, scope, state), kept by triggers in the same statement as the
// change: a count reads one row however many requests wait. Absent values count under the empty text.
constexpr std::string_view kTallyKey = "coalesce(%.live_mode,''), coalesce(%.scope,''), coalesce(%.state,'')";
// Equality with NULL is not true in SQL, so the row's values go through the same coalesce as in
// the key; a row with a NULL scope would otherwise match no counter.
constexpr std::string_view kTallyMatch =
    "live_mode=coalesce(%.live_mode,'') AND scope=coalesce(%.scope,'') AND state=coalesce(%.state,'')";

// Puts the row's name where the text has %: with NEW, `%.scope` becomes `NEW.scope`. The key text
// thus serves both the triggers and the first fill from offline_records.
std::string forRow(std::string_view text, std::string_view row) {
    std::string out;
    for (const char c : text) {
        if (c == '%') {
            out += row;
        } else {
            out += c;
        }
    }
    return out;
}

// Makes the counter at 0 if the combination is new, then adds one. A conflict clause on the
// statement that fires a trigger overrides the one inside: an INSERT OR REPLACE into
// offline_records would set an existing counter back to 0 before adding, so inserts into that
// table must stay plain.
std::string tallyAdd(std::string_view row) {
    return "INSERT OR IGNORE INTO offline_record_tally VALUES (" + forRow(kTallyKey, row) +
           ", 0); UPDATE offline_record_tally SET records=records+1 WHERE " + forRow(kTallyMatch, row) + ";";
}

std::string tallyRemove(std::string_view row) {
    return "UPDATE offline_record_tally SET records=records-1 WHERE " + forRow(kTallyMatch, row) + ";";
}

// Every step checks first or says IF NOT EXISTS, so a file already prepared is left as it is. The
// transaction around the call is what undoes the earlier steps when a later one fails.
bool prepareOfflineRecords(sqlite3* db) {
    for (const auto column : kDeliveryColumns) {
        bool present = false;
        if (!tableHas(db, "offline_records", column, &present)) return false;
        // Rows already there get NULL in the new column, which reads as held by no send or as not
        // settled.
        if (!present && !run(db, "ALTER TABLE offline_records ADD COLUMN " + std::string(column) + " TEXT;"))
            return false;
    }
    // Both lead with the three values every query of the host's and the forwarder's fixes. The first
    // orders each state's rows oldest first (the row key, named, breaks ties) and holds when each was
    // last tried, so that a pass picks the rows it must act on from the index alone; the second holds
    // what the totals by type read.
    // What the gateway approved of the host's stored transactions, by guid: the reference it gave.
    if (!run(db,
             "CREATE TABLE IF NOT EXISTS forwarded_transactions (guid INTEGER PRIMARY KEY, date_and_time "
             "TEXT NOT NULL, vuredudu_reference TEXT NOT NULL);"))
        return false;
    if (!run(db,
             "CREATE INDEX IF NOT EXISTS offline_records_by_age ON offline_records "
             "(live_mode, scope, state, date_and_time, guid, last_retry_date_and_time);") ||
        !run(db,
             "CREATE INDEX IF NOT EXISTS offline_records_by_type ON offline_records "
             "(live_mode, scope, state, type, amount);") ||
        !run(db,
             "CREATE INDEX IF NOT EXISTS offline_records_by_link ON offline_records "
             "(linked_card_ease_ref, live_mode, type);"))
        return false;
    bool tallied = false;
    if (!tableHas(db, "offline_record_tally", {}, &tallied)) return false;
    // Counted once, when the table is made; from then on the triggers keep it. GROUP BY 1, 2, 3
    // groups the coalesced values, so rows with a NULL scope and rows with an empty one share a
    // counter; apart, they would break the primary key.
    if (!tallied &&
        (!run(db,
              "CREATE TABLE offline_record_tally (live_mode TEXT NOT NULL, scope TEXT NOT NULL, state TEXT "
              "NOT "
              "NULL, records INTEGER NOT NULL, PRIMARY KEY (live_mode, scope, state));") ||
         !run(db, "INSERT INTO offline_record_tally SELECT " + forRow(kTallyKey, "offline_records") +
                      ", count(*) FROM offline_records GROUP BY 1, 2, 3;")))
        return false;
    // A change from pending to failed takes one from the pending counter and adds one to the
    // failed. The update trigger fires just for updates that name live_mode, scope or state, so
    // writing a retry date leaves the tally alone. IF NOT EXISTS keeps a trigger already in the
    // file: a new body needs the old one dropped first.
    return run(db,
               "CREATE TRIGGER IF NOT EXISTS offline_records_tally_insert AFTER INSERT ON offline_records "
               "BEGIN " +
                   tallyAdd("NEW") + " END;") &&
           run(db,
               "CREATE TRIGGER IF NOT EXISTS offline_records_tally_delete AFTER DELETE ON offline_records "
               "BEGIN " +
                   tallyRemove("OLD") + " END;") &&
           run(db,
               "CREATE TRIGGER IF NOT EXISTS offline_records_tally_update AFTER UPDATE OF live_mode, scope, "
               "state ON offline_records BEGIN " +
                   tallyRemove("OLD") + " " + tallyAdd("NEW") + " END;");
}

}  // namespace

// Works in a transaction of its own or in the caller's, and skips a table that is not there. When
// it fails, `failure`, if given, receives SQLite's extended error code.
bool StoredRequestTable::prepareForForwarding(sqlite3* db, int* failure) {
    const auto failed = [&] {
        if (failure) *failure = sqlite3_extended_errcode(db);
        return false;
    };
    bool offline = false;
    bool events = false;
    if (!tableHas(db, "offline_records", {}, &offline) || !tableHas(db, "device_event_records", {}, &events))
        return failed();
    // One transaction: rows stored by no one else can slip between the tally's count and its triggers,
    // and a failure leaves the file as it was.
    const bool own = sqlite3_get_autocommit(db) != 0;
    // IMMEDIATE takes the write lock at the start, so no other connection can write between here
    // and the commit.
    if (own && !run(db, "BEGIN IMMEDIATE;")) return failed();
    const bool done = (!offline || prepareOfflineRecords(db)) &&
                      (!events || run(db,
                                      "CREATE INDEX IF NOT EXISTS device_event_records_by_age ON "
                                      "device_event_records (state, date_and_time);"));
    // In a caller's transaction nothing is committed or rolled back here: after false, the steps
    // already done stay part of it until the caller rolls back.
    if (!own) return done || failed();
    // A commit that does not finish (another process holding the file past the wait) leaves nothing done.
    if (done && run(db, "COMMIT;")) return true;
    // Saves the connection's last error first, as the ROLLBACK would replace it.
    failed();
    run(db, "ROLLBACK;");
    return false;
}

// Reads leading white space, one optional sign and digits up to the first other character. `
// -12.5` gives -12, text with no digits gives 0, and a number past the 64-bit range gives the
// nearest end of it.
std::int64_t StoredRequestTable::integerValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Checked before multiplying, since the product could wrap. At the last digit of
        // 9223372036854775808 the magnitude is 922337203685477580 and (limit - 8) / 10 is
        // 922337203685477579, so it saturates; with a last digit of 7 the quotient equals the
        // magnitude and the number just fits.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // The smallest value has no positive counterpart in std::int64_t, so it cannot be made by
    // negating.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
}

std::string_view StoredRequestTable::stringFromState(std::int32_t state) {
    if (state == kOfflineRecordStatePending) return OfflineTransactionStatePending;
    if (state == kOfflineRecordStateFailed) return OfflineTransactionStateFailed;
    // The number is printed as unsigned: a state of -1 shows as 4294967295.
    throw TilloraException(std::string(kInternalInconsistency),
                           "state not found " + std::to_string(static_cast<std::uint32_t>(state)));
}

// The queries that return records by state call this before they prepare anything, so an unknown
// state from the caller throws out of them. For a state read from a row, the readers catch it and
// report a read error.
std::int32_t StoredRequestTable::stateFromString(std::string_view text) {
    if (text == OfflineTransactionStatePending) return kOfflineRecordStatePending;
    if (text == OfflineTransactionStateFailed) return kOfflineRecordStateFailed;
    throw TilloraException(std::string(kInternalInconsistency),
                           "state string not found " + std::string(text));
}

// The counterpart of authTypeFromString: a new auth type belongs in both. Known here alone, it
// would be written but not read back, and one such row fails a whole list.
std::string_view StoredRequestTable::stringFromAuthType(std::int64_t authType) {
    switch (authType) {
        case kOfflineAuthTypeEmpty:
            return OfflineTransactionAuthTypeEmpty;
        case kOfflineAuthTypeOffline:
            return OfflineTransactionAuthTypeOffline;
        case kOfflineAuthTypeVoiceReferral:
            return OfflineTransactionAuthTypeVoiceReferral;
        case kOfflineAuthTypeDeferredAuth:
            return OfflineTransactionAuthTypeDeferredAuth;
        default:
            throw TilloraException(std::string(kInternalInconsistency),
                                   "auth type not found " + std::to_string(authType));
    }
}

std::int64_t StoredRequestTable::authTypeFromString(std::string_view text) {
    if (text == OfflineTransactionAuthTypeEmpty) return kOfflineAuthTypeEmpty;
    if (text == OfflineTransactionAuthTypeOffline) return kOfflineAuthTypeOffline;
    if (text == OfflineTransactionAuthTypeVoiceReferral) return kOfflineAuthTypeVoiceReferral;
    if (text == OfflineTransactionAuthTypeDeferredAuth) return kOfflineAuthTypeDeferredAuth;
    throw TilloraException(std::string(kInternalInconsistency),
                           "auth type string not found " + std::string(text));
}

// ---------------------------------------------------------------- the write path

void StoredRequestTable::write(std::string_view sql, const std::function<bool(Statement&)>& bind,
                               Error* error, bool* written) const {
    // Declared before the statement so that it is destroyed after it: the change is committed and
    // the statement finalised before the sync level goes back down.
    const DurableChange durable(db_);
    Statement st(db_, sql);
    // A change that cannot even be prepared did not happen: callers must not take it for done.
    if (!durable.ok() || !st.ok() || !bind(st)) {
        fail(error, kErrorStorageWrite);
        // `written` is not set on success, so a caller starts it at true.
        if (written) *written = false;
        return;
    }
    // A change that matches no row also ends in SQLITE_DONE, so an unknown guid is no error here.
    // Callers that need to know look at sqlite3_changes afterwards.
    const int rc = st.step();
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
        fail(error, kErrorStorageWrite);
        if (written) *written = false;
    }
}

// ---------------------------------------------------------------- stored transactions

std::optional<std::int64_t> StoredRequestTable::insertTransactionRecord(const OfflineTransactionRecord& r,
                                                                        Error* error) const {
    // The tally's insert trigger may add a row of its own, but SQLite restores the last row id
    // when a trigger ends, so the id read below is the record's.
    if (!insertRecordInScope(r, r.scope(), error)) return std::nullopt;
    // The caller holds the connection for this call alone: the last row it inserted is this one.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

bool StoredRequestTable::insertRecordInScope(const OfflineTransactionRecord& r, std::string_view scope,
                                             Error* error) const {
    // Converted before the write starts, so an unknown state or auth type throws with nothing
    // changed. The record goes in under the `scope` argument, whatever scope it carries; guid,
    // last retry and the delivery columns are not named and take the table's defaults.
    const std::string_view state = stringFromState(r.state());
    const std::string_view authType = stringFromAuthType(r.authType());
    const std::string timeout = std::to_string(r.serverTimeout());
    const std::string errorCodes = r.errorCodesString();
    const std::string scopeText(scope);
    bool written = true;
    write(
        "INSERT INTO offline_records "
        "(date_and_time,server_url,server_timeout,request_xml,state,type,auth_type,"
        "error_codes,amount,gratuity,reference,live_mode,scope,linked_card_ease_ref) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
        [&](Statement& st) {
            return bindAll(st, {r.dateAndTime(), r.serverURL(), timeout, r.requestXML(), state, r.type(),
                                authType, errorCodes, r.amount(), r.gratuity(), r.userReference(),
                                liveModeText(), scopeText, r.linkedVureDuduRef()});
        },
        error, &written);
    return written;
}

// Files the record under the held scope in place of its own, so queries for its real scope do not
// see it until releaseHeldTransactionRecord moves it there.
std::optional<std::int64_t> StoredRequestTable::insertHeldTransactionRecord(const OfflineTransactionRecord& r,
                                                                            Error* error) const {
    if (!insertRecordInScope(r, TLROfflineTransactionScopeHeld, error)) return std::nullopt;
    // The caller holds the connection for this call alone: the last row it inserted is this one.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

// The condition on the old scope makes this a one-time step: a second call matches no row and
// returns false without setting an error.
bool StoredRequestTable::releaseHeldTransactionRecord(std::int64_t guid, std::string_view scope,
                                                      Error* error) const {
    const std::string scopeText(scope);
    const std::string held(TLROfflineTransactionScopeHeld);
    bool written = true;
    write(
        "UPDATE offline_records SET scope=? WHERE guid=? AND scope=?;",
        [&](Statement& st) {
            return st.bind(1, scopeText) == SQLITE_OK && st.bind(2, guid) == SQLITE_OK &&
                   st.bind(3, held) == SQLITE_OK;
        },
        error, &written);
    // sqlite3_changes counts the rows of the UPDATE itself, not those the tally trigger touched.
    // After a failed write it could still hold an earlier statement's count, so `written` is asked
    // first.
    return written && sqlite3_changes(db_) == 1;
}

std::optional<StoredRequestTable::Records> StoredRequestTable::transactionRecords(std::string_view state,
                                                                                  std::string_view scope,
                                                                                  Error* error) const {
    const std::int32_t stateValue = stateFromString(state);
    Statement st(db_, "SELECT " + std::string(kRecordColumns) +
                          " FROM offline_records WHERE state=? AND live_mode=? AND scope=? ORDER BY guid;");
    if (!st.ok() || st.bind(1, state) != SQLITE_OK || st.bind(2, liveModeText()) != SQLITE_OK ||
        st.bind(3, scope) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return readRecords(st, stateValue, error);
}

// Returns at most `limit` records, oldest first, starting just past `after`. The position is a
// pair of values and not an offset, so rows deleted between two pages do not make the next page
// skip others.
std::optional<StoredRequestTable::Records> StoredRequestTable::transactionRecordsPage(
    std::string_view state, std::string_view scope, std::size_t limit,
    const std::optional<PagePosition>& after, Error* error, const std::optional<DueFilter>& due) const {
    const std::int32_t stateValue = stateFromString(state);
    std::string sql = "SELECT " + std::string(kRecordColumns) +
                      " FROM offline_records WHERE live_mode=? AND scope=? AND state=?";
    // Compares as a pair, time first and guid at equal times. After guid 7 of time T comes guid 9
    // of T, and then rows of later times, even one with guid 3.
    if (after) sql += " AND (date_and_time, guid) > (?, ?)";
    // A record is due if it was not tried yet, was last tried before retriedBefore or is dated
    // before createdBefore. The stored date form has 19 characters and sorts as text; a retry date
    // of another length cannot be compared that way, so its record counts as due.
    if (due)
        sql +=
            " AND (last_retry_date_and_time IS NULL OR length(last_retry_date_and_time) <> 19 OR "
            "last_retry_date_and_time < ? OR date_and_time < ?)";
    Statement st(db_, sql + " ORDER BY date_and_time, guid LIMIT ?;");
    // The optional clauses bring their own question marks, so values are numbered as they are
    // bound, in the order the clauses were added. The limit is parameter 4 with neither clause, 6
    // with one and 8 with both.
    int index = 1;
    bool bound = st.ok() && st.bind(index++, liveModeText()) == SQLITE_OK &&
                 st.bind(index++, scope) == SQLITE_OK && st.bind(index++, state) == SQLITE_OK;
    if (bound && after)
        bound =
            st.bind(index++, after->dateAndTime) == SQLITE_OK && st.bind(index++, after->guid) == SQLITE_OK;
    if (bound && due)
        bound = st.bind(index++, due->retriedBefore) == SQLITE_OK &&
                st.bind(index++, due->createdBefore) == SQLITE_OK;
    if (!bound || st.bind(index, static_cast<std::int64_t>(limit)) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return readRecords(st, stateValue, error);
}

// Finds records in either state and any scope. The query does not fix the state, so it is read
// from each row, and one row with an unknown state fails the whole list.
std::optional<StoredRequestTable::Records> StoredRequestTable::linkedTransactionRecords(
    std::string_view vureDuduReference, std::string_view type, Error* error) const {
    Statement st(db_,
                 "SELECT " + std::string(kRecordColumns) +
                     ",state FROM offline_records WHERE linked_card_ease_ref=? AND live_mode=? AND type=? "
                     "ORDER BY guid;");
    if (!st.ok() || st.bind(1, vureDuduReference) != SQLITE_OK || st.bind(2, liveModeText()) != SQLITE_OK ||
        st.bind(3, type) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    Records records;
    int rc;
    try {
        while ((rc = st.step()) == SQLITE_ROW)
            records.push_back(readRecord(st, stateFromString(st.view(kStateColumn))));
    } catch (const TilloraException&) {
        rc = SQLITE_CORRUPT;
    }
    if (rc != SQLITE_DONE) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return records;
}

// An empty result means no such record in this live mode or a failed read; the error tells the two
// apart.
std::optional<OfflineTransactionRecord> StoredRequestTable::transactionRecord(std::int64_t guid,
                                                                              Error* error) const {
    Statement st(db_, "SELECT " + std::string(kRecordColumns) +
                          ",state FROM offline_records WHERE guid=? AND live_mode=?;");
    if (!st.ok() || st.bind(1, guid) != SQLITE_OK || st.bind(2, liveModeText()) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
        try {
            return readRecord(st, stateFromString(st.view(kStateColumn)));
        } catch (const TilloraException&) {
            fail(error, kErrorStorageRead);
            return std::nullopt;
        }
    }
    if (rc != SQLITE_DONE) fail(error, kErrorStorageRead);
    return std::nullopt;
}

// Converts none of the record's texts, so a record that transactionRecord cannot read still counts
// as stored. A failed read also returns false, with the error set.
bool StoredRequestTable::isRequestWithGuidStored(std::int64_t guid, Error* error) const {
    Statement st(db_, "SELECT 1 FROM offline_records WHERE guid=? AND live_mode=?;");
    if (!st.ok() || st.bind(1, guid) != SQLITE_OK || st.bind(2, liveModeText()) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return false;
    }
    const int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(error, kErrorStorageRead);
    return rc == SQLITE_ROW;
}

// Needs the tally table made by prepareForForwarding: without it the statement cannot be prepared
// and the error is set. Zero with no error means that there are no such records.
std::int64_t StoredRequestTable::transactionCount(std::string_view state, std::string_view scope,
                                                  Error* error) const {
    // The tally the triggers keep: one row, however many records. It stands for the records only while
    // their table is there (an empty one counts nothing whatever a tally says).
    Statement st(db_,
                 "SELECT records FROM offline_record_tally WHERE state=? AND live_mode=? AND scope=? AND "
                 "EXISTS (SELECT 1 FROM offline_records);");
    if (!st.ok() || st.bind(1, state) != SQLITE_OK || st.bind(2, liveModeText()) != SQLITE_OK ||
        st.bind(3, scope) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return 0;
    }
    const int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) {
        fail(error, kErrorStorageRead);
        return 0;
    }
    return st.int64(0);
}

// Adds the amounts here and not in SQL, so each goes through integerValue and an overflow stops at
// the end of the range.
std::int64_t StoredRequestTable::transactionTotal(std::string_view state, std::string_view scope,
                                                  Error* error) const {
    Statement st(db_, "SELECT amount FROM offline_records WHERE state=? AND live_mode=? AND scope=?;");
    if (!st.ok() || st.bind(1, state) != SQLITE_OK || st.bind(2, liveModeText()) != SQLITE_OK ||
        st.bind(3, scope) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return 0;
    }
    std::int64_t total = 0;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        const std::int64_t amount = integerValue(st.view(0));
        // An overflow needs two numbers of the same sign, so the amount's sign tells which end was
        // passed. The loop goes on from that limit: a later amount of the other sign moves the
        // total back from there.
        if (__builtin_add_overflow(total, amount, &total)) {
            total = amount > 0 ? std::numeric_limits<std::int64_t>::max()
                               : std::numeric_limits<std::int64_t>::min();
        }
    }
    if (rc != SQLITE_DONE) {
        fail(error, kErrorStorageRead);
        return 0;
    }
    return total;
}

namespace {

// Rows of (type, number) over the seeded table; 9003 when the query cannot run.
std::optional<StoredRequestTable::TypeTable> typeTable(sqlite3* db, std::string_view sql,
                                                       std::string_view state, std::string_view liveMode,
                                                       std::string_view scope,
                                                       StoredRequestTable::Error* error) {
    Statement st(db, sql);
    if (!st.ok() || st.bind(1, state) != SQLITE_OK || st.bind(2, liveMode) != SQLITE_OK ||
        st.bind(3, scope) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    StoredRequestTable::TypeTable table;
    // A type outside the seeded list gets an entry of its own when a row brings it.
    for (const auto type : kSeededTypes) table.emplace(type, 0);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        // Totals run past 32 bits easily (300 sales of 99,999.99), so every number is read in 64.
        table[std::string(st.view(0))] = st.int64(1);
    }
    if (rc != SQLITE_DONE) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return table;
}

}  // namespace

std::optional<StoredRequestTable::TypeTable> StoredRequestTable::transactionTypeCounts(std::string_view state,
                                                                                       std::string_view scope,
                                                                                       Error* error) const {
    return typeTable(db_,
                     "SELECT type, COUNT(*) FROM offline_records WHERE state=? AND live_mode=? AND scope=? "
                     "GROUP BY type;",
                     state, liveModeText(), scope, error);
}

std::optional<StoredRequestTable::TypeTable> StoredRequestTable::transactionTypeTotals(std::string_view state,
                                                                                       std::string_view scope,
                                                                                       Error* error) const {
    // SQLite adds these amounts by its own rules, without the limits transactionTotal applies. A
    // sum over nothing but NULL amounts reads as 0.
    return typeTable(
        db_,
        "SELECT type, sum(amount) FROM offline_records WHERE state=? AND live_mode=? AND scope=? "
        "GROUP BY type;",
        state, liveModeText(), scope, error);
}

// Goes through every pending record of the scope and keeps the smallest date, which in the stored
// form is the oldest. An absent result without an error means that no pending record has a date.
OptionalText StoredRequestTable::oldestPendingDateAndTime(std::string_view scope, Error* error) const {
    Statement st(db_, "SELECT date_and_time FROM offline_records WHERE state=? AND live_mode=? AND scope=?;");
    if (!st.ok() || st.bind(1, OfflineTransactionStatePending) != SQLITE_OK ||
        st.bind(2, liveModeText()) != SQLITE_OK || st.bind(3, scope) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    OptionalText oldest;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        // view gives empty text for NULL, which would sort before every date and win.
        if (st.isNull(0)) continue;
        const std::string_view date = st.view(0);
        if (!oldest || lessIgnoringCase(date, *oldest)) oldest = std::string(date);
    }
    if (rc != SQLITE_DONE) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return oldest;
}

// Setting the state fires the update trigger, which moves the record to the failed counter. The
// row is found by guid alone.
void StoredRequestTable::markTransactionRecordAsFailed(const OfflineTransactionRecord& record,
                                                       Error* error) const {
    write(
        "UPDATE offline_records SET state=?,error_codes=?,delivery_guid=? WHERE guid=?;",
        [&](Statement& st) {
            return st.bind(1, OfflineTransactionStateFailed) == SQLITE_OK &&
                   st.bind(2, record.errorCodesString()) == SQLITE_OK &&
                   st.bind(3, record.deliveryGuid()) == SQLITE_OK && st.bind(4, record.guid()) == SQLITE_OK;
        },
        error);
}

// Leaves the state as it is, so the counts do not change. The delivery guid is written from the
// record: markTransactionRecordInFlight takes just rows where it is NULL, so what the record
// carries decides whether another delivery can claim it.
void StoredRequestTable::updateTransactionRecordWithLastRetryDateAndErrors(
    const OfflineTransactionRecord& record, Error* error) const {
    write(
        "UPDATE offline_records SET last_retry_date_and_time=?,error_codes=?,delivery_guid=? WHERE guid=?;",
        [&](Statement& st) {
            return st.bind(1, record.lastRetryDateAndTime()) == SQLITE_OK &&
                   st.bind(2, record.errorCodesString()) == SQLITE_OK &&
                   st.bind(3, record.deliveryGuid()) == SQLITE_OK && st.bind(4, record.guid()) == SQLITE_OK;
        },
        error);
}

// Claims the record for one delivery. With the column NULL, delivery A changes one row and gets
// true; delivery B then changes none, finds A's guid and gets false with no error. A repeated call
// for A gets true again.
bool StoredRequestTable::markTransactionRecordInFlight(std::int64_t guid, std::string_view deliveryGuid,
                                                       Error* error) const {
    // A failure must be known here whatever `error` holds, because after a failed write
    // sqlite3_changes may still tell of an earlier change.
    Error own;
    // Only a record that no send holds is taken: two senders that read it before either marked it
    // cannot both send it.
    write(
        "UPDATE offline_records SET delivery_guid=? WHERE guid=? AND delivery_guid IS NULL;",
        [&](Statement& st) { return st.bind(1, deliveryGuid) == SQLITE_OK && st.bind(2, guid) == SQLITE_OK; },
        &own);
    if (own) {
        fail(error, kErrorStorageWrite);
        return false;
    }
    if (sqlite3_changes(db_) == 1) return true;
    Statement st(db_, "SELECT delivery_guid FROM offline_records WHERE guid=?;");
    const int rc = st.ok() && st.bind(1, guid) == SQLITE_OK ? st.step() : SQLITE_ERROR;
    // A record that is gone cannot be in flight: its send must not start.
    if (rc != SQLITE_ROW) {
        fail(error, kErrorStorageWrite);
        return false;
    }
    return st.view(0) == deliveryGuid;
}

// Keeps the delivery guid and clears the last retry date. The due filter of transactionRecordsPage
// takes a record with no retry date, so a settled one is due again at once.
void StoredRequestTable::markTransactionRecordSettled(std::int64_t guid, Error* error) const {
    write(
        "UPDATE offline_records SET settled=?,last_retry_date_and_time=NULL WHERE guid=?;",
        [&](Statement& st) { return st.bind(1, kSettled) == SQLITE_OK && st.bind(2, guid) == SQLITE_OK; },
        error);
}

// Copies the date from the stored record, so it must run before deleteTransactionRecordWithGuid:
// with the record gone it stores nothing and sets no error. A second call for the same guid
// replaces the reference.
void StoredRequestTable::rememberForwardedTransaction(std::int64_t guid, std::string_view vureDuduReference,
                                                      Error* error) const {
    write(
        "INSERT OR REPLACE INTO forwarded_transactions (guid, date_and_time, vuredudu_reference) "
        "SELECT guid, date_and_time, ? FROM offline_records WHERE guid=?;",
        [&](Statement& st) {
            return st.bind(1, vureDuduReference) == SQLITE_OK && st.bind(2, guid) == SQLITE_OK;
        },
        error);
}

// Ranks what the two tables know of a guid, 3 forwarded, 2 failed and 1 waiting, and takes the
// highest. A guid that is forwarded while its stored row is still pending gives 3 and 1, so the
// answer is forwarded, with its reference. Stored records count just in the public scope.
std::optional<StoredRequestTable::StoredTransactionFate> StoredRequestTable::storedTransactionFate(
    std::int64_t guid, Error* error) const {
    using Where = StoredTransactionFate::Where;
    // A forwarded row wins over a stored one: the record may outlive its forward for a moment.
    Statement st(
        db_,
        "SELECT 3, date_and_time, vuredudu_reference FROM forwarded_transactions WHERE guid=?1 "
        "UNION ALL SELECT CASE state WHEN ?2 THEN 2 ELSE 1 END, date_and_time, '' FROM offline_records "
        "WHERE guid=?1 AND scope=?3 ORDER BY 1 DESC LIMIT 1;");
    if (!st.ok() || st.bind(1, guid) != SQLITE_OK || st.bind(2, OfflineTransactionStateFailed) != SQLITE_OK ||
        st.bind(3, TLROfflineTransactionScopePublic) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    const int rc = st.step();
    StoredTransactionFate fate;
    // Neither table has the guid: the fate goes back as constructed, with no error.
    if (rc == SQLITE_DONE) return fate;
    if (rc != SQLITE_ROW) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    const auto where = st.int64(0);
    fate.where = where == 3 ? Where::Forwarded : where == 2 ? Where::Failed : Where::Waiting;
    fate.dateAndTime = std::string(st.view(1));
    fate.vureDuduReference = std::string(st.view(2));
    return fate;
}

// The delete trigger takes the record off the tally. A row for it in forwarded_transactions stays,
// and storedTransactionFate then answers from that.
void StoredRequestTable::deleteTransactionRecordWithGuid(std::int64_t guid, Error* error) const {
    write(
        "DELETE FROM offline_records WHERE guid=?;",
        [&](Statement& st) { return st.bind(1, guid) == SQLITE_OK; }, error);
}

// ---------------------------------------------------------------- device events

void StoredRequestTable::insertDeviceEventRecord(const OfflineRecord& r, Error* error) const {
    // An unknown state throws here, before the write. Device events are stored with no live mode
    // or scope, and no tally counts them.
    const std::string_view state = stringFromState(r.state());
    const std::string timeout = std::to_string(r.serverTimeout());
    const std::string errorCodes = r.errorCodesString();
    write(
        "INSERT INTO device_event_records (date_and_time, server_url, server_timeout, request_xml, state, "
        "error_codes) VALUES (?, ?, ?, ?, ?, ?);",
        [&](Statement& st) {
            return bindAll(st, {r.dateAndTime(), r.serverURL(), timeout, r.requestXML(), state, errorCodes});
        },
        error);
}

// readEvent's positions stand for this column list, which deviceEventRecordsPage repeats: the
// three must change together.
std::optional<StoredRequestTable::Events> StoredRequestTable::deviceEventRecords(std::string_view state,
                                                                                 Error* error) const {
    const std::int32_t stateValue = stateFromString(state);
    Statement st(
        db_,
        "SELECT guid, date_and_time, last_retry_date_and_time, server_url, server_timeout, request_xml, "
        "error_codes FROM device_event_records WHERE state=? ORDER BY guid;");
    if (!st.ok() || st.bind(1, state) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return readEvents(st, stateValue, error);
}

// Pages go by time and then guid as in transactionRecordsPage, but with no due filter: the caller
// gets events however recently they were tried.
std::optional<StoredRequestTable::Events> StoredRequestTable::deviceEventRecordsPage(
    std::string_view state, std::size_t limit, const std::optional<PagePosition>& after, Error* error) const {
    const std::int32_t stateValue = stateFromString(state);
    std::string sql =
        "SELECT guid, date_and_time, last_retry_date_and_time, server_url, server_timeout, request_xml, "
        "error_codes FROM device_event_records WHERE state=?";
    if (after) sql += " AND (date_and_time, guid) > (?, ?)";
    Statement st(db_, sql + " ORDER BY date_and_time, guid LIMIT ?;");
    // The limit is parameter 2 without `after` and 4 with it.
    int index = 1;
    bool bound = st.ok() && st.bind(index++, state) == SQLITE_OK;
    if (bound && after)
        bound =
            st.bind(index++, after->dateAndTime) == SQLITE_OK && st.bind(index++, after->guid) == SQLITE_OK;
    if (!bound || st.bind(index, static_cast<std::int64_t>(limit)) != SQLITE_OK) {
        fail(error, kErrorStorageRead);
        return std::nullopt;
    }
    return readEvents(st, stateValue, error);
}

void StoredRequestTable::deleteDeviceEventRecordWithGuid(std::int64_t guid, Error* error) const {
    write(
        "DELETE FROM device_event_records WHERE guid=?;",
        [&](Statement& st) { return st.bind(1, guid) == SQLITE_OK; }, error);
}

// The last retry date stays as it was. Once failed, the event no longer shows in queries for the
// pending state.
void StoredRequestTable::updateDeviceEventRecordAsFailed(const OfflineRecord& record, Error* error) const {
    write(
        "UPDATE device_event_records SET state=?, error_codes=? WHERE guid=?;",
        [&](Statement& st) {
            return st.bind(1, OfflineTransactionStateFailed) == SQLITE_OK &&
                   st.bind(2, record.errorCodesString()) == SQLITE_OK &&
                   st.bind(3, record.guid()) == SQLITE_OK;
        },
        error);
}

// The state is left out, so the event stays among those of its state. It also keeps its place in
// the pages, which go by date_and_time and not by the retry date.
void StoredRequestTable::updateDeviceEventWithLastRetryDateAndErrors(const OfflineRecord& record,
                                                                     Error* error) const {
    write(
        "UPDATE device_event_records SET last_retry_date_and_time=?, error_codes=? WHERE guid=?;",
        [&](Statement& st) {
            return st.bind(1, record.lastRetryDateAndTime()) == SQLITE_OK &&
                   st.bind(2, record.errorCodesString()) == SQLITE_OK &&
                   st.bind(3, record.guid()) == SQLITE_OK;
        },
        error);
}

}  // namespace vendamo
