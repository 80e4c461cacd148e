/*
 * Builds the event enumeration, the event count and the callback names from the same three lists,
 * so that an event's number is also its position in the name table. Each list is expanded in the
 * order plain, special, link, and that order must be the same in every expansion. Code passes the
 * enumerator around and turns it into text through callbackNameOf when a dictionary or log line
 * needs it; eventOfCallbackName goes the other way for a dictionary that has only the text. The
 * tables are compile-time constants, so there is nothing to initialise first.
 */
#pragma once

// Every unified device event as a type: the events the controller raises, named after the "PS_"
// operation that raises each, and the text each writes into its dictionary as its callback name. The
// engine, the legacy adapters and KespaController pass these values; the text is kept for the
// dictionary and the log lines only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Unified events whose only work is naming and delivery, with their side effects (None, A: stop an
// idle audio link in the background after delivery, AH: that, then clear the command history).
#define EMV3_PLAIN_EVENTS(X)                          \
    X(PS_onReturnFirmwareDebugMessage, None)          \
    X(PS_onReturnChannelStatus, None)                 \
    X(PS_onPowerButtonPressed, None)                  \
    X(PS_onDeviceReset, None)                         \
    X(PS_onPowerDown, None)                           \
    X(PS_onEnterStandbyMode, None)                    \
    X(PS_onReturnDeviceHere, A)                       \
    X(PS_onReturnDeviceInfo, A)                       \
    X(PS_onReturnKsn, A)                              \
    X(PS_onWaitingForCard, None)                      \
    X(PS_onRequestDisplayText, None)                  \
    X(PS_onRequestClearDisplayText, None)             \
    X(PS_onRequestTerminalTime, None)                 \
    X(PS_onRequestSetAmount, None)                    \
    X(PS_onRequestFinalConfirm, None)                 \
    X(PS_onRequestStartEmv, None)                     \
    X(PS_onRequestSelectApplication, None)            \
    X(PS_onRequestVerifyID, None)                     \
    X(PS_onRequestCheckServerConnectivity, None)      \
    X(PS_onRequestOnlineProcess, None)                \
    X(PS_onReturnBatchData, None)                     \
    X(PS_onReturnReversalData, None)                  \
    X(PS_onOnlineProcessDataDetected, None)           \
    X(PS_onBatchDataDetected, None)                   \
    X(PS_onReversalDataDetected, None)                \
    X(PS_onReturnTransactionResult, AH)               \
    X(PS_onRequestPanConfirm, None)                   \
    X(PS_onReturnPanConfirmResult, None)              \
    X(PS_onRequestConfirmAmount, None)                \
    X(PS_onReturnAmountConfirmResult, None)           \
    X(PS_onReturnAmount, None)                        \
    X(PS_onReturnEnableInputAmountResult, None)       \
    X(PS_onReturnDisableInputAmountResult, None)      \
    X(PS_onReturnEnableAccountSelectionResult, None)  \
    X(PS_onReturnDisableAccountSelectionResult, None) \
    X(PS_onReturnAccountSelectionResult, None)        \
    X(PS_onReturnControlLEDResult, None)              \
    X(PS_onDeviceDisplayingPrompt, None)              \
    X(PS_onRequestKeypadResponse, None)               \
    X(PS_onReturnDisplayPromptResult, None)           \
    X(PS_onRequestPinEntry, None)                     \
    X(PS_onReturnPinEntryResult, None)                \
    X(PS_onReturnEncryptPinResult, A)                 \
    X(PS_onReturnEncryptDataResult, A)                \
    X(PS_onReturnInjectSessionKeyResult, A)           \
    X(PS_onReturnInjectMasterKeyResult, A)            \
    X(PS_onReturnDisableInjectMasterKeyResult, A)     \
    X(PS_onReturnKeyExchangeResult, A)                \
    X(PS_onReturnIntegrityCheckResult, A)             \
    X(PS_onReturnPowerOnIccResult, A)                 \
    X(PS_onReturnPowerOffIccResult, A)                \
    X(PS_onReturnApduResult, A)                       \
    X(PS_onReturnTarmuExchangeApduResult, A)          \
    X(PS_onReturnTarmuBatchExchangeApduResult, A)     \
    X(PS_onReturnNfcDetectCardResult, None)           \
    X(PS_onReturnNfcDataExchangeResult, None)         \
    X(PS_onReturnVASResult, None)                     \
    X(PS_onReturnEmvCardDataResult, AH)               \
    X(PS_onReturnEmvCardNumber, AH)                   \
    X(PS_onReturnEmvCardBalance, AH)                  \
    X(PS_onReturnEmvTransactionLog, AH)               \
    X(PS_onReturnEmvLoadLog, AH)                      \
    X(PS_onReturnPhoneNumber, A)                      \
    X(PS_onReturnReadTerminalSettingResult, A)        \
    X(PS_onReturnUpdateTerminalSettingResult, A)      \
    X(PS_onReturnUpdateTerminalSettingsResult, A)     \
    X(PS_onReturnReadGprsSettingsResult, A)           \
    X(PS_onReturnUpdateGprsSettingsResult, A)         \
    X(PS_onReturnReadWiFiSettingsResult, A)           \
    X(PS_onReturnUpdateWiFiSettingsResult, A)         \
    X(PS_onReturnReadAIDResult, A)                    \
    X(PS_onReturnUpdateAIDResult, A)                  \
    X(PS_onReturnCAPKList, A)                         \
    X(PS_onReturnCAPKDetail, A)                       \
    X(PS_onReturnCAPKLocation, A)                     \
    X(PS_onReturnUpdateCAPKResult, A)                 \
    X(PS_onReturnRemoveCAPKResult, A)                 \
    X(PS_onReturnEmvReportList, A)                    \
    X(PS_onReturnEmvReport, A)                        \
    X(PS_onRequestPrintData, None)                    \
    X(PS_onReturnPrintResult, None)                   \
    X(PS_onWaitingReprintOrPrintNext, None)           \
    X(PS_onPrintDataEnd, A)                           \
    X(PS_onPrintDataCancelled, A)                     \
    X(PS_onSessionInitialized, A)                     \
    X(PS_onSessionReset, A)                           \
    X(PS_onAudioInterrupted, None)                    \
    X(PS_onAudioNoDeviceDetected, None)               \
    X(PS_onReturnDisableBluetoothByAudioResult, A)    \
    X(PS_onBTDeviceListRefresh, None)                 \
    X(PS_onBTv2DeviceListRefresh, None)               \
    X(PS_onBTv4DeviceListRefresh, None)               \
    X(PS_onBTScanTimeout, None)                       \
    X(PS_onBTScanStopped, None)                       \
    X(PS_onBTv2ScanTimeout, None)                     \
    X(PS_onBTv4ScanTimeout, None)                     \
    X(PS_onBTv4ConnectTimeout, None)                  \
    X(PS_onRequestEnableBluetoothInSettings, None)

