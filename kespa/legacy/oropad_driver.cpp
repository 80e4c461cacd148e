// The OroPad old-protocol driver: life cycle, taking over the channel, the gate, the send path per
// link with the session encipherment, the driver's acknowledgements, the command timer, channel and
// plug events, and the resets.

#include "kespa/legacy/oropad_driver.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;

// Runs one OroPad command at a time from the gate to an answer or a time-out.
// isPassedCheckingBeforeSendCommand admits a name, then GenerateCommand_WP0 arms the timer and
// sends what the record holds over the current link. Incoming frames are moved to the decode loop,
// GenerateAckWithDelay answers them, and handleTimeout clears the record and tells the delegate
// when no answer came. The command record is shared by these steps under the core's mutex, which
// methods take again while already holding it, so it has to stay recursive. A delegate must be set
// before the driver takes over the channel or accepts frames.
constexpr std::uint8_t kOroPadAckId = 0xF1;
// This ID and the two below start a card wait. isReceivedIncorrectCmd searches the history for one
// of them followed directly by an acknowledgement.
constexpr std::uint8_t kOroPadCheckCardId = 0x7A;
constexpr std::uint8_t kOroPadStartEmvId = 0x86;
constexpr std::uint8_t kOroPadStartSwipeId = 0xFA;
// An answer under this name is exempt from the order check in isReceivedIncorrectCmd, so it may
// come without a card wait before it.
constexpr std::string_view kOroPadDeviceInfoAnswer = "kCmdSet_GetDeviceInfo_0x09";
constexpr const char* kOroPadLogTag = "OroPad0";

// Used twice: the core gets the list through the protocol table, and isCmdSeparatedIntoPieces
// reads it to keep these answers out of duplicate detection. A name added here therefore loses its
// resend filter as well.
constexpr std::string_view kOroPadPiecedAnswers[] = {
    padcmd::kRequestAdvice,         padcmd::kReversalData,          padcmd::kBatchDataCapture,
    padcmd::kTransactionLog,        padcmd::kOnlineProcess,         padcmd::kAuthorisation,
    padcmd::kFinancialTransaction,  padcmd::kFinancialConfirmation, padcmd::kFailureMessage,
    padcmd::kSelectApplicationList, padcmd::kCheckCardResult,       padcmd::kPrintCommandResult,
    padcmd::kEmvCardDataResult,     padcmd::kEncryptDataResult};
// For these commands an acknowledgement is not the end: isWaitingResultCmdAndReceivedAck reports
// true for them until the acknowledged command is cleared or replaced.
constexpr std::string_view kOroPadResultAfterAck[] = {
    padcmd::kCheckCard,           padcmd::kStartSwipe,   padcmd::kGetDeviceInfo,
    padcmd::kKeyInjection,        padcmd::kPrintCommand, padcmd::kUpdateTerminalSetting,
    padcmd::kReadTerminalSetting, padcmd::kEnteringPin,  padcmd::kGetPhoneNumber,
    padcmd::kGetEmvCardData,      padcmd::kKeyExchange};

const LegacyProtocolTable kOroPadProtocol{
    .logTag = kOroPadLogTag,
    .projectCode = 7,
    .ackId = kOroPadAckId,
    .commands = &EmvDevice3_WPOldProtocl_FormatProtocol::table(),
    .piecedAnswers = kOroPadPiecedAnswers,
    .resultAfterAck = kOroPadResultAfterAck,
    .sendCall = "performSelector_GenerateCommand_WP0",
    .resendCall = "performSelector_GenerateCommand_WP0_isResend",
    .ackCall = {},  // the acknowledgement carries the bytes of the frame it answers: each goes out
    .checkCall = "Timer_CheckAndNotifyTimeout",
    .stoppedWithTimer = {},
};

// The holder is created on the first call, which the language makes thread-safe, and is not
// deleted, so no destructor runs at process exit while other threads may still use the driver.
// resetForTesting acts on its content, not on the holder.
LegacyProcessWide<EmvDevice3_WPOldProtocl_MainController>& processWideOroPad() {
    static auto* driver = new LegacyProcessWide<EmvDevice3_WPOldProtocl_MainController>;
    return *driver;
}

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

// Exact match against the list above. A new command with sensitive payload must be added there,
// since logSend writes the full bytes of a name that is not found.
bool oroPadIsMasked(std::string_view name) {
    for (const auto n : kOroPadMaskedCommands)
        if (n == name) return true;
    return false;
}

}  // namespace

