// The OroPad old-protocol driver: life cycle, taking over the channel, the gate, the send path per
// link with the session encipherment, the driver's acknowledgements, the command timer, channel and
// plug events, and the resets.

#include "kespa/legacy/oropad_driver.h"

#include <array>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_comm_mode_controller.h"
#include "kespa/controller/engine/emv_device3_global_enum.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;

constexpr std::int32_t kOroPadProjectCode = 7;
constexpr std::uint8_t kOroPadAckId = 0xF1;
constexpr const char* kOroPadSendAndDecode = "sendAndDecodeThread";
constexpr const char* kOroPadTimerThread = "timerThread";
constexpr const char* kOroPadLogTag = "OroPad0";
constexpr const char* kOroPadCheckCall = "Timer_CheckAndNotifyTimeout";
constexpr const char* kOroPadSendCall = "performSelector_GenerateCommand_WP0";
constexpr const char* kOroPadResendCall = "performSelector_GenerateCommand_WP0_isResend";

std::mutex gOroPadDriverMutex;
std::shared_ptr<OroPadLegacyDriver> gOroPadDriver;

// Commands whose payload carries a key, a PIN, card or cipher data: only their length is logged.
constexpr std::array<std::string_view, 12> kOroPadMaskedCommands{padcmd::kKeyInjection,
                                                                 padcmd::kInjectSessionKey,
                                                                 padcmd::kInjectSessionKeyWithData,
                                                                 padcmd::kKeyExchange,
                                                                 padcmd::kOta,
                                                                 padcmd::kEncryptData,
                                                                 padcmd::kPinForSwipeCard,
                                                                 padcmd::kEnteringPin,
                                                                 padcmd::kApduSend,
                                                                 padcmd::kGetDataFromServer,
                                                                 padcmd::kSetAmount,
                                                                 padcmd::kPrintCommand};

bool oroPadIsMasked(std::string_view name) {
    for (const auto n : kOroPadMaskedCommands)
        if (n == name) return true;
    return false;
}

}  // namespace

// ---- Creation --------------------------------------------------------------------------------------------

std::shared_ptr<OroPadLegacyDriver> OroPadLegacyDriver::sharedController() {
    std::lock_guard lock(gOroPadDriverMutex);
    if (!gOroPadDriver) {
        gOroPadDriver = create({CH3_GenericChannelController::sharedController(),
                                &EmvDevice3_MainController::sharedController, nullptr, nullptr});
    }
    return gOroPadDriver;
}

void OroPadLegacyDriver::resetForTesting() {
    std::shared_ptr<OroPadLegacyDriver> old;
    {
        std::lock_guard lock(gOroPadDriverMutex);
        old.swap(gOroPadDriver);
    }
    if (old) old->cancelAllCallbackSelector();
}

std::shared_ptr<OroPadLegacyDriver> OroPadLegacyDriver::create(Parts parts) {
    auto driver = std::make_shared<OroPadLegacyDriver>(std::move(parts));
    driver->initAllObject();
    return driver;
}

OroPadLegacyDriver::OroPadLegacyDriver(Parts parts) : parts_(std::move(parts)) {
    record_.unifiedDeviceInfoDict["firmwareVersion"] = "0";
}

OroPadLegacyDriver::~OroPadLegacyDriver() { calls_.cancelAll(); }

std::shared_ptr<EmvDevice3_MainController> OroPadLegacyDriver::deviceController() const {
    return parts_.deviceController ? parts_.deviceController() : nullptr;
}

std::shared_ptr<EmvDevice3_SessionTokenUtility> OroPadLegacyDriver::session() const {
    return parts_.session ? parts_.session : EmvDevice3_SessionTokenUtility::sharedInstance();
}

std::shared_ptr<EmvDevice3_CommModeController> OroPadLegacyDriver::commMode() const {
    return parts_.commMode ? parts_.commMode : EmvDevice3_CommModeController::sharedController();
}

std::int32_t OroPadLegacyDriver::linkMode() const { return commMode()->getCurrentCommMode(); }

std::shared_ptr<vplatform::RunLoop> OroPadLegacyDriver::decodeLoop() const {
    return parts_.channel ? parts_.channel->sendAndDecodeThread() : nullptr;
}

std::shared_ptr<vplatform::RunLoop> OroPadLegacyDriver::timerLoop() const {
    return parts_.channel ? parts_.channel->timerThread() : nullptr;
}

