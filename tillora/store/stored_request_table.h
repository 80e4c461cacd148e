#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "tillora/config/optional_text.h"
#include "tillora/store/offline_record.h"

struct sqlite3;

namespace vendamo {

namespace detail {
class Statement;
}

// The stored-request table (offline_records) and the device-event table (device_event_records) on
// one connection. Every value is bound as a parameter; no value is ever part of a statement's text.
// The queries of stored transactions see only the rows of the given live mode; updates and deletes
// by guid see every row.
//
// Failures go to the error out-parameter, left untouched on success: 9003 when a read cannot run,
// 9004 when a write cannot be prepared or does not finish. The caller serialises the use of the
// connection. All writes pass through write(), the one place that decides how a change reaches the
// file: every row here is a request someone is owed, so each change outside a transaction of the
// caller's is on the disk (the log synced) before write() returns. Inside a caller's transaction its
// commit decides.
//
// Two columns beyond the request's own carry its delivery: delivery_guid, the identity of the send in
// flight, and settled, set when the gateway settled the request but its delete failed. Indexes serve
// the queries by state and scope (totals and oldest-first pages read an index, not the records) and
// the linked records; a tally kept by triggers answers the counts with one row.
class StoredRequestTable {
  public:
    using Error = std::optional<vplatform::Error>;
    using Records = std::vector<OfflineTransactionRecord>;
    using Events = std::vector<OfflineRecord>;
    using TypeTable = std::map<std::string, std::int64_t, std::less<>>;
    // Where a page of oldest-first rows ended: its last row's creation time and guid.
    struct PagePosition {
        std::string dateAndTime;
        std::int64_t guid = 0;
    };
    // The rows a forwarding pass may have to act on, in stored date forms: never tried (or a last try
    // that is not in the stored form), last tried before `retriedBefore`, or created before
    // `createdBefore`. Read from the index: rows it leaves out are not read at all.
    struct DueFilter {
        std::string retriedBefore;
        std::string createdBefore;
    };

    StoredRequestTable(sqlite3* db, bool liveMode) : db_(db), liveMode_(liveMode) {}

    // What became of a stored transaction of the host's (scope "public"), by its guid: still waiting,
    // failed (the gateway refused it), forwarded (the gateway approved it: the reference it gave), or
    // nothing known of it. Read in one statement, so that a forward between two reads cannot hide it.
    struct StoredTransactionFate {
        enum class Where { Unknown, Waiting, Failed, Forwarded };
        Where where = Where::Unknown;
        std::string dateAndTime;        // when it was stored (stored form), unless unknown
        std::string vureDuduReference;  // forwarded only
    };