// ---- Creation --------------------------------------------------------------------------------------------

std::shared_ptr<EmvDevice3_WPOldProtocl_MainController>
EmvDevice3_WPOldProtocl_MainController::sharedController() {
    return processWideOroPad().get([] {
        // The device controller is passed as a function, so it is not fetched at this point. The
        // two null parts make session() and commMode() fall back to the shared instances.
        return create({CH3_GenericChannelController::sharedController(),
                       &EmvDevice3_MainController::sharedController, nullptr, nullptr});
    });
}

void EmvDevice3_WPOldProtocl_MainController::resetForTesting() { processWideOroPad().reset(); }

// Creation takes two steps because shared_from_this(), which the channel takeover uses, works only
// once a shared_ptr owns the object. The core is attached first, as initAllObject already sets the
// state through it.
std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> EmvDevice3_WPOldProtocl_MainController::create(
    Parts parts) {
    auto driver = std::make_shared<EmvDevice3_WPOldProtocl_MainController>(std::move(parts));
    driver->core_.attach(driver);
    driver->initAllObject();
    return driver;
}

// The core is built over four fields of record_, so record_ has to be declared before core_ in the
// class: members are initialised in declaration order, not in the order written here. Each part is
// moved from its own field, so the moves do not affect one another.
EmvDevice3_WPOldProtocl_MainController::EmvDevice3_WPOldProtocl_MainController(Parts parts)
    : session_(std::move(parts.session)),
      commMode_(std::move(parts.commMode)),
      core_(kOroPadProtocol, {std::move(parts.channel), std::move(parts.deviceController)},
            {record_.currCmdName, record_.currCmdID, record_.currCmdData, record_.isJustSendAck}) {
    // The same value that clearCurrDeviceInfoDictionary puts back, so the key exists from the
    // start.
    record_.unifiedDeviceInfoDict["firmwareVersion"] = "0";
}

EmvDevice3_WPOldProtocl_MainController::~EmvDevice3_WPOldProtocl_MainController() = default;

// Resolved at each call: an injected session wins, otherwise the shared instance is used.
// commMode() below follows the same pattern.
std::shared_ptr<EmvDevice3_SessionTokenUtility> EmvDevice3_WPOldProtocl_MainController::session() const {
    return session_ ? session_ : EmvDevice3_SessionTokenUtility::sharedInstance();
}

std::shared_ptr<EmvDevice3_CommModeController> EmvDevice3_WPOldProtocl_MainController::commMode() const {
    return commMode_ ? commMode_ : EmvDevice3_CommModeController::sharedController();
}

// The mode is read afresh from the mode controller and not cached here, so a change of link takes
// effect at the next call.
std::int32_t EmvDevice3_WPOldProtocl_MainController::linkMode() const {
    return commMode()->getCurrentCommMode();
}

// The work receives the driver as its argument, so a caller need not capture this in a job that
// runs after the caller has returned.
void EmvDevice3_WPOldProtocl_MainController::onDecodeLoop(
    std::function<void(EmvDevice3_WPOldProtocl_MainController&)> work) {
    core_.onDecodeLoop(LegacyDriverCore::weakly(*this, std::move(work)));
}

void EmvDevice3_WPOldProtocl_MainController::scheduleOn(
    std::string_view name, const std::shared_ptr<vplatform::RunLoop>& loop, double seconds,
    std::function<void(EmvDevice3_WPOldProtocl_MainController&)> work) {
    core_.schedule(name, loop, seconds, LegacyDriverCore::weakly(*this, std::move(work)));
}

// ---- Events and controller state -------------------------------------------------------------------------

bool EmvDevice3_WPOldProtocl_MainController::isSessionCipherOn() const {
    // The link is checked before the token: over audio or BTv2 the answer is false even if a
    // session token exists, and GenerateCommand_WP0 sends those payloads as they are.
    const std::int32_t mode = linkMode();
    if (mode != EmvDevice3_CommMode_BTv4 && mode != EmvDevice3_CommMode_Usb) return false;
    const auto token = session()->getCurrentSessionToken("GenerateCommand_WP0");
    // A missing token and an empty one both mean that no session is open.
    return token && !token->empty();
}

void EmvDevice3_WPOldProtocl_MainController::raise(std::function<void(Delegate&)> call,
                                                   std::function<void()> before,
                                                   std::function<void()> after) {
    events_.post(std::move(call), std::move(before), std::move(after));
}