void OroPadLegacyDriver::onDecodeLoop(std::function<void(OroPadLegacyDriver&)> work) {
    if (!parts_.channel) return;
    std::weak_ptr<OroPadLegacyDriver> weak = weak_from_this();
    parts_.channel->addToThreadThreadName(this, kOroPadSendAndDecode, [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void OroPadLegacyDriver::onTimerLoop(std::function<void(OroPadLegacyDriver&)> work) {
    if (!parts_.channel) return;
    std::weak_ptr<OroPadLegacyDriver> weak = weak_from_this();
    parts_.channel->addToThreadThreadName(this, kOroPadTimerThread, [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void OroPadLegacyDriver::scheduleOn(std::string_view name, const std::shared_ptr<vplatform::RunLoop>& loop,
                                    double seconds, std::function<void(OroPadLegacyDriver&)> work) {
    std::weak_ptr<OroPadLegacyDriver> weak = weak_from_this();
    calls_.schedule(name, loop, seconds, [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- Events and controller state -------------------------------------------------------------------------

bool OroPadLegacyDriver::isSessionCipherOn() const {
    const std::int32_t mode = linkMode();
    if (mode != EmvDevice3_CommMode_BTv4 && mode != EmvDevice3_CommMode_Usb) return false;
    const auto token = session()->getCurrentSessionToken("GenerateCommand_WP0");
    return token && !token->empty();
}

void OroPadLegacyDriver::raise(std::string selector, std::function<void(Delegate&)> call,
                               std::function<void()> before, std::function<void()> after) {
    events_.post(std::move(selector), std::move(call), std::move(before), std::move(after));
}

void OroPadLegacyDriver::raiseError(std::int32_t type, std::string message) {
    raise("onOroPad0Error:errorMessage:",
          [type, message = std::move(message)](Delegate& d) { d.onOroPad0ErrorErrorMessage(type, message); });
}

void OroPadLegacyDriver::setState(std::string_view callFrom, std::int32_t state) {
    if (auto controller = deviceController()) controller->updateControllerStateNewState(callFrom, state);
}

void OroPadLegacyDriver::setIdle(std::string_view callFrom) {
    setState(callFrom, EmvDevice3_MainControllerState_Idle);
}

void OroPadLegacyDriver::triggerInvalidModeError_Unknown() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized,
               "EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized");
}
void OroPadLegacyDriver::triggerInvalidModeError_Audio() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInAudioMode,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInAudioMode");
}
void OroPadLegacyDriver::triggerInvalidModeError_BTv2() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv2Mode,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv2Mode");
}
void OroPadLegacyDriver::triggerInvalidModeError_BTv4() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv4Mode,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv4Mode");
}

// ---- Taking over the channel -----------------------------------------------------------------------------

void OroPadLegacyDriver::initAllObject() {
    {
        Lock lock(mutex_);
        record_.isReleasedAudioResource = false;
    }
    updateBBProjectSettings();
    if (parts_.channel && !CH3_GenericChannelController::isConnectedUsbDevice()) {
        commMode()->setCommModeCommMode("initAllObject", parts_.channel->isBTv4DeviceConnected()
                                                             ? EmvDevice3_CommMode_BTv4
                                                             : EmvDevice3_CommMode_BTv2);
    }
    setIdle("initAllObject");
}

void OroPadLegacyDriver::updateBBProjectSettings() {
    if (!events_.hasDelegate() || !parts_.channel) return;
    parts_.channel->setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate>(shared_from_this()));
    parts_.channel->setBBProjectCode(kOroPadProjectCode);
    parts_.channel->setCmdSetDictForValidation(
        EmvDevice3_WPOldProtocl_FormatProtocol::sharedInstance()->GetCmdSetDict());
    parts_.channel->setDetectDeviceChange(true);
}

void OroPadLegacyDriver::setDelegate(std::weak_ptr<Delegate> delegate) {
    const bool present = !delegate.expired();
    events_.setDelegate(std::move(delegate));
    if (!parts_.channel) return;
    if (!present) {
        parts_.channel->setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate>());
        return;
    }
    if (parts_.channel->isReleasedAudioResource()) initAllObject();
    updateBBProjectSettings();
}

void OroPadLegacyDriver::updateControllerDelegateSetting(std::int32_t) {
    if (events_.hasDelegate() && parts_.channel) {
        parts_.channel->setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate>(shared_from_this()));
        parts_.channel->setBBProjectCode(kOroPadProjectCode);
        parts_.channel->setCmdSetDictForValidation(
            EmvDevice3_WPOldProtocl_FormatProtocol::sharedInstance()->GetCmdSetDict());
    }
    setIdle("updateControllerDelegateSetting:");
}

void OroPadLegacyDriver::clearCurrDeviceInfoDictionary() {
    Lock lock(mutex_);
    record_.unifiedDeviceInfoDict["firmwareVersion"] = "0";
}

bool OroPadLegacyDriver::isDevicePresent() const {
    if (!parts_.channel) return false;
    switch (linkMode()) {
        case EmvDevice3_CommMode_Audio:
            return parts_.channel->isDevicePresent();
        case EmvDevice3_CommMode_BTv2:
            return parts_.channel->isConnectedBTv2Device();
        case EmvDevice3_CommMode_BTv4:
            return parts_.channel->isBTv4DeviceConnected();
        default:
            return false;
    }
}

std::int32_t OroPadLegacyDriver::resentCmdCount() const {
    Lock lock(mutex_);
    return timer_.resentCount();
}

// ---- Resets -----------------------------------------------------------------------------------------------

void OroPadLegacyDriver::cancelAllCallbackSelector() { calls_.cancelAll(); }

void OroPadLegacyDriver::ResetTimerAndResetTempData() {
    Lock lock(mutex_);
    cancelAllCallbackSelector();
    stopTimerInAllThread();
    record_.clearCmdTempData();
    if (parts_.channel) parts_.channel->clearCommandHistory();
    setIdle("ResetTimerAndResetTempData");
}

void OroPadLegacyDriver::resetEmvDevice3_WPOldProtocl_MainController() {
    Lock lock(mutex_);
    ResetTimerAndResetTempData();
    record_.clearPresetAmountData();
}

void OroPadLegacyDriver::releaseAudioResource() {
    {
        Lock lock(mutex_);
        if (record_.isReleasedAudioResource) return;
        record_.isReleasedAudioResource = true;
    }
    cancelAllCallbackSelector();
    if (!parts_.channel) return;
    parts_.channel->stopCH3_GenericChannelController();
    parts_.channel->setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate>());
    parts_.channel->releaseSharedController();
}

