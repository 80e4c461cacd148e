// The controller's Bluetooth operations: scans and connects through the Bluetooth component, the
// reports of the component turned into events, the force-disconnect command and the delayed closing of
// a link, the connection-recovery record, and switching a reader's Bluetooth over the audio link.

#include <utility>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"
#include "platform/accessory/accessory.h"
#include "platform/ble/peripheral.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

// Time between asking for a close and doing it on the routes that send a force-disconnect command
// first, so the reader can still receive the command and answer it over the open link.
constexpr double kAppDisconnectDelaySeconds = 0.6;
// Wait between the reader's own disconnect request and the controller acting on it. On a connected
// BTv4 link the app delay is added on top, so the close comes about 1.12 + 0.6 = 1.72 seconds
// after the request.
constexpr double kReaderDisconnectDelaySeconds = 1.12;
constexpr double kAnswerSeconds = 0.12;
constexpr std::int32_t kScanBTv4DefaultSeconds = 120;
constexpr std::int32_t kRecoveryConnectSeconds = 8;

// Keys of BTConnectionRecoveryDict in the shared record. The mode, the count and the uuid are
// written separately, so setting one leaves the other two as they were.
constexpr const char* kRecoveryMode = "isBTConnectionRecoveryMode";
constexpr const char* kRecoveryCount = "reconnectCount";
constexpr const char* kRecoveryUuid = "uuid";

// Gives one description per device in the order of the input, so entry i here belongs to device i
// in the list and to signal strength i where those are sent along. An empty list gives an empty
// array, not null.
vplatform::Value describeAll(const EmvDevice3_BTDeviceList& devices) {
    vplatform::Value out = vplatform::Value::array();
    for (const auto& d : devices) out.push_back(EmvDevice3_describeBTDevice(d));
    return out;
}

}  // namespace

// ---- Scans and connects
// -------------------------------------------------------------------------------------

void EmvDevice3_MainController::connectWhenFree(
    std::function<void(EmvDevice3_BluetoothController&)> connect) {
    // Without a channel there can be no link, so a missing channel_ counts as link down.
    const bool linkUp = channel_ && (channel_->isConnectedBTv2Device() || channel_->isConnectedBTv4Device());
    // The link session decides: true means the connect may run now, inside this call. Otherwise it
    // is held until closeFinished hands it back, so a new link is not opened while the old one is
    // still waiting to be closed.
    if (linkSession_.connectAsked(linkUp)) {
        connect(*bluetooth_);
        return;
    }
    // The held connect may outlive the controller, so it keeps a weak reference and does nothing
    // once the controller is gone. The Bluetooth component is looked up when the connect runs, not
    // when it is stored.
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    linkSession_.hold([weak, connect = std::move(connect)] {
        if (auto self = weak.lock()) connect(*self->bluetooth_);
    });
}

// Registers the close at once and carries it out later. In between, connectWhenFree can see that a
// close is pending and hold new connects.
void EmvDevice3_MainController::closeLinkAfterDelay(double seconds,
                                                    std::function<void(EmvDevice3_MainController&)> close) {
    linkSession_.closeAsked();
    // Bound to the link being closed, not to the session: a connect asked meanwhile begins a new
    // session but waits for this close; a link that went by itself meanwhile is not closed again.
    const std::uint64_t closing = linkSession_.current();
    performAfterDelay(seconds, [closing, close = std::move(close)](EmvDevice3_MainController& self) {
        // Checked when the delay ends, not when the close was asked, because the link may have
        // gone in the meantime. In that case the close step is skipped.
        if (self.linkSession_.isClosing(closing)) close(self);
        // Runs even when the close was skipped or returned early, for example when
        // disconnectBTv4AndResetStateCallFrom found nothing to close. Without it a held connect
        // could wait forever. The session number limits the call to this close.
        self.closeFinished(closing);
    });
}

