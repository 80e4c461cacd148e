/*
 * Rules for sales held while the gateway cannot be reached: date forms, offline authorisation
 * codes, age and limit checks, and the names given to stored records. Dates pass through
 * StoredDate, and ages are compared in whole seconds against the periods that periodsOf picks for
 * the record. dueFilter widens those same periods into a coarse query, so the per-record checks
 * still decide which records it returns are really due or expired. The stored reference is built
 * and parsed here as a pair, and the two functions must change together.
 */
#include "tillora/offline/offline_utils.h"

#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/runtime/clock.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/store/stored_request_table.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// The cast drops fractions toward zero, so 60.9 seconds count as 60. The result is negative when
// `from` is the later time.
std::int64_t secondsBetween(OfflineUtils::Time from, OfflineUtils::Time to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// The periods of a record: deferred-authorisation transactions have their own.
struct Periods {
    std::int64_t storage;
    std::int64_t retry;
};

// A record that is not an OfflineTransactionRecord fails the cast and gets the general periods, as
// does a transaction of another auth type.
Periods periodsOf(const OfflineRecord& record) {
    const auto properties = TilloraPropertiesImpl::init();
    const auto* transaction = dynamic_cast<const OfflineTransactionRecord*>(&record);
    if (transaction && transaction->authType() == kOfflineAuthTypeDeferredAuth) {
        return {properties->deferredAuthRequestPeriod(), properties->deferredAuthDeclineRetryPeriod()};
    }
    return {properties->offlineRequestRetryMaximumPeriod(), properties->offlineRequestRetryMinimumPeriod()};
}

}  // namespace

std::string OfflineUtils::sdkStringFromDate(Time date) { return StoredDate::storedForm(date); }

std::optional<OfflineUtils::Time> OfflineUtils::dateFromSDKDateString(std::string_view text) {
    return StoredDate::fromStoredForm(text);
}

std::optional<OfflineUtils::Time> OfflineUtils::dateFromPublicDateString(std::string_view text) {
    return StoredDate::fromPublicForm(text);
}

OptionalText OfflineUtils::publicDateStringFromSdkString(std::string_view text) {
    return StoredDate::storedToPublic(text);
}

OptionalText OfflineUtils::sdkDateStringFromPublicDateString(std::string_view text) {
    return StoredDate::publicToStored(text);
}

OptionalText OfflineUtils::authCodeDateStringFromSdkString(std::string_view text) {
    // The parse guards the fixed offsets below, which hold only for the stored form:
    // "2026-03-05-10-07-42" gives "0742".
    if (!StoredDate::fromStoredForm(text)) return std::nullopt;
    // "yyyy-MM-dd-HH-mm-ss": minutes and seconds are its last five characters but the dash.
    return std::string(text.substr(14, 2)) + std::string(text.substr(17, 2));
}

// Non-digits keep their place instead of being skipped, so in calculateLuhn they still shift which
// digits get doubled.
std::vector<int> OfflineUtils::toNumberArray(std::string_view text) {
    std::vector<int> out;
    out.reserve(text.size());
    for (const char c : text) out.push_back(c >= '0' && c <= '9' ? c - '0' : 0);
    return out;
}

// For "1742", from the right: 2 doubles to 4, 4 stays, 7 doubles to 14 and counts as 5, 1 stays.
// The sum is 14 and the check digit 6. The outer remainder turns 10 into 0 when the sum is already
// a multiple of ten, as it is for empty text.
std::string OfflineUtils::calculateLuhn(std::string_view digits) {
    const auto numbers = toNumberArray(digits);
    int sum = 0;
    bool doubled = true;  // the rightmost digit is doubled: the check digit goes after it
    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it, doubled = !doubled) {
        const int d = doubled ? *it * 2 : *it;
        sum += d > 9 ? d - 9 : d;
    }
    return std::to_string((10 - sum % 10) % 10);
}

// With time "2026-03-05-10-07-42" and amount "1000", 742 + 1000 gives "1742" and check digit 6, so
// the code is "17426", or "26" for a card beginning 34 or 37. A time that does not parse counts as
// 0, leaving the amount alone to set the code.
std::string OfflineUtils::generateAuthCodeWithDateTimeAmountPan(std::string_view dateTime,
                                                                std::string_view amount,
                                                                std::string_view pan) {
    const auto mmss = authCodeDateStringFromSdkString(dateTime);
    const std::int64_t time = mmss ? StoredRequestTable::integerValue(*mmss) : 0;
    const std::string_view lastFour = amount.size() > 4 ? amount.substr(amount.size() - 4) : amount;
    const std::int64_t sum = time + StoredRequestTable::integerValue(lastFour);
    // The second remainder brings a negative sum into 0 to 9999 (-5 becomes 9995). There are then
    // at most four digits and no sign, so the padding count below cannot wrap around.
    std::string digits = std::to_string(((sum % 10000) + 10000) % 10000);
    digits.insert(0, 4 - digits.size(), '0');
    const std::string check = calculateLuhn(digits);
    if (pan.starts_with("34") || pan.starts_with("37")) return digits.substr(3) + check;
    return digits + check;
}