// The message is moved into the closure, so it stays alive however late the delegate call runs.
void EmvDevice3_WPOldProtocl_MainController::raiseError(std::int32_t type, std::string message) {
    raise([type, message = std::move(message)](Delegate& d) { d.onOroPad0ErrorErrorMessage(type, message); });
}

void EmvDevice3_WPOldProtocl_MainController::setState(std::string_view callFrom, std::int32_t state) {
    core_.setState(callFrom, state);
}

void EmvDevice3_WPOldProtocl_MainController::setIdle(std::string_view callFrom) { core_.setIdle(callFrom); }

// Like the three methods after it, this only reports to the delegate. Record, timer and controller
// state stay untouched, so the caller has to abandon its command itself.
void EmvDevice3_WPOldProtocl_MainController::triggerInvalidModeError_Unknown() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized,
               "EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized");
}
void EmvDevice3_WPOldProtocl_MainController::triggerInvalidModeError_Audio() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInAudioMode,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInAudioMode");
}
void EmvDevice3_WPOldProtocl_MainController::triggerInvalidModeError_BTv2() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv2Mode,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv2Mode");
}
void EmvDevice3_WPOldProtocl_MainController::triggerInvalidModeError_BTv4() {
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv4Mode,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv4Mode");
}

// ---- Taking over the channel -----------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::initAllObject() {
    {
        // Clearing the flag lets a later releaseAudioResource do its work again; while it is set,
        // that method returns at once. The lock ends with this block, so the channel and mode
        // calls below are made outside it.
        Lock lock(core_.mutex());
        record_.isReleasedAudioResource = false;
    }
    // Has no effect during create(), because no delegate has been set by then. The channel is
    // taken over later, from setDelegate or the gate.
    updateBBProjectSettings();
    // A connected USB reader leaves the mode as it is. Without one, the mode becomes BTv4 if a Low
    // Energy device is connected and BTv2 in every other case, including when nothing is connected
    // or the mode was audio before.
    if (core_.channel() && !CH3_GenericChannelController::isConnectedUsbDevice()) {
        commMode()->setCommModeCommMode("initAllObject", core_.channel()->isBTv4DeviceConnected()
                                                             ? EmvDevice3_CommMode_BTv4
                                                             : EmvDevice3_CommMode_BTv2);
    }
    setIdle("initAllObject");
}

void EmvDevice3_WPOldProtocl_MainController::updateBBProjectSettings() {
    // Without a delegate the channel stays with whoever holds it now.
    if (!events_.hasDelegate() || !core_.channel()) return;
    // The channel gets a weak pointer, so it does not keep the driver alive. shared_from_this()
    // throws if no shared_ptr owns the driver, which is why objects should come from create().
    core_.takeOverChannel(std::weak_ptr<CH3_GenericChannelControllerDelegate>(shared_from_this()));
    core_.channel()->setDetectDeviceChange(true);
}

void EmvDevice3_WPOldProtocl_MainController::setDelegate(std::weak_ptr<Delegate> delegate) {
    // Read before the move below: a moved-from weak pointer is empty and would count as expired
    // every time.
    const bool present = !delegate.expired();
    // Has to precede the takeover further down, because updateBBProjectSettings checks for a
    // delegate and would otherwise do nothing on the first registration.
    events_.setDelegate(std::move(delegate));
    if (!core_.channel()) return;
    // Passing an empty or already dead delegate is the way to give the channel up.
    if (!present) {
        core_.releaseChannel();
        return;
    }
    // A released channel is set up again, which may also change the link mode. The call after it
    // covers a channel that was still in use; after a re-initialisation it merely repeats the
    // takeover.
    if (core_.channel()->isReleasedAudioResource()) initAllObject();
    updateBBProjectSettings();
}

// The argument is ignored. The state goes idle even when no delegate is set, and device-change
// detection is left as it was, unlike in updateBBProjectSettings.
void EmvDevice3_WPOldProtocl_MainController::updateControllerDelegateSetting(std::int32_t) {
    if (events_.hasDelegate())
        core_.takeOverChannel(std::weak_ptr<CH3_GenericChannelControllerDelegate>(shared_from_this()));
    setIdle("updateControllerDelegateSetting:");
}

// Resets the firmware version alone; other entries of the dictionary keep their values.
void EmvDevice3_WPOldProtocl_MainController::clearCurrDeviceInfoDictionary() {
    Lock lock(core_.mutex());
    record_.unifiedDeviceInfoDict["firmwareVersion"] = "0";
}

