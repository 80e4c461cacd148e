/*
 * Holds the fixed table of messages exchanged with the reader and answers lookups on it in both
 * directions, from name to row or ID and from ID to name. The shared instance builds its indexes
 * from the table when it is first asked for, and the lookups then just read them. Rows are handed
 * out by pointer, so callers such as the timer rules see a row's settings without a copy. Several
 * names may share one ID, so going from ID to name gives the first in table order.
 * extractCommandIDFromCommandIDName stands apart: it works on a name's spelling and consults no
 * index.
 */
#include "kespa/controller/model/emv_device3_format_protocol.h"

#include <unordered_map>
#include <utility>

namespace draviton {

namespace {

// In insertion order. The firmware-update exchange is inserted a second time with the same values;
// that insertion changes nothing and is left out.
constexpr EmvDevice3_CommandRow kCommandTable[] = {
    emv3_row::kCmdSet_BluetoothStartUp_0x55,
    emv3_row::kCmdSet_StartUp_0x66,
    emv3_row::HostCmd_Init_0x50,
    {"DeviceResult_Init_0x5001", "5001"},
    emv3_row::HostCmd_IsDeviceHere_Freq_9000and5000,
    {"DeviceResult_OldFW_onPowerDown_0x0010", "0010"},
    {"DeviceCmd_onPowerButtonPressed_0x030A", "030A"},
    emv3_row::HostAck_onPowerButtonPressed_0x830B,
    {"DeviceCmd_onDeviceReset_0x030C", "030C"},
    emv3_row::HostAck_onDeviceReset_0x830D,
    {"DeviceCmd_onPowerDown_0x030E", "030E"},
    emv3_row::HostAck_onPowerDown_0x830F,
    emv3_row::HostCmd_powerDown_0x8004,
    {"DeviceAck_powerDown_0x0005", "0005", EmvDevice3_StateRule::Idle},
    emv3_row::HostCmd_enterStandbyMode_0x8312,
    {"DeviceAck_enterStandbyMode_0x0313", "0313", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_onEnterStandbyMode_0x0314", "0314"},
    emv3_row::HostAck_onEnterStandbyMode_0x8315,
    {"DeviceCmd_DeviceRequestForceDisconnect_0x0310", "0310"},
    emv3_row::HostAck_DeviceRequestForceDisconnect_0x8311,
    emv3_row::HostCmd_ForceDisconnectBT_0x802A,
    {"DeviceResult_ForceDisconnectBT_0x002B", "002B"},
    emv3_row::HostCmd_GetDeviceInfo_0x8000,
    {"DeviceResult_GetDeviceInfo_0x0001", "0001"},
    emv3_row::HostCmd_GenericCancel_0x8010,
    {"DeviceResult_GenericCancel_0x0011", "0011"},
    emv3_row::HostCmd_GetKsn_0x8238,
    {"DeviceResult_GetKsn_0x0239", "0239"},
    emv3_row::HostCmd_GetEmvCardData_0x822E,
    {"DeviceAck_GetEmvCardData_0x022F", "022F", EmvDevice3_StateRule::Idle},
    {"DeviceResult_GetEmvCardData_0x0230", "0230"},
    emv3_row::HostAck_GetEmvCardData_0x8231,
    emv3_row::HostCmd_GetEmvCardBalance_0x8274,
    {"DeviceAck_GetEmvCardBalance_0x0275", "0275", EmvDevice3_StateRule::Idle},
    {"DeviceResult_GetEmvCardBalance_0x0276", "0276"},
    emv3_row::HostAck_GetEmvCardBalance_0x8277,
    emv3_row::HostCmd_GetEmvTransactionLog_0x8278,
    {"DeviceAck_GetEmvTransactionLog_0x0279", "0279", EmvDevice3_StateRule::Idle},
    {"DeviceResult_GetEmvTransactionLog_0x027A", "027A"},
    emv3_row::HostAck_GetEmvTransactionLog_0x827B,
    emv3_row::HostCmd_GetEmvLoadLog_0x827C,
    {"DeviceAck_GetEmvLoadLog_0x027D", "027D", EmvDevice3_StateRule::Idle},
    {"DeviceResult_GetEmvLoadLog_0x027E", "027E"},
    emv3_row::HostAck_GetEmvLoadLog_0x827F,
    emv3_row::HostCmd_CheckCardMode_0x8100,
    {"DeviceAck_EnableCheckCardModeAck_0x0101", "0101", EmvDevice3_StateRule::Idle},
    {"DeviceResult_ReturnCheckCardResult_0x0102", "0102"},
    emv3_row::HostAck_ReturnCheckCardResult_0x8103,
    {"DeviceCmd_DeviceRequestCard_0x023E", "023E"},
    emv3_row::HostAck_DeviceRequestCard_0x823F,
    {"DeviceCmd_RequestClearDisplay_0x0006", "0006"},
    emv3_row::HostAck_RequestClearDisplay_0x8007,
    {"DeviceCmd_RequestDisplayText_0x0008", "0008"},
    emv3_row::HostAck_RequestDisplayTextAck_0x8009,
    emv3_row::HostCmd_StartEmv_0x8200,
    {"DeviceAck_StartEmv_0x0201", "0201", EmvDevice3_StateRule::Idle},
    emv3_row::HostCmd_EnableAmountMode_0x8202,
    {"DeviceAck_EnableAmountMode_0x0203", "0203", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_ReturnAmountResult_0x0204", "0204"},
    emv3_row::HostAck_ReturnAmountResult_0x8205,
    {"DeviceCmd_ReturnAmountConfirmResult_0x0208", "0208"},
    emv3_row::HostAck_ReturnAmountConfirmResult_0x8209,
    {"DeviceCmd_RequestSetAmount_0x0240", "0240"},
    emv3_row::HostAck_RequestSetAmount_0x8241,
    emv3_row::HostCmd_SetAmount_0x8206,
    {"DeviceAck_SetAmount_0x0207", "0207", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_RequestTerminalTime_0x0110", "0110"},
    emv3_row::HostAck_RequestTerminalTime_0x8111,
    emv3_row::HostCmd_sendTerminalTime_0x8114,
    {"DeviceAck_sendTerminalTime_0x0115", "0115", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_RequestSelectApplication_0x020A", "020A"},
    emv3_row::HostAck_RequestSelectApplication_0x820B,
    emv3_row::HostResult_SelectApplication_0x820C,
    {"DeviceAck_SelectApplication_0x020D", "020D", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_RequestPinEntry_0x0212", "0212"},
    emv3_row::HostAck_RequestPinEntry_0x8213,
    emv3_row::HostResult_sendPinEntryResult_0x8214,
    {"DeviceAck_sendPinEntryResult_0x0215", "0215", EmvDevice3_StateRule::Idle},
    emv3_row::HostCmd_StartPinEntry_0x8104,
    {"DeviceAck_StartPinEntry_0x0105", "0105", EmvDevice3_StateRule::Idle},
    {"DeviceResult_ReturnPinEntryResult_0x0106", "0106"},
    emv3_row::HostAck_ReturnPinEntryResult_0x8107,
    {"DeviceResult_ReturnPinEntryResult_0x0210", "0210"},
    emv3_row::HostAck_ReturnPinEntryResult_0x8211,
    {"DeviceCmd_RequestFinalConfirm_0x0228", "0228"},
    emv3_row::HostAck_RequestFinalConfirm_0x8229,
    emv3_row::HostCmd_finalConfirm_0x822A,
    {"DeviceAck_finalConfirm_0x022B", "022B", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_RequestVerifyID_0x0232", "0232"},
    emv3_row::HostAck_RequestVerifyID_0x8233,
    emv3_row::HostResult_VerifyID_0x822C,
    {"DeviceAck_VerifyID_0x022D", "022D", EmvDevice3_StateRule::Idle},
    emv3_row::HostCmd_CheckServerConnectivity_0xXXXX,
    {"DeviceCmd_LargeEmvData_0x0248", "0248"},
    emv3_row::HostAck_LargeEmvData_0x8249,
    emv3_row::HostCmd_sendOnlineProcessResult_0x8218,
    {"DeviceAck_sendOnlineProcessResult_0x0219", "0219", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_ReturnTransactionResult_0x0226", "0226"},
    emv3_row::HostAck_ReturnTransactionResult_0x8227,
    emv3_row::HostCmd_OTA_GenericCmd_0x8300,
    {"DeviceResult_OTA_GenericCmd_0x0301", "0301"},
    emv3_row::HostCmd_Echo_0x800E,
    {"DeviceResult_Echo_0x000F", "000F"},
    emv3_row::HostCmd_GetPhoneNumber_0x823A,
    {"DeviceAck_GetPhoneNumber_0x023B", "023B", EmvDevice3_StateRule::Idle},
    {"DeviceResult_GetPhoneNumber_0x023C", "023C"},
    emv3_row::HostAck_GetPhoneNumber_0x823D,
    emv3_row::HostCmd_StartPrintMode_0x8108,
    {"DeviceAck_StartPrintMode_0x0109", "0109", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_DeviceRequestPrintData_0x010A", "010A"},
    emv3_row::HostAck_DeviceRequestPrintData_0x810B,
    emv3_row::HostCmd_SendPrintData_0x8116,
    {"DeviceAck_SendPrintData_0x0117", "0117", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_PrintResult_0x010C", "010C"},
    emv3_row::HostAck_PrintResult_0x810D,
    {"DeviceCmd_PrintDataEnd_0x0118", "0118"},
    emv3_row::HostAck_PrintDataEnd_0x8119,
    emv3_row::HostCmd_APDU_PowerOnIcc_0x8250,
    {"DeviceResult_APDU_PowerOnIcc_0x0251", "0251"},
    emv3_row::HostCmd_APDU_PowerOfIcc_0x8252,
    {"DeviceResult_APDU_PowerOffIcc_0x0253", "0253"},
    emv3_row::HostCmd_APDU_ExchangeCommand_0x8254,
    {"DeviceResult_APDU_ExchangeCommand_0x0255", "0255"},
    emv3_row::HostCmd_EncryptPin_0x8236,
    {"DeviceResult_EncryptPin_0x0237", "0237"},
    emv3_row::HostCmd_EncryptData_0x810E,
    {"DeviceAck_EncryptData_0x010F", "010F", EmvDevice3_StateRule::Idle},
    {"DeviceResult_EncryptData_0x0112", "0112"},
    emv3_row::HostAck_EncryptData_0x8113,
    emv3_row::HostCmd_InjectKey_0x8036,
    {"DeviceResult_InjectKey_0x0037", "0037"},
    emv3_row::HostCmd_InjectSessionKey_0x8306,
    {"DeviceResult_InjectSessionKey_0x0307", "0307"},
    emv3_row::HostCmd_InjectSessionKeyWithThreeEncKey_0x8046,
    {"DeviceResult_InjectSessionKeyWithThreeEncKey_0x0047", "0047"},
    emv3_row::HostCmd_InjectMasterKey_SetTSK_0x8C32,
    {"DeviceResult_InjectMasterKey_SetTSK_0x0C33", "0C33"},
    emv3_row::HostCmd_InjectMasterKey_SetTKEK_0x8C36,
    {"DeviceResult_InjectMasterKey_SetTKEK_0x0C37", "0C37"},
    emv3_row::HostCmd_InjectMasterKey_SetTCMACK_0x8C3A,
    {"DeviceResult_InjectMasterKey_SetTCMACK_0x0C3B", "0C3B"},
    emv3_row::HostCmd_InjectMasterKey_InjectKeybundle_0x8C3E,
    {"DeviceResult_InjectMasterKey_InjectKeybundle_0x0C3F", "0C3F"},
    emv3_row::HostCmd_DisableInjectMK_0x8040,
    {"DeviceResult_DisableInjectMK_0x0041", "0041"},
    emv3_row::HostCmd_InjectMasterKeyWithEncMkAndKcv_0x8044,
    {"DeviceResult_InjectMasterKeyWithEncMkAndKcv_0x0045", "0045"},
    emv3_row::HostCmd_ReadTerminalSetting_0x8270,
    {"DeviceResult_ReadTerminalSetting_Generic_0x0271", "0271"},
    emv3_row::HostCmd_UpdateTerminalSetting_SingleTag_0x8272,
    emv3_row::HostCmd_UpdateTerminalSettings_MultipleTags_0x8272,
    {"DeviceResult_UpdateTerminalSetting_Generic_0x0273", "0273"},
    emv3_row::HostCmd_ReadAID_0x8270,
    {"DeviceResult_ReadAID_0x0271", "0271"},
    emv3_row::HostCmd_UpdateAID_0x8272,
    {"DeviceResult_UpdateAID_0x0273", "0273"},
    emv3_row::HostCmd_ReadGprsSetting_0x8270,
    {"DeviceResult_ReadGprsSetting_0x0271", "0271"},
    emv3_row::HostCmd_UpdateGprsSetting_0x8272,
    {"DeviceResult_UpdateGprsSetting_0x0273", "0273"},
    emv3_row::HostCmd_ReadWiFiSetting_0x8270,
    {"DeviceResult_ReadWiFiSetting_0x0271", "0271"},
    emv3_row::HostCmd_UpdateWiFiSetting_0x8272,
    {"DeviceResult_UpdateWiFiSetting_0x0273", "0273"},
    emv3_row::HostCmd_tarmuExchangeApdu_0x8234,
    {"DeviceResult_tarmuExchangeApdu_0x0235", "0235"},
    emv3_row::HostCmd_NFC_New_startNfcDetection_0x8260,
    {"DeviceAck_NFC_New_startNfcDetection_0x0261", "0261", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_NFC_New_nfcDetectCardResult_0x0266", "0266"},
    emv3_row::HostAck_NFC_New_nfcDetectCardResult_0x8267,
    emv3_row::HostCmd_NFC_New_nfcDataExchange_0x8264,
    {"DeviceResult_NFC_New_nfcDataExchange_0x0265", "0265"},
    emv3_row::HostCmd_NFC_New_stopNfcDetection_0x8262,
    {"DeviceAck_NFC_New_stopNfcDetection_0x0263", "0263", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_NFC_onReturnVASResult_0x0128", "0128"},
    emv3_row::HostAck_NFC_onReturnVASResult_0x8129,
    {"DeviceCmd_onRequestStartEmv_0x012A", "012A"},
    emv3_row::HostAck_onRequestStartEmv_0x812B,
    emv3_row::HostCmd_CAPK_getCAPKList_0x8280,
    {"DeviceResult_CAPK_getCAPKList_0x0281", "0281"},
    emv3_row::HostCmd_CAPK_getCAPKDetail_0x8282,
    {"DeviceResult_CAPK_getCAPKDetail_0x0283", "0283"},
    emv3_row::HostCmd_CAPK_findCAPKLocation_0x8284,
    {"DeviceResult_CAPK_findCAPKLocation_0x0285", "0285"},
    emv3_row::HostCmd_CAPK_updateCAPK_0x8286,
    {"DeviceResult_CAPK_updateCAPK_0x0287", "0287"},
    emv3_row::HostCmd_CAPK_getEmvReportList_0x8288,
    {"DeviceResult_CAPK_getEmvReportList_0x0289", "0289"},
    emv3_row::HostCmd_CAPK_getEmvReport_0x828A,
    {"DeviceResult_CAPK_getEmvReport_0x028B", "028B"},
    emv3_row::HostCmd_enableAccountSelection_0x8130,
    {"DeviceResult_onReturnEnableAccountSelectionResult_0x0131", "0131"},
    emv3_row::HostCmd_disableAccountSelection_0x8010,
    {"DeviceCmd_onReturnAccountSelectionResult_0x0132", "0132"},
    emv3_row::HostAck_onReturnAccountSelectionResult_0x8133,
    emv3_row::HostCmd_controlLED_0x8316,
    {"DeviceResult_onReturnControlLEDResult_0x0317", "0317"},
    emv3_row::HostCmd_HostRequestEnableBluetooth_0x8032,
    {"DeviceAck_HostRequestEnableBluetooth_0x0033", "0033", EmvDevice3_StateRule::Idle},
    emv3_row::HostCmd_KeyExchange_0x8034,
    {"DeviceResult_KeyExchange_0x0035", "0035"},
    emv3_row::HostCmd_DisplayPrompt_0x8134,
    {"DeviceAck_DisplayPrompt_0x0135", "0135", EmvDevice3_StateRule::Idle},
    {"DeviceCmd_onReturnDisplayPromptResult_0x0136", "0136"},
    emv3_row::HostAck_onReturnDisplayPromptResult_0x8137,
    {"DeviceCmd_RequestPanConfirm_0x004C", "004C"},
    emv3_row::HostAck_RequestPanConfirm_0x804D,
    {"DeviceCmd_RequestPanConfirmResult_0x004E", "004E"},
    emv3_row::HostAck_RequestPanConfirmResult_0x804F,
    emv3_row::HostCmd_IntegrityCheck_0x8050,
    {"DeviceResult_IntegrityCheck_0x0051", "0051"},
    {"DeviceResult_FirmwareReturnDebugMessage_0x012C", "012C"},
    emv3_row::HostAck_FirmwareReturnDebugMessage_0x8009,
    emv3_row::HostCmd_testCommandFormat_0xXXXX,
};

}  // namespace

// The lookups over kCommandTable, kept in one object so that a single shared_ptr owns them
// together. The constructor fills them, and the accessors below do not change them.
struct EmvDevice3_FormatProtocol::Index {
    // Name to ID text, the form handed out whole by GetCmdSetDict and sharedCmdSetDict. Its keys
    // are string copies, unlike those of the two maps below.
    vplatform::Value dict = vplatform::Value::object();
    // The keys view the characters of the table's names and the values point at its rows. Both
    // stay valid because kCommandTable has static storage; filling the map from temporary rows or
    // strings would leave them dangling.
    std::unordered_map<std::string_view, const EmvDevice3_CommandRow*> rowByName;
    // One entry per ID, although the table repeats some: 0271 belongs to the terminal, AID, GPRS
    // and WiFi read results, and this map leads to
    // DeviceResult_ReadTerminalSetting_Generic_0x0271, which stands first. The order of the rows
    // is therefore part of the behaviour.
    std::unordered_map<std::string_view, std::string_view> firstNameByID;
};

EmvDevice3_FormatProtocol& EmvDevice3_FormatProtocol::sharedInstance() {
    // Created once on the first call, even when several threads arrive together, and never
    // deleted. Code that runs during program exit can therefore still use it, and the pointers,
    // references and views obtained from it do not expire.
    static auto* instance = new EmvDevice3_FormatProtocol;
    return *instance;
}

EmvDevice3_FormatProtocol::EmvDevice3_FormatProtocol() {
    // Filled through a local pointer and moved into index_ at the end, so the member receives a
    // finished index. If an allocation throws midway, the local frees what was built; the static
    // in sharedInstance then counts as not initialised, and the next call tries again.
    auto index = std::make_shared<Index>();
    index->rowByName.reserve(std::size(kCommandTable));
    // Iterates by reference because &e is stored below. With a copy as the loop variable, the
    // entries of rowByName would point at a dead local.
    for (const auto& e : kCommandTable) {
        // Assignment lets a later row of the same name win here, while emplace on the next line
        // keeps the first one. The two agree as long as names are unique, so a new row needs a
        // name of its own; a repeated ID is allowed.
        index->dict[std::string(e.name)] = e.code;
        index->rowByName.emplace(e.name, &e);
        index->firstNameByID.emplace(e.code, e.name);  // keeps the first name of a shared ID
    }
    index_ = std::move(index);
}

// Gives a reference without ownership. It is valid while this object holds its index, which for
// the shared instance means until the program ends.
const vplatform::Value& EmvDevice3_FormatProtocol::GetCmdSetDict() const { return index_->dict; }

std::shared_ptr<const vplatform::Value> EmvDevice3_FormatProtocol::sharedCmdSetDict() const {
    // The aliasing constructor makes a pointer to dict that shares ownership of the whole Index,
    // so a holder keeps the two maps alive as well. A separate shared_ptr on &index_->dict would
    // try to delete a member that was never allocated on its own.
    return {index_, &index_->dict};
}

// Matches the exact, case-sensitive name and gives nullptr for an unknown one, so callers have to
// test the result. The command rules do so and fall back: stateAfterTransmission treats such a
// command as waiting for an answer, and bleWriteWithResponse starts from a write with response.
// The row belongs to the static table and must not be freed.
const EmvDevice3_CommandRow* EmvDevice3_FormatProtocol::row(std::string_view name) const {
    const auto it = index_->rowByName.find(name);
    return it == index_->rowByName.end() ? nullptr : it->second;
}

// Reads the ID stored in the row, not the digits in the name: "DeviceAck_StartEmv_0x0201" gives
// "0201". An unknown name gives an empty view.
std::string_view EmvDevice3_FormatProtocol::commandIDOf(std::string_view name) const {
    const auto* r = row(name);
    return r ? r->code : std::string_view();
}

// The ID is compared as text, without prefix and with its case: "030A" finds
// DeviceCmd_onPowerButtonPressed_0x030A, but "0x030A" does not match that row. Going from name to
// ID and back need not return to the start: DeviceResult_ReadAID_0x0271 has ID 0271, which leads
// to DeviceResult_ReadTerminalSetting_Generic_0x0271. An unknown ID gives an empty view.
std::string_view EmvDevice3_FormatProtocol::firstCommandNameOf(std::string_view commandID) const {
    const auto it = index_->firstNameByID.find(commandID);
    return it == index_->firstNameByID.end() ? std::string_view() : it->second;
}

// Takes what follows the last underscore and drops any "0x" in it, so "DeviceResult_Init_0x5001"
// gives "5001". It answers for names outside the table too and does not check that the result is
// an ID: "HostCmd_IsDeviceHere_Freq_9000and5000" gives "9000and5000".
std::string EmvDevice3_FormatProtocol::extractCommandIDFromCommandIDName(std::string_view name) {
    const auto underscore = name.rfind('_');
    // A name without an underscore is used whole. One that ends in an underscore leaves an empty
    // tail and so an empty ID.
    std::string_view tail = underscore == std::string_view::npos ? name : name.substr(underscore + 1);
    std::string id;
    id.reserve(tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        // The length is tested before the next character is read, so a final 0, as in "0x0110", is
        // copied without looking past the end. An upper-case "0X" is not recognised and stays in
        // the result.
        if (tail[i] == '0' && i + 1 < tail.size() && tail[i + 1] == 'x') {
            // Steps onto the x, and the loop's own increment then moves past it. For "0x0201" the
            // index goes from 0 to 2, where the next 0 is followed by a 2 and is copied.
            ++i;
            continue;
        }
        id.push_back(tail[i]);
    }
    return id;
}

}  // namespace draviton
