// The descriptor of every command operation: one row each, in the order of EmvDevice3_Op. The rows
// of the operations the engine runs whole carry their steps; the others carry their routing and
// replay, and their own operation does the rest.

#include "kespa/controller/model/emv_device3_operations.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"

namespace draviton {

namespace {

using emv3_commands::appendTlv;
using emv3_routing::Decision;
using emv3_routing::kOroPadCommandText;
using emv3_routing::kOroSwipePrinterText;
using emv3_routing::Route;
using vplatform::Bytes;
using vplatform::Value;
using MainController = EmvDevice3_MainController;
using Op = EmvDevice3_Op;
using Payload = EmvDevice3_Operation::Payload;
using Swipe = EmvDevice3_EmvSwOldProtocl_Bridge;
using Pad = EmvDevice3_WPOldProtocl_Bridge;

constexpr Decision kRouteCurrent{Route::Current, {}};
constexpr Decision kRouteLegacy{Route::Legacy, {}};
constexpr Decision kRouteNothing{Route::Nothing, {}};
constexpr Decision kRouteUnsupported{Route::NotAvailable, emv3_routing::kNotSupportedText};
constexpr Decision kRouteNoFirmware{Route::NotAvailable, emv3_routing::kFirmwareFunctionText};
constexpr emv3_routing::Routes kNotRouted{};

// Current protocol on core 10 and the same decision on both old readers.
constexpr emv3_routing::Routes sameOnOldReaders(Decision legacy) { return {kRouteCurrent, legacy, legacy}; }

// The phone-number entry time-out, 120 s in the four-digit form.
constexpr std::int64_t kPhoneNumberEntryTimeout = 120;
constexpr const char* kKsnTags = "DF05DF06DF07DF08DF31D8DF8349DF834A";

Bytes requestedTags(const char* hexTags) {
    return CH3_UtilityController::sharedController()
        .getTlvDataValue("DF0A", Value::binary(ch3_hex::decode(hexTags)))
        .value_or(Bytes());
}

Payload dataPayload(Bytes data) { return Payload{std::move(data), std::nullopt}; }

// One TLV item, its value as bytes or hex text.
Payload tlvPayload(std::string_view tag, const Value& value) {
    Bytes data;
    appendTlv(data, tag, value);
    return dataPayload(std::move(data));
}
Payload tlvBytes(std::string_view tag, Bytes value) {
    return tlvPayload(tag, Value::binary(std::move(value)));
}
Payload tlvHex(std::string_view tag, std::string_view hex) {
    return tlvPayload(tag, Value(std::string(hex)));
}

std::string string1(const Value& in) {
    return ch3_value::text(in, emv3_key::kEmvDevice3_Wrapper_StringData1);
}
bool bool1(const Value& in) { return ch3_value::flag(in, emv3_key::kEmvDevice3_Wrapper_BoolStatus1); }

constexpr auto kOperations = std::to_array<EmvDevice3_Operation>({
    {Op::WillResignActiveNotification, "", "WillResignActiveNotification", {kRouteCurrent, kRouteNothing, kRouteNothing}, nullptr,
     nullptr},
    {Op::isDeviceHere2, "isDeviceHere2", "isDeviceHere2", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_IsDeviceHere_Freq_9000and5000,
     [](MainController& c, const Value&) { c.isDeviceHere2(); },
     nullptr, nullptr, nullptr, [](MainController&, const Value&) { return Payload{}; }},
    {Op::powerDown_Internal, "powerDown_Internal:", "powerDown_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_powerDown_0x8004,
     [](MainController& c, const Value& in) { c.powerDown_Internal(in); },
     nullptr, nullptr, nullptr, [](MainController&, const Value&) { return Payload{}; }},
    {Op::enterStandbyMode_Internal, "enterStandbyMode_Internal:", "enterStandbyMode_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_enterStandbyMode_0x8312,
     [](MainController& c, const Value& in) { c.enterStandbyMode_Internal(in); },
     nullptr, nullptr, nullptr, [](MainController&, const Value&) { return Payload{}; }},
    {Op::BLEAutoConfig_SendCommand, "BLEAutoConfig_SendCommand", "BLEAutoConfig_SendCommand", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_GetDeviceInfo_0x8000,
     [](MainController& c, const Value&) { c.BLEAutoConfig_SendCommand(); }},
    {Op::getDeviceInfo_Internal, "getDeviceInfo_Internal", "getDeviceInfo_Internal", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_GetDeviceInfo_0x8000,
     [](MainController& c, const Value&) { c.getDeviceInfo_Internal(); }},
    {Op::getKsn, "getKsn", "getKsn", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_GetKsn_0x8238,
     [](MainController& c, const Value&) { c.getKsn(); },
     nullptr, [](Swipe& l, const Value&) { l.getKsn(); }, [](Pad& l, const Value&) { l.getDeviceInfo(); },
     [](MainController&, const Value&) { return dataPayload(requestedTags(kKsnTags)); }},
    {Op::testCommandFormat_Internal, "testCommandFormat_Internal:", "testCommandFormat_Internal:", {kRouteCurrent, kRouteNothing, kRouteLegacy}, &emv3_row::HostCmd_testCommandFormat_0xXXXX,
     [](MainController& c, const Value& in) { c.testCommandFormat_Internal(in); }},
    {Op::checkCard_Internal, "checkCard_Internal:", "checkCard_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_CheckCardMode_0x8100,
     [](MainController& c, const Value& in) { c.checkCard_Internal(in); }},
    {Op::cancelCheckCard, "cancelCheckCard", "cancelCheckCard", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value&) { c.cancelCheckCard(); }},
    {Op::genericCancel, "genericCancel:", "genericCancel:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value& in) { c.genericCancel(in); }},
    {Op::startEmv_Internal, "startEmv_Internal:", "startEmv_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_StartEmv_0x8200,
     [](MainController& c, const Value& in) { c.startEmv_Internal(in); }},
    {Op::sendTerminalTime, "sendTerminalTime:", "sendTerminalTime_Internal:", {kRouteCurrent, kRouteLegacy, {Route::NotAvailable, kOroPadCommandText}}, &emv3_row::HostCmd_sendTerminalTime_0x8114,
     [](MainController& c, const Value& in) { c.sendTerminalTime(string1(in)); }},
    {Op::selectApplication, "selectApplication:", "selectApplication_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostResult_SelectApplication_0x820C,
     [](MainController& c, const Value& in) { c.selectApplication(static_cast<std::int32_t>(ch3_value::integer(in, emv3_key::kEmvDevice3_Wrapper_IntValue1))); }},
    {Op::cancelSelectApplication, "cancelSelectApplication", "cancelSelectApplication", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value&) { c.cancelSelectApplication(); },
     nullptr, [](Swipe& l, const Value&) { l.cancelSelectApplication(); },
     [](Pad& l, const Value&) { l.cancelSelectApplication(); },
     [](MainController& c, const Value&) {
         c.cmdTempData()->with([](auto& f) { f.numOfApplicationList = 0; });
         return tlvHex("DF59", emv3_row::HostResult_SelectApplication_0x820C.code);
     }},
    {Op::sendFinalConfirmResult, "sendFinalConfirmResult:", "sendFinalConfirmResult_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_finalConfirm_0x822A,
     [](MainController& c, const Value& in) { c.sendFinalConfirmResultWithData(bool1(in), string1(in)); },
     [](const Value& in) -> std::optional<EmvDevice3_InputError> {
         if (string1(in).size() % 2 == 0) return std::nullopt;
         return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                      "Invalid hex string format."};
     },
     // The legacy protocols take the confirmation alone; the extra data are not passed on.
     [](Swipe& l, const Value& in) { l.sendFinalConfirmResult(bool1(in)); },
     [](Pad& l, const Value& in) { l.sendFinalConfirmResult(bool1(in)); },
     [](MainController&, const Value& in) {
         Payload payload = tlvBytes("DE", Bytes{static_cast<std::uint8_t>(bool1(in) ? 0 : 1)});
         if (const std::string tlv = string1(in); !tlv.empty()) appendTlv(payload.data, "DF3B", tlv);
         return payload;
     }},
    {Op::sendServerConnectivity, "sendServerConnectivity:", "sendServerConnectivity_Internal:", {kRouteNothing, kRouteLegacy, kRouteLegacy}, &emv3_row::HostCmd_CheckServerConnectivity_0xXXXX,
     [](MainController& c, const Value& in) { c.sendServerConnectivity(bool1(in)); },
     nullptr, [](Swipe& l, const Value& in) { l.sendServerConnectivity(bool1(in)); },
     [](Pad& l, const Value& in) { l.sendServerConnectivity(bool1(in)); }},
    {Op::sendOnlineProcessResult, "sendOnlineProcessResult:", "sendOnlineProcessResult_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_sendOnlineProcessResult_0x8218,
     [](MainController& c, const Value& in) { c.sendOnlineProcessResult(string1(in)); },
     nullptr, [](Swipe& l, const Value& in) { l.sendOnlineProcessResult(string1(in)); },
     [](Pad& l, const Value& in) { l.sendOnlineProcessResult(string1(in)); },
     [](MainController&, const Value& in) {
         // The hex check belongs to the current protocol only.
         const std::string tlv = string1(in);
         if (tlv.size() % 2 != 0)
             return Payload{{}, EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                                      "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."}};
         return tlvHex("DF3B", tlv);
     }},
    {Op::sendVerifyIDResult, "sendVerifyIDResult:", "sendVerifyIDResult_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostResult_VerifyID_0x822C,
     [](MainController& c, const Value& in) { c.sendVerifyIDResult(bool1(in)); },
     nullptr, [](Swipe& l, const Value& in) { l.sendVerifyIDResult(bool1(in)); },
     [](Pad& l, const Value& in) { l.sendVerifyIDResult(bool1(in)); },
     [](MainController&, const Value& in) { return tlvBytes("DE", Bytes{static_cast<std::uint8_t>(bool1(in) ? 0 : 1)}); }},
    {Op::setAmount, "setAmount:", "setAmount:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_SetAmount_0x8206,
     [](MainController& c, const Value& in) { c.setAmount(in); }},
    {Op::cancelSetAmount, "cancelSetAmount", "cancelSetAmount", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value&) { c.cancelSetAmount(); },
     nullptr, [](Swipe& l, const Value&) { l.cancelSetAmount(); }, [](Pad& l, const Value&) { l.cancelSetAmount(); },
     [](MainController& c, const Value&) {
         c.cmdTempData()->with(
             [](auto& f) { f.amountDataDict.erase(emv3_key::kEmvDevice3_AmountDataDict_PresetAmountDict); });
         return tlvHex("DF59", emv3_row::HostCmd_SetAmount_0x8206.code);
     }},
    {Op::enableInputAmount, "enableInputAmount:", "enableInputAmount:", {kRouteCurrent, kRouteNothing, kRouteLegacy}, &emv3_row::HostCmd_EnableAmountMode_0x8202,
     [](MainController& c, const Value& in) { c.enableInputAmount(in); }},
    {Op::disableInputAmount, "disableInputAmount", "disableInputAmount", {kRouteCurrent, kRouteNothing, kRouteLegacy}, &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value&) { c.disableInputAmount(); },
     nullptr, nullptr, [](Pad& l, const Value&) { l.disableInputAmount(); },
     [](MainController&, const Value&) { return tlvHex("DF59", emv3_row::HostCmd_EnableAmountMode_0x8202.code); }},
    {Op::displayPrompt, "displayPrompt:", "displayPrompt:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_DisplayPrompt_0x8134,
     [](MainController& c, const Value& in) { c.displayPrompt(in); }},
    {Op::cancelDisplayPrompt, "cancelDisplayPrompt", "cancelDisplayPrompt", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value&) { c.cancelDisplayPrompt(); }},
    {Op::enableAccountSelection_Internal, "enableAccountSelection_Internal:", "enableAccountSelection_Internal:", sameOnOldReaders(kRouteNothing), &emv3_row::HostCmd_enableAccountSelection_0x8130,
     [](MainController& c, const Value& in) { c.enableAccountSelection_Internal(in); }},
    {Op::disableAccountSelection_Internal, "disableAccountSelection_Internal:", "disableAccountSelection_Internal:", sameOnOldReaders(kRouteNothing), &emv3_row::HostCmd_disableAccountSelection_0x8010,
     [](MainController& c, const Value& in) { c.disableAccountSelection_Internal(in); }},
    {Op::controlLED_Internal, "controlLED_Internal:", "controlLED_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_controlLED_0x8316,
     [](MainController& c, const Value& in) { c.controlLED_Internal(in); }},
    {Op::startPinEntry_Internal, "startPinEntry_Internal:", "startPinEntry_Internal:", {kRouteCurrent, kRouteNothing, kRouteLegacy}, &emv3_row::HostCmd_StartPinEntry_0x8104,
     [](MainController& c, const Value& in) { c.startPinEntry_Internal(in); }},
    {Op::sendPinEntryResult_Internal, "sendPinEntryResult_Internal:", "sendPinEntryResult_Internal:", {kRouteCurrent, kRouteLegacy, kRouteNothing}, &emv3_row::HostResult_sendPinEntryResult_0x8214,
     [](MainController& c, const Value& in) { c.sendPinEntryResult_Internal(in); }},
    {Op::cancelPinEntry, "cancelPinEntry", "cancelPinEntry", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value&) { c.cancelPinEntry(); }},
    {Op::bypassPinEntry, "bypassPinEntry", "bypassPinEntry", sameOnOldReaders(kRouteLegacy), &emv3_row::HostResult_sendPinEntryResult_0x8214,
     [](MainController& c, const Value&) { c.bypassPinEntry(); },
     nullptr, [](Swipe& l, const Value&) { l.bypassPinEntry(); }, [](Pad& l, const Value&) { l.bypassPinEntry(); },
     [](MainController&, const Value&) { return tlvBytes("DF28", Bytes{}); }},
    {Op::encryptPin_Internal, "encryptPin_Internal:", "encryptPin_Internal:", {kRouteCurrent, kRouteLegacy, kRouteNothing}, &emv3_row::HostCmd_EncryptPin_0x8236,
     [](MainController& c, const Value& in) { c.encryptPin_Internal(in); }},
    {Op::encryptDataWithSettings_Internal, "encryptDataWithSettings_Internal:", "encryptDataWithSettings_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_EncryptData_0x810E,
     [](MainController& c, const Value& in) { c.encryptDataWithSettings_Internal(in); }},
    {Op::powerOnIcc_Internal, "powerOnIcc_Internal:", "powerOnIcc_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_APDU_PowerOnIcc_0x8250,
     [](MainController& c, const Value& in) { c.powerOnIcc_Internal(in); }},
    {Op::powerOffIcc, "powerOffIcc", "powerOffIcc", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_APDU_PowerOfIcc_0x8252,
     [](MainController& c, const Value&) { c.powerOffIcc(); },
     nullptr, [](Swipe& l, const Value&) { l.powerOffIcc(); }, [](Pad& l, const Value&) { l.powerOffIcc(); }},
    {Op::sendApdu, "sendApdu:", "sendApdu:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_APDU_ExchangeCommand_0x8254,
     [](MainController& c, const Value& in) { c.sendApdu(in); }},
    {Op::tarmuExchangeApdu_Internal, "tarmuExchangeApdu_Internal:", "tarmuExchangeApdu_Internal:", {kRouteCurrent, kRouteLegacy, kRouteNothing}, &emv3_row::HostCmd_tarmuExchangeApdu_0x8234,
     [](MainController& c, const Value& in) { c.tarmuExchangeApdu_Internal(in); }},
    {Op::tarmuBatchExchangeApdu, "tarmuBatchExchangeApdu:", "tarmuBatchExchangeApdu:", {kRouteCurrent, kRouteLegacy, kRouteNothing}, &emv3_row::HostCmd_tarmuExchangeApdu_0x8234,
     [](MainController& c, const Value& in) { c.tarmuBatchExchangeApdu(in); }},
    {Op::startNfcDetection_Internal, "startNfcDetection_Internal:", "startNfcDetection_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_NFC_New_startNfcDetection_0x8260,
     [](MainController& c, const Value& in) { c.startNfcDetection_Internal(in); }},
    {Op::nfcDataExchange_Internal, "nfcDataExchange_Internal:", "nfcDataExchange_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_NFC_New_nfcDataExchange_0x8264,
     [](MainController& c, const Value& in) { c.nfcDataExchange_Internal(in); }},
    {Op::stopNfcDetection_Internal, "stopNfcDetection_Internal:", "stopNfcDetection_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_NFC_New_stopNfcDetection_0x8262,
     [](MainController& c, const Value& in) { c.stopNfcDetection_Internal(in); }},
    {Op::getEmvCardData_Internal, "getEmvCardData_Internal:", "getEmvCardData_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_GetEmvCardData_0x822E,
     [](MainController& c, const Value& in) { c.getEmvCardData_Internal(in); }},
    {Op::getEmvCardBalance_Internal, "getEmvCardBalance_Internal:", "getEmvCardBalance_Internal:", sameOnOldReaders(kRouteNoFirmware), &emv3_row::HostCmd_GetEmvCardBalance_0x8274,
     [](MainController& c, const Value& in) { c.getEmvCardBalance_Internal(in); }},
    {Op::getEmvTransactionLog_Internal, "getEmvTransactionLog_Internal:", "getEmvTransactionLog_Internal:", sameOnOldReaders(kRouteNoFirmware), &emv3_row::HostCmd_GetEmvTransactionLog_0x8278,
     [](MainController& c, const Value& in) { c.getEmvTransactionLog_Internal(in); }},
    {Op::getEmvLoadLog_Internal, "getEmvLoadLog_Internal:", "getEmvLoadLog_Internal:", sameOnOldReaders(kRouteNoFirmware), &emv3_row::HostCmd_GetEmvLoadLog_0x827C,
     [](MainController& c, const Value& in) { c.getEmvLoadLog_Internal(in); }},
    {Op::startGetPhoneNumber, "startGetPhoneNumber", "startGetPhoneNumber", {kRouteCurrent, kRouteNothing, kRouteLegacy}, &emv3_row::HostCmd_GetPhoneNumber_0x823A,
     [](MainController& c, const Value&) { c.startGetPhoneNumber(); },
     nullptr, nullptr, [](Pad& l, const Value&) { l.startGetPhoneNumber(); },
     [](MainController&, const Value&) { return tlvBytes("DF66", emv3_commands::decimalAsHex(kPhoneNumberEntryTimeout)); }},
    {Op::cancelGetPhoneNumber, "cancelGetPhoneNumber", "cancelGetPhoneNumber", {kRouteCurrent, kRouteNothing, kRouteLegacy}, &emv3_row::HostCmd_GenericCancel_0x8010,
     [](MainController& c, const Value&) { c.cancelGetPhoneNumber(); },
     nullptr, nullptr, [](Pad& l, const Value&) { l.cancelGetPhoneNumber(); },
     // The reader's generic-cancel answer ends the entry with result 222.
     [](MainController&, const Value&) { return tlvHex("DF59", emv3_row::HostCmd_GetPhoneNumber_0x823A.code); }},
    {Op::readTerminalSetting_Internal, "readTerminalSetting_Internal:", "readTerminalSetting_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_ReadTerminalSetting_0x8270,
     [](MainController& c, const Value& in) { c.readTerminalSetting_Internal(in); }},
    {Op::updateTerminalSetting_Internal, "updateTerminalSetting_Internal:", "updateTerminalSetting_Internal:", sameOnOldReaders(kRouteLegacy), nullptr,
     [](MainController& c, const Value& in) { c.updateTerminalSetting_Internal(in); }},
    {Op::readGprsSettings_Internal, "readGprsSettings_Internal:", "readGprsSettings_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_ReadGprsSetting_0x8270,
     [](MainController& c, const Value& in) { c.readGprsSettings_Internal(in); }},
    {Op::updateGprsSettings_Internal, "updateGprsSettings_Internal:", "updateGprsSettings_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_UpdateGprsSetting_0x8272,
     [](MainController& c, const Value& in) { c.updateGprsSettings_Internal(in); }},
    {Op::readWiFiSettings_Internal, "readWiFiSettings_Internal:", "readWiFiSettings_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_ReadWiFiSetting_0x8270,
     [](MainController& c, const Value& in) { c.readWiFiSettings_Internal(in); }},
    {Op::updateWiFiSettings_Internal, "updateWiFiSettings_Internal:", "updateWiFiSettings_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_UpdateWiFiSetting_0x8272,
     [](MainController& c, const Value& in) { c.updateWiFiSettings_Internal(in); }},
    {Op::readAID_Internal, "readAID_Internal:", "readAID_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_ReadAID_0x8270,
     [](MainController& c, const Value& in) { c.readAID_Internal(in); }},
    {Op::updateAID_Internal, "updateAID_Internal:", "updateAID_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_UpdateAID_0x8272,
     [](MainController& c, const Value& in) { c.updateAID_Internal(in); }},
    {Op::getCAPKList_Internal, "getCAPKList_Internal:", "getCAPKList_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_CAPK_getCAPKList_0x8280,
     [](MainController& c, const Value&) { c.getCAPKList_Internal("00"); }},
    {Op::getCAPKDetail_Internal, "getCAPKDetail_Internal:", "getCAPKDetail_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_CAPK_getCAPKDetail_0x8282,
     [](MainController& c, const Value& in) { c.getCAPKDetail_Internal(in); }},
    {Op::findCAPKLocation_Internal, "findCAPKLocation_Internal:", "findCAPKLocation_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_CAPK_findCAPKLocation_0x8284,
     [](MainController& c, const Value& in) { c.findCAPKLocation_Internal(in); }},
    {Op::updateCAPK_Internal, "updateCAPK_Internal:", "updateCAPK_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_CAPK_updateCAPK_0x8286,
     [](MainController& c, const Value& in) { c.updateCAPK_Internal(emv3_capk::fromValue(in), false); }},
    {Op::getEmvReportList_Internal, "getEmvReportList_Internal:", "getEmvReportList_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_CAPK_getEmvReportList_0x8288,
     [](MainController& c, const Value& in) { c.getEmvReportList_Internal(in); }},
    {Op::getEmvReport_Internal, "getEmvReport_Internal:", "getEmvReport_Internal:", sameOnOldReaders(kRouteLegacy), &emv3_row::HostCmd_CAPK_getEmvReport_0x828A,
     [](MainController& c, const Value& in) { c.getEmvReport_Internal(in); }},
    {Op::injectSessionKey_Internal, "injectSessionKey_Internal:", "injectSessionKey_Internal:", {kRouteCurrent, kRouteNothing, kRouteLegacy}, nullptr,
     [](MainController& c, const Value& in) { c.injectSessionKey_Internal(in); }},
    {Op::keyExchange_Internal, "keyExchange_Internal:", "keyExchange_Internal:", {kRouteCurrent, kRouteNothing, kRouteLegacy}, &emv3_row::HostCmd_KeyExchange_0x8034,
     [](MainController& c, const Value& in) { c.keyExchange_Internal(in); }},
    {Op::disableInjectMasterKey_Internal, "disableInjectMasterKey_Internal:", "disableInjectMasterKey_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_DisableInjectMK_0x8040,
     [](MainController& c, const Value&) { c.disableInjectMasterKey(); }},
    {Op::injectMasterKey_SetTSK_Internal, "injectMasterKey_SetTSK_Internal:", "injectMasterKey_SetTSK_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_InjectMasterKey_SetTSK_0x8C32,
     [](MainController& c, const Value& in) { c.injectMasterKey_SetTSK_Internal(in); }},
    {Op::injectMasterKey_SetTKEK_Internal, "injectMasterKey_SetTKEK_Internal:", "injectMasterKey_SetTKEK_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_InjectMasterKey_SetTKEK_0x8C36,
     nullptr},
    {Op::injectMasterKey_SetTCMACK_Internal, "injectMasterKey_SetTCMACK_Internal:", "injectMasterKey_SetTCMACK_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_InjectMasterKey_SetTCMACK_0x8C3A,
     nullptr},
    {Op::injectMasterKey_InjectKeybundle_Internal, "injectMasterKey_InjectKeybundle_Internal:", "injectMasterKey_InjectKeybundle_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_InjectMasterKey_InjectKeybundle_0x8C3E,
     nullptr},
    {Op::integrityCheck_Internal, "integrityCheck_Internal:", "integrityCheck_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_IntegrityCheck_0x8050,
     [](MainController& c, const Value&) { c.integrityCheck(); }},
    {Op::OTA_Generic_Internal, "OTA_Generic_Internal:", "OTA_Generic_Internal:", sameOnOldReaders(kRouteNothing), &emv3_row::HostCmd_OTA_GenericCmd_0x8300,
     [](MainController& c, const Value& in) { c.OTA_Generic_Internal(in); }},
    {Op::enableBluetoothByAudio_Internal, "enableBluetoothByAudio_Internal:", "enableBluetoothByAudio_Internal:", sameOnOldReaders(kRouteUnsupported), &emv3_row::HostCmd_HostRequestEnableBluetooth_0x8032,
     [](MainController& c, const Value& in) { c.enableBluetoothByAudio_Internal(in); }},
    {Op::forceDisconnectBT_Internal, "", "forceDisconnectBT_Internal", {kRouteCurrent, kRouteNothing, kRouteLegacy}, nullptr,
     nullptr},
    {Op::startPrinting_Internal, "startPrinting_Internal:", "startPrinting_Internal:", sameOnOldReaders(kRouteNothing), &emv3_row::HostCmd_StartPrintMode_0x8108,
     [](MainController& c, const Value& in) { c.startPrinting_Internal(in); }},
    {Op::sendPrintData_Internal, "sendPrintData_Internal:", "sendPrintData_Internal:", {kRouteCurrent, {Route::NotAvailable, kOroSwipePrinterText}, kRouteLegacy}, &emv3_row::HostCmd_SendPrintData_0x8116,
     [](MainController& c, const Value& in) { c.sendPrintData_Internal(in); }},
    {Op::injectMasterKey_Internal, "injectMasterKey_Internal:", "", kNotRouted, nullptr,
     [](MainController& c, const Value& in) { c.injectMasterKey_Internal(in); }},
    {Op::sendStartUpCommand, "sendStartUpCommand", "", kNotRouted, &emv3_row::kCmdSet_BluetoothStartUp_0x55,
     nullptr},
});