bool EmvDevice3_WPOldProtocl_MainController::isDevicePresent() const {
    if (!core_.channel()) return false;
    switch (linkMode()) {
        case EmvDevice3_CommMode_Audio:
            return core_.channel()->isDevicePresent();
        case EmvDevice3_CommMode_BTv2:
            return core_.channel()->isConnectedBTv2Device();
        case EmvDevice3_CommMode_BTv4:
            return core_.channel()->isBTv4DeviceConnected();
        // USB and an unknown mode both end here, so presence reads as false for them.
        default:
            return false;
    }
}

std::int32_t EmvDevice3_WPOldProtocl_MainController::resentCmdCount() const { return core_.resentCount(); }

// ---- Resets -----------------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::cancelAllCallbackSelector() { core_.cancelAll(); }

// Both steps run under one lock, so a thread that takes the same lock cannot find the command
// reset while the old command's data is still in the record.
void EmvDevice3_WPOldProtocl_MainController::ResetTimerAndResetTempData() {
    Lock lock(core_.mutex());
    core_.resetCommand("ResetTimerAndResetTempData");
    record_.clearCmdTempData();
}

void EmvDevice3_WPOldProtocl_MainController::resetEmvDevice3_WPOldProtocl_MainController() {
    // Held across both steps although the next call locks again, so that the temporary data and
    // the preset amount disappear together.
    Lock lock(core_.mutex());
    ResetTimerAndResetTempData();
    record_.clearPresetAmountData();
}

// Stops the channel but leaves this driver registered as its delegate and does not set the
// released flag. The full teardown is releaseAudioResource.
void EmvDevice3_WPOldProtocl_MainController::releaseEmvDevice3_WPOldProtocl_MainController() {
    ResetTimerAndResetTempData();
    if (core_.channel()) core_.channel()->stopCH3_GenericChannelController();
}

void EmvDevice3_WPOldProtocl_MainController::resendCmdByCmdName() {
    core_.GenerateCommandUsingTempDataWithIsResendStatus(true);
}

void EmvDevice3_WPOldProtocl_MainController::releaseAudioResource() {
    {
        Lock lock(core_.mutex());
        // Test and set happen under one lock, so of two threads calling at the same time one does
        // the teardown and the other returns. Further calls do nothing until initAllObject clears
        // the flag.
        if (record_.isReleasedAudioResource) return;
        record_.isReleasedAudioResource = true;
    }
    // Pending timers and scheduled steps are cancelled before the channel goes, so they do not
    // fire into a stopped channel.
    cancelAllCallbackSelector();
    if (!core_.channel()) return;
    core_.channel()->stopCH3_GenericChannelController();
    // An empty weak pointer detaches the driver before the shared controller is released.
    core_.channel()->setDelegate(std::weak_ptr<CH3_GenericChannelControllerDelegate>());
    core_.channel()->releaseSharedController();
}

// ---- The gate and the send path
// ----------------------------------------------------------------------------

bool EmvDevice3_WPOldProtocl_MainController::isPassedCheckingBeforeSendCommand(std::string_view name) {
    if (!core_.channel()) return false;
    // Comes before the link checks, because initAllObject can change the mode they read.
    if (core_.channel()->isReleasedAudioResource()) initAllObject();
    // Bluetooth power is checked for Low Energy alone. The delegate is asked to have Bluetooth
    // switched on, and the command is refused, not queued.
    if (linkMode() == EmvDevice3_CommMode_BTv4 && core_.channel()->isCBCentralManagerStatePoweredOff()) {
        raise([](Delegate& d) { d.onOroPad0RequestEnableBluetoothInSettings(); });
        return false;
    }
    Lock lock(core_.mutex());
    // A refused name leaves everything as it was: the timer of the command in flight is stopped
    // only after this check has passed.
    if (!core_.admitsName(name)) return false;
    stopTimerInAllThread();
    // Takes the channel again before every admitted command, in case another driver became its
    // delegate since the last one.
    updateBBProjectSettings();
    return true;
}

// Over Low Energy a first send goes at once and a resend after a short pause; the other links take
// the reader's pause between frames.
double EmvDevice3_WPOldProtocl_MainController::sendPause(bool isResend) {
    if (linkMode() == EmvDevice3_CommMode_BTv4) return isResend ? 0.05 : 0.0;
    return 0.12;
}

