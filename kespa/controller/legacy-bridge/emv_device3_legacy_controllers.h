#pragma once

// What the current-protocol controller calls on the two legacy controllers (readers with old OroSwipe
// and old OroPad firmware): the bridges to them. Their drivers (EmvDevice3_EmvSwOldProtocl_MainController
// and EmvDevice3_WPOldProtocl_MainController, in kespa/legacy) implement these interfaces and install
// themselves as the process-wide instances; until one is installed, sharedController() answers null and the
// controller does without it. They report back through their delegate protocols, which the current-protocol
// controller implements as adapters.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "platform/core/value.h"

namespace draviton {

// How the OroSwipe legacy controller reports: every operation has an empty body here, and the
// controller calls it on the thread it runs on.
class EmvDevice3_EmvSwOldProtocl_MainControllerDelegate {
  public:
    virtual ~EmvDevice3_EmvSwOldProtocl_MainControllerDelegate() = default;

    // ---- Adapters: each becomes the unified event of the current protocol ----
    virtual void onOroSwipe0ReturnDebugMessage(const std::string&) {}
    virtual void onOroSwipe0BatteryLow(std::int32_t) {}
    virtual void onOroSwipe0ErrorErrorMessage(std::int32_t, const std::string&) {}
    virtual void onOroSwipe0ReturnDeviceInfo(const vplatform::Value&) {}
    virtual void onOroSwipe0DeviceHere(bool) {}
    virtual void onOroSwipe0ReturnKsn(const vplatform::Value&) {}
    virtual void onOroSwipe0WaitingForCard() {}
    virtual void onOroSwipe0ReturnCheckCardResultCardDataDict(std::int32_t, const vplatform::Value&) {}
    virtual void onOroSwipe0ReturnCancelCheckCardResult(bool) {}
    virtual void onOroSwipe0RequestDisplayText(std::int32_t) {}
    virtual void onOroSwipe0RequestClearDisplay() {}
    virtual void onOroSwipe0RequestTerminalTime() {}
    virtual void onOroSwipe0RequestSetAmount() {}
    virtual void onOroSwipe0RequestSelectApplication(const vplatform::Value&) {}
    virtual void onOroSwipe0RequestPinEntry() {}
    virtual void onOroSwipe0RequestFinalConfirm() {}
    virtual void onOroSwipe0RequestCheckServerConnectivity() {}
    virtual void onOroSwipe0RequestOnlineProcess(const std::string&) {}
    virtual void onOroSwipe0ReturnReversalData(const std::string&) {}
    virtual void onOroSwipe0ReturnBatchData(const std::string&) {}
    virtual void onOroSwipe0RequestVerifyID(const std::string&) {}
    virtual void onOroSwipe0ReturnTransactionResultData(std::int32_t, const vplatform::Value&) {}
    virtual void onOroSwipe0Interrupted() {}
    virtual void onOroSwipe0NoDeviceDetected() {}
    virtual void onOroSwipe0DevicePlugged() {}
    virtual void onOroSwipe0DeviceUnplugged() {}
    virtual void onOroSwipe0ReturnPowerOnIccResultKsnAtrAtrLength(bool, const std::string&,
                                                                  const std::string&, std::int32_t) {}
    virtual void onOroSwipe0ReturnPowerOffIccResult(bool) {}
    virtual void onOroSwipe0ReturnApduResultApduApduLength(bool, const std::string&, std::int32_t) {}
    virtual void onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(bool, const std::string&) {}
    virtual void onOroSwipe0ReturnTarmuExchangeApduResult(const std::string&) {}
    virtual void onOroSwipe0ReturnTarmuBatchExchangeApduResult(const vplatform::Value&) {}
    virtual void onOroSwipe0ReturnEncryptPinResultKsn(const std::string&, const std::string&) {}
    virtual void onOroSwipe0ReturnEncryptDataResultKsn(const std::string&, const std::string&) {}
    virtual void onOroSwipe0ReturnEmvCardDataResult(const std::string&) {}
    virtual void onOroSwipe0ReturnEmvCardNumber(const std::string&) {}
    virtual void onOroSwipe0ReturnReadTerminalSettingResultTagValue(std::int32_t, const std::string&) {}
    virtual void onOroSwipe0ReturnUpdateTerminalSettingResult(std::int32_t) {}
    virtual void onOroSwipe0ReturnCAPKList(const vplatform::Value&) {}
    virtual void onOroSwipe0ReturnCAPKDetail(const std::any&) {}
    virtual void onOroSwipe0ReturnCAPKLocation(const std::string&) {}
    virtual void onOroSwipe0ReturnUpdateCAPKResult(bool) {}
    virtual void onOroSwipe0ReturnEmvReportList(const vplatform::Value&) {}
    virtual void onOroSwipe0ReturnEmvReport(const std::string&) {}
};

// How the OroPad legacy controller reports; as above.
class EmvDevice3_WPOldProtocl_MainControllerDelegate {
  public:
    virtual ~EmvDevice3_WPOldProtocl_MainControllerDelegate() = default;

