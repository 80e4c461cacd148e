#pragma once

// One descriptor per command operation of the controller: the name the gate keeps it under (and
// replays it by after the initialisation), its routing by protocol core, the row it sends, and the steps
// the engine runs for it: its input checks, its calls to the legacy controllers and its encoder, or the
// flow of its own that it names. Operations are named by an enumerator, so a misspelt name does not build;
// the table is checked against the enumeration at compile time (emv_device3_operations.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kespa/controller/model/emv_device3_command_rows.h"
#include "kespa/controller/model/emv_device3_core_routing.h"
#include "platform/core/value.h"

// Every operation, in the order of the descriptor table, by the name its selector is made of.
#define EMV3_OPERATIONS(X)                      \
    X(WillResignActiveNotification)             \
    X(isDeviceHere2)                            \
    X(powerDown_Internal)                       \
    X(enterStandbyMode_Internal)                \
    X(BLEAutoConfig_SendCommand)                \
    X(getDeviceInfo_Internal)                   \
    X(getKsn)                                   \
    X(testCommandFormat_Internal)               \
    X(checkCard_Internal)                       \
    X(cancelCheckCard)                          \
    X(genericCancel)                            \
    X(startEmv_Internal)                        \
    X(sendTerminalTime)                         \
    X(selectApplication)                        \
    X(cancelSelectApplication)                  \
    X(sendFinalConfirmResult)                   \
    X(sendServerConnectivity)                   \
    X(sendOnlineProcessResult)                  \
    X(sendVerifyIDResult)                       \
    X(setAmount)                                \
    X(cancelSetAmount)                          \
    X(enableInputAmount)                        \
    X(disableInputAmount)                       \
    X(displayPrompt)                            \
    X(cancelDisplayPrompt)                      \
    X(enableAccountSelection_Internal)          \
    X(disableAccountSelection_Internal)         \
    X(controlLED_Internal)                      \
    X(startPinEntry_Internal)                   \
    X(sendPinEntryResult_Internal)              \
    X(cancelPinEntry)                           \
    X(bypassPinEntry)                           \
    X(encryptPin_Internal)                      \
    X(encryptDataWithSettings_Internal)         \
    X(powerOnIcc_Internal)                      \
    X(powerOffIcc)                              \
    X(sendApdu)                                 \
    X(tarmuExchangeApdu_Internal)               \
    X(tarmuBatchExchangeApdu)                   \
    X(startNfcDetection_Internal)               \
    X(nfcDataExchange_Internal)                 \
    X(stopNfcDetection_Internal)                \
    X(getEmvCardData_Internal)                  \
    X(getEmvCardBalance_Internal)               \
    X(getEmvTransactionLog_Internal)            \
    X(getEmvLoadLog_Internal)                   \
    X(startGetPhoneNumber)                      \
    X(cancelGetPhoneNumber)                     \
    X(readTerminalSetting_Internal)             \
    X(updateTerminalSetting_Internal)           \
    X(readGprsSettings_Internal)                \
    X(updateGprsSettings_Internal)              \
    X(readWiFiSettings_Internal)                \
    X(updateWiFiSettings_Internal)              \
    X(readAID_Internal)                         \
    X(updateAID_Internal)                       \
    X(getCAPKList_Internal)                     \
    X(getCAPKDetail_Internal)                   \
    X(findCAPKLocation_Internal)                \
    X(updateCAPK_Internal)                      \
    X(getEmvReportList_Internal)                \
    X(getEmvReport_Internal)                    \
    X(injectSessionKey_Internal)                \
    X(keyExchange_Internal)                     \
    X(disableInjectMasterKey_Internal)          \
    X(injectMasterKey_SetTSK_Internal)          \
    X(injectMasterKey_SetTKEK_Internal)         \
    X(injectMasterKey_SetTCMACK_Internal)       \
    X(injectMasterKey_InjectKeybundle_Internal) \
    X(integrityCheck_Internal)                  \
    X(OTA_Generic_Internal)                     \
    X(enableBluetoothByAudio_Internal)          \
    X(forceDisconnectBT_Internal)               \
    X(startPrinting_Internal)                   \
    X(sendPrintData_Internal)                   \
    X(injectMasterKey_Internal)                 \
    X(sendStartUpCommand)