// An amount equal to the floor limit is not below it.
bool OfflineUtils::isAmountLessThanFloorLimit(std::string_view amount, std::int64_t floorLimit) {
    return StoredRequestTable::integerValue(amount) < floorLimit;
}

bool OfflineUtils::isDateOverStoragePeriodLimit(const OfflineRecord& record) {
    const auto created = StoredDate::fromStoredForm(record.dateAndTime());
    if (!created) return false;
    // Strictly longer: a record exactly as old as its period is still kept, and so is one dated in
    // the future, whose age is negative.
    return secondsBetween(*created, vplatform::wallClockNow()) > periodsOf(record).storage;
}

bool OfflineUtils::isDateOverRetryLimit(const OfflineRecord& record) {
    const auto lastRetry = record.lastRetryDateAndTime();
    if (!lastRetry || lastRetry->empty()) return true;
    const auto retried = StoredDate::fromStoredForm(*lastRetry);
    if (!retried) return true;
    return secondsBetween(*retried, vplatform::wallClockNow()) > periodsOf(record).retry;
}

// A limit of -1 switches that check off, yet both figures are still read, so a failed read refuses
// the sale even without limits. A refusal by a limit leaves `error` untouched, which is how a
// caller tells it from a store failure.
bool OfflineUtils::isStorageAvailableForAmountError(std::string_view amount,
                                                    std::optional<vplatform::Error>* error) {
    const auto store = SQLiteHelper::init();
    const auto properties = TilloraPropertiesImpl::init();
    std::optional<vplatform::Error> failure;
    const std::int64_t count =
        store.getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic, &failure);
    if (failure) {
        vplatform::setError(error, std::move(*failure));
        return false;
    }
    const std::int64_t countLimit = properties->offlineStoredRequestsLimit();
    // The new sale needs a free place: with a limit of 10, ten stored records already refuse it.
    if (countLimit != -1 && count >= countLimit) return false;
    const std::int64_t total =
        store.getPendingTransactionTotalWithScopeError(TLROfflineTransactionScopePublic, &failure);
    if (failure) {
        vplatform::setError(error, std::move(*failure));
        return false;
    }
    const std::int64_t amountLimit = properties->offlineAmountLimit();
    // With a limit of 5000 and 4500 stored, an amount of 500 fits and 501 does not.
    return amountLimit == -1 || amountLimit - total >= StoredRequestTable::integerValue(amount);
}

StoredRequestTable::DueFilter OfflineUtils::dueFilter() {
    const auto properties = TilloraPropertiesImpl::init();
    // The shorter of each pair of periods, and two seconds to spare: whole seconds on both sides.
    const std::int64_t retry = std::min(properties->offlineRequestRetryMinimumPeriod(),
                                        properties->deferredAuthDeclineRetryPeriod());
    const std::int64_t storage =
        std::min(properties->offlineRequestRetryMaximumPeriod(), properties->deferredAuthRequestPeriod());
    const auto now = vplatform::wallClockNow() + std::chrono::seconds(2);
    return {StoredDate::storedForm(now - std::chrono::seconds(retry)),
            StoredDate::storedForm(now - std::chrono::seconds(storage))};
}

namespace {

constexpr std::string_view kStoredReferencePrefix = "OFFLINE-";

std::string digitsOf(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

}  // namespace

// digitsOf strips the dashes from the date, so the first dash after the prefix is the one that
// ends the guid.
std::string OfflineUtils::storedTransactionReference(std::int64_t guid, std::string_view storedDate) {
    return std::string(kStoredReferencePrefix) + std::to_string(guid) + "-" + digitsOf(storedDate);
}

// Leading zeros are accepted and the text after the dash is ignored: "OFFLINE-012-x" also gives
// 12. Only rebuilding the name from the record and comparing proves a match.
std::optional<std::int64_t> OfflineUtils::guidInStoredTransactionReference(std::string_view reference) {
    if (reference.substr(0, kStoredReferencePrefix.size()) != kStoredReferencePrefix) return std::nullopt;
    const std::string_view rest = reference.substr(kStoredReferencePrefix.size());
    const auto dash = rest.find('-');
    // At most 18 digits: every such number fits a guid.
    if (dash == std::string_view::npos || dash == 0 || dash > 18) return std::nullopt;
    std::int64_t guid = 0;
    for (const char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        guid = guid * 10 + (c - '0');
    }
    return guid;
}

OptionalText OfflineUtils::newDeliveryGuid() {
    auto bytes = vplatform::crypto::randomBytes(16);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    auto& b = *bytes;
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits and 4
    // dashes fill the 36 reserved characters.
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[b[i] >> 4];
        text += kDigits[b[i] & 0x0F];
    }
    return text;
}

bool OfflineUtils::transactionAlreadyVoided(const RequestResponse& answer) {
    return answer.hasErrorCode(kErrorAlreadyVoided);
}

bool OfflineUtils::transactionAlreadyConfirmed(const RequestResponse& answer) {
    return answer.hasErrorCode(kErrorAlreadyConfirmed);
}

}  // namespace vendamo
