/*
 * Turns the text fields of the transaction-history exchange into dates, numbers, flags and errors,
 * and dates back into text. Date conversions pass through a time point, so changing a text from
 * one form to the other also checks it. A malformed date raises an exception, while numbers, flags
 * and error codes fall back to an empty, zero, false or general result. No state is kept between
 * calls.
 */
#include "tillora/services/soap/soap_utils.h"

#include <algorithm>
#include <cctype>

#include "tillora/config/tillora_errors.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"

namespace vendamo {

namespace {

// Marked noreturn so that the date parsers can end in this call with no return value after it.
[[noreturn]] void invalidArgument(std::string reason) {
    throw TilloraException(std::string(NSInvalidArgumentException), std::move(reason));
}

}  // namespace

SOAPUtils::Time SOAPUtils::dateFromSDKDateString(std::string_view text) {
    if (const auto time = StoredDate::fromPublicForm(text)) return *time;
    invalidArgument("Date string must be in \"dd/MM/yyyy HH:mm:ss\" format, could not parse: " +
                    std::string(text));
}

SOAPUtils::Time SOAPUtils::dateFromSOAPDateString(std::string_view text) {
    if (const auto time = StoredDate::fromStoredForm(text)) return *time;
    invalidArgument("Date string must be in \"yyyy-MM-dd-HH-mm-ss\" format, could not parse: " +
                    std::string(text));
}

std::string SOAPUtils::sdkStringFromDate(Time time) { return StoredDate::publicForm(time); }
std::string SOAPUtils::soapStringFromDate(Time time) { return StoredDate::storedForm(time); }

// Day and month change places on the way: "07/03/2024 09:05:00" becomes "2024-03-07-09-05-00".
std::string SOAPUtils::soapStringFromSdkString(std::string_view text) {
    return soapStringFromDate(dateFromSDKDateString(text));
}

std::string SOAPUtils::sdkStringFromSoapString(std::string_view text) {
    return sdkStringFromDate(dateFromSOAPDateString(text));
}

// NaN counts as no number, so callers need only test for an empty result.
SOAPNumber SOAPUtils::numberFromString(std::string_view text) {
    auto number = vplatform::Decimal::fromPlainString(text);
    if (!number || number->isNaN()) return std::nullopt;
    return number;
}

// Drops the fraction towards zero, so "12.9" gives 12 and "-12.9" gives -12. "3000000000" exceeds
// the 32-bit range and gives 0, so a 0 does not tell a real zero from an unusable text.
std::int32_t SOAPUtils::integerFromString(std::string_view text) {
    const auto number = numberFromString(text);
    if (!number) return 0;
    const auto whole = number->rounded(0, vplatform::Decimal::Rounding::TowardZero).int64Value();
    if (!whole || *whole > INT32_MAX || *whole < INT32_MIN) return 0;
    return static_cast<std::int32_t>(*whole);
}

bool SOAPUtils::boolFromString(const std::optional<std::string>& text) {
    if (!text) return false;
    std::string lower = *text;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "true";
}

// The null checks come first because the parsing below dereferences both texts.
void SOAPUtils::checkDatesFromDateToDate(const std::optional<std::string>& from,
                                         const std::optional<std::string>& to) {
    if (!from) invalidArgument("fromDate should not be null");
    if (!to) invalidArgument("toDate should not be null");
    const auto start = dateFromSDKDateString(*from);
    const auto end = dateFromSDKDateString(*to);
    if (start > end) invalidArgument("fromDate should be before toDate");
    if (start == end) invalidArgument("fromDate and toDate should be different");
    // Kept as a fraction so that the limit is exact to the second: 1 January 00:00:00 to 1
    // February 00:00:00 is 31.0 days and passes, one second more is refused.
    const double days = std::chrono::duration<double>(end - start).count() / 86400.0;
    if (days > 31) invalidArgument("The range between fromDate and toDate cannot be longer than 31 days");
}

vplatform::Error SOAPUtils::getConnectionErrorFromUrlError(const vplatform::Error& transportError) {
    return TmsManager::getTlrErrorFromNsUrlError(transportError);
}

// The match is exact and case-sensitive: "LogOnLocked" gives 170005, and a code outside the table
// gives kSoapErrorOther.
vplatform::Error SOAPUtils::getSOAPError(std::string_view code) {
    struct Row {
        std::string_view text;
        long code;
    };
    static constexpr Row kCodes[] = {
        {"InvalidTimeZoneOffset", 170001},      {"LogOnDenied", 170002}, {"LogOnManuallyDisabled", 170003},
        {"LogOnAutomaticallyDisabled", 170004}, {"LogOnLocked", 170005}, {"InvalidLoginPlatform", 170006},
    };
    for (const auto& row : kCodes)
        if (row.text == code) return tilloraError(row.code);
    return tilloraError(kSoapErrorOther);
}

}  // namespace vendamo
