/*
 * Receives the events of a KespaController as virtual calls with empty default bodies. The
 * dispatch code reads one engine event, copies its values and posts an operation to the main
 * queue; there respondsTo is asked with a selector and the matching member is called. Some events
 * reach several members in turn, such as the two forms of a PIN request, so the answer of
 * respondsTo decides how often an application hears of one event. The class keeps no state, and
 * reference arguments point into the queued operation, so an application that needs them after the
 * call must copy them.
 */
#pragma once

// What the application implements to hear from KespaController. Every operation is optional: the
// default bodies do nothing, and an application that wants an operation skipped entirely (where the
// controller tests for it, as for the two forms of a scan result) overrides respondsTo with the
// selectors it implements. Calls arrive on the main thread.
//
// Public enumeration values travel as std::uint64_t (a missing value is all bits set). A dictionary
// or array argument that may be "nil" is a null Value; a connected accessory, peripheral or CA public
// key record is the std::any the controller stored (empty for nil).

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

class KespaControllerDelegate {
  public:
    using Value = vplatform::Value;
    virtual ~KespaControllerDelegate() = default;

    // The selector as written, e.g. "onError:errorMessage:".
    virtual bool respondsTo(std::string_view) const { return true; }

    virtual void onBatteryLow(std::uint64_t) {}
    // The message arrives with its internal prefixes removed or renamed, so it can differ from the
    // text the engine put in the event.
    virtual void onErrorErrorMessage(std::uint64_t, const std::string&) {}
    virtual void onPowerButtonPressed() {}
    virtual void onDeviceReset() {}
    virtual void onPowerDown() {}
    virtual void onEnterStandbyMode() {}
    // The message is nullopt when the event holds no string for it, which is different from an
    // empty message.
    virtual void onReturnControlLEDResultErrorMessage(bool, const std::optional<std::string>&) {}
    virtual void onDeviceHere(bool) {}
    virtual void onAudioDevicePlugged() {}
    virtual void onAudioDeviceUnplugged() {}
    virtual void onAudioInterrupted() {}
    virtual void onNoAudioDeviceDetected() {}
    virtual void onBTScanStopped() {}
    virtual void onBTScanTimeout() {}
    // Used when the event has no second array. When it has one, onBTReturnScanResultsRssi is
    // called in place of this member, not in addition.
    virtual void onBTReturnScanResults(const Value&) {}
    virtual void onBTConnectTimeout() {}
    virtual void onBTConnected(const std::any&) {}
    // Passed on only while the controller's disconnect flag is set. The first disconnection clears
    // the flag, so a repeated one stays silent until the flag is set again.
    virtual void onBTDisconnected() {}
    virtual void onRequestEnableBluetoothInSettings() {}
    virtual void onUsbConnected() {}
    virtual void onUsbDisconnected() {}
    virtual void onSessionInitialized() {}
    virtual void onSessionReset() {}
    virtual void onSessionErrorErrorMessage(std::uint64_t, const std::string&) {}
    virtual void onReturnDeviceInfo(const Value&) {}
    virtual void onRequestTerminalTime() {}
    virtual void onRequestSetAmount() {}
    virtual void onRequestSelectApplication(const Value&) {}
    virtual void onReturnAmountConfirmResult(bool) {}
    // The mode is 3 when the event names none.
    virtual void onWaitingForCard(std::uint64_t) {}
    virtual void onRequestFinalConfirm() {}
    virtual void onRequestOnlineProcess(const std::string&) {}
    virtual void onReturnBatchData(const std::string&) {}
    virtual void onReturnReversalData(const std::string&) {}
    virtual void onReturnTransactionResult(std::uint64_t) {}
    virtual void onRequestDisplayText(std::uint64_t) {}
    virtual void onRequestClearDisplay() {}
    virtual void onReturnEnableInputAmountResult(bool) {}
    virtual void onReturnDisableInputAmountResult(bool) {}
    // Gets the event's dictionary as it stands, or a null Value when there is none. The form with
    // amount and currency code is queued before it for the same event.
    virtual void onReturnAmount(const Value&) {}
    // Shares its name with the form without arguments further down. Overriding one of them in a
    // derived class hides the other name there, though calls through this base still reach both.
    virtual void onRequestPinEntry(std::uint64_t) {}
    // Called first for a PIN result; onReturnPinEntryResultEpbKsn follows for the same event with
    // the two texts as separate arguments.
    virtual void onReturnPinEntryResultData(std::uint64_t, const Value&) {}
    virtual void onReturnCancelCheckCardResult(bool) {}
    virtual void onReturnCheckCardResultCardData(std::uint64_t, const Value&) {}
    virtual void onReturnEmvCardDataResultTlv(bool, const std::string&) {}
    virtual void onReturnEmvCardNumberCardNumber(bool, const std::string&) {}
    virtual void onReturnEncryptPinResultData(bool, const Value&) {}
    virtual void onReturnEncryptDataResultData(bool, const Value&) {}
    // The arguments come from the event's bool value, StringData1, StringData2 and IntValue1, in
    // that order.
    virtual void onReturnPowerOnIccResultKsnAtrAtrLength(bool, const std::string&, const std::string&,
                                                         std::int32_t) {}
    virtual void onReturnPowerOffIccResult(bool) {}
    // The dictionary is passed on unconverted and is a null Value when the event has none.
    virtual void onReturnApduResultData(bool, const Value&) {}
    virtual void onReturnNfcDetectCardResultData(std::uint64_t, const Value&) {}
    virtual void onReturnNfcDataExchangeResultData(bool, const Value&) {}
    virtual void onReturnVASResultData(std::uint64_t, const Value&) {}
    virtual void onRequestStartEmv() {}
    virtual void onReturnReadTerminalSettingResult(const Value&) {}
    virtual void onReturnUpdateTerminalSettingResult(std::uint64_t) {}
    // The several-setting update: its status and, on failure, the status of each setting.
    virtual void onReturnUpdateTerminalSettingsResultData(std::uint64_t, const Value&) {}
    virtual void onReturnReadAIDResult(const Value&) {}
    virtual void onReturnUpdateAIDResult(const Value&) {}
    virtual void onReturnCAPKList(const Value&) {}
    virtual void onReturnCAPKDetail(const std::any&) {}
    virtual void onReturnCAPKLocation(const std::string&) {}
    virtual void onReturnUpdateCAPKResult(bool) {}
    virtual void onReturnRemoveCAPKResult(bool) {}
    virtual void onReturnEmvReportList(const Value&) {}
    virtual void onReturnEmvReport(const std::string&) {}
    // On success the data are the settings as the event holds them; on failure each entry's value
    // is the public status of that setting.
    virtual void onReturnReadWiFiSettingsResultData(bool, const Value&) {}
    virtual void onReturnUpdateWiFiSettingsResultData(bool, const Value&) {}
    virtual void onReturnReadGprsSettingsResultData(bool, const Value&) {}
    virtual void onReturnUpdateGprsSettingsResultData(bool, const Value&) {}
    virtual void onRequestPrintDataIsReprint(std::int32_t, bool) {}
    virtual void onWaitingReprintOrPrintNext() {}
    virtual void onReturnPrintResult(std::uint64_t) {}
    virtual void onPrintDataEnd() {}
    virtual void onPrintCancelled() {}
    virtual void onReturnEnableAccountSelectionResult(bool) {}
    virtual void onReturnDisableAccountSelectionResult(bool) {}
    virtual void onReturnAccountSelectionResultSelectedAccountType(std::uint64_t, std::int32_t) {}
    virtual void onDeviceDisplayingPrompt() {}
    virtual void onRequestKeypadResponse() {}
    virtual void onReturnDisplayPromptResult(std::uint64_t) {}
    virtual void onReturnPhoneNumberPhoneNumber(std::uint64_t, const std::string&) {}
    // The last of three forms called for one session key event, after the one with the flag alone
    // and the one with a message.
    virtual void onReturnInjectSessionKeyResultData(bool, const Value&) {}

