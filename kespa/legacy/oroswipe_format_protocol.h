/*
 * Gives each row of the command table a compile-time name constant and declares the class through
 * which the rows are looked up. A constant can be turned into the ID for the line, and a received
 * ID into a name to compare with these constants. Names are matched as text, so a constant must
 * equal its row in the .cpp letter for letter; a mismatch still builds, and idOf then yields
 * nothing. A new command therefore needs a row, a constant and a new array size.
 */
#pragma once

// The command table of the old OroSwipe protocol: every command name ("kCmdSet_" + command + "_0x" +
// the one-byte ID) and its ID. Host commands have even IDs, the reader's answers odd ones; 0xF1 is
// the acknowledgement both ways, and 0x87 is the one ID with two names.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kespa/legacy/legacy_command_table.h"
#include "platform/core/value.h"

namespace draviton {

namespace oroswipe_cmd {
inline constexpr std::string_view kAck = "kCmdSet_Ack_0xF1";
inline constexpr std::string_view kCheckCard = "kCmdSet_CheckCardStatus_0x7A";
// Constants that end in Result or Request name odd IDs, which come from the reader: 0x7B here
// answers the 0x7A above.
inline constexpr std::string_view kCheckCardResult = "kCmdSet_CheckCardStatus_0x7B";
inline constexpr std::string_view kCancelCheckCard = "kCmdSet_CancelCheckCard_0x7E";
inline constexpr std::string_view kStartEmv = "kCmdSet_StartEMV_0x86";
inline constexpr std::string_view kStartEmvResult = "kCmdSet_StartEMVResult_0x87";
// Works from name to ID only: idOf gives 0x87, but nameOf(0x87) gives the name above, so comparing
// a received frame's name with this constant does not match.
inline constexpr std::string_view kStartEmvWithData = "kCmdSet_StartEmvWithOtherData_0x87";
inline constexpr std::string_view kSetAmount = "kCmdSet_SetAmount_0x04";
inline constexpr std::string_view kSetAmountRequest = "kCmdSet_SetAmount_0x05";
inline constexpr std::string_view kSelectApplication = "kCmdSet_SelectApplicationList_0x06";
// Same stem as the constant above; only the suffix, 0x07 against 0x06, tells the reader's list
// from the host's choice, so the two are easy to swap.
inline constexpr std::string_view kSelectApplicationList = "kCmdSet_SelectApplicationList_0x07";
inline constexpr std::string_view kEnteringPin = "kCmdSet_EnteringPin_0x0A";
inline constexpr std::string_view kEnteringPinRequest = "kCmdSet_EnteringPin_0x0B";
inline constexpr std::string_view kConnectivity = "kCmdSet_RequestCheckOnlineConnectivity_0x0C";
inline constexpr std::string_view kConnectivityRequest = "kCmdSet_RequestCheckOnlineConnectivity_0x0D";
inline constexpr std::string_view kGetDataFromServer = "kCmdSet_GetDataFromServer_0x12";
inline constexpr std::string_view kOnlineProcess = "kCmdSet_onRequestOnlineProcess_0x0F";
inline constexpr std::string_view kAuthorisation = "kCmdSet_onRequestAuthorisation_0x95";
inline constexpr std::string_view kFinancialTransaction = "kCmdSet_onRequestFinancialTransaction_0x97";
inline constexpr std::string_view kReferral = "kCmdSet_Referral_0x1C";
inline constexpr std::string_view kReferralRequest = "kCmdSet_Referral_0x1D";
inline constexpr std::string_view kTerminalTime = "kCmdSet_TerminalTime_0x80";
inline constexpr std::string_view kTerminalTimeRequest = "kCmdSet_TerminalTime_0x81";
inline constexpr std::string_view kFinalConfirm = "kCmdSet_FinalConfirm_0x24";
inline constexpr std::string_view kFinalConfirmRequest = "kCmdSet_FinalConfirm_0x25";
inline constexpr std::string_view kVerifyID = "kCmdSet_VerifyID_0x44";
inline constexpr std::string_view kVerifyIDRequest = "kCmdSet_VerifyID_0x45";
inline constexpr std::string_view kTransactionResult =
    "kCmdSet_OutputEmvDevice3_GlobalEnum_TransactionResult_0x11";
inline constexpr std::string_view kBatchDataCapture = "kCmdSet_BatchDataCapture_0x15";
inline constexpr std::string_view kTransactionLog = "kCmdSet_TransactionLog_0x17";
inline constexpr std::string_view kReversalData = "kCmdSet_ReversalData_0x19";
inline constexpr std::string_view kRequestAdvice = "kCmdSet_RequestAdvice_0x1B";
inline constexpr std::string_view kDisplayMessage = "kCmdSet_DisplayMessage_0x21";
// The one name without 0x before its ID. Code that cut the ID out of the text after "_0x" would
// miss it, so take IDs from the table.
inline constexpr std::string_view kClearDisplayMessage = "kCmdSet_ClearDisplayMessage_23";
inline constexpr std::string_view kFailureMessage = "kCmdSet_onReturnFailureMessage_0x4D";
inline constexpr std::string_view kPowerDown = "kCmdSet_PowerDown_0x4E";
inline constexpr std::string_view kFinancialConfirmation =
    "kCmdSet_onReturnFinancialConfirmationMessage_0x93";
inline constexpr std::string_view kGetDeviceInfo = "kCmdSet_GetDeviceInfo_0x08";
inline constexpr std::string_view kDeviceInfo = "kCmdSet_GetDeviceInfo_0x09";
inline constexpr std::string_view kGetKsn = "kCmdSet_getKsn_0x2A";
inline constexpr std::string_view kKsn = "kCmdSet_getKsn_0x2B";
inline constexpr std::string_view kGetEmvCardData = "kCmdSet_getEmvCardData_0x2C";
inline constexpr std::string_view kEmvCardData = "kCmdSet_getEmvCardData_0x2D";
inline constexpr std::string_view kEncryptPin = "kCmdSet_encryptPin_0x40";
inline constexpr std::string_view kEncryptPinResult = "kCmdSet_encryptPin_0x41";
inline constexpr std::string_view kEncryptData = "kCmdSet_encryptData_0x42";
inline constexpr std::string_view kEncryptDataResult = "kCmdSet_encryptData_0x43";
inline constexpr std::string_view kPowerOnIcc = "kCmdSet_PowerOnIcc_0x26";
inline constexpr std::string_view kPowerOnIccResult = "kCmdSet_PowerOnIcc_0x27";
inline constexpr std::string_view kPowerOffIcc = "kCmdSet_PowerOffIcc_0x28";
inline constexpr std::string_view kPowerOffIccResult = "kCmdSet_PowerOffIcc_0x29";
inline constexpr std::string_view kApduSend = "kCmdSet_APDU_Send_0x78";
inline constexpr std::string_view kApduReceive = "kCmdSet_APDU_Receive_0x79";
inline constexpr std::string_view kExchangeApdu = "kCmdSet_ExchangeApdu_0x76";
inline constexpr std::string_view kExchangeApduResult = "kCmdSet_ExchangeApdu_0x77";
inline constexpr std::string_view kUpdateTerminalSetting = "kCmdSet_UpdateTerminalSetting_0x46";
inline constexpr std::string_view kUpdateTerminalSettingResult = "kCmdSet_UpdateTerminalSetting_0x47";
inline constexpr std::string_view kReadTerminalSetting = "kCmdSet_ReadTerminalSetting_0x48";
inline constexpr std::string_view kReadTerminalSettingResult = "kCmdSet_ReadTerminalSetting_0x49";
inline constexpr std::string_view kInit = "kCmdSet_Init_0x50";
inline constexpr std::string_view kInitResult = "kCmdSet_Init_0x51";
inline constexpr std::string_view kGetCAPKList = "kCmdSet_CAPK_getCAPKList_0x60";
// The key list has ID 0x61 here, while the OroPad reader sends its list under 0x6F, so IDs cannot
// be carried over from the other protocol.
inline constexpr std::string_view kCAPKList = "kCmdSet_CAPK_getCAPKList_0x61";
inline constexpr std::string_view kGetCAPKDetail = "kCmdSet_CAPK_getCAPKDetail_0x64";
inline constexpr std::string_view kCAPKDetail = "kCmdSet_CAPK_getCAPKDetail_0x65";
inline constexpr std::string_view kFindCAPKLocation = "kCmdSet_CAPK_findCAPKLocation_0x66";
inline constexpr std::string_view kCAPKLocation = "kCmdSet_CAPK_findCAPKLocation_0x67";
inline constexpr std::string_view kUpdateCAPK = "kCmdSet_CAPK_updateCAPK_0x68";
inline constexpr std::string_view kUpdateCAPKResult = "kCmdSet_CAPK_updateCAPK_0x69";
// The report commands have the CAPK_ part in their table names too, though these constants leave
// it out.
inline constexpr std::string_view kGetEmvReportList = "kCmdSet_CAPK_getEmvReportList_0x6A";
inline constexpr std::string_view kEmvReportList = "kCmdSet_CAPK_getEmvReportList_0x6B";
inline constexpr std::string_view kGetEmvReport = "kCmdSet_CAPK_getEmvReport_0x6C";
inline constexpr std::string_view kEmvReport = "kCmdSet_CAPK_getEmvReport_0x6D";
}  // namespace oroswipe_cmd

// Supplies the rows to the shared lookup base. The class is its own template argument, which lets
// the base reach these static members without a virtual call, and a lookup needs no object of the
// class. Row comes from that base and must be the same type as the LegacyCommandRow used in the
// .cpp, or returning the array by reference would not compile.
class EmvDevice3_EmvSwOldProtocl_FormatProtocol
    : public LegacyFormatProtocolOf<EmvDevice3_EmvSwOldProtocl_FormatProtocol> {
  public:
    // The table in its own order; a received 0x87 takes the first of its two names, the start-EMV
    // result.
    static const std::array<Row, 73>& rows();
    // The same rows in lookup form: name to ID, ID to name, or a dictionary keyed by name, which
    // keeps both names of 0x87.
    static const LegacyCommandTable& table();
};

}  // namespace draviton