// Ends a pending close and releases the connect held behind it, if there is one. The delayed path
// passes the number of the link it was closing; the disconnect steps call it without a number
// because they have just closed the link themselves.
void EmvDevice3_MainController::closeFinished(std::optional<std::uint64_t> session) {
    // Made from the main queue, after what the close or the loss brought has run.
    if (auto held = linkSession_.closeFinished(session))
        vplatform::MainQueue::shared()->post(std::move(held));
}

void EmvDevice3_MainController::startBTScanScanTimeout(const EmvDevice3_BluetoothController::Names& names,
                                                       std::int32_t scanTimeout) {
    updateBBProjectSettings();
    bluetooth_->startBTScanScanTimeout(names, scanTimeout);
}

// The stopped event is raised here without checking whether a scan was running. stopScanBTv2 and
// stopScanBTv4 only pass the stop on and raise no event of their own.
void EmvDevice3_MainController::stopBTScan() {
    bluetooth_->stopBTScan(false);
    PS_onBTScanStopped({});
}

void EmvDevice3_MainController::connectBTConnectTimeout(const std::any& device, std::int32_t seconds) {
    // The arguments are captured by copy because the connect may run long after this call has
    // returned and the caller's references have ended. The other connect methods do the same.
    connectWhenFree([device, seconds](auto& bt) { bt.connectBTConnectTimeout(device, seconds); });
}

void EmvDevice3_MainController::connectBTWithUUIDConnectTimeout(const std::any& identifier,
                                                                std::int32_t seconds) {
    connectWhenFree(
        [identifier, seconds](auto& bt) { bt.connectBTWithUUIDConnectTimeout(identifier, seconds); });
}

void EmvDevice3_MainController::scanBTv2ProtocolStringArrayScanTimeout(
    const EmvDevice3_BluetoothController::Names& names,
    const EmvDevice3_BluetoothController::Names& protocols, std::int32_t scanTimeout) {
    updateBBProjectSettings();
    bluetooth_->scanBTv2ProtocolStringArrayScanTimeout(names, protocols, scanTimeout);
}

void EmvDevice3_MainController::stopScanBTv2() { bluetooth_->stopScanBTv2(false); }

void EmvDevice3_MainController::connectBTv2(
    const std::shared_ptr<vplatform::accessory::Accessory>& accessory) {
    // The captured shared pointer keeps the accessory alive while the connect is held.
    connectWhenFree([accessory](auto& bt) { bt.connectBTv2(accessory); });
}

void EmvDevice3_MainController::scanBTv4(const EmvDevice3_BluetoothController::Names& names) {
    scanBTv4ScanTimeout(names, kScanBTv4DefaultSeconds);
}

void EmvDevice3_MainController::scanBTv4ScanTimeout(const EmvDevice3_BluetoothController::Names& names,
                                                    std::int32_t scanTimeout) {
    updateBBProjectSettings();
    bluetooth_->scanBTv4ScanTimeout(names, scanTimeout);
}

void EmvDevice3_MainController::stopScanBTv4(bool checkValidity) { bluetooth_->stopScanBTv4(checkValidity); }

void EmvDevice3_MainController::connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) {
    connectWhenFree([peripheral](auto& bt) { bt.connectBTv4(peripheral); });
}

void EmvDevice3_MainController::connectBTv4ConnectTimeout(
    const std::shared_ptr<vplatform::ble::Peripheral>& peripheral, std::int32_t seconds) {
    connectWhenFree([peripheral, seconds](auto& bt) { bt.connectBTv4ConnectTimeout(peripheral, seconds); });
}

void EmvDevice3_MainController::connectBTv4withUUIDConnectTimeout(const std::any& identifier,
                                                                  std::int32_t seconds) {
    connectWhenFree(
        [identifier, seconds](auto& bt) { bt.connectBTv4withUUIDConnectTimeout(identifier, seconds); });
}

