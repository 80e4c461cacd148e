/*
 * Turns the hex text of the reader's status tags into error types, messages, flags and status
 * codes, and pairs a received message with the acknowledgement the host sends back. The answers
 * come from constant tables searched by name or number, with hexNumber as the shared parser for
 * the numeric tags. Text that cannot be parsed falls back to a default instead of raising an
 * error: a device error becomes code 0, a terminal status becomes nullopt. The functions keep no
 * state, so they can be called in any order.
 */
#include "kespa/controller/model/emv_device3_device_status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton::emv3_status {

namespace {

struct DeviceError {
    // Written in decimal here, while the tag carries hex: row 73 is found by a DF822D of "49".
    std::int32_t code;
    const char* text;
    std::int32_t type;
};

constexpr std::int32_t kInput = EmvDevice3_GlobalEnum_ErrorType_InvalidInput;

// Codes 75 and 76 have no row, so the search has to go by code: indexing with code - 1 would be
// right up to 74 and two rows off from 77 on. The array size must change together with the rows.
// Too many rows do not compile, but too few leave zeroed ones with code 0 and a null text, and
// code 0 is what unreadable input is turned into.
constexpr std::array<DeviceError, 80> kDeviceErrors{{
    {1, "No Encrypted Method", kInput},
    {2, "No Initial Vector", kInput},
    {3, "No Raw Data", kInput},
    {4, "No Key Index", kInput},
    {5, "No Random Number", kInput},
    {6, "No Encrypted Key", kInput},
    {7, "Encrypted Key Wrong Length", kInput},
    {8, "Padding and Encryption Algorithm not Match", kInput},
    {9, "Encrypted Key Wrong KCV", kInput},
    {10, "Initial Vector Wrong Length", kInput},
    {11, "Working Key Wrong Length", kInput},
    {12, "Random Number Wrong Length", kInput},
    {13, "No order ID", kInput},
    {14, "Order ID Wrong Length", kInput},
    {15, "Unknown Input Error", kInput},
    {16, "Encrypted Data Key Wrong Length", kInput},
    {17, "Encrypted PIN Key Wrong Length", kInput},
    {18, "Encrypted MAC Key Wrong Length", kInput},
    {19, "Encrypted Data Key Wrong KCV", kInput},
    {20, "Encrypted PIN Key Wrong KCV", kInput},
    {21, "Encrypted MAC Key Wrong KCV", kInput},
    {22, "No Encrypted Data Key", kInput},
    {23, "No Encrypted PIN Key", kInput},
    {24, "No Encrypted MAC Key", kInput},
    {25, "No Check Card Mode", kInput},
    {26, "PIN Block Wrong Length", kInput},
    {27, "PAN Wrong Length", kInput},
    {28,
     "PIN entry cannot be enabled. Please check the PAN is in swipe card data before calling "
     "startPinEntry.",
     kInput},
    {29, "startPinEntry has to be called within 1s after onReturnCheckCardResult.", kInput},
    {30, "Command Disabled", kInput},
    {31, "Card Scheme Not Match", kInput},
    {32, "Raw Data Wrong Length", kInput},
    {33, "Integrity Check Failed", kInput},
    {34, "I/O Error", kInput},
    {35, "Protocol Error", kInput},
    {36, "No NFC Tag Card Detected", kInput},
    {37, "Unknown NFC Tag Type", kInput},
    {38, "Access Denied", kInput},
    {39, "Packet Buffer Overflow", kInput},
    {40, "End of File", kInput},
    {41, "Out of Memory", kInput},
    {42, "Function Not Support", kInput},
    {43, "MIFARE Authentication Error", kInput},
    {44, "No CAPK Location", kInput},
    {45, "CAPK Location >= 50", kInput},
    {46, "No CAPK RID", kInput},
    {47, "CAPK RID Length != 5", kInput},
    {48, "No CAPK Index", kInput},
    {49, "CAPK Index = 0", kInput},
    {50, "No CAPK Exponent", kInput},
    {51, "Invalid CAPK Exponent", kInput},
    {52, "No CAPK Size", kInput},
    {53, "CAPK Size = 0", kInput},
    {54, "No CAPK Modulus", kInput},
    {55, "CAPK Size not match Modulus", kInput},
    {56, "CAPK Modulus > 248 bytes", kInput},
    {57, "No CAPK Checksum", kInput},
    {58, "CAPK Checksum Length != 20", kInput},
    {59, "CAPK Checksum Not Match", kInput},
    {60, "No LED Index", kInput},
    {61, "Invalid LED Index", kInput},
    {62, "No LED Mode", kInput},
    {63, "Invalid LED Mode", kInput},
    {64, "No LED Control Duration", kInput},
    {65, "Invalid LED Control Duration", kInput},
    {66, "No ON interval for flashing LED", kInput},
    {67, "Invalid ON interval for flashing LED", kInput},
    {68, "No OFF interval for flashing LED", kInput},
    {69, "Invalid OFF interval for flashing LED", kInput},
    {70, "LED Control Duration not match the flashing ON-OFF Interval.", kInput},
    {71, "No LED settings specifed", kInput},
    {72, "Input amount", kInput},
    {73, "Invalid function in current connection mode",
     EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInCurrentConnectionMode},
    {74, "Cannot start a new transaction within 30s of the last transaction.",
     EmvDevice3_GlobalEnum_ErrorType_PCIError},
    {77, "Invalid VAS mode", kInput},
    {78, "Invalid VAS merchant URL", kInput},
    {79, "Hardware cannot support swipe and tap at the same time.", kInput},
    {80, "Invalid amount input type", kInput},
    {81, "Invalid QR code data", kInput},
    {82, "Unknown error", EmvDevice3_GlobalEnum_ErrorType_Unknown},
}};

// Received name on the left, answer on the right. In these rows the hex at the end of the answer's
// name is the received one plus 8001, for example 0230 and 8231, which helps when checking a new
// row. Whole names are compared, so a row has to spell the received name as the command table
// does.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kHostAcks{{
    {"DeviceCmd_RequestDisplayText_0x0008", "HostAck_RequestDisplayTextAck_0x8009"},
    {"DeviceCmd_DeviceRequestCard_0x023E", "HostAck_DeviceRequestCard_0x823F"},
    {"DeviceResult_GetEmvCardData_0x0230", "HostAck_GetEmvCardData_0x8231"},
    {"DeviceResult_GetEmvCardBalance_0x0276", "HostAck_GetEmvCardBalance_0x8277"},
    {"DeviceResult_GetEmvTransactionLog_0x027A", "HostAck_GetEmvTransactionLog_0x827B"},
    {"DeviceResult_GetEmvLoadLog_0x027E", "HostAck_GetEmvLoadLog_0x827F"},
    {"DeviceResult_GetPhoneNumber_0x023C", "HostAck_GetPhoneNumber_0x823D"},
    {"DeviceResult_ReturnCheckCardResult_0x0102", "HostAck_ReturnCheckCardResult_0x8103"},
    {"DeviceCmd_RequestSetAmount_0x0240", "HostAck_RequestSetAmount_0x8241"},
    {"DeviceCmd_ReturnAmountResult_0x0204", "HostAck_ReturnAmountResult_0x8205"},
    {"DeviceCmd_ReturnAmountConfirmResult_0x0208", "HostAck_ReturnAmountConfirmResult_0x8209"},
    {"DeviceCmd_RequestTerminalTime_0x0110", "HostAck_RequestTerminalTime_0x8111"},
    {"DeviceCmd_RequestSelectApplication_0x020A", "HostAck_RequestSelectApplication_0x820B"},
    {"DeviceCmd_RequestPinEntry_0x0212", "HostAck_RequestPinEntry_0x8213"},
    {"DeviceResult_ReturnPinEntryResult_0x0106", "HostAck_ReturnPinEntryResult_0x8107"},
    {"DeviceResult_ReturnPinEntryResult_0x0210", "HostAck_ReturnPinEntryResult_0x8211"},
    {"DeviceCmd_RequestVerifyID_0x0232", "HostAck_RequestVerifyID_0x8233"},
    {"DeviceCmd_RequestFinalConfirm_0x0228", "HostAck_RequestFinalConfirm_0x8229"},
    {"DeviceCmd_LargeEmvData_0x0248", "HostAck_LargeEmvData_0x8249"},
    {"DeviceCmd_ReturnTransactionResult_0x0226", "HostAck_ReturnTransactionResult_0x8227"},
    {"DeviceCmd_DeviceRequestPrintData_0x010A", "HostAck_DeviceRequestPrintData_0x810B"},
    {"DeviceCmd_PrintResult_0x010C", "HostAck_PrintResult_0x810D"},
    {"DeviceCmd_PrintDataEnd_0x0118", "HostAck_PrintDataEnd_0x8119"},
    {"DeviceResult_EncryptData_0x0112", "HostAck_EncryptData_0x8113"},
    {"DeviceCmd_RequestPanConfirm_0x004C", "HostAck_RequestPanConfirm_0x804D"},
    {"DeviceCmd_RequestPanConfirmResult_0x004E", "HostAck_RequestPanConfirmResult_0x804F"},
}};