// ---- The gate and the send path
// ----------------------------------------------------------------------------

bool OroPadLegacyDriver::isPassedCheckingBeforeSendCommand(std::string_view name) {
    if (!parts_.channel) return false;
    if (parts_.channel->isReleasedAudioResource()) initAllObject();
    if (linkMode() == EmvDevice3_CommMode_BTv4 && parts_.channel->isCBCentralManagerStatePoweredOff()) {
        raise("onOroPad0RequestEnableBluetoothInSettings",
              [](Delegate& d) { d.onOroPad0RequestEnableBluetoothInSettings(); });
        return false;
    }
    Lock lock(mutex_);
    if (!getCmdIdByCmdName(name)) {
        record_.currCmdName.clear();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError: Err_URCID_1");
        return false;
    }
    stopTimerInAllThread();
    updateBBProjectSettings();
    return true;
}

void OroPadLegacyDriver::sendCommand(std::string_view name, Bytes payload) {
    Lock lock(mutex_);
    const auto id = getCmdIdByCmdName(name);
    if (!id) return;  // a name outside the table is never sent
    record_.currCmdName = std::string(name);
    record_.currCmdID = *id;
    record_.currCmdData = std::move(payload);
    GenerateCommandUsingTempDataWithIsResendStatus(false);
}

void OroPadLegacyDriver::GenerateCommandUsingTempDataWithIsResendStatus(bool isResend) {
    {
        Lock lock(mutex_);
        record_.isJustSendAck = false;
    }
    onDecodeLoop([isResend](OroPadLegacyDriver& self) {
        const bool ble = self.linkMode() == EmvDevice3_CommMode_BTv4;
        const double pause = ble ? (isResend ? 0.05 : 0.0) : 0.12;
        self.scheduleOn(isResend ? kOroPadResendCall : kOroPadSendCall, self.decodeLoop(), pause,
                        [isResend](OroPadLegacyDriver& me) { me.GenerateCommand_WP0(isResend); });
    });
}