std::string EmvDevice3_MainController::getPeripheralUUID(
    const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) const {
    // Without a channel the result is an empty string, so callers must treat empty as no
    // identifier.
    return channel_ ? channel_->convertPeripheralUUIDToNSString(peripheral) : std::string();
}

std::shared_ptr<vplatform::accessory::Accessory> EmvDevice3_MainController::getConnectedEAAccessory() const {
    return channel_ ? channel_->getConnectedEAAccessory() : nullptr;
}

bool EmvDevice3_MainController::isConnectedBTv2Device() const {
    return channel_ && channel_->isConnectedBTv2Device();
}

bool EmvDevice3_MainController::isConnectedBTv4Device() const {
    return channel_ && channel_->isConnectedBTv4Device();
}

bool EmvDevice3_MainController::getIsAllowToTriggerOnBTDisconnected() const {
    return record_->read([](const auto& f) { return f.isAllowToTriggerOnBTDisconnected; });
}

void EmvDevice3_MainController::setIsAllowToTriggerOnBTDisconnected(bool allow) {
    record_->with([allow](auto& f) { f.isAllowToTriggerOnBTDisconnected = allow; });
}

// ---- Disconnects
// ---------------------------------------------------------------------------------------------

void EmvDevice3_MainController::forceDisconnectBT() {
    // Set before the command is run, so the wait is already recorded whatever the run does with
    // the command.
    record_->with([](auto& f) { f.isWaitingForceDisconnectResult = true; });
    forceDisconnectBT_Internal();
}

// The force-disconnect answer is awaited on every core.
emv3_steps::Refusal emv3_steps::forceDisconnectBT_Internal::before(Host& h, const Value&) {
    // Repeated in the step because disconnectBTv2 and disconnectBT4_EmvDevice run the operation
    // directly, without going through forceDisconnectBT. Returning no refusal lets the command go
    // on.
    h.cmdTempData()->with([](auto& f) { f.isWaitingForceDisconnectResult = true; });
    return std::nullopt;
}

void EmvDevice3_MainController::forceDisconnectBT_Internal() {
    run(EmvDevice3_Op::forceDisconnectBT_Internal, Value::object());
}

void EmvDevice3_MainController::disconnectBTv2() {
    // The scan is stopped before the mode is checked, so a call made outside BTv2 mode still ends
    // a running scan and then does nothing more.
    bluetooth_->stopBTScan(false);
    if (!commMode_->isValidMode_BTv2("disconnectBTv2")) return;
    instantStopOtaController();
    ResetTimerAndResetTempData();
    // For these readers the link is closed at once: no force-disconnect command is sent and no
    // delay is scheduled.
    if (isSimplyPrintPro()) {
        performSelector_disconnectBTv2AndResetState();
        return;
    }
    // Asked before the force-disconnect goes: the reader's answer may end the link at once.
    closeLinkAfterDelay(kAppDisconnectDelaySeconds, [](EmvDevice3_MainController& self) {
        self.performSelector_disconnectBTv2AndResetState();
    });
    forceDisconnectBT_Internal();
}

void EmvDevice3_MainController::performSelector_disconnectBTv2AndResetState() {
    // The state changes before the component closes the link, so anything the close triggers
    // already finds the link marked as down. The BTv4 counterpart changes it afterwards, and only
    // if there was something to close.
    updateControllerStateNewState("performSelector_disconnectBTv2AndResetState",
                                  EmvDevice3_MainControllerState_CommLinkUninitialized);
    bluetooth_->disconnectBTv2();
    // Needed on the direct route as well as the delayed one, since the direct route has no timer
    // step that would release a held connect.
    closeFinished();
}