    // Called when implemented although not part of the declared set.
    virtual void onReturnFirmwareDebugMessage(const std::string&) {}
    virtual void onReturnKsn(const Value&) {}
    virtual void onReturnAmountCurrencyCode(const std::string&, const std::string&) {}
    virtual void onRequestPinEntry() {}
    virtual void onRequestVerifyID(const std::string&) {}
    virtual void onReturnEmvCardBalance(const std::string&) {}
    virtual void onReturnEmvTransactionLog(const Value&) {}
    virtual void onReturnEmvLoadLog(const Value&) {}
    virtual void onReturnMagStripeCardNumberCardNumber(std::uint64_t, const std::string&) {}
    virtual void onReturnTarmuExchangeApduResult(const std::string&) {}
    virtual void onReturnTarmuBatchExchangeApduResult(const Value&) {}
    virtual void onReturnInjectSessionKeyResult(bool) {}
    // The message is the fixed text "Success" or "Failed", chosen by the flag; it is not taken
    // from the event.
    virtual void onReturnInjectSessionKeyResultMessage(bool, const std::string&) {}
    virtual void onReturnInjectMasterKeyResultData(bool, const Value&) {}
    virtual void onReturnDisableInjectMasterKeyResultData(bool, const Value&) {}
    virtual void onReturnKeyExchangeResultData(bool, const Value&) {}
    virtual void onReturnIntegrityCheckResult(bool) {}
    // The second array is empty when the event has that slot but something other than an array in
    // it.
    virtual void onBTReturnScanResultsRssi(const Value&, const Value&) {}
    virtual void onReturnPinEntryResultEpbKsn(std::uint64_t, const std::string&, const std::string&) {}
    virtual void onPrintDataCancelled() {}
    virtual void onReturnEnableBluetoothByAudioResult(bool) {}
    virtual void onRequestPanConfirm() {}
    virtual void onReturnPanConfirmResult(bool) {}
};

}  // namespace draviton
