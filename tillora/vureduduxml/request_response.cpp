/*
 * Turns a parsed gateway response into the result object the library reads. The base setter copies
 * the common details, converts the approved amount to minor units and maps the provider's error
 * text to a number; the authorisation class calls it first and then adds its own fields. Neither
 * touches the online result code, the errors or the voice referral number, so these keep what was
 * put there separately.
 */
#include "tillora/vureduduxml/request_response.h"

#include <array>
#include <cctype>

#include "platform/core/decimal.h"
#include "tillora/store/sqlite_helper.h"  // tilloraError

namespace vendamo {

namespace {

// The position gives the code: entry 0 is code 1, so inserting or reordering names changes the
// codes and what allowsOffline accepts.
constexpr std::array<std::string_view, 6> kProviderErrors{
    "config_error",          "host_connection_error", "host_connection_timeout",
    "host_request_rejected", "host_response_timeout", "host_response_invalid"};

}  // namespace

void RequestResponse::addErrorCode(long code) { errors_.push_back(tilloraError(code)); }

bool RequestResponse::hasErrorCode(long code) const {
    for (const auto& e : errors_)
        if (e.code == code) return true;
    return false;
}

// Scans the leading number by hand and passes only that to the decimal parser. With exponent 2,
// 12.345 becomes 1234.5 and the tie goes to the even 1234, while "12.50 EUR" gives 1250.
std::string RequestResponse::minorUnitsFromMajor(std::string_view amount, std::uint64_t exponent) {
    std::size_t i = 0;
    while (i < amount.size() && std::isspace(static_cast<unsigned char>(amount[i]))) ++i;
    const std::size_t start = i;
    if (i < amount.size() && (amount[i] == '+' || amount[i] == '-')) ++i;
    const auto skipDigits = [&] {
        const std::size_t before = i;
        while (i < amount.size() && std::isdigit(static_cast<unsigned char>(amount[i]))) ++i;
        return i - before;
    };
    std::size_t digits = skipDigits();
    if (i < amount.size() && amount[i] == '.') {
        ++i;
        digits += skipDigits();
    }
    // Covers empty text, a lone sign and a lone point.
    if (digits == 0) return "0";
    std::string_view number = amount.substr(start, i - start);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    const auto value = vplatform::Decimal::fromPlainString(number);
    // The limit is checked before the exponent is narrowed to int, so a huge value can't wrap.
    if (!value || exponent > 60) return "0";
    return value->scaledByPowerOfTen(static_cast<int>(exponent))
        .rounded(0, vplatform::Decimal::Rounding::Bankers)
        .toString();
}

void RequestResponse::setCEXResponseDetailsCurrency(const CEXResponse& response,
                                                    std::shared_ptr<CurrencyImpl> currency) {
    vureDuduReference_ = response.vureDuduReference();
    dateTime_ = response.localDateTime();
    dateTimeUTC_ = response.utc();
    extendedProperties_ = response.extendedProperties();
    cardHash_ = response.cardHash();
    cardReference_ = response.cardReference();
    cardSchemeId_ = response.cardSchemeId();
    // Without an approved amount in the response, the one already held stays. A missing currency
    // counts as exponent 0, so the amount is only rounded to whole units.
    if (response.amountOnlineApproved()) {
        amountApproved_ =
            minorUnitsFromMajor(*response.amountOnlineApproved(), currency ? currency->exponent() : 0);
    }
    ppErrorCode_ = PPUtils::stringToErrorCode(response.paymentProviderErrorCode());
    // Moved only now, since the conversion above still needed the exponent.
    currency_ = std::move(currency);
    duplicate_ = response.duplicate();
}

void AuthResponse::setCEXResponseDetailsCurrency(const CEXResponse& response,
                                                 std::shared_ptr<CurrencyImpl> currency) {
    RequestResponse::setCEXResponseDetailsCurrency(response, std::move(currency));
    authCode_ = response.authCode();
    iccTags_ = response.iccTags();
    cardScheme_ = response.cardScheme();
    pan_ = response.pan();
    issueNumber_ = response.issueNumber();
    authorisationEntity_ = response.authorisationEntity();
    acquirerResponseCode_ = response.acquirerResponseCode();
    // Cleared so that a reason from an earlier fill doesn't carry over.
    potentialDeferredAuthReason_ = 0;
}

OptionalText AuthResponse::getReceiptData() const {
    for (const auto& property : extendedProperties()) {
        if (property && property->name() == "receipt-data") return property->value();
    }
    return std::nullopt;
}

std::int32_t PPUtils::stringToErrorCode(const OptionalText& text) {
    if (!text) return 0;
    for (std::size_t i = 0; i < kProviderErrors.size(); ++i)
        if (*text == kProviderErrors[i]) return static_cast<std::int32_t>(i + 1);
    return 0;
}

std::string PPUtils::errorCodeToString(std::int32_t code) {
    if (code < 1 || code > static_cast<std::int32_t>(kProviderErrors.size())) return {};
    return std::string(kProviderErrors[static_cast<std::size_t>(code - 1)]);
}

bool PPUtils::allowsOffline(std::int32_t code) { return code >= 2 && code <= 5; }

}  // namespace vendamo