void EmvDevice3_MainController::disconnectBT4_EmvDevice() {
    // Stopping the scan and dropping the session token mark come before the mode checks, so both
    // happen even when the call returns early below.
    bluetooth_->stopBTScan(false);
    removeInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken,
                                       "disconnectBT4_EmvDevice");
    // In unknown mode there is no link to close, but the caller still gets a disconnected event
    // and is not left waiting for one.
    if (commMode_->isUnknownMode()) {
        PS_onBTv4DisconnectedIsResetCallFrom({}, false, "disconnectBT4_EmvDevice by user, unknown mode");
        return;
    }
    if (!commMode_->isValidMode_BTv4("disconnectBT4_EmvDevice")) return;
    stopTimerInAllThread();
    // BTv4 mode can be set while no device is connected, for example during a connect attempt. No
    // reader could receive the force-disconnect then, so the close step runs immediately, without
    // command or delay.
    if (!isConnectedBTv4Device()) {
        disconnectBTv4AndResetStateCallFrom("disconnectBT4_EmvDevice");
        return;
    }
    bluetooth_->clearConnectRetries();
    closeLinkAfterDelay(kAppDisconnectDelaySeconds, [](EmvDevice3_MainController& self) {
        self.disconnectBTv4AndResetStateCallFrom("performSelector_disconnectBTv4AndResetState");
    });
    forceDisconnectBT_Internal();
}

void EmvDevice3_MainController::disconnectBTv4AndResetStateCallFrom(std::string_view callFrom) {
    // Cleared before the early return, so the wait for the reader's answer ends even if there
    // turns out to be nothing to close.
    record_->with([](auto& f) { f.isWaitingForceDisconnectResult = false; });
    // Nothing to close here (an audio or classic link, or one already gone) leaves a close pending to
    // its own step.
    if (!bluetooth_->disconnectBT4_BTController()) return;
    resetEmvDeviceController(true);
    updateControllerStateNewState(callFrom, EmvDevice3_MainControllerState_CommLinkUninitialized);
    closeFinished();
}

// Chooses the route by the link that is actually connected, not by the mode, and looks at BTv2
// first. In a known mode with neither link connected it only drops the session token mark and
// raises no event.
void EmvDevice3_MainController::disconnectBTAll_EmvDevice() {
    removeInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken,
                                       "disconnectBTAll_EmvDevice");
    if (commMode_->isUnknownMode()) {
        PS_onBTDisconnectedIsResetCallFrom({}, false, "disconnectBT by user, unknown mode");
        return;
    }
    if (isConnectedBTv2Device()) {
        disconnectBTv2();
    } else if (isConnectedBTv4Device()) {
        disconnectBT4_EmvDevice();
    }
}

// ---- Connection recovery
// -------------------------------------------------------------------------------------

void EmvDevice3_MainController::BTConnectionRecovery_SetIsEnabled(bool enabled) {
    record_->with([enabled](auto& f) { f.BTConnectionRecoveryDict[kRecoveryMode] = enabled; });
}

bool EmvDevice3_MainController::BTConnectionRecovery_GetIsEnabled() const {
    return record_->read(
        [](const auto& f) { return ch3_value::flag(f.BTConnectionRecoveryDict, kRecoveryMode); });
}

std::int32_t EmvDevice3_MainController::BTConnectionRecovery_GetReconnectCount() const {
    // A count that is absent or not an integer reads as 0, so the first increment on an empty
    // record stores 1 and the next one 2.
    return record_->read([](const auto& f) {
        const auto it = f.BTConnectionRecoveryDict.find(kRecoveryCount);
        return it != f.BTConnectionRecoveryDict.end() && it->is_number_integer()
                   ? it->template get<std::int32_t>()
                   : 0;
    });
}

void EmvDevice3_MainController::BTConnectionRecovery_IncrementReconnectCount() {
    const std::int32_t next = BTConnectionRecovery_GetReconnectCount() + 1;
    record_->with([next](auto& f) { f.BTConnectionRecoveryDict[kRecoveryCount] = next; });
}

void EmvDevice3_MainController::BTConnectionRecovery_ResetReconnectCount() {
    record_->with([](auto& f) { f.BTConnectionRecoveryDict[kRecoveryCount] = 0; });
}

