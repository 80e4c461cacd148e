/*
 * Holds queued requests with their retry state, and turns them into the reduced form handed to
 * callers. A record's request fields are set at construction and change here only by assignment,
 * while the last retry date and the error codes may change later and are guarded by a per-record
 * mutex. Error codes also travel as comma-separated text, written and parsed by a matching pair of
 * methods. OfflineTransactionRecord adds the payment details, and OfflineRequest::fromRecord
 * copies a selection of both into a plain value.
 */
#include "tillora/store/offline_record.h"

#include <strings.h>

#include <charconv>
#include <cstdlib>

#include "tillora/config/tillora_exception.h"
#include "tillora/store/stored_date.h"

namespace vendamo {

// Neither the guid nor the retry fields are arguments, so a new record carries no identity or
// retry history from its caller.
OfflineRecord::OfflineRecord(std::string requestXml, std::string dateAndTime, std::string serverURL,
                             std::int64_t serverTimeout, std::int32_t state)
    : requestXML_(std::move(requestXml)),
      dateAndTime_(std::move(dateAndTime)),
      serverURL_(std::move(serverURL)),
      serverTimeout_(serverTimeout),
      state_(state) {}

// The mutex itself is not copied; the new record gets its own. Only the source is locked, since no
// other thread can see an object still under construction.
OfflineRecord::OfflineRecord(const OfflineRecord& other)
    : requestXML_(other.requestXML_),
      dateAndTime_(other.dateAndTime_),
      serverURL_(other.serverURL_),
      serverTimeout_(other.serverTimeout_),
      state_(other.state_),
      guid_(other.guid_) {
    // The guarded fields are assigned in the body rather than the initializer list because the
    // lock must be held before they are read.
    std::lock_guard lock(other.mutex_);
    lastRetryDateAndTime_ = other.lastRetryDateAndTime_;
    errorCodes_ = other.errorCodes_;
}

// The guid is copied, not cleared, so the moved-from record still reports the same one.
OfflineRecord::OfflineRecord(OfflineRecord&& other) noexcept
    : requestXML_(std::move(other.requestXML_)),
      dateAndTime_(std::move(other.dateAndTime_)),
      serverURL_(std::move(other.serverURL_)),
      serverTimeout_(other.serverTimeout_),
      state_(other.state_),
      guid_(other.guid_) {
    // This covers only the two retry fields; the strings above have already been moved without it,
    // so no other thread may be using the source during a move.
    std::lock_guard lock(other.mutex_);
    lastRetryDateAndTime_ = std::move(other.lastRetryDateAndTime_);
    errorCodes_ = std::move(other.errorCodes_);
}

OfflineRecord& OfflineRecord::operator=(OfflineRecord&& other) noexcept {
    // Besides saving work, this keeps the scoped_lock below from being given the same mutex twice.
    if (this == &other) return *this;
    requestXML_ = std::move(other.requestXML_);
    dateAndTime_ = std::move(other.dateAndTime_);
    serverURL_ = std::move(other.serverURL_);
    serverTimeout_ = other.serverTimeout_;
    state_ = other.state_;
    guid_ = other.guid_;
    // Both mutexes are taken together with deadlock avoidance, so two threads assigning a to b and
    // b to a cannot block each other for good.
    std::scoped_lock lock(mutex_, other.mutex_);
    lastRetryDateAndTime_ = std::move(other.lastRetryDateAndTime_);
    errorCodes_ = std::move(other.errorCodes_);
    return *this;
}

OfflineRecord& OfflineRecord::operator=(const OfflineRecord& other) {
    // Self-assignment must leave before the scoped_lock, which needs two distinct mutexes.
    if (this == &other) return *this;
    requestXML_ = other.requestXML_;
    dateAndTime_ = other.dateAndTime_;
    serverURL_ = other.serverURL_;
    serverTimeout_ = other.serverTimeout_;
    state_ = other.state_;
    guid_ = other.guid_;
    // Locking both sides keeps the retry date and error codes consistent with each other as a
    // pair. The fields assigned above are outside the lock, so callers must not read them from
    // another thread meanwhile.
    std::scoped_lock lock(mutex_, other.mutex_);
    lastRetryDateAndTime_ = other.lastRetryDateAndTime_;
    errorCodes_ = other.errorCodes_;
    return *this;
}

// Returns a copy made under the lock; a reference would let the caller read the text after the
// lock is released.
OptionalText OfflineRecord::lastRetryDateAndTime() const {
    std::lock_guard lock(mutex_);
    return lastRetryDateAndTime_;
}

void OfflineRecord::setLastRetryDateAndTime(OptionalText value) {
    std::lock_guard lock(mutex_);
    lastRetryDateAndTime_ = std::move(value);
}

// The caller gets a snapshot, which later calls to setErrorCodes do not alter.
std::vector<std::int32_t> OfflineRecord::errorCodes() const {
    std::lock_guard lock(mutex_);
    return errorCodes_;
}

void OfflineRecord::setErrorCodes(std::vector<std::int32_t> codes) {
    std::lock_guard lock(mutex_);
    errorCodes_ = std::move(codes);
}

// Parses the form written by errorCodesString and replaces the whole list. Absent or empty text
// clears it. For example, "5,12," gives the pieces "5", "12" and an empty one, which is skipped,
// leaving 5 and 12.
void OfflineRecord::setErrorCodesFromString(const OptionalText& text) {
    std::vector<std::int32_t> codes;
    if (text) {
        std::string_view rest = *text;
        while (true) {
            const auto comma = rest.find(',');
            // With no comma left, find gives npos and substr takes all the remaining text. The
            // copy into a std::string supplies the terminating null that strtol needs and a
            // string_view does not promise.
            const std::string piece(rest.substr(0, comma));
            // Leading digits count, as a text's integer value does; anything else is 0.
            if (!piece.empty())
                codes.push_back(static_cast<std::int32_t>(std::strtol(piece.c_str(), nullptr, 10)));
            // Tested after the piece is stored, so the last code is kept even when no comma
            // follows it.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Parsing works on a local list and the setter takes the lock only for the swap, so readers
    // see either the old list or the complete new one.
    setErrorCodes(std::move(codes));
}

// Puts a comma after every code, the last included: 5 and 12 become "5,12,", and an empty list
// becomes an empty string. setErrorCodesFromString skips the empty piece after the final comma, so
// the list survives the round trip.
std::string OfflineRecord::errorCodesString() const {
    std::string out;
    // Loops over the copy returned by errorCodes(), so the lock is not held while the text is
    // built.
    for (const auto code : errorCodes()) out += std::to_string(code) + ",";
    return out;
}

// Orders records by their stored date text, ignoring letter case, and reduces the result to -1, 0
// or 1. The comparison is character by character, with no date parsing, so it follows time only
// where the stored format sorts that way. A result of 0 means equal date text, not the same
// record.
int OfflineRecord::compare(const OfflineRecord& other) const {
    const int c = ::strcasecmp(dateAndTime_.c_str(), other.dateAndTime_.c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// An absent linked reference is stored as an empty string, so the two cases cannot be told apart
// afterwards.
OfflineTransactionRecord::OfflineTransactionRecord(std::string requestXml, std::string dateAndTime,
                                                   std::string serverURL, std::int64_t serverTimeout,
                                                   std::string amount, std::string gratuity,
                                                   std::string userReference, std::int32_t state,
                                                   std::string type, std::int64_t authType, std::string scope,
                                                   OptionalText linkedVureDuduRef)
    : OfflineRecord(std::move(requestXml), std::move(dateAndTime), std::move(serverURL), serverTimeout,
                    state),
      amount_(std::move(amount)),
      gratuity_(std::move(gratuity)),
      userReference_(std::move(userReference)),
      type_(std::move(type)),
      authType_(authType),
      scope_(std::move(scope)),
      linkedVureDuduRef_(linkedVureDuduRef.value_or("")) {}

// Always throws; instances come from the full constructor or from fromRecord.
OfflineRequest OfflineRequest::init() {
    throw TilloraException("NSObjectNotAvailableException",
                           "OfflineRequest cannot be created by calling init");
}

OfflineRequest::OfflineRequest(std::string dateTime, std::string amount, std::string userReference,
                               std::int32_t state, std::string type, std::int64_t guid,
                               std::vector<std::int32_t> errorCodes)
    : dateTime_(std::move(dateTime)),
      amount_(std::move(amount)),
      userReference_(std::move(userReference)),
      state_(state),
      type_(std::move(type)),
      guid_(guid),
      errorCodes_(std::move(errorCodes)) {}

// Builds a detached value: later changes to the record do not reach it. The date is converted from
// its stored form to the public one, and becomes an empty string if the conversion yields nothing.
// The request XML, server details and retry date are not carried over. The error codes are read
// through the locking getter, so a record in use by another thread still gives a whole list.
OfflineRequest OfflineRequest::fromRecord(const OfflineTransactionRecord& record) {
    return {StoredDate::storedToPublic(record.dateAndTime()).value_or(""),
            record.amount(),
            record.userReference(),
            record.state(),
            record.type(),
            record.guid(),
            record.errorCodes()};
}

}  // namespace vendamo
