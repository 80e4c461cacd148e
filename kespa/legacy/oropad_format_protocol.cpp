/*
 * Holds the fixed list that ties each command name of this protocol to its one-byte ID, and
 * answers lookups in both directions. The rows are compile-time constants, and one
 * LegacyCommandTable built over them serves the dictionary, name and ID queries, so these cannot
 * drift apart. Sending code goes from a name to an ID; receiving code goes from an ID to a name,
 * which loses information where rows share an ID. Nothing here changes after start-up, so lookups
 * need no lock and no set-up call.
 */
#include "kespa/legacy/oropad_format_protocol.h"

namespace draviton {

namespace {
// Row order matters only among rows with the same ID, since the first of them names a received ID:
// 0x66 reads as StartUp, not as findCAPKLocation, and 0x90 as KeyInjection, not as OTA. Keep those
// groups in order when adding rows. The ID comes from the second column and is not to be parsed
// from the name: ClearDisplayMessage ends in "_23" without "0x", and testCommandFormat ends in
// "_0xXX" but carries 0x08. One row more than kRowCount does not compile, so raise that constant
// together with the list.
constexpr std::array<EmvDevice3_WPOldProtocl_FormatProtocol::Row,
                     EmvDevice3_WPOldProtocl_FormatProtocol::kRowCount>
    kOroPadCmdRows{{
        {"kCmdSet_Ack_0xF1", 0xF1},
        {"kCmdSet_CheckCardStatus_0x7A", 0x7A},
        {"kCmdSet_CheckCardStatus_0x7B", 0x7B},
        {"kCmdSet_StartEMV_0x86", 0x86},
        {"kCmdSet_StartEMVResult_0x87", 0x87},
        {"kCmdSet_SetAmount_0x04", 0x04},
        {"kCmdSet_SetAmount_0x05", 0x05},
        {"kCmdSet_SelectApplicationList_0x06", 0x06},
        {"kCmdSet_SelectApplicationList_0x07", 0x07},
        {"kCmdSet_EnteringPin_0x0A", 0x0A},
        {"kCmdSet_EnteringPin_0x0B", 0x0B},
        {"kCmdSet_RequestCheckOnlineConnectivity_0x0D", 0x0D},
        {"kCmdSet_RequestCheckOnlineConnectivity_0x0C", 0x0C},
        {"kCmdSet_onRequestOnlineProcess_0x0F", 0x0F},
        {"kCmdSet_GetDataFromServer_0x12", 0x12},
        {"kCmdSet_BatchDataCapture_0x15", 0x15},
        {"kCmdSet_TransactionLog_0x17", 0x17},
        {"kCmdSet_ReversalData_0x19", 0x19},
        {"kCmdSet_RequestAdvice_0x1B", 0x1B},
        {"kCmdSet_Referral_0x1D", 0x1D},
        {"kCmdSet_Referral_0x1C", 0x1C},
        {"kCmdSet_OutputTransactionResult_0x11", 0x11},
        {"kCmdSet_PowerDown_0x4E", 0x4E},
        {"kCmdSet_TerminalTime_0x81", 0x81},
        {"kCmdSet_TerminalTime_0x80", 0x80},
        {"kCmdSet_DisplayMessage_0x21", 0x21},
        {"kCmdSet_ClearDisplayMessage_23", 0x23},
        {"kCmdSet_GetDeviceInfo_0x08", 0x08},
        {"kCmdSet_GetDeviceInfo_0x09", 0x09},
        {"kCmdSet_FinalConfirm_0x24", 0x24},
        {"kCmdSet_FinalConfirm_0x25", 0x25},
        {"kCmdSet_AmountConfirm_0x30", 0x30},
        {"kCmdSet_RequestSwipeOrInsertCard_0x32", 0x32},
        {"kCmdSet_EnteringPinForSwipeCard_0x70", 0x70},
        {"kCmdSet_EnteringPinForSwipeCard_0x71", 0x71},
        {"kCmdSet_PinEntryResult_0x33", 0x33},
        {"kCmdSet_PowerOff_0x34", 0x34},
        {"kCmdSet_ForceDisconnectBT_0x60", 0x60},
        {"kCmdSet_RequestInsertCard_0x35", 0x35},
        {"kCmdSet_CancelCheckCard_0x7E", 0x7E},
        {"kCmdSet_ActiveSetAmount_0x7C", 0x7C},
        {"kCmdSet_StartUp_0x55", 0x55},
        {"kCmdSet_StartUp_0x66", 0x66},
        {"kCmdSet_KeyInjection_0x90", 0x90},
        {"kCmdSet_KeyInjection_0x91", 0x91},
        {"kCmdSet_OTA_0x90", 0x90},
        {"kCmdSet_OTA_0x91", 0x91},
        {"kCmdSet_InjectSessionKey_0x90", 0x90},
        {"kCmdSet_InjectSessionKey_0x91", 0x91},
        {"kCmdSet_UpdateTerminalSetting_0x46", 0x46},
        {"kCmdSet_UpdateTerminalSetting_0x47", 0x47},
        {"kCmdSet_ReadTerminalSetting_0x48", 0x48},
        {"kCmdSet_ReadTerminalSetting_0x49", 0x49},
        {"kCmdSet_GetPhoneNumber_0x72", 0x72},
        {"kCmdSet_GetPhoneNumber_0x73", 0x73},
        {"kCmdSet_CancelGetPhoneNumber_0x74", 0x74},
        {"kCmdSet_getEmvCardData_0x2C", 0x2C},
        {"kCmdSet_getEmvCardData_0x2D", 0x2D},
        {"kCmdSet_encryptData_0x42", 0x42},
        {"kCmdSet_encryptData_0x43", 0x43},
        {"kCmdSet_StartSwipe_0xFA", 0xFA},
        {"kCmdSet_Init_0x50", 0x50},
        {"kCmdSet_Init_0x51", 0x51},
        {"kCmdSet_Init_0x53", 0x53},
        {"kCmdSet_StartPrintingMode_0x52", 0x52},
        {"kCmdSet_DeviceReturnAmount_0x57", 0x57},
        {"kCmdSet_PrintCommand_0x5E", 0x5E},
        {"kCmdSet_PrintCommand_0x5F", 0x5F},
        {"kCmdSet_EndPrinterOperation_0x5B", 0x5B},
        {"kCmdSet_RequestReceipt_0x59", 0x59},
        {"kCmdSet_EnableInputAmount_0x5C", 0x5C},
        {"kCmdSet_DisableInputAmount_0x5C", 0x5C},
        {"kCmdSet_VerifyID_0x44", 0x44},
        {"kCmdSet_VerifyID_0x45", 0x45},
        {"kCmdSet_onReturnFailureMessage_0x4D", 0x4D},
        {"kCmdSet_onRequestAuthorisation_0x95", 0x95},
        {"kCmdSet_onRequestFinancialTransaction_0x97", 0x97},
        {"kCmdSet_onReturnFinancialConfirmationMessage_0x93", 0x93},
        {"kCmdSet_PowerOnIcc_0x26", 0x26},
        {"kCmdSet_PowerOnIcc_0x27", 0x27},
        {"kCmdSet_PowerOffIcc_0x28", 0x28},
        {"kCmdSet_PowerOffIcc_0x29", 0x29},
        {"kCmdSet_APDU_Send_0x78", 0x78},
        {"kCmdSet_APDU_Receive_0x79", 0x79},
        {"kCmdSet_keyExchange_0xA0", 0xA0},
        {"kCmdSet_keyExchangeResult_0xA1", 0xA1},
        {"kCmdSet_InjectSessionKeyWithData_0xA2", 0xA2},
        {"kCmdSet_InjectSessionKeyWithDataResult_0xA3", 0xA3},
        {"kCmdSet_CAPK_getCAPKList_0x6E", 0x6E},
        {"kCmdSet_CAPK_getCAPKList_0x6F", 0x6F},
        {"kCmdSet_CAPK_getCAPKDetail_0x64", 0x64},
        {"kCmdSet_CAPK_getCAPKDetail_0x65", 0x65},
        {"kCmdSet_CAPK_findCAPKLocation_0x66", 0x66},
        {"kCmdSet_CAPK_findCAPKLocation_0x67", 0x67},
        {"kCmdSet_CAPK_updateCAPK_0x68", 0x68},
        {"kCmdSet_CAPK_updateCAPK_0x69", 0x69},
        {"kCmdSet_CAPK_getEmvReportList_0x6A", 0x6A},
        {"kCmdSet_CAPK_getEmvReportList_0x6B", 0x6B},
        {"kCmdSet_CAPK_getEmvReport_0x6C", 0x6C},
        {"kCmdSet_CAPK_getEmvReport_0x6D", 0x6D},
        {"kCmdSet_testCommandFormat_0xXX", 0x08},
    }};
// Being constexpr, the table is ready before any dynamic initialization, so static objects in
// other source files can use it whatever their start-up order.
constexpr LegacyCommandTable kOroPadCommands{kOroPadCmdRows};
}  // namespace

// The reference points at a constant with static storage, so callers may keep it for the life of
// the program.
const std::array<EmvDevice3_WPOldProtocl_FormatProtocol::Row,
                 EmvDevice3_WPOldProtocl_FormatProtocol::kRowCount>&
EmvDevice3_WPOldProtocl_FormatProtocol::rows() {
    return kOroPadCmdRows;
}

// The object is built on the first call, and the language makes that step thread-safe. The static
// pointer keeps its own reference, so the instance survives even when callers have dropped theirs.
std::shared_ptr<EmvDevice3_WPOldProtocl_FormatProtocol>
EmvDevice3_WPOldProtocl_FormatProtocol::sharedInstance() {
    static const auto instance = std::make_shared<EmvDevice3_WPOldProtocl_FormatProtocol>();
    return instance;
}

const LegacyCommandTable& EmvDevice3_WPOldProtocl_FormatProtocol::table() { return kOroPadCommands; }

// Returned by value, so a caller that edits the dictionary does not alter the table.
vplatform::Value EmvDevice3_WPOldProtocl_FormatProtocol::GetCmdSetDict() const {
    return kOroPadCommands.dictionary();
}

// Not a full inverse of idOf: the name "kCmdSet_OTA_0x90" gives 0x90, but 0x90 leads back to
// "kCmdSet_KeyInjection_0x90".
std::string_view EmvDevice3_WPOldProtocl_FormatProtocol::nameOf(std::uint8_t id) {
    return kOroPadCommands.nameOf(id);
}

// The whole name is the key, suffix included; "kCmdSet_SetAmount" alone matches no row. The result
// is optional, so test it before use.
std::optional<std::uint8_t> EmvDevice3_WPOldProtocl_FormatProtocol::idOf(std::string_view name) {
    return kOroPadCommands.idOf(name);
}

}  // namespace draviton