// Unified events with work of their own besides naming and delivery.
#define EMV3_SPECIAL_EVENTS(X)                 \
    X(PS_onError)                              \
    X(PS_onReturnCheckCardResult)              \
    X(PS_onReturnMagStripeCardNumber)          \
    X(PS_onBatteryLow)                         \
    X(PS_onReturnCancelCheckCardResult)        \
    X(PS_onReturnEnableBluetoothByAudioResult) \
    X(PS_onBTv2Connected)                      \
    X(PS_onBTv4Connected)                      \
    X(PS_onBTConnected)                        \
    X(PS_onAudioPlugged)                       \
    X(PS_onAudioUnplugged)                     \
    X(PS_onUsbConnected)                       \
    X(PS_onUsbDisconnected)                    \
    X(PS_onSessionError)

// The two disconnection events, raised with a reset flag and a caller's name.
#define EMV3_LINK_EVENTS(X) \
    X(PS_onBTDisconnected)  \
    X(PS_onBTv4Disconnected)

namespace draviton {

// Numbers run from 0 in list order: the 98 plain events take 0 to 97, the 14 special ones 98 to
// 111 and the two link events 112 and 113. Inserting a row renumbers everything after it, so keep
// the callback name, not the number, wherever a value must outlive a build. The 8-bit base type
// leaves room for 256 events.
enum class EmvDevice3_UnifiedEvent : std::uint8_t {
// The trailing dots let one macro serve both row shapes: plain rows pass a name and a side effect,
// the others a name alone. The side effect is dropped here and has no influence on the enumerator.
#define EMV3_EVENT_NAME(name, ...) name,
    // The link events must stay last, because the name table writes their two texts by hand after
    // the generated ones. Moving a list here without moving it there would give events the names
    // of others.
    EMV3_PLAIN_EVENTS(EMV3_EVENT_NAME) EMV3_SPECIAL_EVENTS(EMV3_EVENT_NAME) EMV3_LINK_EVENTS(EMV3_EVENT_NAME)
#undef EMV3_EVENT_NAME
};

namespace emv3_event {

// Each row turns into "+1" whatever its arguments are, which is why the macro takes any number of
// them and uses none.
#define EMV3_EVENT_COUNT(...) +1
// The leading 0 starts a sum that the rows continue: 0 + 98 + 14 + 2 gives 114. Because the count
// comes from the lists and not from the name table, it can serve as an independent check on that
// table's length.
inline constexpr std::size_t kUnifiedEventCount = 0 EMV3_PLAIN_EVENTS(EMV3_EVENT_COUNT)
    EMV3_SPECIAL_EVENTS(EMV3_EVENT_COUNT) EMV3_LINK_EVENTS(EMV3_EVENT_COUNT);
#undef EMV3_EVENT_COUNT

// The result suits any array laid out in enumeration order, with kUnifiedEventCount as its size.
// It is below that count only for declared enumerators; a number cast to the type is not checked
// here.
inline constexpr std::size_t indexOf(EmvDevice3_UnifiedEvent event) {
    return static_cast<std::size_t>(event);
}

// The callback name the event writes into its dictionary ("PS_onReturnKsn:").
inline constexpr std::string_view kCallbackNames[] = {
#define EMV3_EVENT_TEXT(name, ...) #name ":",
    EMV3_PLAIN_EVENTS(EMV3_EVENT_TEXT) EMV3_SPECIAL_EVENTS(EMV3_EVENT_TEXT)
#undef EMV3_EVENT_TEXT
        "PS_onBTDisconnected:isReset:callFrom:",
    "PS_onBTv4Disconnected:isReset:callFrom:"};
// The generated names cannot be missing, but the link events' names are typed out since they carry
// extra selector parts. A third link event would raise the count to 115 while the table stays at
// 114, and the build stops until its name is added. Only the number is compared: swapping the two
// handwritten names would still pass, so keep them in the order of EMV3_LINK_EVENTS.
static_assert(std::size(kCallbackNames) == kUnifiedEventCount, "one callback name per event");

// A direct table access without a search: PS_onReturnKsn is the ninth plain row, so its index is 8
// and the result is "PS_onReturnKsn:", colon included. The view points at a string literal, so it
// stays valid for the whole run and the caller need not copy it. There is no bounds check, so the
// event must be a declared enumerator; any other value would read past the table.
inline constexpr std::string_view callbackNameOf(EmvDevice3_UnifiedEvent event) {
    return kCallbackNames[indexOf(event)];
}

// The event whose callback name `name` is: for a dictionary made without its type.
std::optional<EmvDevice3_UnifiedEvent> eventOfCallbackName(std::string_view name);

}  // namespace emv3_event

}  // namespace draviton