void EmvDevice3_MainController::BTConnectionRecovery_SetUUID(const std::string& uuid) {
    record_->with([&uuid](auto& f) { f.BTConnectionRecoveryDict[kRecoveryUuid] = uuid; });
}

void EmvDevice3_MainController::performSelector_connectBTv4withUUID() {
    // The identifier is copied out of the record first and the connect is started afterwards, so
    // the connect does not run inside the record access.
    const Value uuid = record_->read([](const auto& f) {
        const auto it = f.BTConnectionRecoveryDict.find(kRecoveryUuid);
        return it != f.BTConnectionRecoveryDict.end() ? *it : Value();
    });
    // Without a stored string the connect is still asked for, with an empty identifier. It goes
    // through the same holding rule as a connect made by the app, so a recovery attempt also waits
    // for a pending close.
    connectBTv4withUUIDConnectTimeout(uuid.is_string() ? std::any(uuid.get<std::string>()) : std::any(),
                                      kRecoveryConnectSeconds);
}

// ---- Channel reports
// -------------------------------------------------------------------------------------------

void EmvDevice3_MainController::onBTv2ScanTimeout() { bluetooth_->onBTv2ScanTimeout(); }
void EmvDevice3_MainController::onBTv2DeviceConnected() { bluetooth_->onBTv2DeviceConnected(); }
void EmvDevice3_MainController::onBTv2DeviceDisconnected() { bluetooth_->onBTv2DeviceDisconnected(); }
void EmvDevice3_MainController::onBTv2DeviceListRefreshFoundDevices(
    const std::shared_ptr<vplatform::accessory::Accessory>&,
    const std::vector<std::shared_ptr<vplatform::accessory::Accessory>>& foundDevices) {
    // Only the complete list is passed on; the single accessory that caused the refresh is ignored
    // because the list is resent as a whole.
    bluetooth_->onBTv2DeviceListRefresh(foundDevices);
}
void EmvDevice3_MainController::onBTv2Error(std::int32_t errorCode) { bluetooth_->onBTv2Error(errorCode); }

void EmvDevice3_MainController::onBTv4ScanTimeoutRSSI(const CH3_PeripheralList&, const std::vector<int>&) {
    // A scan can time out while a reader is connected. The state is then left alone, since
    // resetting it would mark a working link as down.
    if (!isConnectedBTv2Device() && !isConnectedBTv4Device())
        updateControllerStateNewState("onBTv4ScanTimeout:RSSI:",
                                      EmvDevice3_MainControllerState_CommLinkUninitialized);
    bluetooth_->onBTv4ScanTimeout();
}

void EmvDevice3_MainController::onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) {
    bluetooth_->onBTv4DeviceListRefreshWithDict(devices);
}

void EmvDevice3_MainController::onBTv4DeviceListRefreshFoundDevicesRSSI(
    const std::shared_ptr<vplatform::ble::Peripheral>&, const CH3_PeripheralList& foundDevices,
    const std::vector<int>& rssi) {
    bluetooth_->onBTv4DeviceListRefreshRSSI(foundDevices, rssi);
}

void EmvDevice3_MainController::onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals) {
    bluetooth_->onBTv4PeripheralRetrievedByUUID(peripherals);
}

void EmvDevice3_MainController::onBTv4WillRestoreState(const vplatform::Value&) {
    // The state becomes idle only if a BTv4 device is connected at this point. The component is
    // told of the restore either way.
    if (isConnectedBTv4Device())
        updateControllerStateNewState("onBTv4WillRestoreState:", EmvDevice3_MainControllerState_Idle);
    bluetooth_->onBTv4WillRestoreState();
}

void EmvDevice3_MainController::onBTv4ErrorErrorMessage(std::int32_t errorCode,
                                                        const std::string& errorMessage) {
    bluetooth_->onBTv4ErrorErrorMessage(errorCode, errorMessage);
}

