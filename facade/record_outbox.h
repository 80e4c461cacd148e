#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/core/value.h"
#include "platform/store/durable_list.h"
#include "platform/store/outbox_schedule.h"

namespace vendamo {

// The signed records a driver has the maker's server store or update after the app has been told the
// outcome. Each is kept in a file of the app data folder ("maker-record-outbox.json") before it is
// sent, and stays there until the server has answered it, so that one cut by the app's exit, a slow or
// failing server or a crash is sent on the next pass or the next start (resume).
//
// - Order: the records of one reference go one after another in the order they were kept, so an
//   update never overtakes the store of its own record; records of different references go side by
//   side.
// - Exactly once: a store that may have reached the server before its answer was lost is looked up by
//   its reference first and not stored again when the server has it (a store this process sends is
//   kept marked so at once, and known in memory to have not left yet). An update is looked up first
//   too, and not sent when the record the server holds has its every field already. A store whose
//   record has no reference can only be sent again.
// - A start (resume) removes the temporary files of writes of the file that a kill cut short.
// - Answers: 2xx is done; no answer, 408, 425, 429 and 5xx are tried again after a pause (30 s,
//   doubling up to 10 min); any other status is a refusal, logged as an error and not sent again. An
//   update whose record the server does not find is tried again three times.
// - What is kept: the record as it is sent (keptForm: the card summary cut to the first six and last
//   four digits, secret-named fields masked), its gateway tag and reference, and a digest of the
//   merchant token (never the token): a record is sent only under the token it was kept with, once that
//   token is known again (keep or resume).
// - The file also holds the sales in flight (SaleJournal, entries of kind "sale"), which a pass leaves
//   alone: the outcome of one replaces its entry with the record (keepInPlaceOf), in one write.
// - One process sends from the file at a time (OutboxSchedule::claim).
//
// Passes run on the main queue; every reply arrives there. May be called from any thread.
class RecordOutbox {
  public:
    enum class Kind { Store, Update };

    static constexpr std::chrono::seconds kFirstRetry{30};
    static constexpr std::chrono::seconds kLongestRetry{600};
    static constexpr long kLookupMisses = 3;

    static RecordOutbox& shared();
    // Forgets the tokens, the pauses and the claim, so that each test starts clean.
    static void resetForTesting();

    static std::filesystem::path file();
    // The file as a list, flushed through the seam a test set (the system's otherwise).
    static vplatform::DurableList list();
    // Flushes of the file's writes go through `sync` (nullptr: the system's), for tests that fail them.
    static void setFileSyncForTesting(vplatform::FileSync* sync);

    // Keeps the record for the merchant and starts a pass. False when it is not kept (no token, no
    // JSON text, or the file cannot be written): the caller then sends it once as it stands.
    bool keep(Kind kind, const std::string& token, const std::string& gateway, const std::string& reference,
              const vplatform::Value& record);
    // The same, in place of the entry `id` of the file (a sale in flight whose outcome this record is),
    // in one write; kept at the end when there is no such entry.
    bool keepInPlaceOf(const std::string& id, Kind kind, const std::string& token, const std::string& gateway,
                       const std::string& reference, const vplatform::Value& record);
    // The record as it is kept and sent: the card summary ("cardinfo" or "Cardinfo", JSON text or an
    // object) keeps no more than the first six and last four digits of the card number, the value of
    // every secret-named field is masked, and a card number in a free text the drivers do not write is
    // masked as in a log line. The record's own references, codes, amounts and dates stay as they are.
    static vplatform::Value keptForm(const vplatform::Value& record);
    // What the file keeps of a merchant's token: a digest, enough to tell whose entry it is.
    static std::string merchantOf(const std::string& token);
    // The transaction id a lookup reply names (`data`.`details`.`transactionid`, text or number).
    static std::optional<std::string> transactionIdFrom(const std::optional<std::string>& reply);
    // Sends what is kept for this merchant, as a start-up does.
    void resume(const std::string& token);
    // Records kept in the file.
    std::size_t pendingCount() const;

  private:
    struct Pending;
    class Reply;

    RecordOutbox() = default;
    // Writes the entry of a record (appended, or in place of `inPlaceOf`); its id, or nothing and why.
    std::optional<std::string> write(Kind kind, const std::string& token, const std::string& gateway,
                                     const std::string& reference, const vplatform::Value& record,
                                     const std::string* inPlaceOf);
    void schedulePass();
    void pass();
    void start(const vplatform::DurableList::Item& item, const std::string& token);
    void storeOrLookUp(const Pending& p);
    void postStore(const Pending& p);
    void lookUp(const Pending& p, bool forUpdate);
    void postUpdate(const Pending& p, const std::string& transactionId);
    // The record signed for its gateway; nothing when it cannot be signed (it is tried again later).
    std::optional<std::string> signedRecord(const Pending& p);
    // Sends a store or an update (`step`) of the record and settles the entry by the answer; `what`
    // names it in a refusal.
    void post(const Pending& p, const std::string& url, const std::string& body, const char* step,
              const char* what);
    // The outcomes of one entry's exchange.
    void done(const std::string& id);
    void tryLater(const std::string& id);
    void missed(const Pending& p);
    void send(const Pending& p, std::string method, const std::string& url, const std::string& body,
              std::function<void(long, const std::optional<std::string>&)> then);

    std::mutex mutex_;                           // guards the fields below
    std::map<std::string, std::string> tokens_;  // token digest -> token
    std::set<std::string> unsent_;               // stores kept marked as sent that have not left yet
    vplatform::OutboxSchedule schedule_{kFirstRetry, kLongestRetry};
};

}  // namespace vendamo
