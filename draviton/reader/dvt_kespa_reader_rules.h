#pragma once

// The rules the Kespa reader drivers apply to what they send and receive, as plain functions of their
// inputs: the card-wait mode for the allowed inputs, the track-data text of a swiped card, the battery
// status of a device-information answer, the reader a device-information answer names, and the texts
// of transaction results and controller errors. The driver holds the state; these hold no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/reader/dvt_base_card_reader.h"
#include "platform/core/value.h"

namespace draviton {

// Messages of reader transaction results that other parts of the framework also show.
inline constexpr const char* kErrorApplicationBlocked = "Application Blocked";
inline constexpr const char* kErrorCardRemoved = "Card Removed";

// The controller's card-wait mode for the allowed DVTCardInputMethod values: swipe, chip (Dip or Quick
// Chip) and tap combine into the controller's modes 0 to 6. Key entry and swipe fallback play no part.
std::uint64_t kespaCheckCardModeForInputMethods(const std::vector<std::int64_t>& methods);

// A swiped card's track data: the character count of each enciphered track as three uppercase hex
// digits, then the track ("000" and nothing for a missing one).
std::string kespaTrackDataFromCardData(const vplatform::Value& cardData);

// DVTBatteryStatus of a percentage text, read as a leading decimal integer (no digits read as 0):
// 21 to 100 Nominal, below 21 Low, above 100 Unknown.
std::int64_t kespaBatteryStatusFromPercentage(std::string_view percentage);

struct KespaReaderIdentity {
    std::int64_t type = 0;   // DVTReaderType
    std::int64_t model = 0;  // DVTReaderModel
    bool operator==(const KespaReaderIdentity&) const = default;
};
// The reader the controller's connection mode and the device information's product id name.
KespaReaderIdentity kespaReaderIdentity(std::uint64_t connectionMode, const vplatform::Value& deviceInfo);

// The reader's metadata from its device information: every entry whose key holds "ksn" in any case,
// and the serial number.
vplatform::Value kespaReaderMetadata(const vplatform::Value& deviceInfo);

// The device information as a log may show it: KSNs and the serial number only as their length.
std::string kespaDeviceInfoForLog(const vplatform::Value& deviceInfo);

// The message of a reader's transaction result; none for Approved, Terminated and values past the table.
std::optional<std::string> kespaErrorMessageForTransactionResult(std::uint64_t result);

// The driver's name for a controller error type; none past the table.
std::optional<std::string> kespaErrorName(std::uint64_t errorType);

// The prompt a reader's display-text request shows; none for requests that are not shown.
std::optional<std::string> kespaDisplayMessageForText(std::uint64_t text);

}  // namespace draviton