void EmvDevice3_MainController::onBTv4DeviceConnected() {
    // Old timers are stopped and the state is set before the component hears of the connection.
    // The start-up command is not sent here; it follows in onBTControllerBTv4Connected.
    stopTimerInAllThread();
    updateControllerStateNewState("onBTv4DeviceConnected", EmvDevice3_MainControllerState_WaitingForResponse);
    bluetooth_->onBTv4DeviceConnected();
}

void EmvDevice3_MainController::onBTv4DeviceDisconnectedWithDict(const std::optional<vplatform::Value>&) {
    // With the link gone no answer to a force-disconnect can arrive any more, so the wait is ended
    // here, whichever side dropped the link.
    record_->with([](auto& f) { f.isWaitingForceDisconnectResult = false; });
    bluetooth_->onBTv4DeviceDisconnected();
}

// ---- Component reports
// -----------------------------------------------------------------------------------------

void EmvDevice3_MainController::onBTControllerBTDeviceListRefreshRSSIs(
    const EmvDevice3_BTDeviceList& devices, const std::optional<std::vector<int>>& rssi) {
    EmvDevice3_EventDict dict;
    dict.values[emv3_key::kEmvDevice3_Wrapper_ArrayData1] = describeAll(devices);
    // The second array is present only when signal strengths were supplied, so a missing key means
    // none were given, which differs from an empty array.
    if (rssi) dict.values[emv3_key::kEmvDevice3_Wrapper_ArrayData2] = *rssi;
    // The devices themselves, in list order, for callers inside the process.
    dict.nsObject = devices;
    PS_onBTDeviceListRefresh(std::move(dict));
}

void EmvDevice3_MainController::onBTControllerBTConnected(const std::any&) {
    // A successful connect ends recovery mode. The reconnect count stays in the record until
    // BTConnectionRecovery_ResetReconnectCount is called.
    BTConnectionRecovery_SetIsEnabled(false);
    stopTimerInAllThread();
    updateControllerStateNewState("onBTControllerBTConnected:",
                                  EmvDevice3_MainControllerState_WaitingForResponse);
    // These readers get no start-up command: the state goes straight to idle and the connected
    // event is raised here. For the others the start-up command comes next, which is why the state
    // was set to waiting for a response.
    if (isSimplyPrintPro()) {
        stopTimerInAllThread();
        updateControllerStateNewState("onBTControllerBTConnected:", EmvDevice3_MainControllerState_Idle);
        PS_onBTv2Connected({});
        return;
    }
    sendStartUpCommand();
}

void EmvDevice3_MainController::onBTControllerBTDisconnected() {
    // The flag is true in the disconnects reported by the component, here and in the BTv2 and BTv4
    // versions below. The disconnect calls made in unknown mode pass false.
    PS_onBTDisconnectedIsResetCallFrom({}, true, "onBTControllerBTDisconnected");
}

void EmvDevice3_MainController::onBTControllerBTScanTimeout() { PS_onBTScanTimeout({}); }

void EmvDevice3_MainController::onBTControllerBTv2DeviceListRefresh(const CH3_AccessoryList& devices) {
    EmvDevice3_BTDeviceList list(devices.begin(), devices.end());
    EmvDevice3_EventDict dict;
    // The descriptions must be built before the list is moved into the event on the next line,
    // because the moved list can no longer be relied on.
    dict.values[emv3_key::kEmvDevice3_Wrapper_ArrayData1] = describeAll(list);
    dict.nsObject = std::move(list);
    PS_onBTv2DeviceListRefresh(std::move(dict));
}

void EmvDevice3_MainController::onBTControllerBTv2Connected() {
    BTConnectionRecovery_SetIsEnabled(false);
    stopTimerInAllThread();
    // Unlike the other two connected reports, this one sets the state to idle before the start-up
    // command is sent.
    updateControllerStateNewState("onBTControllerBTv2Connected", EmvDevice3_MainControllerState_Idle);
    sendStartUpCommand();
}