void OroPadLegacyDriver::logSend(std::uint8_t id, std::string_view name, const Bytes& payload,
                                 bool isResend) const {
    std::string line = "Command to send: " + std::string(name) + " (" + ch3_hex::encode(Bytes{id}) + ")";
    if (isResend) line += " resend";
    if (oroPadIsMasked(name)) {
        line += " [" + std::to_string(payload.size()) + " bytes]";
    } else {
        line += " " + ch3_hex::encode(payload);
    }
    vplatform::log(vplatform::LogLevel::Debug, kOroPadLogTag, line);
}

void OroPadLegacyDriver::GenerateCommand_WP0(bool isResend) {
    Lock lock(mutex_);
    handleWaitingForResultCmd();
    if (record_.currCmdID == 0 || !parts_.channel) return;
    const std::uint8_t id = record_.currCmdID;
    const Bytes data = record_.currCmdData;
    logSend(id, record_.currCmdName, data, isResend);
    switch (linkMode()) {
        case EmvDevice3_CommMode_BTv2:
            parts_.channel->sendBTv2Data_OldCmdFormat(Value{{ch3_key::cCmdID, id},
                                                            {ch3_key::isResend, isResend},
                                                            {ch3_key::BT2ChannelBlockSize, -1},
                                                            {ch3_key::sendNextBlockDelay, -1.0f},
                                                            {ch3_key::data, vplatform::dataValue(data)}});
            return;
        case EmvDevice3_CommMode_BTv4:
        case EmvDevice3_CommMode_Usb: {
            Bytes payload = data;
            Value options = Value::object();
            if (isSessionCipherOn()) {
                payload = session()->getEncryptedCommandData_OldFormat(data);
                options[ch3_key::isEnabledChannelEncryption] = true;
            }
            if (linkMode() == EmvDevice3_CommMode_Usb) {
                parts_.channel->sendUsbDataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                    id, isResend, payload, 0, false, options);
                return;
            }
            const bool withResponse = record_.currCmdName != padcmd::kOta ||
                                      !parts_.channel->isFoundCharacteristic_SendDataWithoutResponse();
            parts_.channel->sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                id, isResend, payload, 0, withResponse, options);
            return;
        }
        default:
            parts_.channel->GenerateCommandIsResendDataOut(id, isResend, data);
            return;
    }
}

// The acknowledgement carries the bytes of the frame it answers, taken when it was queued: two frames
// decoded back to back each get their own.
void OroPadLegacyDriver::GenerateAckWithDelay_NewThread(Bytes ack) {
    onDecodeLoop([ack = std::move(ack)](OroPadLegacyDriver& self) { self.GenerateAckWithDelay(ack); });
}

void OroPadLegacyDriver::GenerateAckWithDelay(const Bytes& ack) {
    Lock lock(mutex_);
    record_.isJustSendAck = true;
    if (!parts_.channel) return;
    switch (linkMode()) {
        case EmvDevice3_CommMode_BTv2:
            parts_.channel->sendBTv2Data_OldCmdFormat(Value{{ch3_key::cCmdID, kOroPadAckId},
                                                            {ch3_key::isResend, false},
                                                            {ch3_key::BT2ChannelBlockSize, -1},
                                                            {ch3_key::sendNextBlockDelay, -1.0f},
                                                            {ch3_key::data, vplatform::dataValue(ack)}});
            return;
        case EmvDevice3_CommMode_BTv4:
            parts_.channel->sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                kOroPadAckId, false, ack, 0, true, Value());
            return;
        case EmvDevice3_CommMode_Usb:
            parts_.channel->sendUsbDataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                kOroPadAckId, false, ack, 0, false, Value());
            return;
        default:
            parts_.channel->GenerateCommandIsResendDataOut(kOroPadAckId, false, ack);
            return;
    }
}

// ---- The command timer
// -------------------------------------------------------------------------------------

OroPadLegacyDriver::TimerRow OroPadLegacyDriver::timerRowOf(std::string_view name) const {
    const auto signal = static_cast<float>(parts_.channel ? parts_.channel->getSignalPlayingTime() : 0.0);
    if (name == padcmd::kPowerOff) return {3, signal + 1.0f};
    if (name == padcmd::kKeyInjection || name == padcmd::kEncryptData) return {5, 2.0f};
    for (const auto n : {padcmd::kCheckCard, padcmd::kStartSwipe, padcmd::kStartEmv, padcmd::kSetAmount,
                         padcmd::kGetDeviceInfo})
        if (n == name) return {8, 1.0f};
    if (name == padcmd::kPrintCommand) return {2, 3.5f};
    return {7, signal + 1.0f};
}