void EmvDevice3_WPOldProtocl_MainController::logSend(std::uint8_t id, std::string_view name,
                                                     const Bytes& payload, bool isResend) const {
    std::string line = "Command to send: " + std::string(name) + " (" + ch3_hex::encode(Bytes{id}) + ")";
    if (isResend) line += " resend";
    // A masked payload of 8 bytes appears as "[8 bytes]"; others are written out in hex.
    if (oroPadIsMasked(name)) {
        line += " [" + std::to_string(payload.size()) + " bytes]";
    } else {
        line += " " + ch3_hex::encode(payload);
    }
    vplatform::log(vplatform::LogLevel::Debug, kOroPadLogTag, line);
}

// Holds the lock from arming the timer to handing over the frame, so a time-out that needs the
// same lock cannot clear the record halfway through a send.
void EmvDevice3_WPOldProtocl_MainController::GenerateCommand_WP0(bool isResend) {
    Lock lock(core_.mutex());
    // The timer and state are set before the channel gets the frame, so even a very fast answer
    // finds the driver already waiting.
    handleWaitingForResultCmd();
    // ID 0 means that the record holds no command.
    if (record_.currCmdID == 0 || !core_.channel()) return;
    const std::uint8_t id = record_.currCmdID;
    const Bytes data = record_.currCmdData;
    // Logged before encipherment, so the line shows the plain payload even in a session. For
    // sensitive commands the mask list is what keeps it out of the log.
    logSend(id, record_.currCmdName, data, isResend);
    switch (linkMode()) {
        case EmvDevice3_CommMode_BTv2:
            core_.channel()->sendBTv2Data_OldCmdFormat(Value{{ch3_key::cCmdID, id},
                                                             {ch3_key::isResend, isResend},
                                                             {ch3_key::BT2ChannelBlockSize, -1},
                                                             {ch3_key::sendNextBlockDelay, -1.0f},
                                                             {ch3_key::data, vplatform::dataValue(data)}});
            return;
        case EmvDevice3_CommMode_BTv4:
        case EmvDevice3_CommMode_Usb: {
            Bytes payload = data;
            Value options = Value::object();
            // Payload and option change together: enciphered bytes travel with the encryption
            // flag, plain bytes with an empty options object. Setting one without the other would
            // misdescribe the frame to the channel.
            if (isSessionCipherOn()) {
                payload = session()->getEncryptedCommandData_OldFormat(data);
                options[ch3_key::isEnabledChannelEncryption] = true;
            }
            if (linkMode() == EmvDevice3_CommMode_Usb) {
                core_.channel()->sendUsbDataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                    id, isResend, payload, 0, false, options);
                return;
            }
            // False only for kOta when the characteristic for sending without response was found.
            // kOta without that characteristic, and every other command, is written with response.
            // The characteristic is looked up for kOta alone.
            const bool withResponse = record_.currCmdName != padcmd::kOta ||
                                      !core_.channel()->isFoundCharacteristic_SendDataWithoutResponse();
            core_.channel()->sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                id, isResend, payload, 0, withResponse, options);
            return;
        }
        // Audio comes through here, and so does an unknown mode.
        default:
            core_.channel()->GenerateCommandIsResendDataOut(id, isResend, data);
            return;
    }
}

// Sends at once, without a wait of its own, and arms no timer. The flag set first marks that the
// last frame out was an acknowledgement; handleWaitingForResultCmd clears it when the next command
// goes out.
void EmvDevice3_WPOldProtocl_MainController::GenerateAckWithDelay(const Bytes& ack) {
    record_.isJustSendAck = true;
    if (!core_.channel()) return;
    switch (linkMode()) {
        case EmvDevice3_CommMode_BTv2:
            core_.channel()->sendBTv2Data_OldCmdFormat(Value{{ch3_key::cCmdID, kOroPadAckId},
                                                             {ch3_key::isResend, false},
                                                             {ch3_key::BT2ChannelBlockSize, -1},
                                                             {ch3_key::sendNextBlockDelay, -1.0f},
                                                             {ch3_key::data, vplatform::dataValue(ack)}});
            return;
        case EmvDevice3_CommMode_BTv4:
            // The acknowledgement goes out plain with empty options even while isSessionCipherOn()
            // is true; encipherment applies to commands alone.
            core_.channel()->sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                kOroPadAckId, false, ack, 0, true, Value());
            return;
        case EmvDevice3_CommMode_Usb:
            core_.channel()->sendUsbDataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                kOroPadAckId, false, ack, 0, false, Value());
            return;
        default:
            core_.channel()->GenerateCommandIsResendDataOut(kOroPadAckId, false, ack);
            return;
    }
}

