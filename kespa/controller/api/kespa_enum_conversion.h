#pragma once

// Conversions between the public enumerations of KespaController and the SDK's flat global
// numbering, and the name texts of the debug log. Pure functions over one table: the facade owns the
// error report and the log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

class KespaEnumConversion {
  public:
    // The global value of a public one in each input group; out-of-range values take the group's
    // default (Goods 102, currency 184 "U", SwipeOrInsert 225).
    static std::int32_t convertToGlobalEnum_TransactionType(std::uint64_t value);
    static std::int32_t convertToGlobalEnum_CurrencyCharacter(std::uint64_t value);
    static std::int32_t convertToGlobalEnum_CheckCardMode(std::uint64_t value);
    // Every entry converted, order kept; an entry that is not a number counts as out of range.
    static vplatform::Value convertToGlobalEnum_CurrencyCharacters(const vplatform::Value& array);

    // The input dictionary with its public values made global; nullopt when "currencyCharacters" is
    // present, non-empty and not an array (the caller reports "Invalid currencyCharacters").
    static std::optional<vplatform::Value> convertKespaEnumToGlobalEnum(const vplatform::Value& input);

    // The public value of a global one, or nullopt when it has no public counterpart.
    static std::optional<std::int32_t> publicValueOf(std::int64_t globalValue);

    // Name texts of public values; a value outside the table gives its decimal number.
    static std::string getControllerStateString(std::uint64_t value);
    static std::string getConnectionModeString(std::uint64_t value);
    static std::string getErrorTypeString(std::uint64_t value);
    static std::string getBatteryStatusString(std::uint64_t value);
    static std::string getCheckCardModeString(std::uint64_t value);
    static std::string getCheckCardResultString(std::uint64_t value);
    static std::string getDisplayTextString(std::uint64_t value);
    static std::string getTransactionResultString(std::uint64_t value);
    static std::string getNfcDetectCardResultString(std::uint64_t value);
    static std::string getPrintResultString(std::uint64_t value);
    static std::string getTerminalSettingStatusString(std::uint64_t value);
    static std::string getAccountSelectionResultString(std::uint64_t value);
    static std::string getVASResultString(std::uint64_t value);
    static std::string getDisplayPromptResultString(std::uint64_t value);
};

}  // namespace draviton