    // --- stored transactions ---
    // Its guid, or nothing (and the error).
    std::optional<std::int64_t> insertTransactionRecord(const OfflineTransactionRecord& record,
                                                        Error* error) const;
    // The record stored in the held scope, whatever scope it names; its guid, or nothing (and the error).
    std::optional<std::int64_t> insertHeldTransactionRecord(const OfflineTransactionRecord& record,
                                                            Error* error) const;
    // Moves a held row into `scope`, where the replay finds it; false when no such row is held.
    bool releaseHeldTransactionRecord(std::int64_t guid, std::string_view scope, Error* error) const;
    // Rows of one state and scope in the order they were stored (whichever index a query uses); each
    // carries that state. The other whole-list readers keep that order too.
    std::optional<Records> transactionRecords(std::string_view state, std::string_view scope,
                                              Error* error) const;
    // At most `limit` rows of one state and scope, oldest first (creation time, then guid), after
    // `after` when given; each carries that state. A walk page by page reads each row once, however
    // many rows the table holds or the walk deletes.
    std::optional<Records> transactionRecordsPage(std::string_view state, std::string_view scope,
                                                  std::size_t limit, const std::optional<PagePosition>& after,
                                                  Error* error,
                                                  const std::optional<DueFilter>& due = {}) const;
    // Rows of any state and scope linked to a gateway reference, each with its own state.
    std::optional<Records> linkedTransactionRecords(std::string_view vureDuduReference, std::string_view type,
                                                    Error* error) const;
    std::optional<OfflineTransactionRecord> transactionRecord(std::int64_t guid, Error* error) const;
    bool isRequestWithGuidStored(std::int64_t guid, Error* error) const;
    std::int64_t transactionCount(std::string_view state, std::string_view scope, Error* error) const;
    // Sum of the amounts' integer values, in 64 bits.
    std::int64_t transactionTotal(std::string_view state, std::string_view scope, Error* error) const;
    // The six request types always present, "recovery_void" when rows have it.
    std::optional<TypeTable> transactionTypeCounts(std::string_view state, std::string_view scope,
                                                   Error* error) const;
    std::optional<TypeTable> transactionTypeTotals(std::string_view state, std::string_view scope,
                                                   Error* error) const;
    // The smallest stored date text (compared without letter case) of the pending rows of a scope.
    OptionalText oldestPendingDateAndTime(std::string_view scope, Error* error) const;
    // These two also write the record's delivery identity as it stands in the record.
    void markTransactionRecordAsFailed(const OfflineTransactionRecord& record, Error* error) const;
    void updateTransactionRecordWithLastRetryDateAndErrors(const OfflineTransactionRecord& record,
                                                           Error* error) const;
    void deleteTransactionRecordWithGuid(std::int64_t guid, Error* error) const;
    // Takes the record for one send by writing its delivery identity, when it has none: true when the
    // record is in flight under this identity. False with nothing written when it holds another one
    // (another send has taken it); 9004 when the record is gone or the write fails.
    bool markTransactionRecordInFlight(std::int64_t guid, std::string_view deliveryGuid, Error* error) const;
    // Marks the record settled by the gateway (its delete having failed), due at once.
    void markTransactionRecordSettled(std::int64_t guid, Error* error) const;
    // Remembers that the gateway approved the stored record with this reference, before the record is
    // deleted; nothing when the record is not there. One small row per forwarded transaction, kept.
    void rememberForwardedTransaction(std::int64_t guid, std::string_view vureDuduReference,
                                      Error* error) const;
    std::optional<StoredTransactionFate> storedTransactionFate(std::int64_t guid, Error* error) const;

    // --- device events ---
    void insertDeviceEventRecord(const OfflineRecord& record, Error* error) const;
    std::optional<Events> deviceEventRecords(std::string_view state, Error* error) const;
    // As transactionRecordsPage, for device events.
    std::optional<Events> deviceEventRecordsPage(std::string_view state, std::size_t limit,
                                                 const std::optional<PagePosition>& after,
                                                 Error* error) const;
    void deleteDeviceEventRecordWithGuid(std::int64_t guid, Error* error) const;
    void updateDeviceEventRecordAsFailed(const OfflineRecord& record, Error* error) const;
    void updateDeviceEventWithLastRetryDateAndErrors(const OfflineRecord& record, Error* error) const;

    // --- text forms; a value outside its table raises TilloraException (internal inconsistency) ---
    static std::string_view stringFromState(std::int32_t state);
    static std::int32_t stateFromString(std::string_view text);
    static std::string_view stringFromAuthType(std::int64_t authType);
    static std::int64_t authTypeFromString(std::string_view text);

    // The integer value of a stored text: leading blanks, an optional sign, then digits up to the first
    // other character; 0 without digits; saturated at the 64-bit limits.
    static std::int64_t integerValue(std::string_view text);

    // Adds the delivery columns to a stored-request table that lacks them, creates the indexes and the
    // tally of counts (from the rows already there) with its triggers; does nothing more on a table
    // that has them. Tables that do not exist are left alone. All or nothing: false, with the file as
    // it was, when a statement fails, and SQLite's result code of that failure in `failure`.
    static bool prepareForForwarding(sqlite3* db, int* failure = nullptr);

  private:
    // Runs one change; `bind` binds its values and answers false when one cannot be bound. `written`,
    // when given, turns false when the change did not happen.
    void write(std::string_view sql, const std::function<bool(detail::Statement&)>& bind, Error* error,
               bool* written = nullptr) const;
    bool insertRecordInScope(const OfflineTransactionRecord& record, std::string_view scope,
                             Error* error) const;
    std::string_view liveModeText() const { return liveMode_ ? "YES" : "NO"; }

    sqlite3* db_;
    bool liveMode_;
};

}  // namespace vendamo