namespace draviton {

class EmvDevice3_MainController;
class EmvDevice3_OperationHost;
class EmvDevice3_LegacyMainController;
class EmvDevice3_EmvSwOldProtocl_Bridge;
class EmvDevice3_WPOldProtocl_Bridge;

// An input refused before anything is sent: its error type and message.
struct EmvDevice3_InputError {
    std::int32_t type = 0;
    std::string message;
};

enum class EmvDevice3_Op : std::uint8_t {
#define EMV3_OPERATION_NAME(name) name,
    EMV3_OPERATIONS(EMV3_OPERATION_NAME)
#undef EMV3_OPERATION_NAME
};

namespace emv3_op {
// The operations' names as written, in the order of EmvDevice3_Op.
inline constexpr std::string_view kNames[] = {
#define EMV3_OPERATION_TEXT(name) #name,
    EMV3_OPERATIONS(EMV3_OPERATION_TEXT)
#undef EMV3_OPERATION_TEXT
};
}  // namespace emv3_op

struct EmvDevice3_Operation {
    using Value = vplatform::Value;
    using Controller = EmvDevice3_MainController;
    using Host = EmvDevice3_OperationHost;
    // The payload of the current protocol's command, or the refusal of the input.
    struct Payload {
        vplatform::Bytes data;
        std::optional<EmvDevice3_InputError> refusal;
    };
    // An input check: the refusal, or nothing when the input passes.
    using Check = std::optional<EmvDevice3_InputError> (*)(Host&, const Value& input);

    EmvDevice3_Op op;
    // What the gate keeps the command under for its replay; empty: the operation passes no gate.
    std::string_view selector;
    // Its row of the routing table; empty: the operation is not routed by core.
    std::string_view route;
    emv3_routing::Routes routes;
    // The row the gate is asked about and the engine sends; null where the operation chooses it.
    const EmvDevice3_CommandRow* command = nullptr;
    // Replays a command the gate kept back, with the kept input; null: never kept for replay.
    void (*replay)(Controller&, const Value& input) = nullptr;

    // The steps the engine runs for the operation (EmvDevice3_MainController::run), in this order; each
    // may be null. `before` runs ahead of the gate (its refusal is an error event and nothing more);
    // `commandFor` chooses the row where the input decides it; `check` runs once the gate admitted the
    // command, on every core, and may note the input in the record; the legacy calls carry the operation
    // on an old reader (`toLegacy` on either); `encode` builds the current protocol's payload and may
    // still refuse the input. An operation whose steps are a flow of their own names it in `flow`
    // instead, and the flow asks the gate and routes by core itself.
    Check before = nullptr;
    const EmvDevice3_CommandRow* (*commandFor)(const Value& input) = nullptr;
    Check check = nullptr;
    void (*toLegacy)(EmvDevice3_LegacyMainController&, Host&, const Value& input) = nullptr;
    void (*toOroSwipe)(EmvDevice3_EmvSwOldProtocl_Bridge&, Host&, const Value& input) = nullptr;
    void (*toOroPad)(EmvDevice3_WPOldProtocl_Bridge&, Host&, const Value& input) = nullptr;
    Payload (*encode)(Host&, const Value& input) = nullptr;
    bool (*flow)(Host&, const Value& input) = nullptr;

    emv3_routing::Decision decisionOn(std::int32_t core) const;
};

namespace emv3_op {

const EmvDevice3_Operation& descriptor(EmvDevice3_Op op);
// Every descriptor, in the order of EmvDevice3_Op.
std::span<const EmvDevice3_Operation> all();
// The operation the gate kept under `selector`; null for a name no operation keeps.
const EmvDevice3_Operation* bySelector(std::string_view selector);
// The operation of routing row `route`; null for a name the routing table does not hold.
const EmvDevice3_Operation* byRoute(std::string_view route);

}  // namespace emv3_op

}  // namespace draviton