void EmvDevice3_MainController::onBTControllerBTv2Disconnected() {
    PS_onBTDisconnectedIsResetCallFrom({}, true, "onBTControllerBTv2Disconnected");
}

void EmvDevice3_MainController::onBTControllerBTv2ScanTimeout() { PS_onBTv2ScanTimeout({}); }

void EmvDevice3_MainController::onBTControllerBTv4DeviceListRefresh(const CH3_PeripheralList& devices) {
    EmvDevice3_BTDeviceList list(devices.begin(), devices.end());
    EmvDevice3_EventDict dict;
    dict.values[emv3_key::kEmvDevice3_Wrapper_ArrayData1] = describeAll(list);
    dict.nsObject = std::move(list);
    PS_onBTv4DeviceListRefresh(std::move(dict));
}

void EmvDevice3_MainController::onBTControllerBTv4Connected() {
    BTConnectionRecovery_SetIsEnabled(false);
    stopTimerInAllThread();
    updateControllerStateNewState("onBTControllerBTv4Connected",
                                  EmvDevice3_MainControllerState_WaitingForResponse);
    sendStartUpCommand();
}

void EmvDevice3_MainController::onBTControllerBTv4Disconnected() {
    // The state is updated before the event is raised, so a handler that asks for it already sees
    // the link as down.
    updateControllerStateNewState("onBTControllerBTv4Disconnected",
                                  EmvDevice3_MainControllerState_CommLinkUninitialized);
    PS_onBTv4DisconnectedIsResetCallFrom({}, true, "onBTControllerBTv4Disconnected");
}

void EmvDevice3_MainController::onBTControllerBTv4ScanTimeout() { PS_onBTv4ScanTimeout({}); }

void EmvDevice3_MainController::onBTControllerBTv4ConnectTimeout() {
    // The timeout may arrive just after the link came up. Mode and state are then kept, but the
    // event is raised in both cases. Without a link the mode returns to unknown, so a later
    // disconnectBT4_EmvDevice only reports and closes nothing.
    if (!isConnectedBTv4Device()) {
        commMode_->setCommModeCommMode("onBTControllerBTv4ConnectTimeout", EmvDevice3_CommMode_Unknown);
        updateControllerStateNewState("onBTControllerBTv4ConnectTimeout",
                                      EmvDevice3_MainControllerState_CommLinkUninitialized);
    }
    PS_onBTv4ConnectTimeout({});
}

void EmvDevice3_MainController::onBTControllerRequestEnableBluetoothInSettings() {
    PS_onRequestEnableBluetoothInSettings({});
}

void EmvDevice3_MainController::onBTControllerReturnErrorErrorMessage(std::int32_t errorType,
                                                                      const std::string& message) {
    // Only a failed BTv4 start resets the state. Other errors leave it as it is, and the error
    // itself is passed to the callback in each case.
    if (errorType == EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart)
        updateControllerStateNewState("onBTControllerReturnError:errorMessage:",
                                      EmvDevice3_MainControllerState_CommLinkUninitialized);
    TriggerCallback_onErrorErrorMessage(errorType, message);
}

// ---- Bluetooth by audio
// ----------------------------------------------------------------------------------------

void EmvDevice3_MainController::enableBluetoothByAudio() {
    // Clears the mark that an earlier enableBluetoothByAudio_AutoEnableAudio call may have left,
    // so this request is not taken for an automatic one.
    record_->with([](auto& f) { f.isEnableBluetoothByAudio_AutoEnableAudio = false; });
    enableBluetoothByAudio_Internal(Value{{"isEnable", true}});
}

void EmvDevice3_MainController::disableBluetoothByAudio() {
    record_->with([](auto& f) { f.isEnableBluetoothByAudio_AutoEnableAudio = false; });
    enableBluetoothByAudio_Internal(Value{{"isEnable", false}});
}