// Every command gets its timer, whatever is in flight: an acknowledgement of ours never comes through
// here (it starts no timer), so its flag must not cost the next command its timer.
void OroPadLegacyDriver::handleWaitingForResultCmd() {
    Lock lock(mutex_);
    if (record_.currCmdName == padcmd::kForceDisconnectBT) return;
    record_.isJustSendAck = false;
    if (timer_.resentCount() > 0) return;  // a resend: the first send's timer runs on
    const TimerRow row = timerRowOf(record_.currCmdName);
    armTimer(row.maxResendCount, row.maxSecondToWait);
    if (record_.currCmdName == padcmd::kPowerOff) {
        setIdle("handleWaitingForResultCmd");
    } else if (record_.currCmdName == padcmd::kPrintCommand) {
        setState("handleWaitingForResultCmd", EmvDevice3_MainControllerState_Printing);
    } else {
        setState("handleWaitingForResultCmd", EmvDevice3_MainControllerState_WaitingForResponse);
    }
}

void OroPadLegacyDriver::armTimer(std::int32_t maxResendCount, double seconds) {
    Lock lock(mutex_);
    timer_.arm(vplatform::monotonicNow(), maxResendCount, vplatform::secondsToDuration(seconds));
    ++timerStartsQueued_;
    onTimerLoop([](OroPadLegacyDriver& self) {
        // One hold of the lock: a stop sees either this start queued or its check scheduled.
        Lock inner(self.mutex_);
        --self.timerStartsQueued_;
        self.Timer_StartTimerWithMaxResendCount();
    });
}

void OroPadLegacyDriver::Timer_StartTimerWithMaxResendCount() {
    Lock lock(mutex_);
    // Only the check lives on this thread: a send pending on the other one stays.
    timer_.resetResends();
    calls_.cancel(kOroPadCheckCall);
    if (!timer_.isArmed()) return;
    scheduleOn(kOroPadCheckCall, timerLoop(), std::chrono::duration<double>(timer_.wait()).count(),
               [](OroPadLegacyDriver& self) { self.Timer_CheckAndNotifyTimeout(); });
}

void OroPadLegacyDriver::Timer_CheckAndNotifyTimeout() {
    Lock lock(mutex_);
    const LegacyCommandTimer::Check check = timer_.check(vplatform::monotonicNow());
    const auto recheck = [this](vplatform::Duration after) {
        scheduleOn(kOroPadCheckCall, timerLoop(), std::chrono::duration<double>(after).count(),
                   [](OroPadLegacyDriver& self) { self.Timer_CheckAndNotifyTimeout(); });
    };
    switch (check.verdict) {
        case LegacyCommandTimer::Verdict::Idle:
            return;
        case LegacyCommandTimer::Verdict::NotYet:
            recheck(check.recheckAfter);  // early by a truncated millisecond: check again when it is due
            return;
        case LegacyCommandTimer::Verdict::Resend:
            GenerateCommandUsingTempDataWithIsResendStatus(true);
            recheck(check.recheckAfter);
            return;
        case LegacyCommandTimer::Verdict::TimedOut:
            stopTimerInAllThread();
            handleTimeout();
            return;
    }
}

// The first send of a command is not the timer's: a reader frame that crosses a new command stops the
// old wait but leaves the new command going out (a reset still drops it, and a cleared command sends
// nothing).
void OroPadLegacyDriver::Timer_StopTimer() {
    Lock lock(mutex_);
    timer_.resetResends();
    for (const char* name : {kOroPadCheckCall, kOroPadResendCall}) calls_.cancel(name);
}

void OroPadLegacyDriver::stopTimerInAllThread() {
    // Cancelled here at once, and again on the timer thread after whatever start is still queued there:
    // an answer that overtakes its command's timer start must not leave that timer running. With no
    // start queued there is nothing to overtake, and the timer thread is not woken.
    Lock lock(mutex_);
    Timer_StopTimer();
    if (timerStartsQueued_ > 0) onTimerLoop([](OroPadLegacyDriver& self) { self.Timer_StopTimer(); });
}