// ---- The command timer
// -------------------------------------------------------------------------------------

EmvDevice3_WPOldProtocl_MainController::TimerRow EmvDevice3_WPOldProtocl_MainController::timerRowOf(
    std::string_view name) const {
    // The time the audio signal takes to play, or 0 without a channel. It lengthens the wait for
    // power-off and for the default row: at 0.5 s both wait 1.5 s, with 3 and 7 resends. The rows
    // with a fixed time ignore it.
    const auto signal = static_cast<float>(core_.channel() ? core_.channel()->getSignalPlayingTime() : 0.0);
    if (name == padcmd::kPowerOff) return {3, signal + 1.0f};
    if (name == padcmd::kKeyInjection || name == padcmd::kEncryptData) return {5, 2.0f};
    // These share the highest resend limit, 8, with a fixed wait of 1 second, however long the
    // signal plays.
    for (const auto n : {padcmd::kCheckCard, padcmd::kStartSwipe, padcmd::kStartEmv, padcmd::kSetAmount,
                         padcmd::kGetDeviceInfo})
        if (n == name) return {8, 1.0f};
    if (name == padcmd::kPrintCommand) return {2, 3.5f};
    return {7, signal + 1.0f};
}

// Every command gets its timer, whatever is in flight: an acknowledgement of ours never comes through
// here (it starts no timer), so its flag must not cost the next command its timer.
void EmvDevice3_WPOldProtocl_MainController::handleWaitingForResultCmd() {
    Lock lock(core_.mutex());
    // The exception to the rule above: a forced disconnect gets no timer and no state change.
    if (record_.currCmdName == padcmd::kForceDisconnectBT) return;
    record_.isJustSendAck = false;
    const TimerRow row = timerRowOf(record_.currCmdName);
    // A resend: the first send's timer runs on.
    if (!core_.armTimerForFirstSend(row.maxResendCount, row.maxSecondToWait)) return;
    // After power-off the state is idle at once, although its timer runs. When that timer ends,
    // handleTimeout reports no error for it.
    if (record_.currCmdName == padcmd::kPowerOff) {
        setIdle("handleWaitingForResultCmd");
    } else if (record_.currCmdName == padcmd::kPrintCommand) {
        setState("handleWaitingForResultCmd", EmvDevice3_MainControllerState_Printing);
    } else {
        setState("handleWaitingForResultCmd", EmvDevice3_MainControllerState_WaitingForResponse);
    }
}

void EmvDevice3_WPOldProtocl_MainController::handleTimeout() {
    std::string command;
    {
        Lock lock(core_.mutex());
        // Copied before the reset clears the record, since the branches below choose the report by
        // this name. The lock is released after the reset, so the disconnect and the delegate
        // reports happen outside it.
        command = record_.currCmdName;
        ResetTimerAndResetTempData();
    }
    vplatform::log(vplatform::LogLevel::Info, kOroPadLogTag, "Time-out of " + command);
    // A timer that ends with no command in the record is logged but not reported.
    if (command.empty()) return;
    if (command == padcmd::kPowerOff) {
        // Silence after power-off is not treated as an error. Over Low Energy the link is closed
        // from this side; on other links nothing more happens.
        if (linkMode() == EmvDevice3_CommMode_BTv4 && core_.channel()) core_.channel()->disconnectBT4_CH();
    } else if (command == padcmd::kCancelCheckCard) {
        // Commands with a result callback of their own, such as the two cancels and the input
        // amount switches, report the time-out through it as a failed or empty result, not as a
        // communication error.
        raise([](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(false); });
    } else if (command == padcmd::kCancelGetPhoneNumber) {
        raise([](Delegate& d) { d.onOroPad0ReturnPhoneNumberPhoneNumber(222, ""); });
    } else if (command == padcmd::kPrintCommand) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - PrinterNoRespond");
    } else if (command == padcmd::kEnableInputAmount) {
        raise([](Delegate& d) { d.onOroPad0ReturnEnableInputAmountResult(false); });
    } else if (command == padcmd::kDisableInputAmount) {
        raise([](Delegate& d) { d.onOroPad0ReturnDisableInputAmountResult(false); });
    } else if (command == padcmd::kEnteringPin) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - Do not receive PIN result.");
    } else {
        // The report for every command without a branch of its own, so a new command gets it by
        // default.
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond");
    }
}