void EmvDevice3_MainController::enableBluetoothByAudio_AutoEnableAudio() {
    record_->with([](auto& f) { f.isEnableBluetoothByAudio_AutoEnableAudio = true; });
    // The command is meant for the audio link, so a Bluetooth mode is left first and audio is
    // started. The disconnect may only have scheduled its close by then; this code does not wait
    // for it. Outside both Bluetooth modes the command goes out directly.
    if (commMode_->isBTv2Mode() || commMode_->isBTv4Mode()) {
        disconnectBTAll_EmvDevice();
        updateControllerStateNewState("enableBluetoothByAudio_AutoEnableAudio",
                                      EmvDevice3_MainControllerState_CommLinkUninitialized);
        startAudio();
    }
    enableBluetoothByAudio_Internal(Value{{"isEnable", true}});
}

// DF8218: 01 switches the reader's Bluetooth on, 00 off.
emv3_steps::Payload emv3_steps::enableBluetoothByAudio_Internal::encode(Host& h, const Value& input) {
    const bool enable = ch3_value::flag(input, "isEnable");
    // The requested direction is remembered because enabling and disabling share one answer. The
    // handler in linkAnswerRows reads it to choose between the two result events.
    h.cmdTempData()->with([enable](auto& f) { f.isEnableBluetoothByAudio = enable; });
    // Three tag bytes, one length byte and one value byte: enabling sends DF 82 18 01 01,
    // disabling sends DF 82 18 01 00.
    return {vplatform::Bytes{0xDF, 0x82, 0x18, 0x01, static_cast<std::uint8_t>(enable ? 0x01 : 0x00)},
            std::nullopt};
}

void EmvDevice3_MainController::enableBluetoothByAudio_Internal(const Value& input) {
    run(EmvDevice3_Op::enableBluetoothByAudio_Internal, input);
}

std::span<const EmvDevice3_MainController::OwnAnswerRow> EmvDevice3_MainController::linkAnswerRows() {
    using C = EmvDevice3_MainController;
    // The table has static storage, so the returned span stays valid after the call. Its handlers
    // capture nothing and receive the controller as an argument, which lets all controllers share
    // one table.
    static constexpr OwnAnswerRow kRows[] = {
        {"DeviceAck_HostRequestEnableBluetooth_0x0033",
         [](C& c, const Value& tlv) {
             EmvDevice3_EventDict dict;
             // An answer without a DE field counts as success, as does DE equal to "00". Any other
             // text, such as "01", reports failure.
             dict.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] =
                 !ch3_value::has(tlv, "DE") || ch3_value::text(tlv, "DE") == "00";
             // The event data is captured by copy because the handler has returned by the time the
             // delay ends. The direction is read at that later moment, not when the answer
             // arrives.
             c.performInSessionAfterDelay(kAnswerSeconds, [dict](C& self) {
                 if (self.cmdTempData()->read([](const auto& f) { return f.isEnableBluetoothByAudio; })) {
                     self.PS_onReturnEnableBluetoothByAudioResult(dict);
                 } else {
                     self.PS_onReturnDisableBluetoothByAudioResult(dict);
                 }
             });
         }},
        {"DeviceCmd_DeviceRequestForceDisconnect_0x0310",
         [](C& c, const Value&) {
             // Ends in the same method as a disconnect asked by the app, with all its mode checks.
             // If the BTv4 link is still up, that method sends its own force-disconnect command
             // and waits again before closing.
             c.performInSessionAfterDelay(kReaderDisconnectDelaySeconds,
                                          [](C& self) { self.disconnectBT4_EmvDevice(); });
         }},
        // The decoder frame itself closes the link on this answer.
        {"DeviceResult_ForceDisconnectBT_0x002B", emv3NothingToDecode<C>},
    };
    return kRows;
}

}  // namespace draviton