// Searched after kHostAcks. The plus 8001 pattern holds here too except for the debug message,
// where 012C is answered with 8009, so an answer has to be looked up and cannot be computed from
// the ID.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMoreHostAcks{{
    {"DeviceCmd_NFC_New_nfcDetectCardResult_0x0266", "HostAck_NFC_New_nfcDetectCardResult_0x8267"},
    {"DeviceCmd_NFC_onReturnVASResult_0x0128", "HostAck_NFC_onReturnVASResult_0x8129"},
    {"DeviceCmd_onRequestStartEmv_0x012A", "HostAck_onRequestStartEmv_0x812B"},
    {"DeviceResult_FirmwareReturnDebugMessage_0x012C", "HostAck_FirmwareReturnDebugMessage_0x8009"},
    {"DeviceCmd_onPowerButtonPressed_0x030A", "HostAck_onPowerButtonPressed_0x830B"},
    {"DeviceCmd_onDeviceReset_0x030C", "HostAck_onDeviceReset_0x830D"},
    {"DeviceCmd_onPowerDown_0x030E", "HostAck_onPowerDown_0x830F"},
    {"DeviceCmd_onEnterStandbyMode_0x0314", "HostAck_onEnterStandbyMode_0x8315"},
    {"DeviceCmd_DeviceRequestForceDisconnect_0x0310", "HostAck_DeviceRequestForceDisconnect_0x8311"},
    {"DeviceCmd_onReturnAccountSelectionResult_0x0132", "HostAck_onReturnAccountSelectionResult_0x8133"},
    {"DeviceCmd_onReturnDisplayPromptResult_0x0136", "HostAck_onReturnDisplayPromptResult_0x8137"},
}};