    // ---- Adapters: each becomes the unified event of the current protocol ----
    virtual void onOroPad0ReturnDebugMessage(const std::string&) {}
    virtual void onOroPad0BatteryLow(std::int32_t) {}
    virtual void onOroPad0ErrorErrorMessage(std::int32_t, const std::string&) {}
    virtual void onOroPad0ReturnDeviceInfo(const vplatform::Value&) {}
    virtual void onOroPad0WaitingForCard(std::int32_t) {}
    virtual void onOroPad0ReturnCheckCardResultCardDataDict(std::int32_t, const vplatform::Value&) {}
    virtual void onOroPad0ReturnCancelCheckCardResult(bool) {}
    virtual void onOroPad0RequestDisplayText(std::int32_t) {}
    virtual void onOroPad0RequestClearDisplay() {}
    virtual void onOroPad0RequestTerminalTime() {}
    virtual void onOroPad0RequestSetAmount() {}
    virtual void onOroPad0RequestConfirmAmount() {}
    virtual void onOroPad0ReturnAmountConfirmResult(bool) {}
    virtual void onOroPad0ReturnAmount(const vplatform::Value&) {}
    virtual void onOroPad0RequestSelectApplication(const vplatform::Value&) {}
    virtual void onOroPad0RequestPinEntry() {}
    virtual void onOroPad0ReturnPinEntryResultEpbKsn(std::int32_t, const std::string&, const std::string&) {}
    virtual void onOroPad0RequestFinalConfirm() {}
    virtual void onOroPad0RequestCheckServerConnectivity() {}
    virtual void onOroPad0RequestOnlineProcess(const std::string&) {}
    virtual void onOroPad0ReturnReversalData(const std::string&) {}
    virtual void onOroPad0ReturnBatchData(const std::string&) {}
    virtual void onOroPad0RequestVerifyID(const std::string&) {}
    virtual void onOroPad0ReturnTransactionResultData(std::int32_t, const vplatform::Value&) {}
    virtual void onOroPad0Interrupted() {}
    virtual void onOroPad0NoDeviceDetected() {}
    virtual void onOroPad0DevicePlugged() {}
    virtual void onOroPad0DeviceUnplugged() {}
    virtual void onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(bool, const std::string&, const std::string&,
                                                                std::int32_t) {}
    virtual void onOroPad0ReturnPowerOffIccResult(bool) {}
    virtual void onOroPad0ReturnApduResultApduApduLength(bool, const std::string&, std::int32_t) {}
    virtual void onOroPad0ReturnApduResultWithPkcs7PaddingApdu(bool, const std::string&) {}
    virtual void onOroPad0ReturnTarmuExchangeApduResult(const std::string&) {}
    virtual void onOroPad0ReturnTarmuBatchExchangeApduResult(const vplatform::Value&) {}
    virtual void onOroPad0SessionInitialized() {}
    virtual void onOroPad0SessionError(const vplatform::Value&) {}
    virtual void onOroPad0ReturnEncryptDataResultKsn(const std::string&, const std::string&) {}
    virtual void onOroPad0ReturnEmvCardDataResult(const std::string&) {}
    virtual void onOroPad0ReturnPhoneNumberPhoneNumber(std::int32_t, const std::string&) {}
    virtual void onOroPad0ReturnReadTerminalSettingResultTagValue(std::int32_t, const std::string&) {}
    virtual void onOroPad0ReturnUpdateTerminalSettingResult(std::int32_t) {}
    virtual void onOroPad0ReturnEnableInputAmountResult(bool) {}
    virtual void onOroPad0ReturnDisableInputAmountResult(bool) {}
    virtual void onOroPad0ReturnInjectSessionKeyResult(const vplatform::Value&) {}
    virtual void onOroPad0ReturnKeyExchangeResult(const vplatform::Value&) {}
    virtual void onOroPad0ReturnCAPKList(const vplatform::Value&) {}
    virtual void onOroPad0ReturnCAPKDetail(const std::any&) {}
    virtual void onOroPad0ReturnCAPKLocation(const std::string&) {}
    virtual void onOroPad0ReturnUpdateCAPKResult(bool) {}
    virtual void onOroPad0ReturnEmvReportList(const vplatform::Value&) {}
    virtual void onOroPad0ReturnEmvReport(const std::string&) {}
    virtual void onOroPad0BTv2Connected() {}
    virtual void onOroPad0BTv4DeviceListRefresh(const CH3_PeripheralList&) {}
    virtual void onOroPad0BTv4Connected() {}
    virtual void onOroPad0BTv4Connected(const std::shared_ptr<vplatform::ble::Peripheral>&) {}
    virtual void onOroPad0BTv4Disconnected() {}
    virtual void onOroPad0BTv4ScanTimeout() {}
    virtual void onOroPad0BTv4ConnectTimeout() {}
    virtual void onOroPad0RequestEnableBluetoothInSettings() {}
    virtual void onOroPad0UsbConnected() {}
    virtual void onOroPad0RequestPrintDataIsReprint(std::int32_t, bool) {}
    virtual void onOroPad0ReturnPrintResult(std::int32_t) {}
    virtual void onOroPad0PrintDataEnd() {}
    virtual void onOroPad0ReturnOtaResult(const vplatform::Value&) {}
};

// What both legacy controllers do alike: the card transaction, chip and APDU exchange, card data,
// settings and CA public keys; answers come back through their delegates.
class EmvDevice3_LegacyMainController {
  public:
    virtual ~EmvDevice3_LegacyMainController() = default;