void OroPadLegacyDriver::handleTimeout() {
    std::string command;
    {
        Lock lock(mutex_);
        command = record_.currCmdName;
        ResetTimerAndResetTempData();
    }
    vplatform::log(vplatform::LogLevel::Info, kOroPadLogTag, "Time-out of " + command);
    if (command.empty()) return;
    if (command == padcmd::kPowerOff) {
        if (linkMode() == EmvDevice3_CommMode_BTv4 && parts_.channel) parts_.channel->disconnectBT4_CH();
    } else if (command == padcmd::kCancelCheckCard) {
        raise("onOroPad0ReturnCancelCheckCardResult:",
              [](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(false); });
    } else if (command == padcmd::kCancelGetPhoneNumber) {
        raise("onOroPad0ReturnPhoneNumber:phoneNumber:",
              [](Delegate& d) { d.onOroPad0ReturnPhoneNumberPhoneNumber(222, ""); });
    } else if (command == padcmd::kPrintCommand) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - PrinterNoRespond");
    } else if (command == padcmd::kEnableInputAmount) {
        raise("onOroPad0ReturnEnableInputAmountResult:",
              [](Delegate& d) { d.onOroPad0ReturnEnableInputAmountResult(false); });
    } else if (command == padcmd::kDisableInputAmount) {
        raise("onOroPad0ReturnDisableInputAmountResult:",
              [](Delegate& d) { d.onOroPad0ReturnDisableInputAmountResult(false); });
    } else if (command == padcmd::kEnteringPin) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - Do not receive PIN result.");
    } else {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond");
    }
}

void OroPadLegacyDriver::performSelector_onWaitingForCard() {
    Lock lock(mutex_);
    setIdle("performSelector_onWaitingForCard");
    armTimer(0, static_cast<double>(record_.tempCheckCardTimeout) + 10.0);
}

void OroPadLegacyDriver::waitForResult(double seconds) { armTimer(0, seconds); }

// ---- Channel delegate
// ----------------------------------------------------------------------------------------

bool OroPadLegacyDriver::respondsTo(std::string_view selector) const {
    // The frame reaches the driver once, through the operation with the resend byte.
    return selector != "onDataReceived:data:" && selector != "onDataReceived:data:cmdDataDict:" &&
           selector != "onDataReceived:";
}

void OroPadLegacyDriver::onDataReceivedDataCResendByte(std::uint8_t commandID, const Bytes& data,
                                                       std::uint8_t resendByte) {
    if (!events_.hasDelegate()) return;
    onDecodeLoop([commandID, resendByte, data](OroPadLegacyDriver& self) {
        self.OroPad0DecodeCommandData(commandID, resendByte, data);
    });
}

void OroPadLegacyDriver::onEvent(std::int32_t event) {
    switch (event) {
        case CH3_ChannelEvent_NoDevicePlugged:
        case CH3_ChannelEvent_AudioDeactivateFailed:
        case CH3_ChannelEvent_AudioStopped:
            ResetTimerAndResetTempData();
            break;
        case CH3_ChannelEvent_AudioFailToStart:
        case CH3_ChannelEvent_AudioActivateFailed:
            ResetTimerAndResetTempData();
            commMode()->setCommModeCommMode("onEvent:", EmvDevice3_CommMode_Unknown);
            break;
        case CH3_ChannelEvent_AudioInterrupted:
            ResetTimerAndResetTempData();
            raise("onOroPad0Interrupted", [](Delegate& d) { d.onOroPad0Interrupted(); });
            break;
        case CH3_ChannelEvent_AudioRouteUnreadable:
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                       "EmvDevice3_GlobalEnum_ErrorType_Unknown: Err_UKN_4");
            break;
        case CH3_ChannelEvent_CrcError:
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                       "EmvDevice3_GlobalEnum_ErrorType_CommError: CRC");
            break;
        case CH3_ChannelEvent_FormatError:
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                       "EmvDevice3_GlobalEnum_ErrorType_CommError: Command format error 1.");
            break;
        case CH3_ChannelEvent_ValidationState4:
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                       "EmvDevice3_GlobalEnum_ErrorType_CommError: Command format error 2.");
            break;
        default:
            break;
    }
}

