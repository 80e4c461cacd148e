#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "tillora/config/currency.h"
#include "tillora/config/tillora_errors.h"

namespace vendamo {

// Shared checks and conversions of the payment library. Stateless; safe on any thread. Texts that
// may be absent are passed as optionals: an absent text never passes a check.
class Utils {
  public:
    using Text = std::optional<std::string_view>;

    // Format checks; each must match the whole text.
    static bool validateNumericRange(Text text);    // one or more ASCII digits
    static bool validateMinMaxAmounts(Text text);   // digits, optionally "." and more digits
    static bool validateCharacterRange(Text text);  // one or more of a-z
    static bool validateAlphaRange(Text text);      // one or more printable ASCII characters
    static bool isValidPhoneNumber(Text text);      // optional "+" then decimal digits

    static bool isValidEmailAddress(Text text);
    static bool isValidPassword(Text text);
    static bool isValidTerminalID(Text text);
    static bool isValidTransactionKey(Text text);
    static bool isValidLuhn(Text text);
    static bool isValidAuthCode(Text text);

    static bool isValidReference(Text text);
    static std::optional<std::string> getErrorReferenceChecks(Text text);
    // Raise TilloraException("NSInvalidArgumentException", reason) when the input is not acceptable.
    static void performReferenceChecks(Text text);
    static void validateOperatorPinMethodName(Text pin, std::string_view methodName);
    static void validateAuthCode(Text authCode);

    // Card data.
    static std::optional<std::string> expiryDateFromTrack2(Text track2);
    static bool isMagstripeCard(Text track2);
    // Expiry YYMM or YYMMDD, start YYMMDD, read in the device's time zone against today's month.
    static bool cardInDateStartDateError(Text expiryDate, Text startDate,
                                         std::optional<vplatform::Error>* error);
    // The same check against a given day, so that callers and tests can fix "today".
    static bool cardInDateStartDateError(Text expiryDate, Text startDate,
                                         std::optional<vplatform::Error>* error,
                                         std::chrono::year_month_day today);

    // Conversions.
    static std::int64_t stringToMinorAmountExponent(std::string_view amount, std::int64_t exponent);
    static std::int64_t timeSpanToSeconds(std::string_view span);
    static std::string unescapeXml(std::string_view text);
    static std::string getStringWithSpacesStripped(std::string_view text);
    // An accessory is the stored PIN pad when its name equals the stored one exactly; PosMate-family
    // accessories announce names with spaces and are stored without them.
    static bool isAccessoryNameEqualToStoredNameStoredDeviceName(std::string_view accessoryName,
                                                                 std::string_view storedDeviceName);
    static bool isToday(std::chrono::system_clock::time_point date);
    static std::string P2PEErrorCodeToString(long code);
    static std::uint32_t calculateCRC32(std::span<const std::uint8_t> bytes);

    // The first currency whose character code equals `code`; null when none does or either input is
    // absent or empty.
    template <class CurrencyPtr>
    static CurrencyPtr findCurrencyCurrencies(Text code, const std::vector<CurrencyPtr>& currencies) {
        if (!code || code->empty()) return nullptr;
        for (const auto& currency : currencies) {
            if (currency && currency->charCode() == *code) return currency;
        }
        return nullptr;
    }

    // Amount checks of a minor-units text against the fixed and the configured limits, read from a
    // fresh configuration snapshot (defined with the configuration store; raise InitialisationException
    // before the library has started).
    static long getErrorAmountChecksCheckMinimum(Text amount, bool checkMinimum);
    static long getErrorAmountChecks(Text amount) { return getErrorAmountChecksCheckMinimum(amount, true); }
    static bool performAmountChecksCheckMinimumError(Text amount, bool checkMinimum,
                                                     std::optional<vplatform::Error>* error);
    static bool performAmountChecksError(Text amount, std::optional<vplatform::Error>* error) {
        return performAmountChecksCheckMinimumError(amount, true, error);
    }
    static bool isValidAmount(Text amount) { return getErrorAmountChecks(amount) == 0; }
};

// CRC-32 (reflected polynomial 0xEDB88320, as zlib and PNG use).
std::uint32_t crc(const std::uint8_t* bytes, std::size_t length);
// Carries a running value over the bytes without the initial and final complement.
std::uint32_t update_crc(std::uint32_t value, const std::uint8_t* bytes, std::size_t length);
// Kept for callers: the table is built at compile time, so this does nothing.
void make_crc_table();

}  // namespace vendamo
