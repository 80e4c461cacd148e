/*
 * Lets the driver refer to commands by named constants instead of repeating string literals, and
 * exposes the row table behind them. A constant holds only the name; its ID comes from the
 * matching row when the name is looked up, so constants and rows must be kept in step by hand. The
 * class passes itself to its base template and offers the rows and the lookup table as static
 * functions, so neither needs an instance. The flag-byte constant is separate from the commands
 * and applies to a frame as a whole.
 */
#pragma once

// The command table of the old OroPad protocol: 101 names ("kCmdSet_" + command + "_0x" + the one-byte
// ID) in entry order. Several names share an ID (0x08, 0x5C, 0x66, 0x90, 0x91); a received ID takes
// the first of its names, and the driver tells the others apart by the command it sent.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kespa/legacy/legacy_command_table.h"
#include "platform/core/value.h"

namespace draviton {

// The names the driver uses by itself.
namespace oropad_cmd {
// Each text must equal a row's name character for character, case included (compare
// "getEmvCardData" with "GetDeviceInfo"). The compiler does not check this; a misspelt constant
// still builds and only fails to match at lookup.
inline constexpr std::string_view kAck = "kCmdSet_Ack_0xF1";
// This name and the next differ only in the ID suffix, 0x7A against 0x7B. Swapping them compiles
// and silently selects the other ID, and the same holds for the other pairs below.
inline constexpr std::string_view kCheckCard = "kCmdSet_CheckCardStatus_0x7A";
inline constexpr std::string_view kCheckCardResult = "kCmdSet_CheckCardStatus_0x7B";
inline constexpr std::string_view kStartEmv = "kCmdSet_StartEMV_0x86";
inline constexpr std::string_view kSetAmount = "kCmdSet_SetAmount_0x04";
inline constexpr std::string_view kSetAmountRequest = "kCmdSet_SetAmount_0x05";
// Both texts of this pair say "SelectApplicationList"; the constant without "List" is 0x06 and the
// one with it is 0x07.
inline constexpr std::string_view kSelectApplication = "kCmdSet_SelectApplicationList_0x06";
inline constexpr std::string_view kSelectApplicationList = "kCmdSet_SelectApplicationList_0x07";
inline constexpr std::string_view kEnteringPin = "kCmdSet_EnteringPin_0x0A";
// The table also has a 0x0D row with the same command name; this constant selects 0x0C.
inline constexpr std::string_view kServerConnectivity = "kCmdSet_RequestCheckOnlineConnectivity_0x0C";
inline constexpr std::string_view kOnlineProcess = "kCmdSet_onRequestOnlineProcess_0x0F";
inline constexpr std::string_view kGetDataFromServer = "kCmdSet_GetDataFromServer_0x12";
inline constexpr std::string_view kBatchDataCapture = "kCmdSet_BatchDataCapture_0x15";
inline constexpr std::string_view kTransactionLog = "kCmdSet_TransactionLog_0x17";
inline constexpr std::string_view kReversalData = "kCmdSet_ReversalData_0x19";
inline constexpr std::string_view kRequestAdvice = "kCmdSet_RequestAdvice_0x1B";
inline constexpr std::string_view kReferral = "kCmdSet_Referral_0x1C";
inline constexpr std::string_view kPowerDown = "kCmdSet_PowerDown_0x4E";
inline constexpr std::string_view kTerminalTime = "kCmdSet_TerminalTime_0x80";
inline constexpr std::string_view kDisplayMessage = "kCmdSet_DisplayMessage_0x21";
inline constexpr std::string_view kGetDeviceInfo = "kCmdSet_GetDeviceInfo_0x08";
inline constexpr std::string_view kFinalConfirm = "kCmdSet_FinalConfirm_0x24";
inline constexpr std::string_view kAmountConfirm = "kCmdSet_AmountConfirm_0x30";
inline constexpr std::string_view kPinForSwipeCard = "kCmdSet_EnteringPinForSwipeCard_0x70";
inline constexpr std::string_view kPowerOff = "kCmdSet_PowerOff_0x34";
inline constexpr std::string_view kForceDisconnectBT = "kCmdSet_ForceDisconnectBT_0x60";
inline constexpr std::string_view kCancelCheckCard = "kCmdSet_CancelCheckCard_0x7E";
inline constexpr std::string_view kActiveSetAmount = "kCmdSet_ActiveSetAmount_0x7C";
// StartUp has two rows, 0x55 and 0x66, and this is the second. It shares 0x66 with
// kFindCAPKLocation, and a received 0x66 is named StartUp because that row stands earlier.
inline constexpr std::string_view kStartUp = "kCmdSet_StartUp_0x66";
// This constant and the next two all resolve to 0x90. Code that receives an ID must not expect
// kOta or kInjectSessionKey back from a name lookup, because the key injection row comes first.
inline constexpr std::string_view kKeyInjection = "kCmdSet_KeyInjection_0x90";
inline constexpr std::string_view kOta = "kCmdSet_OTA_0x90";
inline constexpr std::string_view kInjectSessionKey = "kCmdSet_InjectSessionKey_0x90";
inline constexpr std::string_view kUpdateTerminalSetting = "kCmdSet_UpdateTerminalSetting_0x46";
inline constexpr std::string_view kReadTerminalSetting = "kCmdSet_ReadTerminalSetting_0x48";
inline constexpr std::string_view kGetPhoneNumber = "kCmdSet_GetPhoneNumber_0x72";
inline constexpr std::string_view kCancelGetPhoneNumber = "kCmdSet_CancelGetPhoneNumber_0x74";
inline constexpr std::string_view kGetEmvCardData = "kCmdSet_getEmvCardData_0x2C";
inline constexpr std::string_view kEmvCardDataResult = "kCmdSet_getEmvCardData_0x2D";
inline constexpr std::string_view kEncryptData = "kCmdSet_encryptData_0x42";
inline constexpr std::string_view kEncryptDataResult = "kCmdSet_encryptData_0x43";
inline constexpr std::string_view kStartSwipe = "kCmdSet_StartSwipe_0xFA";
inline constexpr std::string_view kInit = "kCmdSet_Init_0x50";
inline constexpr std::string_view kPrintCommand = "kCmdSet_PrintCommand_0x5E";
inline constexpr std::string_view kPrintCommandResult = "kCmdSet_PrintCommand_0x5F";
inline constexpr std::string_view kEndPrinterOperation = "kCmdSet_EndPrinterOperation_0x5B";
inline constexpr std::string_view kRequestReceipt = "kCmdSet_RequestReceipt_0x59";
// Enable and disable both resolve to 0x5C, so the ID alone does not say which was meant; looking
// up 0x5C gives the enable name.
inline constexpr std::string_view kEnableInputAmount = "kCmdSet_EnableInputAmount_0x5C";
inline constexpr std::string_view kDisableInputAmount = "kCmdSet_DisableInputAmount_0x5C";
inline constexpr std::string_view kVerifyID = "kCmdSet_VerifyID_0x44";
inline constexpr std::string_view kFailureMessage = "kCmdSet_onReturnFailureMessage_0x4D";
inline constexpr std::string_view kAuthorisation = "kCmdSet_onRequestAuthorisation_0x95";
inline constexpr std::string_view kFinancialTransaction = "kCmdSet_onRequestFinancialTransaction_0x97";
inline constexpr std::string_view kFinancialConfirmation =
    "kCmdSet_onReturnFinancialConfirmationMessage_0x93";
inline constexpr std::string_view kPowerOnIcc = "kCmdSet_PowerOnIcc_0x26";
inline constexpr std::string_view kPowerOnIccResult = "kCmdSet_PowerOnIcc_0x27";
inline constexpr std::string_view kPowerOffIcc = "kCmdSet_PowerOffIcc_0x28";
inline constexpr std::string_view kPowerOffIccResult = "kCmdSet_PowerOffIcc_0x29";
inline constexpr std::string_view kApduSend = "kCmdSet_APDU_Send_0x78";
inline constexpr std::string_view kKeyExchange = "kCmdSet_keyExchange_0xA0";
inline constexpr std::string_view kInjectSessionKeyWithData = "kCmdSet_InjectSessionKeyWithData_0xA2";
inline constexpr std::string_view kGetCAPKList = "kCmdSet_CAPK_getCAPKList_0x6E";
inline constexpr std::string_view kGetCAPKDetail = "kCmdSet_CAPK_getCAPKDetail_0x64";
inline constexpr std::string_view kFindCAPKLocation = "kCmdSet_CAPK_findCAPKLocation_0x66";
inline constexpr std::string_view kUpdateCAPK = "kCmdSet_CAPK_updateCAPK_0x68";
inline constexpr std::string_view kGetEmvReportList = "kCmdSet_CAPK_getEmvReportList_0x6A";
inline constexpr std::string_view kGetEmvReport = "kCmdSet_CAPK_getEmvReport_0x6C";
// The suffix is literal text, not a number to fill in. The row gives this name 0x08, the ID of
// kGetDeviceInfo, whose row comes first and so names a received 0x08.
inline constexpr std::string_view kTestCommandFormat = "kCmdSet_testCommandFormat_0xXX";
}  // namespace oropad_cmd

// Bits of a frame's flag byte (its "status and resend byte").
namespace oropad_frame {
// The payload is enciphered under the session token.
inline constexpr std::uint8_t kEncipheredMark = 0x40;
}  // namespace oropad_frame

// The base takes this class as its template argument, so it can reach the derived statics without
// virtual calls. Row is also inherited from it.
class EmvDevice3_WPOldProtocl_FormatProtocol
    : public LegacyFormatProtocolOf<EmvDevice3_WPOldProtocl_FormatProtocol> {
  public:
    // Part of the array's type, and so of the return type of rows(); changing it means rebuilding
    // whatever includes this header.
    static constexpr std::size_t kRowCount = 101;
    // Gives the entries in table order, duplicate IDs included, for code that must see more than
    // the first name of an ID.
    static const std::array<Row, kRowCount>& rows();
    static const LegacyCommandTable& table();
};

}  // namespace draviton
