#include "kespa/controller/engine/emv_device3_core_routing.h"

#include <array>
#include <stdexcept>
#include <string>

#include "kespa/controller/engine/emv_device3_global_enum.h"

namespace draviton::emv3_routing {

namespace {

struct RoutingRow {
    std::string_view operation;
    Decision current;   // core 10
    Decision oroSwipe;  // core 1
    Decision oroPad;    // core 3
};

constexpr Decision kRouteCurrent{Route::Current, {}};
constexpr Decision kRouteLegacy{Route::Legacy, {}};
constexpr Decision kRouteNothing{Route::Nothing, {}};
constexpr Decision kRouteUnsupported{Route::NotAvailable, kNotSupportedText};
constexpr Decision kRouteNoFirmware{Route::NotAvailable, kFirmwareFunctionText};

// Current protocol on core 10 and the same decision on both old readers.
constexpr RoutingRow both(std::string_view operation, Decision legacy) {
    return {operation, kRouteCurrent, legacy, legacy};
}

constexpr auto kRoutingRows = std::to_array<RoutingRow>({
    {"WillResignActiveNotification", kRouteCurrent, kRouteNothing, kRouteNothing},
    // Device information, presence and power.
    both("isDeviceHere2", kRouteUnsupported),
    both("powerDown_Internal:", kRouteUnsupported),
    both("enterStandbyMode_Internal:", kRouteUnsupported),
    both("BLEAutoConfig_SendCommand", kRouteUnsupported),
    both("getDeviceInfo_Internal", kRouteLegacy),
    both("getKsn", kRouteLegacy),
    {"testCommandFormat_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    // Card detection, EMV start and dialogue.
    both("checkCard_Internal:", kRouteLegacy),
    both("cancelCheckCard", kRouteLegacy),
    both("genericCancel:", kRouteUnsupported),
    both("startEmv_Internal:", kRouteLegacy),
    {"sendTerminalTime_Internal:", kRouteCurrent, kRouteLegacy, {Route::NotAvailable, kOroPadCommandText}},
    both("selectApplication_Internal:", kRouteLegacy),
    both("cancelSelectApplication", kRouteLegacy),
    both("sendFinalConfirmResult_Internal:", kRouteLegacy),
    // The current protocol has no server-connectivity command.
    {"sendServerConnectivity_Internal:", kRouteNothing, kRouteLegacy, kRouteLegacy},
    both("sendOnlineProcessResult_Internal:", kRouteLegacy),
    both("sendVerifyIDResult_Internal:", kRouteLegacy),
    // Amounts.
    both("setAmount:", kRouteLegacy),
    both("cancelSetAmount", kRouteLegacy),
    {"enableInputAmount:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"disableInputAmount", kRouteCurrent, kRouteNothing, kRouteLegacy},
    // Prompts, account selection and LEDs.
    both("displayPrompt:", kRouteUnsupported),
    both("cancelDisplayPrompt", kRouteUnsupported),
    both("enableAccountSelection_Internal:", kRouteNothing),
    both("disableAccountSelection_Internal:", kRouteNothing),
    both("controlLED_Internal:", kRouteUnsupported),
    // PIN entry and encryption.
    {"startPinEntry_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"sendPinEntryResult_Internal:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    both("cancelPinEntry", kRouteLegacy),
    both("bypassPinEntry", kRouteLegacy),
    {"encryptPin_Internal:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    both("encryptDataWithSettings_Internal:", kRouteLegacy),
    // ICC, APDU and Tarmu.
    both("powerOnIcc_Internal:", kRouteLegacy),
    both("powerOffIcc", kRouteLegacy),
    both("sendApdu:", kRouteLegacy),
    {"tarmuExchangeApdu_Internal:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    {"tarmuBatchExchangeApdu:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    // NFC.
    both("startNfcDetection_Internal:", kRouteUnsupported),
    both("nfcDataExchange_Internal:", kRouteUnsupported),
    both("stopNfcDetection_Internal:", kRouteUnsupported),
    // Card data, balance, logs and phone number.
    both("getEmvCardData_Internal:", kRouteLegacy),
    both("getEmvCardBalance_Internal:", kRouteNoFirmware),
    both("getEmvTransactionLog_Internal:", kRouteNoFirmware),
    both("getEmvLoadLog_Internal:", kRouteNoFirmware),
    {"startGetPhoneNumber", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"cancelGetPhoneNumber", kRouteCurrent, kRouteNothing, kRouteLegacy},
    // Terminal, GPRS, WiFi and AID settings.
    both("readTerminalSetting_Internal:", kRouteLegacy),
    both("updateTerminalSetting_Internal:", kRouteLegacy),
    both("readGprsSettings_Internal:", kRouteUnsupported),
    both("updateGprsSettings_Internal:", kRouteUnsupported),
    both("readWiFiSettings_Internal:", kRouteUnsupported),
    both("updateWiFiSettings_Internal:", kRouteUnsupported),
    both("readAID_Internal:", kRouteUnsupported),
    both("updateAID_Internal:", kRouteUnsupported),
    // CA public keys and EMV reports.
    both("getCAPKList_Internal:", kRouteLegacy),
    both("getCAPKDetail_Internal:", kRouteLegacy),
    both("findCAPKLocation_Internal:", kRouteLegacy),
    both("updateCAPK_Internal:", kRouteLegacy),
    both("getEmvReportList_Internal:", kRouteLegacy),
    both("getEmvReport_Internal:", kRouteLegacy),
    // Keys and integrity.
    {"injectSessionKey_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"keyExchange_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    both("disableInjectMasterKey_Internal:", kRouteUnsupported),
    both("injectMasterKey_SetTSK_Internal:", kRouteUnsupported),
    both("injectMasterKey_SetTKEK_Internal:", kRouteUnsupported),
    both("injectMasterKey_SetTCMACK_Internal:", kRouteUnsupported),
    both("injectMasterKey_InjectKeybundle_Internal:", kRouteUnsupported),
    both("integrityCheck_Internal:", kRouteUnsupported),
    // Firmware update, link and printing.
    both("OTA_Generic_Internal:", kRouteNothing),
    both("enableBluetoothByAudio_Internal:", kRouteUnsupported),
    {"forceDisconnectBT_Internal", kRouteCurrent, kRouteNothing, kRouteLegacy},
    both("startPrinting_Internal:", kRouteNothing),
    {"sendPrintData_Internal:", kRouteCurrent, {Route::NotAvailable, kOroSwipePrinterText}, kRouteLegacy},
});

}  // namespace

Decision decide(std::string_view operation, std::int32_t core) {
    for (const RoutingRow& row : kRoutingRows) {
        if (row.operation != operation) continue;
        switch (core) {
            case EmvDevice3_ApiCoreFormat_EmvDevice:
                return row.current;
            case EmvDevice3_ApiCoreFormat_OroSwipe0:
                return row.oroSwipe;
            case EmvDevice3_ApiCoreFormat_OroPad0:
                return row.oroPad;
            default:
                return kRouteNothing;
        }
    }
    throw std::logic_error("no routing row for " + std::string(operation));
}

std::vector<std::string_view> operations() {
    std::vector<std::string_view> names;
    names.reserve(kRoutingRows.size());
    for (const RoutingRow& row : kRoutingRows) names.push_back(row.operation);
    return names;
}

}  // namespace draviton::emv3_routing
