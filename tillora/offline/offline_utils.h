#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "tillora/config/optional_text.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/stored_request_table.h"

namespace vendamo {

class RequestResponse;

// The rules of what may be done without the gateway and for how long. Stateless; every limit and
// period is read from a fresh configuration snapshot at each call, and "now" is the current clock's
// wall time.
class OfflineUtils {
  public:
    using Time = std::chrono::system_clock::time_point;

    // --- date forms: stored "yyyy-MM-dd-HH-mm-ss", public "dd/MM/yyyy HH:mm:ss", code "mmss"; UTC ---
    static std::string sdkStringFromDate(Time date);
    static std::optional<Time> dateFromSDKDateString(std::string_view text);
    static std::optional<Time> dateFromPublicDateString(std::string_view text);
    static OptionalText publicDateStringFromSdkString(std::string_view text);
    static OptionalText sdkDateStringFromPublicDateString(std::string_view text);
    static OptionalText authCodeDateStringFromSdkString(std::string_view text);

    // The authorisation code of a transaction approved offline: the last four digits of (mmss of the
    // time + the amount's last four digits), then their Luhn check digit. Cards beginning 34 or 37
    // get the last of the four digits and the check digit: two characters, the length the peers
    // have always seen for them.
    static std::string generateAuthCodeWithDateTimeAmountPan(std::string_view dateTime,
                                                             std::string_view amount, std::string_view pan);
    static std::string calculateLuhn(std::string_view digits);
    // Each character's digit value; a non-digit counts as 0.
    static std::vector<int> toNumberArray(std::string_view text);
    static bool isAmountLessThanFloorLimit(std::string_view amount, std::int64_t floorLimit);

    // A record waited longer than its storage period (the deferred-authorisation period for auth
    // type 3). A creation time that does not read as the stored form never counts as over: such a
    // record is kept, not dropped.
    static bool isDateOverStoragePeriodLimit(const OfflineRecord& record);
    // A record is due for another attempt: never tried, a last attempt that does not read as the
    // stored form, or one longer ago than the retry period (strictly).
    static bool isDateOverRetryLimit(const OfflineRecord& record);
    // One more public stored transaction of this amount fits the configured limits; NO with the
    // store's error when a count or total cannot be read.
    static bool isStorageAvailableForAmountError(std::string_view amount,
                                                 std::optional<vplatform::Error>* error);

    // The store's filter for the records a forwarding pass may have to act on now: every record that is
    // due (isDateOverRetryLimit) or over its storage period passes it; some others may.
    static StoredRequestTable::DueFilter dueFilter();

    // A fresh identity for one delivery of a stored request: 128 random bits as a version-4 UUID text.
    // Absent when the random source fails.
    static OptionalText newDeliveryGuid();

    // The name of a stored transaction of the host's (a sale approved offline) before and after it is
    // forwarded: "OFFLINE-", its guid, "-" and the digits of its stored date ("OFFLINE-12-20260305100742").
    // The date keeps a name from ever naming a record of a store made afresh, whose guids start again.
    static std::string storedTransactionReference(std::int64_t guid, std::string_view storedDate);
    // The guid such a name gives, whatever its date; nothing for text of another form. A name is that of
    // a record when storedTransactionReference of the record's guid and date gives it back.
    static std::optional<std::int64_t> guidInStoredTransactionReference(std::string_view reference);

    static bool transactionAlreadyVoided(const RequestResponse& answer);
    static bool transactionAlreadyConfirmed(const RequestResponse& answer);
};

}  // namespace vendamo
