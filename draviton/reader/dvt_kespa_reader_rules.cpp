/*
 * Translates between a Kespa reader's raw values and what the driver uses: allowed inputs become a
 * card-wait mode, while device answers, swipes and numeric codes become models, statuses and
 * texts. Transaction results and error types are positions in fixed tables; product ids and
 * display requests are searched by value, so their numbers may have gaps. Track and product-id
 * lookups share one helper that treats a missing or non-text entry alike. The metadata and the log
 * text share one KSN key test, so an entry the first picks out is masked by the second. Calls may
 * come in any order.
 */
#include "draviton/reader/dvt_kespa_reader_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

#include "draviton/common/dvt_reader_enums.h"
#include "draviton/core/dvt_message.h"
#include "draviton/reader/dvt_kespa_keys.h"
#include "kespa/controller/api/kespa_controller_enums.h"

namespace draviton {

namespace {

bool kespaRulesHas(const std::vector<std::int64_t>& methods, std::int64_t method) {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// The result points into `dict`, so it is valid only while that dictionary lives unchanged. Null
// covers three cases at once: not an object, no such key, or a value that is not a string.
const std::string* kespaRulesText(const vplatform::Value& dict, const char* key) {
    if (!dict.is_object()) return nullptr;
    const auto it = dict.find(key);
    if (it == dict.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Only the key is lowered, so kKespaKsn itself must stay lowercase for the search to match. It is
// a substring test: "KSN" and "trackKsn" both pass.
bool kespaRulesIsKsnKey(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(kKespaKsn) != std::string::npos;
}

// The readers a Bluetooth product id names.
struct KespaProductRow {
    const char* productId;
    std::int64_t model;
};
constexpr KespaProductRow kKespaProductRows[] = {
    {kKespaR620ProductId, DVTReaderModelR620},
    {kKespaR650ProductId, DVTReaderModelR650},
};

// The position is the controller's result code, so a row inserted or removed in the middle shifts
// every later message. A null entry means the result has no error text to show.
constexpr std::array<const char*, 19> kKespaTransactionResultMessages = {
    nullptr,                            // 0 Approved
    nullptr,                            // 1 Terminated
    "Declined",                         // 2
    "Canceled Or Timeout",              // 3
    "CAPK Fail",                        // 4
    "Not ICC",                          // 5
    kErrorCardBlocked,                  // 6
    "Device Error",                     // 7
    "Select Application Fail",          // 8
    "Card Not Supported",               // 9
    "Missing Mandatory Data",           // 10
    "No EMV Apps",                      // 11
    kErrorInvalidData,                  // 12
    "Conditions Of Use Not Satisfied",  // 13
    kErrorApplicationBlocked,           // 14
    kErrorCardRemoved,                  // 15
    "Card Scheme Not Matched",          // 16
    "Canceled",                         // 17
    "Timeout",                          // 18
};

// Indexed by the controller's error type. Every slot must hold a text: kespaErrorName builds a
// string from it without a null test, and a shorter list would leave null slots at the end.
constexpr std::array<const char*, 22> kKespaErrorNames = {
    "Invalid Input - Generic",
    "Invalid Input - Not Numeric",
    "Invalid Input - Value Out Of Range",
    "Invalid Input - Invalid Data Format",
    "Invalid Input - Not Acceptable Amount",
    "Invalid Inputer - Not Accept Cashback",
    "Unknown",
    "Illegal State Exception",
    "Comm Error",
    "Command Not Available",
    "Device Busy",
    "Comm Link Uninitialized",
    "Invalid Function in Current Connection Mode",
    "Audio Failed to Start",
    "Other Audio is Playing",
    "Audio Permission Denied",
    "Audio Background Timeout",
    "BT v4 Not Supported",
    "BT Failed to Start",
    "BT Already Connected",
    "Hardware Not Supported",
    "PCI Error",
};

struct KespaDisplayRow {
    std::uint64_t text;
    const char* message;
};
// Reader prompts the merchant sees; every other request is not shown (23 is a tap error instead).
constexpr KespaDisplayRow kKespaDisplayRows[] = {
    {13, kMessageDisplayReferToDevice},           // REFER_TO_YOUR_PAYMENT_DEVICE
    {20, kMessageDisplayPresentCardAgain},        // PRESENT_CARD_AGAIN
    {22, kMessageDisplaySwipeDipTryAnotherCard},  // INSERT_SWIPE_OR_TRY_ANOTHER_CARD
    {24, kMessageDisplayMultipleCardsDetected},   // MULTIPLE_CARDS_DETECTED
};

}  // namespace

// The tests run from three inputs down to one, since an earlier match on a pair would drop the
// third input. Dip plus Tap gives InsertOrTap; an empty list, or one with none of these inputs,
// ends at Swipe.
std::uint64_t kespaCheckCardModeForInputMethods(const std::vector<std::int64_t>& methods) {
    const bool swipe = kespaRulesHas(methods, DVTCardInputMethodSwipe);
    const bool chip =
        kespaRulesHas(methods, DVTCardInputMethodDip) || kespaRulesHas(methods, DVTCardInputMethodQuickChip);
    const bool tap = kespaRulesHas(methods, DVTCardInputMethodTap);
    if (swipe && chip && tap) return KespaCheckCardMode_CheckCardMode_SwipeOrInsertOrTap;
    if (swipe && chip) return KespaCheckCardMode_CheckCardMode_SwipeOrInsert;
    if (swipe && tap) return KespaCheckCardMode_CheckCardMode_SwipeOrTap;
    if (chip && tap) return KespaCheckCardMode_CheckCardMode_InsertOrTap;
    if (chip) return KespaCheckCardMode_CheckCardMode_Insert;
    if (tap) return KespaCheckCardMode_CheckCardMode_Tap;
    return KespaCheckCardMode_CheckCardMode_Swipe;
}

// Track 1 always comes first and both counts are always written, so the text can be split again by
// reading a count and then that many characters. A 76-character track 1 with no track 2 gives
// "04C", the track, then "000"; with neither track the result is "000000".
std::string kespaTrackDataFromCardData(const vplatform::Value& cardData) {
    std::string out;
    for (const char* key : {kKespaTrack1, kKespaTrack2}) {
        const std::string* track = kespaRulesText(cardData, key);
        const std::size_t count = track ? track->size() : 0;
        // Room for the 16 hex digits of a 64-bit count and the terminator.
        char digits[24];
        std::snprintf(digits, sizeof digits, "%03zX", count);
        out += digits;
        if (track) out += *track;
    }
    return out;
}

// Parsing stops at the first character that is not a digit: "85%" reads as 85 and is Nominal,
// "20.9" reads as 20 and is Low. Empty text reads as 0 and a negative number stays below 21, so
// both are Low.
std::int64_t kespaBatteryStatusFromPercentage(std::string_view percentage) {
    std::size_t at = 0;
    while (at < percentage.size() && std::isspace(static_cast<unsigned char>(percentage[at]))) ++at;
    bool negative = false;
    if (at < percentage.size() && (percentage[at] == '-' || percentage[at] == '+')) {
        negative = percentage[at] == '-';
        ++at;
    }
    // Only the ranges matter, so the value saturates instead of overflowing.
    std::int64_t value = 0;
    for (; at < percentage.size() && std::isdigit(static_cast<unsigned char>(percentage[at])); ++at) {
        // The cap only has to lie above 100: "1234" goes 1, 12, 123, 1000 and ends as Unknown,
        // just as its true value would.
        value = std::min<std::int64_t>(value * 10 + (percentage[at] - '0'), 1000);
    }
    if (negative) value = -value;
    if (value > 100) return DVTBatteryStatusUnknown;
    if (value >= 21) return DVTBatteryStatusNominal;
    return DVTBatteryStatusLow;
}

// On audio the connection mode alone decides, and the device information is not read. Any mode
// other than audio and Bluetooth gives zero for both type and model.
KespaReaderIdentity kespaReaderIdentity(std::uint64_t connectionMode, const vplatform::Value& deviceInfo) {
    if (connectionMode == KespaConnectionMode_Audio) return {DVTReaderTypeAudioJack, DVTReaderModelJ420};
    if (connectionMode != KespaConnectionMode_Bluetooth) return {};
    // The type is settled before the product id is looked at, so a Bluetooth reader with a missing
    // or unlisted id still reports its type, with an unknown model.
    KespaReaderIdentity identity{DVTReaderTypeBluetooth, DVTReaderModelUnknown};
    if (const std::string* product = kespaRulesText(deviceInfo, kKespaProductIdKey)) {
        for (const auto& row : kKespaProductRows) {
            if (*product == row.productId) identity.model = row.model;
        }
    }
    return identity;
}

// Entries keep their original key spelling and their unmasked values; use kespaDeviceInfoForLog
// for text meant for a log. Without usable device information the result is an empty object, not
// null.
vplatform::Value kespaReaderMetadata(const vplatform::Value& deviceInfo) {
    vplatform::Value metadata = vplatform::Value::object();
    if (!deviceInfo.is_object() || deviceInfo.empty()) return metadata;
    for (auto it = deviceInfo.begin(); it != deviceInfo.end(); ++it) {
        if (kespaRulesIsKsnKey(it.key())) metadata[it.key()] = it.value();
    }
    if (const auto serial = deviceInfo.find(kKespaSerialNumber); serial != deviceInfo.end()) {
        metadata[kKespaSerialNumber] = *serial;
    }
    return metadata;
}

std::string kespaDeviceInfoForLog(const vplatform::Value& deviceInfo) {
    if (!deviceInfo.is_object()) return deviceInfo.dump();
    vplatform::Value shown = vplatform::Value::object();
    for (auto it = deviceInfo.begin(); it != deviceInfo.end(); ++it) {
        // The same key test as in kespaReaderMetadata plus the serial number; if that function
        // comes to keep further identifying entries, they need hiding here too.
        const bool hidden = kespaRulesIsKsnKey(it.key()) || it.key() == kKespaSerialNumber;
        // A length exists only for text, so a 20-character KSN shows as "<20 characters>", while a
        // hidden number or nested value shows as "<hidden>".
        if (hidden && it.value().is_string()) {
            shown[it.key()] =
                "<" + std::to_string(it.value().get_ref<const std::string&>().size()) + " characters>";
        } else {
            shown[it.key()] = hidden ? vplatform::Value("<hidden>") : it.value();
        }
    }
    return shown.dump();
}

std::optional<std::string> kespaErrorMessageForTransactionResult(std::uint64_t result) {
    // The range test must come first, as it guards the table access after it. Result 15 gives
    // "Card Removed"; 0, 1 and 19 give none.
    if (result >= kKespaTransactionResultMessages.size() || !kKespaTransactionResultMessages[result]) {
        return std::nullopt;
    }
    return std::string(kKespaTransactionResultMessages[result]);
}

std::optional<std::string> kespaErrorName(std::uint64_t errorType) {
    if (errorType >= kKespaErrorNames.size()) return std::nullopt;
    return std::string(kKespaErrorNames[errorType]);
}

// No match is a normal outcome: it tells the caller that the request has no prompt to show.
std::optional<std::string> kespaDisplayMessageForText(std::uint64_t text) {
    for (const auto& row : kKespaDisplayRows) {
        if (row.text == text) return std::string(row.message);
    }
    return std::nullopt;
}

}  // namespace draviton