void OroPadLegacyDriver::onDevicePlugged() {
    if (linkMode() == EmvDevice3_CommMode_Audio) {
        Lock lock(mutex_);
        ResetTimerAndResetTempData();
        record_.clearPresetAmountData();
    }
    raise("onOroPad0DevicePlugged", [](Delegate& d) { d.onOroPad0DevicePlugged(); });
}

void OroPadLegacyDriver::onDeviceUnplugged() {
    if (linkMode() == EmvDevice3_CommMode_Audio) {
        Lock lock(mutex_);
        ResetTimerAndResetTempData();
        record_.clearPresetAmountData();
    }
    raise("onOroPad0DeviceUnplugged", [](Delegate& d) { d.onOroPad0DeviceUnplugged(); });
}

// ---- Rules
// ----------------------------------------------------------------------------------------------------

std::string OroPadLegacyDriver::getCmdNameByCmdID(std::uint8_t id) {
    return std::string(EmvDevice3_WPOldProtocl_FormatProtocol::nameOf(id));
}

std::optional<std::uint8_t> OroPadLegacyDriver::getCmdIdByCmdName(std::string_view name) {
    return EmvDevice3_WPOldProtocl_FormatProtocol::idOf(name);
}

bool OroPadLegacyDriver::isCmdSeparatedIntoPieces(std::string_view name) {
    for (const auto n : {padcmd::kRequestAdvice, padcmd::kReversalData, padcmd::kBatchDataCapture,
                         padcmd::kTransactionLog, padcmd::kOnlineProcess, padcmd::kAuthorisation,
                         padcmd::kFinancialTransaction, padcmd::kFinancialConfirmation,
                         padcmd::kFailureMessage, padcmd::kSelectApplicationList, padcmd::kCheckCardResult,
                         padcmd::kPrintCommandResult, padcmd::kEmvCardDataResult, padcmd::kEncryptDataResult})
        if (n == name) return true;
    return false;
}

bool OroPadLegacyDriver::isReceivedDuplicatedCmdCResendByte(std::string_view name,
                                                            std::uint8_t resendByte) const {
    if (name == padcmd::kDisplayMessage || isCmdSeparatedIntoPieces(name) || !parts_.channel) return false;
    const Value history = parts_.channel->commandHistory();
    const std::size_t n = history.size();
    // Every frame of a session carries the enciphered mark, which says nothing of a resend: read as one,
    // a piece of a pieced answer (key list, key detail, report list) whose predecessor's acknowledgement
    // lands between them in the history would be dropped, and the answer lost.
    const std::uint8_t resendBits = resendByte & static_cast<std::uint8_t>(~oropad_frame::kEncipheredMark);
    if (n < 4 || resendBits == 0) return false;
    const std::int64_t id = getCmdIdByCmdName(name).value_or(0);
    const auto idAt = [&history](std::size_t i) -> std::int64_t {
        const Value& e = history[i];
        if (!e.is_object() || !e.contains("cCmdID") || !e["cCmdID"].is_number()) return -1;
        return e["cCmdID"].get<std::int64_t>();
    };
    return idAt(n - 4) == id && idAt(n - 2) == id && idAt(n - 3) == kOroPadAckId;
}

bool OroPadLegacyDriver::isWaitingResultCmdAndReceivedAck() const {
    Lock lock(mutex_);
    if (!record_.isReceivedAck) return false;
    for (const auto n :
         {padcmd::kCheckCard, padcmd::kStartSwipe, padcmd::kGetDeviceInfo, padcmd::kKeyInjection,
          padcmd::kPrintCommand, padcmd::kUpdateTerminalSetting, padcmd::kReadTerminalSetting,
          padcmd::kEnteringPin, padcmd::kGetPhoneNumber, padcmd::kGetEmvCardData, padcmd::kKeyExchange})
        if (record_.currCmdName == n) return true;
    return false;
}

}  // namespace draviton

namespace draviton {
namespace {
// The current-protocol controller finds this driver through its legacy slot.
const bool kOroPadDriverRegistered = [] {
    EmvDevice3_WPOldProtocl_MainController::setSharedControllerFactory([] {
        return std::shared_ptr<EmvDevice3_WPOldProtocl_MainController>(
            OroPadLegacyDriver::sharedController());
    });
    return true;
}();
}  // namespace
}  // namespace draviton
