/*
 * Receives the reports of two card-reader drivers and hands them on as events of one common
 * protocol. The public overrides come in two sets, told apart by the driver name in each method,
 * and where the mapping is the same the two counterparts call one private method or raise the same
 * event. Reports with nothing to carry go through plain(), which is now() with an empty
 * dictionary; later() is the delayed path. Events and a few direct calls go to a Host that is held
 * weakly and has to be locked for each use. The class keeps no state of its own between reports
 * beyond the pointers it was built with.
 */
#pragma once

// The one adapter between the two old-protocol drivers and the current-protocol controller: it is the
// delegate of both (EmvDevice3_EmvSwOldProtocl_MainControllerDelegate for OroSwipe,
// EmvDevice3_WPOldProtocl_MainControllerDelegate for OroPad) and turns each report into the unified
// event of the current protocol. A report both protocols make maps once, whichever made it.
//
// Threads. A report runs on the thread the driver reports on. The bridge never calls the app: the
// events it raises reach the delegate on the main queue, as every event does; a delayed one (the
// answer delay) goes with the link it came from.

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "kespa/channel/ch3_btv4_scan_and_connection_delegate.h"
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

// Forward declarations are enough because Parts holds these two through shared_ptr, which captures
// its deleter when the object is created. Code that calls into either class needs the full header.
class CH3_GenericChannelController;
class EmvDevice3_CmdTempData;