// Each row sits at the index of its operation, so that descriptor() is an index and a row left out or
// out of place does not build.
constexpr bool rowsInOrder() {
    for (std::size_t i = 0; i < kOperations.size(); ++i)
        if (static_cast<std::size_t>(kOperations[i].op) != i) return false;
    return kOperations.back().op == Op::sendStartUpCommand;
}
static_assert(rowsInOrder(), "the descriptor table follows EmvDevice3_Op");

// A selector or a routing row names one operation; an operation the engine runs whole has a row to
// send; only a routed operation has legacy calls; every operation with a gate names the command the gate
// is asked about, or chooses it itself.
constexpr bool namesUnique() {
    for (std::size_t i = 0; i < kOperations.size(); ++i) {
        for (std::size_t j = i + 1; j < kOperations.size(); ++j) {
            if (!kOperations[i].selector.empty() && kOperations[i].selector == kOperations[j].selector)
                return false;
            if (!kOperations[i].route.empty() && kOperations[i].route == kOperations[j].route) return false;
        }
    }
    return true;
}
static_assert(namesUnique(), "a selector or routing row names two operations");

// A selector is the operation's name, with a colon when it takes an argument; a routing row is named
// the same, or after the operation's "_Internal:" form. A misspelt text in a row does not build.
constexpr bool isNameOrSelector(std::string_view text, std::string_view name) {
    if (text == name) return true;
    if (text.size() == name.size() + 1 && text.starts_with(name) && text.back() == ':') return true;
    return false;
}
constexpr bool namesAgree() {
    for (const EmvDevice3_Operation& d : kOperations) {
        const std::string_view name = emv3_op::kNames[static_cast<std::size_t>(d.op)];
        if (!d.selector.empty() && !isNameOrSelector(d.selector, name)) return false;
        if (d.route.empty() || isNameOrSelector(d.route, name)) continue;
        constexpr std::string_view kInternal = "_Internal:";
        if (!(d.route.size() == name.size() + kInternal.size() && d.route.starts_with(name) &&
              d.route.ends_with(kInternal)))
            return false;
    }
    return true;
}
static_assert(namesAgree(), "a selector or routing row is not named after its operation");
constexpr bool runnableRowsComplete() {
    for (const EmvDevice3_Operation& d : kOperations) {
        if (d.encode && (!d.command || d.selector.empty() || d.route.empty())) return false;
        if ((d.toOroSwipe || d.toOroPad) && d.route.empty()) return false;
        if (d.toOroSwipe && d.routes.oroSwipe.route != Route::Legacy) return false;
        if (d.toOroPad && d.routes.oroPad.route != Route::Legacy) return false;
        if (d.routes.current.route == Route::NotAvailable && d.routes.current.message.empty()) return false;
        if (d.routes.oroSwipe.route == Route::NotAvailable && d.routes.oroSwipe.message.empty()) return false;
        if (d.routes.oroPad.route == Route::NotAvailable && d.routes.oroPad.message.empty()) return false;
    }
    return true;
}
static_assert(runnableRowsComplete(), "a descriptor's steps do not agree with its routing");

}  // namespace