    // Device information (on OroPad also the answer to presence and KSN requests).
    virtual void getDeviceInfo() {}

    // The card transaction.
    virtual void checkCard(const vplatform::Value&) {}
    virtual void cancelCheckCard() {}
    virtual bool setAmount(const vplatform::Value&) { return false; }
    virtual void cancelSetAmount() {}
    virtual void selectApplication(std::int32_t) {}
    virtual void cancelSelectApplication() {}
    virtual void sendVerifyIDResult(bool) {}
    virtual void sendFinalConfirmResult(bool) {}
    virtual void sendOnlineProcessResult(const std::string&) {}
    virtual void sendServerConnectivity(bool) {}
    virtual void cancelPinEntry() {}
    virtual void bypassPinEntry() {}
    virtual void encryptData(const std::string&) {}

    // Chip card power and APDU exchange.
    virtual void powerOnIcc() {}
    virtual void powerOffIcc() {}
    virtual void sendApduApduLength(const std::string&, std::int32_t) {}
    virtual void sendApduWithPkcs7Padding(const std::string&) {}

    // Card data (OroSwipe waits 120 s for the card on its own).
    virtual void getEmvCardData() {}

    // Settings and CA public keys: one tag or one TLV as hex text; the key requests take the TLV data
    // the current protocol would carry.
    virtual void readTerminalSetting(const std::string&) {}
    virtual void updateTerminalSetting(const std::string&) {}
    virtual void getCAPKList() {}
    virtual void getCAPKDetail(const vplatform::Bytes&) {}
    virtual void findCAPKLocation(const vplatform::Bytes&) {}
    virtual void updateCAPK(const vplatform::Bytes&) {}
    virtual void getEmvReportList() {}
    virtual void getEmvReport(const vplatform::Bytes&) {}
};

// The bridge to the OroSwipe legacy controller (audio jack).
class EmvDevice3_EmvSwOldProtocl_Bridge : public EmvDevice3_LegacyMainController {
  public:
    static std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge> sharedController();
    static void setSharedController(std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge> controller);
    // Where sharedController() finds the driver when none was installed: the driver's module registers
    // its own accessor here, so that this layer needs no link to it.
    static void setSharedControllerFactory(
        std::function<std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>()> factory);