// Independent of the acknowledgement tables: the EncryptData, nfcDetectCardResult and
// onReturnVASResult names stand in both, so being exempt here says nothing about whether an
// acknowledgement is due.
constexpr std::array<std::string_view, 6> kExempt{
    "DeviceResult_EncryptPin_0x0237",
    "DeviceResult_EncryptData_0x0112",
    "DeviceCmd_NFC_New_nfcDetectCardResult_0x0266",
    "DeviceResult_NFC_New_nfcDataExchange_0x0265",
    "DeviceCmd_NFC_onReturnVASResult_0x0128",
    "DeviceResult_onReturnControlLEDResult_0x0317",
};

// A hex text as a number; nullopt when it is empty, not hex, or wider than 32 bits.
std::optional<std::uint32_t> hexNumber(std::string_view hex) {
    // Eight digits are the most that fit 32 bits. Longer text is refused even when leading zeros
    // would keep its value small.
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    // from_chars stops at the first character that is no hex digit and still reports success, so
    // the end has to be compared as well. "0x10" parses as 0 and stops at the x, "4G" stops after
    // the 4, and both give nullopt.
    if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
    return value;
}

}  // namespace

vplatform::Value decodeErrorStatus_DF822DAdditionalInfoTagValue(std::string_view df822d,
                                                                const std::optional<std::string>& df827c) {
    // Empty or unreadable text becomes code 0, which no row carries, so the message then starts
    // with "Error Code 0 - Unknown error".
    const auto code = hexNumber(df822d).value_or(0);
    std::string text = "Unknown error";
    std::int32_t type = EmvDevice3_GlobalEnum_ErrorType_Unknown;
    const auto* row = std::find_if(kDeviceErrors.begin(), kDeviceErrors.end(), [code](const DeviceError& e) {
        return e.code == static_cast<std::int32_t>(code);
    });
    if (row != kDeviceErrors.end()) {
        text = row->text;
        type = row->type;
    }
    std::string suffix;
    // DF827C is read as two one-byte lengths, key first and KCV second, and digits after the
    // fourth are ignored. "1003" gives 16 and 3. A shorter value adds no suffix, and a pair that
    // is not hex counts as 0.
    if (df827c && df827c->size() >= 4) {
        const auto keyLength = hexNumber(std::string_view(*df827c).substr(0, 2)).value_or(0);
        const auto kcvLength = hexNumber(std::string_view(*df827c).substr(2, 2)).value_or(0);
        // Puts one full stop between text and bracket: the text of code 29 already ends with one,
        // that of code 9 does not. Code 9 with "1003" gives "Error Code 9 - Encrypted Key Wrong
        // KCV. (Expected key length is 16 byte. Expected KCV length is 3 byte.)".
        suffix = (text.ends_with('.') ? "" : ".") + std::string(" (Expected key length is ") +
                 std::to_string(keyLength) + " byte. Expected KCV length is " + std::to_string(kcvLength) +
                 " byte.)";
    }
    return vplatform::Value{{"errorType", type},
                            {"errorMessage", "Error Code " + std::to_string(code) + " - " + text + suffix}};
}