emv3_routing::Decision EmvDevice3_Operation::decisionOn(std::int32_t core) const {
    switch (core) {
        case EmvDevice3_ApiCoreFormat_EmvDevice:
            return routes.current;
        case EmvDevice3_ApiCoreFormat_OroSwipe0:
            return routes.oroSwipe;
        case EmvDevice3_ApiCoreFormat_OroPad0:
            return routes.oroPad;
        default:
            return kRouteNothing;
    }
}

namespace emv3_op {

const EmvDevice3_Operation& descriptor(EmvDevice3_Op op) { return kOperations[static_cast<std::size_t>(op)]; }

std::span<const EmvDevice3_Operation> all() { return kOperations; }

const EmvDevice3_Operation* bySelector(std::string_view selector) {
    if (selector.empty()) return nullptr;
    const auto it =
        std::find_if(kOperations.begin(), kOperations.end(),
                     [selector](const EmvDevice3_Operation& d) { return d.selector == selector; });
    return it == kOperations.end() ? nullptr : &*it;
}

const EmvDevice3_Operation* byRoute(std::string_view route) {
    if (route.empty()) return nullptr;
    const auto it = std::find_if(kOperations.begin(), kOperations.end(),
                                 [route](const EmvDevice3_Operation& d) { return d.route == route; });
    return it == kOperations.end() ? nullptr : &*it;
}

}  // namespace emv3_op

namespace emv3_routing {

Decision decide(std::string_view operation, std::int32_t core) {
    const EmvDevice3_Operation* d = emv3_op::byRoute(operation);
    if (!d) throw std::logic_error("no routing row for " + std::string(operation));
    return d->decisionOn(core);
}

std::vector<std::string_view> operations() {
    std::vector<std::string_view> names;
    for (const EmvDevice3_Operation& d : kOperations)
        if (!d.route.empty()) names.push_back(d.route);
    return names;
}

}  // namespace emv3_routing

}  // namespace draviton
