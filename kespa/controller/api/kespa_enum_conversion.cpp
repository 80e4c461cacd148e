#include "kespa/controller/api/kespa_enum_conversion.h"

#include <array>
#include <span>

#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton {
namespace {

constexpr std::int32_t kGlobalMax = 277;
constexpr std::int8_t N = -1;  // no public counterpart

// One row per group of the global numbering: its first value and the public value of each member.
struct GroupRow {
    std::int32_t first;
    std::span<const std::int8_t> publicValues;
};

constexpr std::int8_t kState[] = {0, 1, 2, N};
constexpr std::int8_t kApduMode[] = {0, N};
constexpr std::int8_t kAmountInput[] = {0, 1, 2, 3, 4};
constexpr std::int8_t kBattery[] = {N, 0, 1};
constexpr std::int8_t kEmvOption[] = {0, 1};
constexpr std::int8_t kCheckCardResult[] = {0, 1, 2, 3, 4, 5, 0, 4, 7, 6, 7, 8};
constexpr std::int8_t kErrorType[] = {0, 1,  2,  3,  4,  5,  6,  7,  11, 8,  9,  6,  6,  10, 20, 21,
                                      N, 13, 18, 18, 18, 12, 12, 12, 12, 17, 19, 19, 16, 11, 15, 14};
constexpr std::int8_t kTransactionResult[] = {0, 1, 2, 3,  4,  5,  8,  7,  14, 10,
                                              6, 7, 9, 11, 12, 13, 15, 16, 17, 18};
constexpr std::int8_t kTransactionType[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::int8_t kReferral[] = {0, 1};
constexpr std::int8_t kDisplayText[] = {N,  N,  0,  1,  N,  N,  2,  3,  4,  5,  6,  7,  8,  9,  N,
                                        10, N,  11, 12, 13, 14, N,  N,  15, N,  N,  16, N,  17, 18,
                                        19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
constexpr std::int8_t kCurrency[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                     14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                     28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
constexpr std::int8_t kPinEntryResult[] = {0, 1, 2, N, 3, 3, 4, 5};
constexpr std::int8_t kZeroToFour[] = {0, 1, 2, 3, 4};
constexpr std::int8_t kZeroToSeven[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::int8_t kCheckCardMode[] = {0, 3, 4, 5, 1, 6, 2, 7, 8};
constexpr std::int8_t kZeroToSix[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::int8_t kZeroToOne[] = {0, 1};
constexpr std::int8_t kZeroToThree[] = {0, 1, 2, 3};
constexpr std::int8_t kZeroToTwo[] = {0, 1, 2};

constexpr GroupRow kGroups[] = {
    {0, kState},
    {5, kApduMode},
    {9, kAmountInput},
    {33, kBattery},
    {36, kEmvOption},
    {38, kCheckCardResult},
    {50, kErrorType},
    {82, kTransactionResult},
    {102, kTransactionType},
    {111, kReferral},
    {113, kDisplayText},
    {158, kCurrency},
    {198, kPinEntryResult},
    {206, kZeroToFour},
    {211, kZeroToSeven},
    {219, kZeroToFour},
    {224, kCheckCardMode},
    {236, kZeroToSix},
    {243, kZeroToOne},
    {245, kZeroToThree},
    {249, kZeroToThree},
    {253, kZeroToThree},
    {257, kZeroToThree},
    {263, kZeroToSix},
    {270, kZeroToTwo},
    {273, kZeroToFour},
};

// Public check-card mode → global, the inverse of kCheckCardMode.
constexpr std::int32_t kCheckCardModeToGlobal[] = {224, 228, 230, 225, 226, 227, 229, 231, 232};

std::string nameOf(std::span<const char* const> names, std::uint64_t value) {
    if (value < names.size()) return names[value];
    return std::to_string(static_cast<std::int32_t>(value));
}

constexpr const char* kStateNames[] = {"CommLinkUninitialized", "Idle", "WaitingForResponse"};
constexpr const char* kConnectionModeNames[] = {"None", "Audio", "Bluetooth", "USB"};
constexpr const char* kErrorTypeNames[] = {"InvalidInput",
                                           "InvalidInput_NotNumeric",
                                           "InvalidInput_InputValueOutOfRange",
                                           "InvalidInput_InvalidDataFormat",
                                           "InvalidInput_NotAcceptAmountForThisTransactionType",
                                           "InvalidInput_NotAcceptCashbackForThisTransactionType",
                                           "Unknown",
                                           "IllegalStateException",
                                           "CommError",
                                           "CommandNotAvailable",
                                           "DeviceBusy",
                                           "CommLinkUninitialized",
                                           "InvalidFunctionInCurrentConnectionMode",
                                           "AudioFailToStart",
                                           "AudioFailToStart_OtherAudioIsPlaying",
                                           "AudioRecordingPermissionDenied",
                                           "AudioBackgroundTimeout",
                                           "BTv4NotSupported",
                                           "BTFailToStart",
                                           "BTAlreadyConnected",
                                           "HardwareNotSupported",
                                           "PCIError"};
constexpr const char* kBatteryNames[] = {"Low", "CriticallyLow"};
constexpr const char* kCheckCardModeNames[] = {
    "CheckCardMode_Swipe",         "CheckCardMode_Insert",         "CheckCardMode_Tap",
    "CheckCardMode_SwipeOrInsert", "CheckCardMode_SwipeOrTap",     "CheckCardMode_SwipeOrInsertOrTap",
    "CheckCardMode_InsertOrTap",   "CheckCardMode_ManualPanEntry", "CheckCardMode_QRCode"};
constexpr const char* kCheckCardResultNames[] = {"NoCard",     "InsertedCard",    "NotIccCard",
                                                 "BadSwipe",   "SwipedCard",      "MagHeadFail",
                                                 "UseIccCard", "TapCardDetected", "ManualPanEntry"};
constexpr const char* kDisplayTextNames[] = {"APPROVED",
                                             "CALL_YOUR_BANK",
                                             "DECLINED",
                                             "ENTER_AMOUNT",
                                             "ENTER_PIN",
                                             "INCORRECT_PIN",
                                             "INSERT_CARD",
                                             "NOT_ACCEPTED",
                                             "PIN_OK",
                                             "PLEASE_WAIT",
                                             "REMOVE_CARD",
                                             "USE_MAG_STRIPE",
                                             "TRY_AGAIN",
                                             "REFER_TO_YOUR_PAYMENT_DEVICE",
                                             "TRANSACTION_TERMINATED",
                                             "PROCESSING",
                                             "LAST_PIN_TRY",
                                             "SELECT_ACCOUNT",
                                             "PRESENT_CARD",
                                             "APPROVED_PLEASE_SIGN",
                                             "PRESENT_CARD_AGAIN",
                                             "AUTHORISING",
                                             "INSERT_SWIPE_OR_TRY_ANOTHER_CARD",
                                             "INSERT_OR_SWIPE_CARD",
                                             "MULTIPLE_CARDS_DETECTED",
                                             "TIMEOUT",
                                             "APPLICATION_EXPIRED",
                                             "FINAL_CONFIRM",
                                             "SHOW_THANK_YOU",
                                             "PIN_TRY_LIMIT_EXCEEDED",
                                             "NOT_ICC_CARD",
                                             "CARD_INSERTED",
                                             "CARD_REMOVED",
                                             "NO_EMV_APPS"};
constexpr const char* kTransactionResultNames[] = {"Approved",
                                                   "Terminated",
                                                   "Declined",
                                                   "CanceledOrTimeout",
                                                   "CapkFail",
                                                   "NotIcc",
                                                   "CardBlocked",
                                                   "DeviceError",
                                                   "SelectApplicationFail",
                                                   "CardNotSupported",
                                                   "MissingMandatoryData",
                                                   "NoEmvApps",
                                                   "InvalidIccData",
                                                   "ConditionsOfUseNotSatisfied",
                                                   "ApplicationBlocked",
                                                   "IccCardRemoved",
                                                   "CardSchemeNotMatched",
                                                   "Canceled",
                                                   "Timeout"};
constexpr const char* kNfcNames[] = {
    "WaitingForCard", "WaitingCardRemoval", "CardDetected",        "CardRemoved",
    "Timeout",        "CardNotSupported",   "MultipleCardDetected"};
constexpr const char* kPrintNames[] = {"Success", "NoPaperOrCoverOpened", "WrongPrinterCommand", "Overheat",
                                       "PrinterError"};
constexpr const char* kTerminalSettingNames[] = {"Success",
                                                 "InvalidTlvFormat",
                                                 "TagNotFound",
                                                 "InvalidLength",
                                                 "BootLoaderNotSupported",
                                                 "TagNotAllowedToAccess",
                                                 "TagNotWrittenCorrectly",
                                                 "InvalidValue"};
constexpr const char* kAccountSelectionNames[] = {"Success", "Canceled", "Timeout", "InvalidSelection"};
constexpr const char* kVasNames[] = {
    "Success",       "VASDataNotFound",       "VASDataNotActivated", "UserInterventionRequired",
    "IncorrectData", "UnsupportedAppVersion", "NonVASCardDetected"};
constexpr const char* kDisplayPromptNames[] = {"ConfirmButtonPressed", "CancelButtonPressed",
                                               "CancelledByCommand", "ButtonConfirmationTimeout",
                                               "DisplayEnd"};

// A dictionary value as an unsigned public value; what is not a non-negative integer is out of every
// range.
std::uint64_t asPublic(const vplatform::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i < 0 ? UINT64_MAX : static_cast<std::uint64_t>(i);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return UINT64_MAX;
}

}  // namespace

std::int32_t KespaEnumConversion::convertToGlobalEnum_TransactionType(std::uint64_t value) {
    return value <= 8 ? 102 + static_cast<std::int32_t>(value) : 102;
}

std::int32_t KespaEnumConversion::convertToGlobalEnum_CurrencyCharacter(std::uint64_t value) {
    return value <= 39 ? 158 + static_cast<std::int32_t>(value) : 184;
}

std::int32_t KespaEnumConversion::convertToGlobalEnum_CheckCardMode(std::uint64_t value) {
    return value < std::size(kCheckCardModeToGlobal) ? kCheckCardModeToGlobal[value]
                                                     : EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert;
}

vplatform::Value KespaEnumConversion::convertToGlobalEnum_CurrencyCharacters(const vplatform::Value& array) {
    vplatform::Value out = vplatform::Value::array();
    if (!array.is_array()) return out;
    for (const auto& entry : array) out.push_back(convertToGlobalEnum_CurrencyCharacter(asPublic(entry)));
    return out;
}

std::optional<vplatform::Value> KespaEnumConversion::convertKespaEnumToGlobalEnum(
    const vplatform::Value& input) {
    vplatform::Value out = input.is_object() ? input : vplatform::Value::object();
    if (out.contains("emvOption")) out["emvOption"] = asPublic(out["emvOption"]) == 1 ? 37 : 36;
    if (out.contains("transactionType"))
        out["transactionType"] = convertToGlobalEnum_TransactionType(asPublic(out["transactionType"]));
    out["checkCardMode"] = out.contains("checkCardMode")
                               ? convertToGlobalEnum_CheckCardMode(asPublic(out["checkCardMode"]))
                               : EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrTap;
    if (out.contains("terminalCapabilities")) {
        const auto v = asPublic(out["terminalCapabilities"]);
        out["terminalCapabilities"] = v <= 3 ? 253 + static_cast<std::int32_t>(v) : 253;
    }
    const auto it = out.find("currencyCharacters");
    // Null, an empty array, an empty text or an empty dictionary all count as "no entry".
    const bool hasEntries = it != out.end() && !it->is_null() && !it->empty() &&
                            !(it->is_string() && it->get_ref<const std::string&>().empty());
    if (!hasEntries) {
        out["currencyCharacters"] = vplatform::Value::array({184});
    } else if (!it->is_array()) {
        return std::nullopt;
    } else {
        *it = convertToGlobalEnum_CurrencyCharacters(*it);
    }
    return out;
}

std::optional<std::int32_t> KespaEnumConversion::publicValueOf(std::int64_t globalValue) {
    if (globalValue < 0 || globalValue > kGlobalMax) return std::nullopt;
    for (const auto& row : kGroups) {
        const auto offset = globalValue - row.first;
        if (offset < 0 || offset >= static_cast<std::int64_t>(row.publicValues.size())) continue;
        const auto v = row.publicValues[static_cast<std::size_t>(offset)];
        if (v == N) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::string KespaEnumConversion::getControllerStateString(std::uint64_t v) { return nameOf(kStateNames, v); }
std::string KespaEnumConversion::getConnectionModeString(std::uint64_t v) {
    return nameOf(kConnectionModeNames, v);
}
std::string KespaEnumConversion::getErrorTypeString(std::uint64_t v) { return nameOf(kErrorTypeNames, v); }
std::string KespaEnumConversion::getBatteryStatusString(std::uint64_t v) { return nameOf(kBatteryNames, v); }
std::string KespaEnumConversion::getCheckCardModeString(std::uint64_t v) {
    return nameOf(kCheckCardModeNames, v);
}
std::string KespaEnumConversion::getCheckCardResultString(std::uint64_t v) {
    return nameOf(kCheckCardResultNames, v);
}
std::string KespaEnumConversion::getDisplayTextString(std::uint64_t v) {
    return nameOf(kDisplayTextNames, v);
}
std::string KespaEnumConversion::getTransactionResultString(std::uint64_t v) {
    return nameOf(kTransactionResultNames, v);
}
std::string KespaEnumConversion::getNfcDetectCardResultString(std::uint64_t v) {
    return nameOf(kNfcNames, v);
}
std::string KespaEnumConversion::getPrintResultString(std::uint64_t v) { return nameOf(kPrintNames, v); }
std::string KespaEnumConversion::getTerminalSettingStatusString(std::uint64_t v) {
    return nameOf(kTerminalSettingNames, v);
}
std::string KespaEnumConversion::getAccountSelectionResultString(std::uint64_t v) {
    return nameOf(kAccountSelectionNames, v);
}
std::string KespaEnumConversion::getVASResultString(std::uint64_t v) { return nameOf(kVasNames, v); }
std::string KespaEnumConversion::getDisplayPromptResultString(std::uint64_t v) {
    return nameOf(kDisplayPromptNames, v);
}

}  // namespace draviton
