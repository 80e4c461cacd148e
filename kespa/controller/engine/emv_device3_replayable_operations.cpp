// The public operations the command gate may keep back behind the reader's initialisation, by the name
// each passes to the gate, and how each is replayed with the kept input. A constant table: the names
// are looked up without a map and without allocating.

#include <string>

#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/engine/emv_device3_keys.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"

namespace draviton {

namespace {

using vplatform::Value;

// Fetches the one text argument of an operation whose method takes a plain string instead of the
// whole kept input. The rows for sendTerminalTime:, sendFinalConfirmResult: and
// sendOnlineProcessResult: rely on it, so whoever keeps the input for these operations has to
// store the text under this same key.
std::string string1(const Value& in) {
    return ch3_value::text(in, emv3_key::kEmvDevice3_Wrapper_StringData1);
}
// The counterpart for a yes/no argument, used by the rows for sendVerifyIDResult:,
// sendFinalConfirmResult: and sendServerConnectivity:. The final confirmation reads both this flag
// and the text above, so its kept input needs both keys.
bool bool1(const Value& in) { return ch3_value::flag(in, emv3_key::kEmvDevice3_Wrapper_BoolStatus1); }

}  // namespace

// Only looks the operation up and does not run it: the caller gets something to call later with
// the controller and the kept input. The result depends on the name alone, so looking up the same
// name twice gives the same answer. The name must match a row character for character, including
// case and the trailing colon that some names carry: "setAmount:" is found while "setAmount" is
// not, and "getKsn" is found while "getKsn:" is not.
EmvDevice3_MainController::ReplayableOperation EmvDevice3_MainController::replayableOperation(
    std::string_view name) {
    using C = EmvDevice3_MainController;
    // Pairs a gate name with the call that replays it. The name views a string literal, so a row
    // owns no memory. Each lambda in the table has a type of its own and converts to the one
    // ReplayableOperation type; they capture nothing and receive the controller and the input as
    // parameters, which lets the whole table be a compile-time constant.
    struct Row {
        std::string_view name;
        ReplayableOperation replay;
    };
    // The name on the left is the gate's and need not be the method that runs:
    // "integrityCheck_Internal:" calls integrityCheck and "sendFinalConfirmResult:" calls
    // sendFinalConfirmResultWithData. A row with an unnamed second parameter ignores the kept
    // input. Some rows supply fixed arguments, such as "00" for the CAPK list and false for the
    // CAPK update, and others convert the input first, as selectApplication: does when it narrows
    // the stored integer to 32 bits. When a gate name changes, its row has to change with it, or
    // the lookup no longer finds the operation.
    static constexpr Row kRows[] = {
        {"getCAPKList_Internal:", [](C& c, const Value&) { c.getCAPKList_Internal("00"); }},
        {"getCAPKDetail_Internal:", [](C& c, const Value& in) { c.getCAPKDetail_Internal(in); }},
        {"findCAPKLocation_Internal:", [](C& c, const Value& in) { c.findCAPKLocation_Internal(in); }},
        {"updateCAPK_Internal:", [](C& c, const Value& in) { c.updateCAPK_Internal(emv3_capk::fromValue(in), false); }},
        {"getEmvReportList_Internal:", [](C& c, const Value& in) { c.getEmvReportList_Internal(in); }},
        {"getEmvReport_Internal:", [](C& c, const Value& in) { c.getEmvReport_Internal(in); }},
        {"getEmvCardData_Internal:", [](C& c, const Value& in) { c.getEmvCardData_Internal(in); }},
        {"getEmvCardBalance_Internal:", [](C& c, const Value& in) { c.getEmvCardBalance_Internal(in); }},
        {"getEmvTransactionLog_Internal:", [](C& c, const Value& in) { c.getEmvTransactionLog_Internal(in); }},
        {"getEmvLoadLog_Internal:", [](C& c, const Value& in) { c.getEmvLoadLog_Internal(in); }},
        {"startGetPhoneNumber", [](C& c, const Value&) { c.startGetPhoneNumber(); }},
        {"cancelGetPhoneNumber", [](C& c, const Value&) { c.cancelGetPhoneNumber(); }},
        {"displayPrompt:", [](C& c, const Value& in) { c.displayPrompt(in); }},
        {"cancelDisplayPrompt", [](C& c, const Value&) { c.cancelDisplayPrompt(); }},
        {"enableAccountSelection_Internal:", [](C& c, const Value& in) { c.enableAccountSelection_Internal(in); }},
        {"disableAccountSelection_Internal:", [](C& c, const Value& in) { c.disableAccountSelection_Internal(in); }},
        {"controlLED_Internal:", [](C& c, const Value& in) { c.controlLED_Internal(in); }},
        {"powerOnIcc_Internal:", [](C& c, const Value& in) { c.powerOnIcc_Internal(in); }},
        {"powerOffIcc", [](C& c, const Value&) { c.powerOffIcc(); }},
        {"sendApdu:", [](C& c, const Value& in) { c.sendApdu(in); }},
        {"tarmuExchangeApdu_Internal:", [](C& c, const Value& in) { c.tarmuExchangeApdu_Internal(in); }},
        {"tarmuBatchExchangeApdu:", [](C& c, const Value& in) { c.tarmuBatchExchangeApdu(in); }},
        {"injectSessionKey_Internal:", [](C& c, const Value& in) { c.injectSessionKey_Internal(in); }},
        {"injectMasterKey_Internal:", [](C& c, const Value& in) { c.injectMasterKey_Internal(in); }},
        {"injectMasterKey_SetTSK_Internal:", [](C& c, const Value& in) { c.injectMasterKey_SetTSK_Internal(in); }},
        {"disableInjectMasterKey_Internal:", [](C& c, const Value&) { c.disableInjectMasterKey(); }},
        {"keyExchange_Internal:", [](C& c, const Value& in) { c.keyExchange_Internal(in); }},
        {"integrityCheck_Internal:", [](C& c, const Value&) { c.integrityCheck(); }},
        {"startNfcDetection_Internal:", [](C& c, const Value& in) { c.startNfcDetection_Internal(in); }},
        {"nfcDataExchange_Internal:", [](C& c, const Value& in) { c.nfcDataExchange_Internal(in); }},
        {"stopNfcDetection_Internal:", [](C& c, const Value& in) { c.stopNfcDetection_Internal(in); }},
        {"OTA_Generic_Internal:", [](C& c, const Value& in) { c.OTA_Generic_Internal(in); }},
        {"startPrinting_Internal:", [](C& c, const Value& in) { c.startPrinting_Internal(in); }},
        {"sendPrintData_Internal:", [](C& c, const Value& in) { c.sendPrintData_Internal(in); }},
        {"checkCard_Internal:", [](C& c, const Value& in) { c.checkCard_Internal(in); }},
        {"cancelCheckCard", [](C& c, const Value&) { c.cancelCheckCard(); }},
        {"genericCancel:", [](C& c, const Value& in) { c.genericCancel(in); }},
        {"startEmv_Internal:", [](C& c, const Value& in) { c.startEmv_Internal(in); }},
        {"setAmount:", [](C& c, const Value& in) { c.setAmount(in); }},
        {"cancelSetAmount", [](C& c, const Value&) { c.cancelSetAmount(); }},
        {"enableInputAmount:", [](C& c, const Value& in) { c.enableInputAmount(in); }},
        {"disableInputAmount", [](C& c, const Value&) { c.disableInputAmount(); }},
        {"sendTerminalTime:", [](C& c, const Value& in) { c.sendTerminalTime(string1(in)); }},
        {"selectApplication:", [](C& c, const Value& in) { c.selectApplication(static_cast<std::int32_t>(ch3_value::integer(in, emv3_key::kEmvDevice3_Wrapper_IntValue1))); }},
        {"cancelSelectApplication", [](C& c, const Value&) { c.cancelSelectApplication(); }},
        {"sendVerifyIDResult:", [](C& c, const Value& in) { c.sendVerifyIDResult(bool1(in)); }},
        {"sendFinalConfirmResult:", [](C& c, const Value& in) { c.sendFinalConfirmResultWithData(bool1(in), string1(in)); }},
        {"sendOnlineProcessResult:", [](C& c, const Value& in) { c.sendOnlineProcessResult(string1(in)); }},
        {"sendServerConnectivity:", [](C& c, const Value& in) { c.sendServerConnectivity(bool1(in)); }},
        {"startPinEntry_Internal:", [](C& c, const Value& in) { c.startPinEntry_Internal(in); }},
        {"sendPinEntryResult_Internal:", [](C& c, const Value& in) { c.sendPinEntryResult_Internal(in); }},
        {"cancelPinEntry", [](C& c, const Value&) { c.cancelPinEntry(); }},
        {"bypassPinEntry", [](C& c, const Value&) { c.bypassPinEntry(); }},
        {"encryptPin_Internal:", [](C& c, const Value& in) { c.encryptPin_Internal(in); }},
        {"encryptDataWithSettings_Internal:", [](C& c, const Value& in) { c.encryptDataWithSettings_Internal(in); }},
        {"readTerminalSetting_Internal:", [](C& c, const Value& in) { c.readTerminalSetting_Internal(in); }},
        {"updateTerminalSetting_Internal:", [](C& c, const Value& in) { c.updateTerminalSetting_Internal(in); }},
        {"readGprsSettings_Internal:", [](C& c, const Value& in) { c.readGprsSettings_Internal(in); }},
        {"updateGprsSettings_Internal:", [](C& c, const Value& in) { c.updateGprsSettings_Internal(in); }},
        {"readWiFiSettings_Internal:", [](C& c, const Value& in) { c.readWiFiSettings_Internal(in); }},
        {"updateWiFiSettings_Internal:", [](C& c, const Value& in) { c.updateWiFiSettings_Internal(in); }},
        {"readAID_Internal:", [](C& c, const Value& in) { c.readAID_Internal(in); }},
        {"updateAID_Internal:", [](C& c, const Value& in) { c.updateAID_Internal(in); }},
        {"getDeviceInfo_Internal", [](C& c, const Value&) { c.getDeviceInfo_Internal(); }},
        {"getKsn", [](C& c, const Value&) { c.getKsn(); }},
        {"powerDown_Internal:", [](C& c, const Value& in) { c.powerDown_Internal(in); }},
        {"enterStandbyMode_Internal:", [](C& c, const Value& in) { c.enterStandbyMode_Internal(in); }},
        {"isDeviceHere2", [](C& c, const Value&) { c.isDeviceHere2(); }},
        {"BLEAutoConfig_SendCommand", [](C& c, const Value&) { c.BLEAutoConfig_SendCommand(); }},
        {"testCommandFormat_Internal:", [](C& c, const Value& in) { c.testCommandFormat_Internal(in); }},
        {"enableBluetoothByAudio_Internal:", [](C& c, const Value& in) { c.enableBluetoothByAudio_Internal(in); }},
    };
    // A linear scan in which the first match wins, so a second row with the same name would never
    // be reached; apart from that the order of the rows has no effect. The comparison covers the
    // whole name, so a mere prefix such as "startEmv" does not match "startEmv_Internal:".
    for (const auto& row : kRows)
        if (row.name == name) return row.replay;
    // Null means that no row carries this name, which includes an empty name. The caller has to
    // test for it before making the call.
    return nullptr;
}

}  // namespace draviton
