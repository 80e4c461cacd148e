#pragma once

// The steps of the command operations that the descriptor table names (emv_device3_operations.cpp), one
// namespace per operation, named as the operation is: its input checks, its calls to the legacy
// controllers, its encoder, or its flow. Each family's steps are defined in its file beside the
// controller's public operations (emv_device3_main_controller_<family>.cpp).

#include <memory>
#include <optional>

#include "kespa/controller/model/emv_device3_operation_host.h"
#include "kespa/controller/model/emv_device3_operations.h"
#include "platform/core/value.h"

namespace draviton {

class CAPK;

namespace emv3_steps {

using Host = EmvDevice3_OperationHost;
using Value = vplatform::Value;
using Refusal = std::optional<EmvDevice3_InputError>;
using Payload = EmvDevice3_Operation::Payload;
using Legacy = EmvDevice3_LegacyMainController;
using Swipe = EmvDevice3_EmvSwOldProtocl_Bridge;
using Pad = EmvDevice3_WPOldProtocl_Bridge;

// ---- Device information, presence and link (emv_device3_main_controller_device.cpp) --------------------
namespace BLEAutoConfig_SendCommand {
Refusal before(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace BLEAutoConfig_SendCommand
namespace getDeviceInfo_Internal {
void toOroSwipe(Swipe&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace getDeviceInfo_Internal
namespace sendStartUpCommand {
Payload encode(Host&, const Value&);
}

// ---- Card detection (emv_device3_main_controller_card.cpp) ----------------------------------------------
namespace checkCard_Internal {
Payload encode(Host&, const Value&);
}
namespace cancelCheckCard {
Payload encode(Host&, const Value&);
}
namespace genericCancel {
Payload encode(Host&, const Value&);
}

// ---- EMV transaction and amounts (emv_device3_main_controller_emv.cpp) ------------------------------------
namespace startEmv_Internal {
bool flow(Host&, const Value&);
}
namespace sendTerminalTime {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace sendTerminalTime
namespace selectApplication {
Payload encode(Host&, const Value&);
}
namespace setAmount {
bool flow(Host&, const Value&);
}
namespace enableInputAmount {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace enableInputAmount

// ---- Display prompt, account selection and LEDs (emv_device3_main_controller_display.cpp) ---------------
namespace displayPrompt {
Payload encode(Host&, const Value&);
}
namespace cancelDisplayPrompt {
Payload encode(Host&, const Value&);
}
namespace enableAccountSelection_Internal {
Payload encode(Host&, const Value&);
}
namespace disableAccountSelection_Internal {
Payload encode(Host&, const Value&);
}
namespace controlLED_Internal {
Payload encode(Host&, const Value&);
}

// ---- PIN entry and encryption (emv_device3_main_controller_pin.cpp)
// ----------------------------------------
namespace startPinEntry_Internal {
Refusal check(Host&, const Value&);
void toOroPad(Pad&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace startPinEntry_Internal
namespace sendPinEntryResult_Internal {
Refusal check(Host&, const Value&);
void toOroSwipe(Swipe&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace sendPinEntryResult_Internal
namespace cancelPinEntry {
Payload encode(Host&, const Value&);
}
namespace encryptPin_Internal {
Refusal check(Host&, const Value&);
void toOroSwipe(Swipe&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace encryptPin_Internal
namespace encryptDataWithSettings_Internal {
Refusal check(Host&, const Value&);
void toLegacy(Legacy&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace encryptDataWithSettings_Internal

// ---- ICC power, APDU and Tarmu exchange (emv_device3_main_controller_icc.cpp)
// ------------------------------
namespace powerOnIcc_Internal {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace powerOnIcc_Internal
namespace sendApdu {
void toLegacy(Legacy&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace sendApdu
namespace tarmuExchangeApdu_Internal {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace tarmuExchangeApdu_Internal
namespace tarmuBatchExchangeApdu {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
// The next pending item of the batch the record holds, taken as the item in flight; none when the
// batch is done.
std::optional<vplatform::Bytes> nextItem(Host&);
}  // namespace tarmuBatchExchangeApdu

// ---- NFC (emv_device3_main_controller_nfc.cpp) ------------------------------------------------------------
namespace startNfcDetection_Internal {
Payload encode(Host&, const Value&);
}
namespace nfcDataExchange_Internal {
Payload encode(Host&, const Value&);
}
namespace stopNfcDetection_Internal {
Payload encode(Host&, const Value&);
}

// ---- EMV card data, balance and logs (emv_device3_main_controller_card_data.cpp) --------------------------
namespace getEmvCardData_Internal {
void toOroSwipe(Swipe&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace getEmvCardData_Internal
namespace getEmvCardBalance_Internal {
Payload encode(Host&, const Value&);
}
namespace getEmvTransactionLog_Internal {
Payload encode(Host&, const Value&);
}
namespace getEmvLoadLog_Internal {
Payload encode(Host&, const Value&);
}

// ---- Terminal, GPRS, WiFi and AID settings (emv_device3_main_controller_settings.cpp) ---------------------
namespace readTerminalSetting_Internal {
Refusal check(Host&, const Value&);
void toLegacy(Legacy&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace readTerminalSetting_Internal
namespace updateTerminalSetting_Internal {
bool flow(Host&, const Value&);
}
namespace readGprsSettings_Internal {
Payload encode(Host&, const Value&);
}
namespace updateGprsSettings_Internal {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace updateGprsSettings_Internal
namespace readWiFiSettings_Internal {
Payload encode(Host&, const Value&);
}
namespace updateWiFiSettings_Internal {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace updateWiFiSettings_Internal
namespace readAID_Internal {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace readAID_Internal
namespace updateAID_Internal {
Payload encode(Host&, const Value&);
}

// ---- CA public keys and EMV reports (emv_device3_main_controller_capk.cpp) --------------------------------
namespace getCAPKList_Internal {
Payload encode(Host&, const Value&);
}
namespace getCAPKDetail_Internal {
Refusal check(Host&, const Value&);
void toLegacy(Legacy&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace getCAPKDetail_Internal
namespace findCAPKLocation_Internal {
bool flow(Host&, const Value&);
}
namespace updateCAPK_Internal {
// The store of `capk`; a key without a checksum gets the computed one, written into the caller's key.
void store(Host&, const std::shared_ptr<CAPK>& capk, bool isRemoval);
// The same for a key kept as a dictionary (a store the gate kept back).
bool flow(Host&, const Value&);
}  // namespace updateCAPK_Internal
namespace getEmvReport_Internal {
Refusal check(Host&, const Value&);
void toLegacy(Legacy&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace getEmvReport_Internal

// ---- Keys (emv_device3_main_controller_keys.cpp) ---------------------------------------------------------
namespace injectSessionKey_Internal {
Refusal before(Host&, const Value&);
const EmvDevice3_CommandRow* commandFor(const Value&);
void toOroPad(Pad&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace injectSessionKey_Internal
namespace injectMasterKey_Internal {
bool flow(Host&, const Value&);
}
namespace injectMasterKey_SetTSK_Internal {
Payload encode(Host&, const Value&);
}
namespace injectMasterKey_SetTKEK_Internal {
Payload encode(Host&, const Value&);
}
namespace injectMasterKey_SetTCMACK_Internal {
Payload encode(Host&, const Value&);
}
namespace injectMasterKey_InjectKeybundle_Internal {
Payload encode(Host&, const Value&);
}
namespace keyExchange_Internal {
void toOroPad(Pad&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace keyExchange_Internal

// ---- Firmware update relay and receipt printing (emv_device3_main_controller_ota_and_print.cpp) -----------
namespace OTA_Generic_Internal {
bool flow(Host&, const Value&);
}
namespace startPrinting_Internal {
Refusal check(Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace startPrinting_Internal
namespace sendPrintData_Internal {
void toOroPad(Pad&, Host&, const Value&);
Payload encode(Host&, const Value&);
}  // namespace sendPrintData_Internal

// ---- Bluetooth by audio and force-disconnect (emv_device3_main_controller_bluetooth.cpp)
// -------------------
namespace enableBluetoothByAudio_Internal {
Payload encode(Host&, const Value&);
}
namespace forceDisconnectBT_Internal {
Refusal before(Host&, const Value&);
}

}  // namespace emv3_steps
}  // namespace draviton
