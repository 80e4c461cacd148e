/*
 * Decides how an operation is carried out on the connected reader: by the current protocol, by the
 * legacy one, not at all, or with a "not available" text. All decisions sit in one constant table
 * with a row for each operation and a column for each core. decide() finds the row by name and
 * then picks the column, while operations() lists the names in the table. There is no mutable
 * state, so calls can come in any order.
 */
#include "kespa/controller/engine/emv_device3_core_routing.h"

#include <array>
#include <stdexcept>
#include <string>

#include "kespa/controller/engine/emv_device3_global_enum.h"

namespace draviton::emv3_routing {

namespace {

// The members are filled by position in the table below, so changing their order would silently
// swap the decisions of the readers.
struct RoutingRow {
    // A view of a string literal, which lives as long as the program; a row must not be given a
    // temporary string.
    std::string_view operation;
    Decision current;   // core 10
    Decision oroSwipe;  // core 1
    Decision oroPad;    // core 3
};

// Decisions shared by many rows. The first three carry no text, since only the NotAvailable ones
// have a message to hand on.
constexpr Decision kRouteCurrent{Route::Current, {}};
constexpr Decision kRouteLegacy{Route::Legacy, {}};
constexpr Decision kRouteNothing{Route::Nothing, {}};
constexpr Decision kRouteUnsupported{Route::NotAvailable, kNotSupportedText};
// Differs from the one above in its text alone; the route is the same.
constexpr Decision kRouteNoFirmware{Route::NotAvailable, kFirmwareFunctionText};

// Current protocol on core 10 and the same decision on both old readers.
constexpr RoutingRow sameOnOldReaders(std::string_view operation, Decision legacy) {
    // Both old readers get the same decision here. If they have to differ, write the row out in
    // full with its three decisions, as the rows in braces do.
    return {operation, kRouteCurrent, legacy, legacy};
}

// The number of rows is deduced, so adding an operation takes one new line. Names are compared
// exactly, including "_Internal" and the trailing colon, and must match what the caller passes to
// decide().
constexpr auto kRoutingRows = std::to_array<RoutingRow>({
    {"WillResignActiveNotification", kRouteCurrent, kRouteNothing, kRouteNothing},
    // Device information, presence and power.
    sameOnOldReaders("isDeviceHere2", kRouteUnsupported),
    sameOnOldReaders("powerDown_Internal:", kRouteUnsupported),
    sameOnOldReaders("enterStandbyMode_Internal:", kRouteUnsupported),
    sameOnOldReaders("BLEAutoConfig_SendCommand", kRouteUnsupported),
    sameOnOldReaders("getDeviceInfo_Internal", kRouteLegacy),
    sameOnOldReaders("getKsn", kRouteLegacy),
    {"testCommandFormat_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    // Card detection, EMV start and dialogue.
    sameOnOldReaders("checkCard_Internal:", kRouteLegacy),
    sameOnOldReaders("cancelCheckCard", kRouteLegacy),
    sameOnOldReaders("genericCancel:", kRouteUnsupported),
    sameOnOldReaders("startEmv_Internal:", kRouteLegacy),
    {"sendTerminalTime_Internal:", kRouteCurrent, kRouteLegacy, {Route::NotAvailable, kOroPadCommandText}},
    sameOnOldReaders("selectApplication_Internal:", kRouteLegacy),
    sameOnOldReaders("cancelSelectApplication", kRouteLegacy),
    sameOnOldReaders("sendFinalConfirmResult_Internal:", kRouteLegacy),
    // The current protocol has no server-connectivity command.
    {"sendServerConnectivity_Internal:", kRouteNothing, kRouteLegacy, kRouteLegacy},
    sameOnOldReaders("sendOnlineProcessResult_Internal:", kRouteLegacy),
    sameOnOldReaders("sendVerifyIDResult_Internal:", kRouteLegacy),
    // Amounts.
    sameOnOldReaders("setAmount:", kRouteLegacy),
    sameOnOldReaders("cancelSetAmount", kRouteLegacy),
    {"enableInputAmount:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"disableInputAmount", kRouteCurrent, kRouteNothing, kRouteLegacy},
    // Prompts, account selection and LEDs.
    sameOnOldReaders("displayPrompt:", kRouteUnsupported),
    sameOnOldReaders("cancelDisplayPrompt", kRouteUnsupported),
    sameOnOldReaders("enableAccountSelection_Internal:", kRouteNothing),
    sameOnOldReaders("disableAccountSelection_Internal:", kRouteNothing),
    sameOnOldReaders("controlLED_Internal:", kRouteUnsupported),
    // PIN entry and encryption.
    {"startPinEntry_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"sendPinEntryResult_Internal:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    sameOnOldReaders("cancelPinEntry", kRouteLegacy),
    sameOnOldReaders("bypassPinEntry", kRouteLegacy),
    {"encryptPin_Internal:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    sameOnOldReaders("encryptDataWithSettings_Internal:", kRouteLegacy),
    // ICC, APDU and Tarmu.
    sameOnOldReaders("powerOnIcc_Internal:", kRouteLegacy),
    sameOnOldReaders("powerOffIcc", kRouteLegacy),
    sameOnOldReaders("sendApdu:", kRouteLegacy),
    {"tarmuExchangeApdu_Internal:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    {"tarmuBatchExchangeApdu:", kRouteCurrent, kRouteLegacy, kRouteNothing},
    // NFC.
    sameOnOldReaders("startNfcDetection_Internal:", kRouteUnsupported),
    sameOnOldReaders("nfcDataExchange_Internal:", kRouteUnsupported),
    sameOnOldReaders("stopNfcDetection_Internal:", kRouteUnsupported),
    // Card data, balance, logs and phone number.
    sameOnOldReaders("getEmvCardData_Internal:", kRouteLegacy),
    sameOnOldReaders("getEmvCardBalance_Internal:", kRouteNoFirmware),
    sameOnOldReaders("getEmvTransactionLog_Internal:", kRouteNoFirmware),
    sameOnOldReaders("getEmvLoadLog_Internal:", kRouteNoFirmware),
    {"startGetPhoneNumber", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"cancelGetPhoneNumber", kRouteCurrent, kRouteNothing, kRouteLegacy},
    // Terminal, GPRS, WiFi and AID settings.
    sameOnOldReaders("readTerminalSetting_Internal:", kRouteLegacy),
    sameOnOldReaders("updateTerminalSetting_Internal:", kRouteLegacy),
    sameOnOldReaders("readGprsSettings_Internal:", kRouteUnsupported),
    sameOnOldReaders("updateGprsSettings_Internal:", kRouteUnsupported),
    sameOnOldReaders("readWiFiSettings_Internal:", kRouteUnsupported),
    sameOnOldReaders("updateWiFiSettings_Internal:", kRouteUnsupported),
    sameOnOldReaders("readAID_Internal:", kRouteUnsupported),
    sameOnOldReaders("updateAID_Internal:", kRouteUnsupported),
    // CA public keys and EMV reports.
    sameOnOldReaders("getCAPKList_Internal:", kRouteLegacy),
    sameOnOldReaders("getCAPKDetail_Internal:", kRouteLegacy),
    sameOnOldReaders("findCAPKLocation_Internal:", kRouteLegacy),
    sameOnOldReaders("updateCAPK_Internal:", kRouteLegacy),
    sameOnOldReaders("getEmvReportList_Internal:", kRouteLegacy),
    sameOnOldReaders("getEmvReport_Internal:", kRouteLegacy),
    // Keys and integrity.
    {"injectSessionKey_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    {"keyExchange_Internal:", kRouteCurrent, kRouteNothing, kRouteLegacy},
    sameOnOldReaders("disableInjectMasterKey_Internal:", kRouteUnsupported),
    sameOnOldReaders("injectMasterKey_SetTSK_Internal:", kRouteUnsupported),
    sameOnOldReaders("injectMasterKey_SetTKEK_Internal:", kRouteUnsupported),
    sameOnOldReaders("injectMasterKey_SetTCMACK_Internal:", kRouteUnsupported),
    sameOnOldReaders("injectMasterKey_InjectKeybundle_Internal:", kRouteUnsupported),
    sameOnOldReaders("integrityCheck_Internal:", kRouteUnsupported),
    // Firmware update, link and printing.
    sameOnOldReaders("OTA_Generic_Internal:", kRouteNothing),
    sameOnOldReaders("enableBluetoothByAudio_Internal:", kRouteUnsupported),
    {"forceDisconnectBT_Internal", kRouteCurrent, kRouteNothing, kRouteLegacy},
    sameOnOldReaders("startPrinting_Internal:", kRouteNothing),
    {"sendPrintData_Internal:", kRouteCurrent, {Route::NotAvailable, kOroSwipePrinterText}, kRouteLegacy},
});

}  // namespace

// Example: "sendPrintData_Internal:" gives Current on core 10, Legacy on core 3, and NotAvailable
// with the printer text on core 1. The caller has to act on the returned route; nothing is sent or
// raised here.
Decision decide(std::string_view operation, std::int32_t core) {
    // A linear search in which the first match decides. A second row with the same name would have
    // no effect here, yet operations() would list it twice.
    for (const RoutingRow& row : kRoutingRows) {
        if (row.operation != operation) continue;
        // Each branch returns, so the loop never goes on after a match.
        switch (core) {
            case EmvDevice3_ApiCoreFormat_EmvDevice:
                return row.current;
            case EmvDevice3_ApiCoreFormat_OroSwipe0:
                return row.oroSwipe;
            case EmvDevice3_ApiCoreFormat_OroPad0:
                return row.oroPad;
            default:
                // A core outside the three known ones gets Nothing and no error, even for
                // operations that every known reader supports.
                return kRouteNothing;
        }
    }
    // An operation without a row is a mistake in the program and not a state of the reader, so it
    // throws instead of being quietly ignored. This happens whatever the core, as the core is
    // looked at only once a row is found.
    throw std::logic_error("no routing row for " + std::string(operation));
}

// The names come in table order and point at literals, so they stay valid after the vector is
// gone. Passing any of them to decide() cannot reach its throw.
std::vector<std::string_view> operations() {
    std::vector<std::string_view> names;
    names.reserve(kRoutingRows.size());
    for (const RoutingRow& row : kRoutingRows) names.push_back(row.operation);
    return names;
}

}  // namespace draviton::emv3_routing