// The driver name inside each method keeps the two interfaces apart, so a report with the same
// meaning in both still needs two overrides. When a shared mapping changes, both drivers change
// with it; to alter one driver alone, change its override and leave the private method as it is.
class EmvDevice3_LegacyBridge final : public EmvDevice3_EmvSwOldProtocl_MainControllerDelegate,
                                      public EmvDevice3_WPOldProtocl_MainControllerDelegate {
  public:
    using Value = vplatform::Value;

    // What the bridge asks of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // The old reader on Low Energy is gone: the controller resets as for any lost link.
        virtual void legacyBTv4Disconnected() = 0;
        // An old-protocol terminal-setting read (one tag), as the read-result event.
        virtual void legacyReadSettingResult(std::int32_t status, const std::string& tagValue) = 0;
        // Carries the typed peripheral list straight to the controller instead of packing it into
        // an event dictionary. The list comes by reference, so an implementer that needs it after
        // the call has to keep a copy.
        virtual void legacyBTv4DeviceListRefreshed(const CH3_PeripheralList& devices) = 0;
        // The old reader's print dialogue ended.
        virtual void legacyPrintDataEnded() = 0;
    };
    // Everything the bridge works with, handed over once at construction. Ownership is mixed: the
    // host is only observed, while the record and the channel stay alive for as long as the bridge
    // does.
    struct Parts {
        // Weak, so the bridge never prolongs the controller's life. If the controller owns the
        // bridge, a shared_ptr here would form a cycle and neither would be destroyed.
        std::weak_ptr<Host> host;
        // The command record (what the pending request was) and the channel (the connected peripheral).
        std::shared_ptr<EmvDevice3_CmdTempData> record;
        // Shared with its other holders, not a private copy, so changes they make to the channel
        // are visible to the bridge when a report arrives.
        std::shared_ptr<CH3_GenericChannelController> channel;
    };

    // Takes the parts by value and moves them in, so passing a temporary costs no extra reference
    // counting. Nothing is checked here: an empty host is accepted and simply makes host() return
    // null later.
    explicit EmvDevice3_LegacyBridge(Parts parts) : parts_(std::move(parts)) {}

    // ---- OroSwipe reports ----------------------------------------------------------------------------
    void onOroSwipe0ReturnDebugMessage(const std::string&) override {}
    void onOroSwipe0BatteryLow(std::int32_t batteryStatus) override { batteryLow(batteryStatus); }
    void onOroSwipe0ErrorErrorMessage(std::int32_t errorType, const std::string& errorMessage) override;
    void onOroSwipe0ReturnDeviceInfo(const Value& deviceInfo) override;
    void onOroSwipe0DeviceHere(bool isHere) override;
    void onOroSwipe0ReturnKsn(const Value& ksn) override;
    // This report has no check-card mode, while onOroPad0WaitingForCard brings one as an argument,
    // so the two cannot share a mapping that relies on the arguments alone.
    void onOroSwipe0WaitingForCard() override;
    // The code and the dictionary go on unchanged, and nothing in the arguments says which driver
    // reported. A shared mapping like this one therefore holds only while both drivers use the
    // same result numbers.
    void onOroSwipe0ReturnCheckCardResultCardDataDict(std::int32_t result, const Value& cardData) override {
        checkCardResult(result, cardData);
    }
    void onOroSwipe0ReturnCancelCheckCardResult(bool isSuccess) override { cancelCheckCardResult(isSuccess); }
    void onOroSwipe0RequestDisplayText(std::int32_t displayText) override { displayTextRequest(displayText); }
    void onOroSwipe0RequestClearDisplay() override {
        plain(EmvDevice3_UnifiedEvent::PS_onRequestClearDisplayText);
    }
    void onOroSwipe0RequestTerminalTime() override {
        plain(EmvDevice3_UnifiedEvent::PS_onRequestTerminalTime);
    }
    void onOroSwipe0RequestSetAmount() override { plain(EmvDevice3_UnifiedEvent::PS_onRequestSetAmount); }
    // There is no shared private mapping for application selection; each driver has its own
    // override, so a change here has to be considered for onOroPad0RequestSelectApplication too.
    void onOroSwipe0RequestSelectApplication(const Value& applications) override;
    // Raised as a bare event, unlike the OroPad request of the same meaning, which does not go
    // through plain() inline. The same difference exists for the final confirmation below.
    void onOroSwipe0RequestPinEntry() override { plain(EmvDevice3_UnifiedEvent::PS_onRequestPinEntry); }
    void onOroSwipe0RequestFinalConfirm() override {
        plain(EmvDevice3_UnifiedEvent::PS_onRequestFinalConfirm);
    }
    // Has no arguments, yet goes through a named mapping and not plain(), so that the handling for
    // both drivers stays in one place.
    void onOroSwipe0RequestCheckServerConnectivity() override { serverConnectivityRequest(); }
    void onOroSwipe0RequestOnlineProcess(const std::string& tlv) override { onlineProcessRequest(tlv); }
    void onOroSwipe0ReturnReversalData(const std::string& tlv) override { reversalData(tlv); }
    void onOroSwipe0ReturnBatchData(const std::string& tlv) override { batchData(tlv); }
    void onOroSwipe0RequestVerifyID(const std::string& tlv) override { verifyIDRequest(tlv); }
    void onOroSwipe0ReturnTransactionResultData(std::int32_t result, const Value& data) override {
        transactionResult(result, data);
    }
    // Both drivers end in the same audio event with an empty dictionary, so a receiver cannot tell
    // from the event which of them was interrupted. The same holds for the three audio reports
    // that follow.
    void onOroSwipe0Interrupted() override { plain(EmvDevice3_UnifiedEvent::PS_onAudioInterrupted); }
    void onOroSwipe0NoDeviceDetected() override {
        plain(EmvDevice3_UnifiedEvent::PS_onAudioNoDeviceDetected);
    }
    void onOroSwipe0DevicePlugged() override { plain(EmvDevice3_UnifiedEvent::PS_onAudioPlugged); }
    void onOroSwipe0DeviceUnplugged() override { plain(EmvDevice3_UnifiedEvent::PS_onAudioUnplugged); }
    // The length travels as its own argument and is not derived from the ATR string here. The KSN
    // and the ATR are both plain strings, so swapping them would compile without a warning; keep
    // the order when forwarding.
    void onOroSwipe0ReturnPowerOnIccResultKsnAtrAtrLength(bool isSuccess, const std::string& ksn,
                                                          const std::string& atr,
                                                          std::int32_t atrLength) override {
        powerOnIccResult(isSuccess, ksn, atr, atrLength);
    }
    void onOroSwipe0ReturnPowerOffIccResult(bool isSuccess) override { powerOffIccResult(isSuccess); }
    void onOroSwipe0ReturnApduResultApduApduLength(bool isSuccess, const std::string& apdu,
                                                   std::int32_t apduLength) override {
        apduResult(isSuccess, apdu, apduLength);
    }
    // Comes without a length, unlike the plain APDU result. PKCS#7 padding describes itself: the
    // last byte gives the number of padding bytes, so data ending in 03 03 03 has three bytes to
    // drop.
    void onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(bool isSuccess, const std::string& apdu) override {
        paddedApduResult(isSuccess, apdu);
    }
    // This report carries just the string, with no success flag as apduResult has, so a failure
    // cannot be read from a separate argument.
    void onOroSwipe0ReturnTarmuExchangeApduResult(const std::string& apdu) override { tarmuResult(apdu); }
    void onOroSwipe0ReturnTarmuBatchExchangeApduResult(const Value& results) override {
        tarmuBatchResult(results);
    }
    // Handled for this driver alone, with no shared mapping. OroPad delivers its PIN block through
    // onOroPad0ReturnPinEntryResultEpbKsn, which adds a result code in front of the same two
    // strings.
    void onOroSwipe0ReturnEncryptPinResultKsn(const std::string& epb, const std::string& ksn) override;
    void onOroSwipe0ReturnEncryptDataResultKsn(const std::string& encData, const std::string& ksn) override {
        encryptDataResult(encData, ksn);
    }
    // Forwards directly to the shared mapping, while the OroPad override of the same report is not
    // an inline forward; check both when changing emvCardData.
    void onOroSwipe0ReturnEmvCardDataResult(const std::string& tlv) override { emvCardData(tlv); }
    void onOroSwipe0ReturnEmvCardNumber(const std::string& cardNumber) override { emvCardNumber(cardNumber); }
    void onOroSwipe0ReturnReadTerminalSettingResultTagValue(std::int32_t status,
                                                            const std::string& tagValue) override {
        readSettingResult(status, tagValue);
    }
    void onOroSwipe0ReturnUpdateTerminalSettingResult(std::int32_t status) override {
        updateSettingResult(status);
    }
    void onOroSwipe0ReturnCAPKList(const Value& capkList) override { capkListResult(capkList); }
    // Arrives as std::any and not as a Value, so the reader has to name the exact stored type. The
    // pointer form of any_cast gives null on a mismatch, the value form throws.
    void onOroSwipe0ReturnCAPKDetail(const std::any& capk) override { capkDetail(capk); }
    void onOroSwipe0ReturnCAPKLocation(const std::string& location) override { capkLocation(location); }
    void onOroSwipe0ReturnUpdateCAPKResult(bool isSuccess) override { updateCapkResult(isSuccess); }
    void onOroSwipe0ReturnEmvReportList(const Value& reportList) override { emvReportList(reportList); }
    void onOroSwipe0ReturnEmvReport(const std::string& report) override { emvReport(report); }

    // ---- OroPad reports ------------------------------------------------------------------------------
    void onOroPad0ReturnDebugMessage(const std::string&) override {}
    void onOroPad0BatteryLow(std::int32_t batteryStatus) override { batteryLow(batteryStatus); }
    void onOroPad0ErrorErrorMessage(std::int32_t errorType, const std::string& errorMessage) override;
    void onOroPad0ReturnDeviceInfo(const Value& deviceInfo) override;
    // The mode comes with the report itself, so it does not have to be looked up in the record of
    // the pending command.
    void onOroPad0WaitingForCard(std::int32_t checkCardMode) override;
    void onOroPad0ReturnCheckCardResultCardDataDict(std::int32_t result, const Value& cardData) override {
        checkCardResult(result, cardData);
    }
    void onOroPad0ReturnCancelCheckCardResult(bool isSuccess) override { cancelCheckCardResult(isSuccess); }
    void onOroPad0RequestDisplayText(std::int32_t displayText) override { displayTextRequest(displayText); }
    void onOroPad0RequestClearDisplay() override {
        plain(EmvDevice3_UnifiedEvent::PS_onRequestClearDisplayText);
    }
    void onOroPad0RequestTerminalTime() override { plain(EmvDevice3_UnifiedEvent::PS_onRequestTerminalTime); }
    void onOroPad0RequestSetAmount() override { plain(EmvDevice3_UnifiedEvent::PS_onRequestSetAmount); }
    void onOroPad0RequestConfirmAmount() override {
        plain(EmvDevice3_UnifiedEvent::PS_onRequestConfirmAmount);
    }
    void onOroPad0ReturnAmountConfirmResult(bool isConfirmed) override;
    void onOroPad0ReturnAmount(const Value& amount) override;
    void onOroPad0RequestSelectApplication(const Value& applications) override;
    void onOroPad0RequestPinEntry() override;
    // The code tells how the entry ended, and the two strings after it have the same type, so
    // their order, PIN block before KSN, matters to every caller.
    void onOroPad0ReturnPinEntryResultEpbKsn(std::int32_t result, const std::string& epb,
                                             const std::string& ksn) override;
    void onOroPad0RequestFinalConfirm() override;
    void onOroPad0RequestCheckServerConnectivity() override { serverConnectivityRequest(); }
    void onOroPad0RequestOnlineProcess(const std::string& tlv) override { onlineProcessRequest(tlv); }
    void onOroPad0ReturnReversalData(const std::string& tlv) override { reversalData(tlv); }
    void onOroPad0ReturnBatchData(const std::string& tlv) override { batchData(tlv); }
    void onOroPad0RequestVerifyID(const std::string& tlv) override { verifyIDRequest(tlv); }
    void onOroPad0ReturnTransactionResultData(std::int32_t result, const Value& data) override {
        transactionResult(result, data);
    }
    void onOroPad0Interrupted() override { plain(EmvDevice3_UnifiedEvent::PS_onAudioInterrupted); }
    void onOroPad0NoDeviceDetected() override { plain(EmvDevice3_UnifiedEvent::PS_onAudioNoDeviceDetected); }
    void onOroPad0DevicePlugged() override { plain(EmvDevice3_UnifiedEvent::PS_onAudioPlugged); }
    void onOroPad0DeviceUnplugged() override { plain(EmvDevice3_UnifiedEvent::PS_onAudioUnplugged); }
    void onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(bool isSuccess, const std::string& ksn,
                                                        const std::string& atr,
                                                        std::int32_t atrLength) override {
        powerOnIccResult(isSuccess, ksn, atr, atrLength);
    }
    void onOroPad0ReturnPowerOffIccResult(bool isSuccess) override { powerOffIccResult(isSuccess); }
    void onOroPad0ReturnApduResultApduApduLength(bool isSuccess, const std::string& apdu,
                                                 std::int32_t apduLength) override {
        apduResult(isSuccess, apdu, apduLength);
    }
    void onOroPad0ReturnApduResultWithPkcs7PaddingApdu(bool isSuccess, const std::string& apdu) override {
        paddedApduResult(isSuccess, apdu);
    }
    void onOroPad0ReturnTarmuExchangeApduResult(const std::string& apdu) override { tarmuResult(apdu); }
    void onOroPad0ReturnTarmuBatchExchangeApduResult(const Value& results) override {
        tarmuBatchResult(results);
    }
    void onOroPad0SessionInitialized() override;
    void onOroPad0SessionError(const Value& error) override;
    void onOroPad0ReturnEncryptDataResultKsn(const std::string& encData, const std::string& ksn) override {
        encryptDataResult(encData, ksn);
    }
    void onOroPad0ReturnEmvCardDataResult(const std::string& tlv) override;
    void onOroPad0ReturnPhoneNumberPhoneNumber(std::int32_t result, const std::string& phoneNumber) override;
    void onOroPad0ReturnReadTerminalSettingResultTagValue(std::int32_t status,
                                                          const std::string& tagValue) override {
        readSettingResult(status, tagValue);
    }
    void onOroPad0ReturnUpdateTerminalSettingResult(std::int32_t status) override {
        updateSettingResult(status);
    }
    void onOroPad0ReturnEnableInputAmountResult(bool isSuccess) override;
    void onOroPad0ReturnDisableInputAmountResult(bool isSuccess) override;
    void onOroPad0ReturnInjectSessionKeyResult(const Value& result) override;
    void onOroPad0ReturnKeyExchangeResult(const Value& result) override;
    void onOroPad0ReturnCAPKList(const Value& capkList) override { capkListResult(capkList); }
    void onOroPad0ReturnCAPKDetail(const std::any& capk) override { capkDetail(capk); }
    void onOroPad0ReturnCAPKLocation(const std::string& location) override { capkLocation(location); }
    void onOroPad0ReturnUpdateCAPKResult(bool isSuccess) override { updateCapkResult(isSuccess); }
    void onOroPad0ReturnEmvReportList(const Value& reportList) override { emvReportList(reportList); }
    void onOroPad0ReturnEmvReport(const std::string& report) override { emvReport(report); }
    void onOroPad0BTv2Connected() override { plain(EmvDevice3_UnifiedEvent::PS_onBTv2Connected); }
    void onOroPad0BTv4DeviceListRefresh(const CH3_PeripheralList& foundDevices) override;
    // The overload without a peripheral does nothing, since it cannot say which device connected;
    // handling is left to the overload below. Raising an event here too would report one
    // connection twice if a driver calls both.
    void onOroPad0BTv4Connected() override {}
    void onOroPad0BTv4Connected(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) override;
    void onOroPad0BTv4Disconnected() override;
    void onOroPad0BTv4ScanTimeout() override { plain(EmvDevice3_UnifiedEvent::PS_onBTv4ScanTimeout); }
    void onOroPad0BTv4ConnectTimeout() override { plain(EmvDevice3_UnifiedEvent::PS_onBTv4ConnectTimeout); }
    void onOroPad0RequestEnableBluetoothInSettings() override {
        plain(EmvDevice3_UnifiedEvent::PS_onRequestEnableBluetoothInSettings);
    }
    void onOroPad0UsbConnected() override { plain(EmvDevice3_UnifiedEvent::PS_onUsbConnected); }
    void onOroPad0RequestPrintDataIsReprint(std::int32_t receiptNumber, bool isReprint) override;
    void onOroPad0ReturnPrintResult(std::int32_t printResult) override;
    void onOroPad0PrintDataEnd() override;
    void onOroPad0ReturnOtaResult(const Value& answer) override;

  private:
    // Turns the weak pointer into an owning one, which keeps the controller alive while the caller
    // uses it. The result is null once the controller is gone, so test it on each call, hold it in
    // a local, and do not store it in a member.
    std::shared_ptr<Host> host() const { return parts_.host.lock(); }
    // The dictionary is taken by value, so the event has its own and does not depend on the map
    // the caller built it from.
    void now(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) const;
    // Same arguments as now(), but the event outlives the report that caused it. Whatever goes
    // into the dictionary must be a copy, because the references a driver passes in are only good
    // during its call.
    void later(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) const;
    // Always takes the immediate path, so a report that must respect the answer delay cannot use
    // it.
    void plain(EmvDevice3_UnifiedEvent event) const { now(event, {}); }

    // One mapping per report that both protocols make.
    void batteryLow(std::int32_t batteryStatus) const;
    // Takes the driver's numeric error type as it came, again without a hint of which driver sent
    // it.
    void error(std::int32_t errorType, const std::string& errorMessage) const;
    void checkCardResult(std::int32_t result, const Value& cardData) const;
    void cancelCheckCardResult(bool isSuccess) const;
    void displayTextRequest(std::int32_t displayText) const;
    void serverConnectivityRequest() const;
    void onlineProcessRequest(const std::string& tlv) const;
    void reversalData(const std::string& tlv) const;
    void batchData(const std::string& tlv) const;
    void verifyIDRequest(const std::string& tlv) const;
    void transactionResult(std::int32_t result, const Value& data) const;
    void powerOnIccResult(bool isSuccess, const std::string& ksn, const std::string& atr,
                          std::int32_t atrLength) const;
    void powerOffIccResult(bool isSuccess) const;
    void apduResult(bool isSuccess, const std::string& apdu, std::int32_t apduLength) const;
    void paddedApduResult(bool isSuccess, const std::string& apdu) const;
    void tarmuResult(const std::string& apdu) const;
    void tarmuBatchResult(const Value& results) const;
    void encryptDataResult(const std::string& encData, const std::string& ksn) const;
    void emvCardData(const std::string& tlv) const;
    void emvCardNumber(const std::string& cardNumber) const;
    // Host has a dedicated call with these same two arguments, legacyReadSettingResult, so a
    // single-tag read does not need an event dictionary.
    void readSettingResult(std::int32_t status, const std::string& tagValue) const;
    void updateSettingResult(std::int32_t status) const;
    void capkListResult(const Value& capkList) const;
    void capkDetail(const std::any& capk) const;
    void capkLocation(const std::string& location) const;
    void updateCapkResult(bool isSuccess) const;
    void emvReportList(const Value& reportList) const;
    void emvReport(const std::string& report) const;

    // Const, so the pointers are fixed after construction and can be read from the drivers'
    // threads without a lock; locking the weak host is atomic as well. This does not extend to the
    // objects behind them: the record and the channel can still be changed through a const Parts
    // and need their own synchronization. It also rules out assigning one bridge to another.
    const Parts parts_;
};

}  // namespace draviton