void EmvDevice3_WPOldProtocl_MainController::performSelector_onWaitingForCard() {
    Lock lock(core_.mutex());
    setIdle(kLegacyCardWaitStep);
    // The driver's wait runs 10 seconds longer than the card timeout: with a timeout of 30 it ends
    // after 40, which leaves the reader time to report its own time-out first. The state is
    // already idle while this timer runs.
    armTimer(0, static_cast<double>(record_.tempCheckCardTimeout) + 10.0);
}

void EmvDevice3_WPOldProtocl_MainController::waitForResult(double seconds) { armTimer(0, seconds); }

// ---- Channel delegate
// ----------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::onDataReceivedDataCResendByte(std::uint8_t commandID,
                                                                           const Bytes& data,
                                                                           std::uint8_t resendByte) {
    // Without a delegate the frame is dropped before decoding, so it is not acknowledged either.
    if (!events_.hasDelegate()) return;
    // The bytes are captured by value, because the decode loop runs this later, when the channel's
    // buffer may be gone.
    onDecodeLoop([commandID, resendByte, data](EmvDevice3_WPOldProtocl_MainController& self) {
        self.OroPad0DecodeCommandData(commandID, resendByte, data);
    });
}

void EmvDevice3_WPOldProtocl_MainController::onEvent(std::int32_t event) {
    switch (event) {
        // These three end the command in flight without telling the delegate.
        case CH3_ChannelEvent_NoDevicePlugged:
        case CH3_ChannelEvent_AudioDeactivateFailed:
        case CH3_ChannelEvent_AudioStopped:
            ResetTimerAndResetTempData();
            break;
        case CH3_ChannelEvent_AudioFailToStart:
        case CH3_ChannelEvent_AudioActivateFailed:
            ResetTimerAndResetTempData();
            // Audio could not start, so the link counts as unknown until a mode is set again, for
            // example by initAllObject.
            commMode()->setCommModeCommMode("onEvent:", EmvDevice3_CommMode_Unknown);
            break;
        case CH3_ChannelEvent_AudioInterrupted:
            ResetTimerAndResetTempData();
            raise([](Delegate& d) { d.onOroPad0Interrupted(); });
            break;
        case CH3_ChannelEvent_AudioRouteUnreadable:
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                       "EmvDevice3_GlobalEnum_ErrorType_Unknown: Err_UKN_4");
            break;
        case CH3_ChannelEvent_CrcError:
            // A checksum error ends the command. The two format errors below are reported too but
            // leave record and timer alone, so a later valid answer can still complete the
            // command.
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

void EmvDevice3_WPOldProtocl_MainController::onDevicePlugged() {
    // Plugging concerns the audio link: there the command in flight and the preset amount are
    // dropped. On other links both survive, and the delegate hears of the event either way. The
    // lock ends with this block, before the delegate call.
    if (linkMode() == EmvDevice3_CommMode_Audio) {
        Lock lock(core_.mutex());
        ResetTimerAndResetTempData();
        record_.clearPresetAmountData();
    }
    raise([](Delegate& d) { d.onOroPad0DevicePlugged(); });
}

void EmvDevice3_WPOldProtocl_MainController::onDeviceUnplugged() {
    if (linkMode() == EmvDevice3_CommMode_Audio) {
        Lock lock(core_.mutex());
        ResetTimerAndResetTempData();
        record_.clearPresetAmountData();
    }
    raise([](Delegate& d) { d.onOroPad0DeviceUnplugged(); });
}

// ---- Rules
// ----------------------------------------------------------------------------------------------------

std::string EmvDevice3_WPOldProtocl_MainController::getCmdNameByCmdID(std::uint8_t id) {
    return std::string(EmvDevice3_WPOldProtocl_FormatProtocol::nameOf(id));
}

std::optional<std::uint8_t> EmvDevice3_WPOldProtocl_MainController::getCmdIdByCmdName(std::string_view name) {
    return EmvDevice3_WPOldProtocl_FormatProtocol::idOf(name);
}

bool EmvDevice3_WPOldProtocl_MainController::isCmdSeparatedIntoPieces(std::string_view name) {
    return legacyIsOneOf(name, kOroPadPiecedAnswers);
}

LegacyPieceRules EmvDevice3_WPOldProtocl_MainController::pieceRulesOf(std::string_view name) {
    // Each application of the list comes as a complete answer of its own under the same ID. A lone byte
    // ends an answer, and piece 1 while one comes in is out of order like any other piece.
    return LegacyPieceRules{name != padcmd::kSelectApplicationList, true, false};
}

bool EmvDevice3_WPOldProtocl_MainController::isReceivedDuplicatedCmdCResendByte(
    std::string_view name, std::uint8_t resendByte) const {
    // Display messages and pieced answers are not judged duplicates, even with resend bits set,
    // because several frames of the same ID can rightly follow one another.
    if (name == padcmd::kDisplayMessage || isCmdSeparatedIntoPieces(name)) return false;
    // Every frame of a session carries the enciphered mark, which says nothing of a resend: read as one,
    // a piece of a pieced answer (key list, key detail, report list) whose predecessor's acknowledgement
    // lands between them in the history would be dropped, and the answer lost.
    const std::uint8_t resendBits = resendByte & static_cast<std::uint8_t>(~oropad_frame::kEncipheredMark);
    // A resend byte that holds nothing but the enciphered mark becomes 0 here, so the frame counts
    // as new.
    if (resendBits == 0) return false;
    const std::int64_t id = getCmdIdByCmdName(name).value_or(0);
    // Resend bits alone are not enough: the history must also show the same ID before and after
    // one of our acknowledgements. For a card check that is 0x7A, 0xF1, 0x7A. If the first copy
    // was not acknowledged, the resend is handled as a new frame. A name without an ID is looked
    // up as 0.
    return core_.history().endsWith({id, kOroPadAckId, id}, 1);
}

// An answer is out of order unless some card wait in the history was directly followed by an
// acknowledgement. A history of 0x86, 0xF1 makes answers acceptable; an empty one or a single
// entry does not. The position of the pair does not matter, so an older card wait counts too.
bool EmvDevice3_WPOldProtocl_MainController::isReceivedIncorrectCmd(std::string_view name) const {
    if (name == padcmd::kAck || name == kOroPadDeviceInfoAnswer) return false;
    // Works on a copy, so entries added meanwhile do not disturb the loop.
    const LegacyCommandHistory history = core_.history();
    // Written as i + 1 < size so that an empty history gives no pass and idAt(i + 1) stays in
    // range.
    for (std::size_t i = 0; i + 1 < history.size(); ++i) {
        const std::int64_t id = history.idAt(i);
        const bool cardWait =
            id == kOroPadCheckCardId || id == kOroPadStartEmvId || id == kOroPadStartSwipeId;
        if (cardWait && history.idAt(i + 1) == kOroPadAckId) return false;
    }
    return true;
}

vplatform::Bytes EmvDevice3_WPOldProtocl_MainController::longIntToNSData(std::int32_t value) {
    // Most significant byte first: 258 becomes 00 00 01 02. Going through the unsigned type keeps
    // the bit pattern of negative values, so -2 becomes FF FF FF FE.
    const auto bits = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

bool EmvDevice3_WPOldProtocl_MainController::appendTagDataToCmdDataWithTagIdCmdDataHexString(
    std::uint16_t tagId, Bytes& cmdData, std::string_view hex) {
    // Both checks come before the first byte is appended, so cmdData is unchanged when the result
    // is false. The size limit is what makes the 16-bit length below exact. An empty string passes
    // and yields a tag with length 0.
    if (hex.size() % 2 != 0 || hex.size() / 2 > 0xFFFF) return false;
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    const Bytes value = ch3_hex::decode(hex);
    const auto length = static_cast<std::uint16_t>(value.size());
    // Tag and length take two bytes each, high byte first: tag 0x9F02 with "0102" appends 9F 02 00
    // 02 01 02.
    cmdData.push_back(static_cast<std::uint8_t>(tagId >> 8));
    cmdData.push_back(static_cast<std::uint8_t>(tagId));
    cmdData.push_back(static_cast<std::uint8_t>(length >> 8));
    cmdData.push_back(static_cast<std::uint8_t>(length));
    cmdData.insert(cmdData.end(), value.begin(), value.end());
    return true;
}

bool EmvDevice3_WPOldProtocl_MainController::isWaitingResultCmdAndReceivedAck() const {
    // The lock makes the flag and the name belong to the same command.
    Lock lock(core_.mutex());
    return record_.isReceivedAck && core_.awaitsResultAfterAck(record_.currCmdName);
}

}  // namespace draviton

namespace draviton {
namespace {
// The current-protocol controller finds this driver through its legacy slot.
const bool kOroPadDriverRegistered =
    legacyRegisterProcessWide<EmvDevice3_WPOldProtocl_Bridge, EmvDevice3_WPOldProtocl_MainController>();
}  // namespace
}  // namespace draviton