// Compares text and not a number, so "0", "0000" and an empty value are false.
bool getBoolTagValue_DF35_DE(std::string_view hex) { return hex == "00"; }

std::optional<std::int32_t> terminalSettingStatus(std::string_view hex) {
    // The position is the reader's value and the entry is the status reported for it. The -1 holds
    // the place of value 6; without it 7 and 8 would shift onto the wrong statuses.
    static constexpr std::array<std::int32_t, 9> kStatuses{
        EmvDevice3_GlobalEnum_TerminalSettingStatus_Success,
        EmvDevice3_GlobalEnum_TerminalSettingStatus_TagNotFound,
        EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidLength,
        EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidTlvFormat,
        EmvDevice3_GlobalEnum_TerminalSettingStatus_BootLoaderNotSupported,
        EmvDevice3_GlobalEnum_TerminalSettingStatus_TagNotAllowedToAccess,
        -1,
        EmvDevice3_GlobalEnum_TerminalSettingStatus_TagNotWrittenCorrectly,
        EmvDevice3_GlobalEnum_TerminalSettingStatus_InvalidValue,
    };
    const auto value = hexNumber(hex);
    // The range test must come before the lookup, as || stops at the first true condition. "08"
    // gives InvalidValue; "06" hits the -1 and "09" lies past the end, so both give nullopt.
    if (!value || *value >= kStatuses.size() || kStatuses[*value] < 0) return std::nullopt;
    return kStatuses[*value];
}

// The result views a string literal, so it stays valid however long the caller keeps it. An
// unknown name and an empty one both give an empty view.
std::string_view hostAckFor(std::string_view receivedName) {
    if (receivedName.empty()) return {};
    for (const auto& [received, ack] : kHostAcks)
        if (received == receivedName) return ack;
    for (const auto& [received, ack] : kMoreHostAcks)
        if (received == receivedName) return ack;
    return {};
}

bool isExemptFromSharedDeviceError(std::string_view receivedName) {
    return std::find(kExempt.begin(), kExempt.end(), receivedName) != kExempt.end();
}

// The tag is accepted but left out of the text, which shows the value alone: "07" gives "Received
// unknown status (07), please update API."
std::string getErrorMessage_UnknownStatusTagValue(std::string_view, std::string_view value) {
    return "Received unknown status (" + std::string(value) + "), please update API.";
}

std::string getErrorMessage_MissingMandatoryTag(std::string_view tag) {
    return "Missing command data (" + std::string(tag) + "), please update API and firmware.";
}

}  // namespace draviton::emv3_status