    // Null clears the delegate (and the channel controller's delegate).
    virtual void setDelegate(std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainControllerDelegate> delegate) = 0;
    // Takes over the channel layer: its delegate, project code 4 and its own command table.
    virtual void updateControllerDelegateSetting() = 0;
    // Reader management of the OroSwipe protocol.
    virtual void isDeviceHere() {}
    virtual void getKsn() {}

    virtual void startEmv(std::int32_t) {}
    virtual void startEmvWithData(const vplatform::Value&) {}
    virtual void sendTerminalTime(const std::string&) {}
    virtual void sendPinEntryResult(const std::string&) {}
    virtual void encryptPinPan(const std::string&, const std::string&) {}
    // Tarmu APDU exchange, singly or as the whole batch dictionary.
    virtual void tarmuExchangeApdu(const std::string&) {}
    virtual void tarmuBatchExchangeApdu(const vplatform::Value&) {}
    // The card number alone; it comes back through the card-number adapter.
    virtual void getEmvCardNumber() {}
};

// The bridge to the OroPad legacy controller (audio jack, classic Bluetooth, BLE, USB).
class EmvDevice3_WPOldProtocl_Bridge : public EmvDevice3_LegacyMainController {
  public:
    static std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge> sharedController();
    static void setSharedController(std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge> controller);
    // As for the OroSwipe controller: the driver's module registers its accessor here.
    static void setSharedControllerFactory(
        std::function<std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>()> factory);

    virtual void setDelegate(std::weak_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate> delegate) = 0;
    // Takes over the channel layer (project code 7) and reports controller state 1; the link code is
    // not used.
    virtual void updateControllerDelegateSetting(std::int32_t linkCode) = 0;
    // Sets the OroPad controller's firmware version to "0".
    virtual void clearCurrDeviceInfoDictionary() = 0;
    // Sends the OroPad legacy protocol's test command.
    virtual void testCommandFormat() = 0;
    // The protocol's own force-disconnect command (one data byte 10 hex), without its send checks.
    virtual void forceDisconnectBTv2_OldCmdFormat() {}

    // The start dictionary with its ready TLV pieces (timeoutTlvData, voidOrRefundTlvData, ...).
    virtual void startEmvWithDataTlvDataDict(const vplatform::Value&, const vplatform::Value&) {}
    virtual void enableInputAmount(const vplatform::Value&) {}
    virtual void disableInputAmount() {}
    // The TLV payload built by the current-protocol controller.
    virtual void startPinEntry(const vplatform::Bytes&) {}

    // Phone-number entry.
    virtual void startGetPhoneNumber() {}
    virtual void cancelGetPhoneNumber() {}

    // Keys, firmware update and printing; the firmware-update answer comes back through
    // onOroPad0ReturnOtaResult.
    virtual void injectSessionKey(const vplatform::Value&) {}
    virtual void keyExchange(const vplatform::Bytes&) {}
    virtual void oroPad0Ota(const std::string&) {}
    virtual void WP0_sendPrintData(const vplatform::Value&) {}  // the receipt bytes as binary
};

}  // namespace draviton
