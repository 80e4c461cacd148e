#pragma once

// Fixed display texts of every enumeration of the card-reader framework. A value outside an
// enumeration's range has no text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace draviton {

class DVTEnumToString {
  public:
    using Text = std::optional<std::string_view>;

    static Text stringForResult(std::int64_t value);
    static Text stringForReaderType(std::int64_t value);
    static Text stringForReaderModel(std::int64_t value);
    static Text stringForBatteryStatus(std::int64_t value);
    static Text stringForCardReaderStatus(std::int64_t value);
    static Text stringForInternalState(std::int64_t value);
    static Text stringForReaderCommunicatorState(std::int64_t value);
    static Text stringForCardReaderEvent(std::int64_t value);
    static Text stringForKeyedEntryEvent(std::int64_t value);
    static Text stringForCvm(std::int64_t value);
    static Text stringForCardBrand(std::int64_t value);
    static Text stringForReachability(std::int64_t value);
    static Text stringForTransactionState(std::int64_t value);
    static Text stringForTokenizeStatus(std::int64_t value);
    static Text stringForEventResult(std::int64_t value);
    static Text stringForEvent(std::int64_t value);
    static Text stringForCardInputMethod(std::int64_t value);
    static Text stringForProcessOption(std::int64_t value);
    static Text stringForReaderStateManagerEvent(std::int64_t value);
};

// The text, or "(null)" as a log line or description shows a missing one.
inline std::string_view textOrNull(DVTEnumToString::Text text) {
    return text ? *text : std::string_view("(null)");
}

}  // namespace draviton
