/*
 * Sends commands to a card reader over audio, Bluetooth or USB and turns time-outs, refusals and
 * link events into delegate events. A command passes the gate, which marks the controller busy; it
 * is then built in record_'s outgoing dictionary, cut into blocks if long, queued on the channel's
 * send thread and written to the current link. A timer resends it until its send budget is spent,
 * then the failure is reported. monitor_ guards the state, the admission and the delegate; record_
 * holds what the threads share. The channel is configured once a delegate is set, and events reach
 * it on the main queue.
 */
#include "kespa/controller/engine/emv_device3_main_controller.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_command_rules.h"
#include "kespa/controller/model/emv_device3_core_routing.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_main_controller_constants.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"

namespace draviton {

namespace {

constexpr const char* kSendAndDecodeThread = "sendAndDecodeThread";
constexpr const char* kTimerThread = "timerThread";
constexpr const char* kApiCoreEmvDevice = "EmvDevice";
// Both users complete the text and close the bracket: an unanswered command gives its ID, as in
// "DeviceNoRespond (8000)", and a spent send budget gives the NACK message or, when there is none,
// "RS".
constexpr const char* kNoRespondPrefix = "ErrorType_CommError - DeviceNoRespond (";

// Waits of the background stop of the audio link.
constexpr double kBackgroundStopAfterCardSeconds = 10.0;
constexpr double kBackgroundStopSeconds = 3.0;
// The tone presence probe: its wait and its two tones.
constexpr float kToneProbeWaitSeconds = 1.9f;

std::mutex gSharedMainControllerMutex;
// The holder is made on first use and never freed, so no destructor of the controller runs at
// process exit while loops and queues may still hold work for it. Callers take
// gSharedMainControllerMutex first; the function itself does not protect the pointer it returns.
std::shared_ptr<EmvDevice3_MainController>& gSharedMainController() {
    static auto* made = new std::shared_ptr<EmvDevice3_MainController>;
    return *made;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, so each byte goes in as
    // unsigned char; bytes of 0x80 and above would otherwise be negative where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool containsText(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

using emv3_commands::eventWith;

// The loop of the calling thread, else the channel's send-and-decode thread.
std::shared_ptr<vplatform::RunLoop> currentLoopOr(const std::shared_ptr<vplatform::RunLoop>& fallback) {
    if (auto* loop = vplatform::RunLoop::current()) return loop->shared_from_this();
    return fallback;
}

}  // namespace

// ---- Creation and wiring ------------------------------------------------------------------------------

std::shared_ptr<EmvDevice3_MainController> EmvDevice3_MainController::sharedController() {
    // The lock is held right through create(), so threads that race for the first call get the
    // same controller. Nothing that create() runs may call sharedController() on this thread,
    // because a std::mutex taken twice by one thread is undefined behaviour.
    std::lock_guard lock(gSharedMainControllerMutex);
    if (!gSharedMainController()) {
        gSharedMainController() = create(Parts{CH3_GenericChannelController::sharedController(),
                                               EmvDevice3_CmdTempData::sharedInstance(),
                                               EmvDevice3_SessionTokenUtility::sharedInstance(),
                                               EmvDevice3_CommModeController::sharedController(),
                                               &EmvDevice3_EmvSwOldProtocl_Bridge::sharedController,
                                               &EmvDevice3_WPOldProtocl_Bridge::sharedController,
                                               EmvDevice3_BluetoothController::sharedController()});
    }
    return gSharedMainController();
}

void EmvDevice3_MainController::resetForTesting() {
    std::shared_ptr<EmvDevice3_MainController> old;
    {
        std::lock_guard lock(gSharedMainControllerMutex);
        // The pointer is swapped out under the lock and let go after it, so stopping the timers
        // and perhaps destroying the controller happen without the lock. The timers are stopped by
        // hand because another holder may keep the old controller alive.
        old.swap(gSharedMainController());
    }
    if (old) old->stopTimerInAllThread();
}

std::shared_ptr<EmvDevice3_MainController> EmvDevice3_MainController::create(Parts parts) {
    // weak_from_this() yields an empty pointer until a shared_ptr owns the object. So the
    // constructor sets no delegate and no observer; start() does that, after make_shared and after
    // legacyBridge_ has been given the finished controller.
    auto controller = std::make_shared<EmvDevice3_MainController>(std::move(parts));
    controller->legacyBridge_ = std::make_shared<EmvDevice3_LegacyBridge>(
        EmvDevice3_LegacyBridge::Parts{controller, controller->record_, controller->channel_});
    controller->start();
    return controller;
}

// Parts left null are replaced by fresh objects of this controller's own, except the channel,
// which may stay null. Members are initialised in the header's order, not in this list's: whatever
// reads `parts` has to be declared before parts_, which moves from it, and bluetooth_ after
// channel_ and commMode_. The answer handlers get *this while it is still being built, so their
// constructors may keep the reference but must not call through it.
EmvDevice3_MainController::EmvDevice3_MainController(Parts parts)
    : channel_(parts.channel),
      record_(parts.record ? parts.record : std::make_shared<EmvDevice3_CmdTempData>()),
      session_(parts.session ? parts.session : std::make_shared<EmvDevice3_SessionTokenUtility>()),
      commMode_(parts.commMode ? parts.commMode : std::make_shared<EmvDevice3_CommModeController>()),
      bluetooth_(parts.bluetooth ? parts.bluetooth
                                 : std::make_shared<EmvDevice3_BluetoothController>(channel_, commMode_)),
      parts_(std::move(parts)),
      cardAnswers_(std::make_unique<EmvDevice3_CardAnswers>(*this, record_,
                                                            CH3_TrackDataDecoder(CH3_Project_Current))),
      emvAnswers_(std::make_unique<EmvDevice3_EmvAnswers>(*this, record_)),
      pinAnswers_(std::make_unique<EmvDevice3_PinAnswers>(*this)),
      nfcAnswers_(std::make_unique<EmvDevice3_NfcAnswers>(*this)),
      displayAnswers_(std::make_unique<EmvDevice3_DisplayAnswers>(*this)),
      capkAnswers_(std::make_unique<EmvDevice3_CapkAnswers>(*this, record_)),
      keyAnswers_(std::make_unique<EmvDevice3_KeyAnswers>(*this, record_)),
      firmwareRelayAnswers_(std::make_unique<EmvDevice3_FirmwareRelayAnswers>(record_)),
      printAnswers_(std::make_unique<EmvDevice3_PrintAnswers>(*this, record_)),
      iccAnswers_(std::make_unique<EmvDevice3_IccAnswers>(*this, record_)),
      cardDataAnswers_(std::make_unique<EmvDevice3_CardDataAnswers>(*this, record_)),
      settingsAnswers_(std::make_unique<EmvDevice3_SettingsAnswers>(*this, record_)) {}

EmvDevice3_MainController::~EmvDevice3_MainController() = default;

void EmvDevice3_MainController::start() {
    initAllObject();
    // Both observers hold a weak pointer. They are members of the controller, so a strong one
    // would make the controller keep itself alive.
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    resignObserver_ = vplatform::ScopedObserver(vplatform::UIApplicationWillResignActiveNotification, nullptr,
                                                [weak](const vplatform::Notification&) {
                                                    if (auto self = weak.lock())
                                                        self->WillResignActiveNotification();
                                                });
    addObserver_WillEnterForegroundNotification();
}

// Brings the controller back to its starting state. It also runs later, from setDelegate() and
// from the gate, once the channel says its audio resources were released. It ends in
// CommLinkUninitialized, so decideAndMark() then answers Uninitialised for the commands it tests
// by state until a link moves the state on.
void EmvDevice3_MainController::initAllObject() {
    setDetectDeviceChange(true);
    record_->with([](auto& f) { f.isReleasedAudioResource = false; });
    commMode_->setDelegate(weak_from_this());
    bluetooth_->setDelegate(weak_from_this());
    commMode_->setCommModeCommMode("initAllObject", EmvDevice3_CommMode_Unknown);
    updateBBProjectSettings();
    updateControllerStateNewState("initAllObject", EmvDevice3_MainControllerState_CommLinkUninitialized);
    commMode_->setCommModeCommMode("initAllObject", EmvDevice3_CommMode_Unknown);
}

void EmvDevice3_MainController::updateBBProjectSettings() {
    // At creation there is no delegate yet, so the call from initAllObject() ends here and the
    // channel stays unconfigured. setDelegate() calls again once the delegate is stored, and the
    // gate repeats the call for each command it admits.
    if (!delegate() || !channel_) return;
    record_->with([](auto& f) { f.currApiCore = kApiCoreEmvDevice; });
    channel_->setDelegate(weak_from_this());
    const Value deferred =
        record_->getCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_CmdNameAfterInitCmd);
    // The tone probe is known by the command waiting behind the initialisation, not by the
    // outgoing name. For it the decoder gets decoderDataRate2 = 2000 along with the project code;
    // the next admitted command, once that deferred name has gone, sets the plain project code
    // again.
    if (deferred.is_string() &&
        deferred.get<std::string>() == emv3_cmd::HostCmd_IsDeviceHere_Freq_9000and5000) {
        channel_->setBBProjectCodeOptionDict(CH3_Project_Current, Value{{"decoderDataRate2", 2000}});
    } else {
        channel_->setBBProjectCode(CH3_Project_Current);
    }
    channel_->setCmdSetDictForValidation(EmvDevice3_FormatProtocol::sharedInstance().sharedCmdSetDict());
    channel_->setDetectDeviceChange(true);
}

std::shared_ptr<EmvDevice3_MainControllerDelegate> EmvDevice3_MainController::delegate() const {
    std::lock_guard lock(monitor_);
    return delegate_.lock();
}

void EmvDevice3_MainController::setDelegate(std::weak_ptr<EmvDevice3_MainControllerDelegate> delegate) {
    // Asked before the move below, which leaves `delegate` empty. An expired pointer and an empty
    // one both count as clearing the delegate.
    const bool hasObject = !delegate.expired();
    {
        std::lock_guard lock(monitor_);
        delegate_ = std::move(delegate);
    }
    if (hasObject) {
        if (channel_) {
            channel_->setBTv4ScanAndConnectionDelegate(weak_from_this());
            channel_->setBTv2ScanAndConnectionDelegate(weak_from_this());
            channel_->setUsbScanAndConnectionDelegate(weak_from_this());
            if (channel_->isReleasedAudioResource()) initAllObject();
        }
        updateBBProjectSettings();
    } else {
        // Clearing the delegate does not close a link as such. A Bluetooth close is made here when
        // the answer to a forced disconnect is still awaited; after that the channel is detached,
        // so its events no longer come to this controller.
        if (record_->read([](const auto& f) { return f.isWaitingForceDisconnectResult; }))
            disconnectBTv4AndResetStateCallFrom("setDelegate:");
        if (channel_) channel_->setDelegate({});
    }
    setCallbackType(kApiCoreEmvDevice);
}

bool EmvDevice3_MainController::detectDeviceChange() const {
    std::lock_guard lock(monitor_);
    return detectDeviceChange_;
}

void EmvDevice3_MainController::setDetectDeviceChange(bool detect) {
    std::lock_guard lock(monitor_);
    detectDeviceChange_ = detect;
}

// ---- Resets ------------------------------------------------------------------------------------------

void EmvDevice3_MainController::resetEmvDeviceController() { resetEmvDeviceController(true); }

// With `full` the reader is forgotten too: its product ID goes with the device information,
// isUnknownProduct() then answers YES, and the next ordinary command has to wait behind a new
// HostCmd_Init_0x50. Without it the reader stays known, while the command in flight, the preset
// amount and the history are dropped in both cases.
void EmvDevice3_MainController::resetEmvDeviceController(bool full) {
    if (full) {
        switchAPITo_EmvDevice();
        record_->clearCurrDeviceInfoDictionary();
    }
    record_->with([](auto& f) { f.printModeDict = Value::object(); });
    ResetTimerAndResetTempData();
    record_->with([](auto& f) {
        f.previousCallbackName.clear();
        f.outCmdDictionary[emv3_key::apiCommandName] = "";
    });
    record_->clearPresetAmountData();
    record_->clearCommandHistory();
}

void EmvDevice3_MainController::ResetTimerAndResetTempData() {
    // An exception from a step is logged and goes no further, so callers such as the time-out
    // handler carry on. The steps after the one that threw are then not run.
    try {
        cancelAllCallbackSelector();
        stopTimerInAllThread();
        record_->with([](auto& f) { f.receivedInvalidCommandCounter = 0; });
        record_->clearCmdTempData();
        {
            std::lock_guard lock(monitor_);
            admission_.reset();
            // A reset does not bring up a link, so CommLinkUninitialized is kept. Turned into Idle
            // here, it would let the gate admit commands with no link to carry them.
            if (objEmvDevice3_MainControllerState_ != EmvDevice3_MainControllerState_CommLinkUninitialized)
                updateControllerStateNewState("ResetTimerAndResetTempData",
                                              EmvDevice3_MainControllerState_Idle);
        }
        record_->with([](auto& f) { f.printModeDict = Value::object(); });
        record_->clearCommandHistory();
        // Whatever was in flight is gone, a removal's lookup or store with it.
        endRemoveCAPK();
    } catch (const std::exception& e) {
        vplatform::log(vplatform::LogLevel::Error, emv3_main::kLogTag,
                       std::string("\xE2\x9D\x8C"
                                   "Error at ResetTimerAndResetTempData - exception: ") +
                           e.what());
    }
}

// Differs from ResetTimerAndResetTempData() in more than its name: besides leaving callbacks
// queued under callbackTag_ to run, it sets Idle from any state, CommLinkUninitialized included,
// does not itself touch the counter of invalid commands or the print mode, and lets exceptions
// through.
void EmvDevice3_MainController::ResetTimerAndResetTempData_WithoutCancelPerformSelector() {
    stopTimerInAllThread();
    record_->clearCmdTempData();
    {
        std::lock_guard lock(monitor_);
        admission_.reset();
    }
    updateControllerStateNewState("ResetTimerAndResetTempData_WithoutCancelPerformSelector",
                                  EmvDevice3_MainControllerState_Idle);
    record_->clearCommandHistory();
}

void EmvDevice3_MainController::stopEmvDevice() {
    ResetTimerAndResetTempData();
    if (channel_) channel_->stopCH3_GenericChannelController();
}

void EmvDevice3_MainController::releaseAudioResource() {
    const bool already = record_->with([](auto& f) {
        const bool was = f.isReleasedAudioResource;
        f.isReleasedAudioResource = true;
        return was;
    });
    if (already) return;
    cancelAllCallbackSelector();
    if (!channel_) return;
    channel_->stopCH3_GenericChannelController();
    channel_->setDelegate({});
    channel_->releaseSharedController();
}

void EmvDevice3_MainController::releaseEmvDevice3_MainController() {
    bluetooth_->stopScanBTv2(false);
    bluetooth_->stopScanBTv4(false);
    disconnectBTv4AndResetStateCallFrom("releaseEmvDevice3_MainController");
    // stopAudio() returns early in USB mode and while a Bluetooth device counts as connected.
    // stopEmvDevice() has no such test, so the record is reset and the channel stopped in those
    // cases as well.
    stopAudio();
    stopEmvDevice();
}

void EmvDevice3_MainController::resetAfterAudioPluggedAndUnplugged() {
    if (commMode_->isAudioMode()) resetEmvDeviceController(true);
}

void EmvDevice3_MainController::cancelAllCallbackSelector() {
    // Searches the calling thread's own loop. Callbacks queued under callbackTag_ on another loop
    // stay there, and a thread without a loop cancels nothing.
    if (auto* loop = vplatform::RunLoop::current()) loop->cancelAll(&callbackTag_);
}

// ---- Controller state ----------------------------------------------------------------------------

std::int32_t EmvDevice3_MainController::getEmvDevice3_MainControllerState() const {
    std::lock_guard lock(monitor_);
    return objEmvDevice3_MainControllerState_;
}

// Sets whatever state it is given, without judging the transition. It locks monitor_ although
// callers such as decideAndMark(), releaseAdmission() and resetEmvDeviceControllerState() already
// hold it, so monitor_ has to be a recursive mutex; with a plain one these nested locks would be
// undefined behaviour.
void EmvDevice3_MainController::updateControllerStateNewState(std::string_view callFrom,
                                                              std::int32_t newState) {
    const bool logIt = record_->read([](const auto& f) { return f.isStateChangeDebugLogEnabled; });
    std::lock_guard lock(monitor_);
    if (logIt) {
        vplatform::log(vplatform::LogLevel::Info, emv3_main::kLogTag,
                       "\xF0\x9F\x94\x84State change from \"" +
                           getControllerStateString(objEmvDevice3_MainControllerState_) + "\" to \"" +
                           getControllerStateString(newState) + "\", callFrom: " + std::string(callFrom));
    }
    objEmvDevice3_MainControllerState_ = newState;
}

void EmvDevice3_MainController::resetEmvDeviceControllerState() {
    const bool logIt = record_->read([](const auto& f) { return f.isStateChangeDebugLogEnabled; });
    std::lock_guard lock(monitor_);
    if (logIt) {
        vplatform::log(vplatform::LogLevel::Info, emv3_main::kLogTag,
                       "\xF0\x9F\x94\x84resetEmvDeviceControllerState - Current state " +
                           getControllerStateString(objEmvDevice3_MainControllerState_));
    }
    // Only an exchange in flight is ended. CommLinkUninitialized stays as it is, because Idle
    // would claim a link that is not there.
    if (objEmvDevice3_MainControllerState_ == EmvDevice3_MainControllerState_WaitingForResponse ||
        objEmvDevice3_MainControllerState_ == EmvDevice3_MainControllerState_Printing)
        updateControllerStateNewState("resetEmvDeviceControllerState", EmvDevice3_MainControllerState_Idle);
}

std::string EmvDevice3_MainController::getControllerStateString(std::int32_t state) {
    switch (state) {
        case EmvDevice3_MainControllerState_CommLinkUninitialized:
            return "CommLinkUninitialized";
        case EmvDevice3_MainControllerState_Idle:
            return "Idle";
        case EmvDevice3_MainControllerState_WaitingForResponse:
            return "WaitingForResponse";
        case EmvDevice3_MainControllerState_Printing:
            return "Printing";
        default:
            return "Uncatched State";
    }
}

void EmvDevice3_MainController::setStateChangeDebugLogEnabled(bool enabled) {
    record_->with([enabled](auto& f) { f.isStateChangeDebugLogEnabled = enabled; });
}

std::string EmvDevice3_MainController::getApiBuildNumber() const {
    return CH3_GenericChannelController::getCH3_GenericChannelControllerVersion() + ".E" + "2102" + "_IK";
}

// ---- Background stop of the audio link -------------------------------------------------------------------

void EmvDevice3_MainController::WillResignActiveNotification() {
    // Not a command: only the table's current-protocol decision is read, no admission is involved.
    if (delegate() && emv3_routing::decide("WillResignActiveNotification", getApiCoreFormat()).route ==
                          emv3_routing::Route::Current)
        performSelector_stopAudioAfterPressedHome();
}

void EmvDevice3_MainController::WillEnterForegroundNotification() {
    // The pending block and delays go now; a block posted behind them cancels again, so a resign block
    // already running on the main queue cannot leave a stop armed.
    auto main = vplatform::MainQueue::shared();
    main->cancelAll(&backgroundTag_);
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    main->post([weak] {
        if (auto self = weak.lock()) vplatform::MainQueue::shared()->cancelAll(&self->backgroundTag_);
    });
}

void EmvDevice3_MainController::performSelector_stopAudioAfterPressedHome() {
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    // The block itself is tagged, so a return to the foreground can remove it before it runs. Once
    // it runs, it first cancels the delay of an earlier resign, so two resigns in a row leave one
    // stop pending.
    vplatform::MainQueue::shared()->post(&backgroundTag_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto main = vplatform::MainQueue::shared();
        main->cancelAll(&self->backgroundTag_);
        bool cardFlow = false;
        for (const auto& name : self->record_->commandHistoryArray_Sent()) {
            // Names are compared in lower case: "HostCmd_CheckCardMode_0x8100" holds "checkcard"
            // and gives the 10 second wait, "HostCmd_GetKsn_0x8238" gives 3 seconds. The history
            // is cleared when a card result is reported, so a finished card check no longer
            // lengthens the wait.
            const std::string low = lowered(name);
            if (containsText(low, "startemv") || containsText(low, "checkcard")) cardFlow = true;
        }
        if (cardFlow) {
            main->postAfter(
                vplatform::secondsToDuration(kBackgroundStopAfterCardSeconds),
                [weak] {
                    if (auto s = weak.lock()) s->stopAudioAfterPressedHome();
                },
                &self->backgroundTag_);
        } else {
            main->postAfter(
                vplatform::secondsToDuration(kBackgroundStopSeconds),
                [weak] {
                    if (auto s = weak.lock()) s->stopAudioAfterPressedHome_WithoutBackgroundError();
                },
                &self->backgroundTag_);
        }
    });
}

void EmvDevice3_MainController::stopAudioAfterPressedHome() { stopAudioInBackgroundAndResetState(); }

void EmvDevice3_MainController::stopAudioAfterPressedHome_WithoutBackgroundError() {
    // A firmware-update exchange is never cut.
    if (record_->apiCommandName() == emv3_cmd::HostCmd_OTA_GenericCmd_0x8300) return;
    stopAudioInBackgroundAndResetState();
}

bool EmvDevice3_MainController::onMainQueueInBackgroundOnAudio() const {
    // Asked inside the posted block and not when the stop was requested: by then the app may be in
    // front again or the reader on another link, and the audio stop must not happen. On iOS the
    // application state belongs to the main thread, hence the main queue.
    return vplatform::DeviceInfo::sharedInstance().applicationState() ==
               vplatform::UIApplicationState::Background &&
           commMode_->isAudioMode();
}

void EmvDevice3_MainController::stopAudioInBackgroundAndResetState() {
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak] {
        auto self = weak.lock();
        if (!self || !self->onMainQueueInBackgroundOnAudio()) return;
        self->resetEmvDeviceController(true);
        self->stopAudio();
        // stopAudio() normally leaves CommLinkUninitialized and communication mode Unknown. The
        // state here and the mode below are overwritten, so that the gate lets commands through
        // over audio when the app comes back. Both lines must stay after stopAudio().
        self->updateControllerStateNewState("stopAudioInBackgroundAndResetState",
                                            EmvDevice3_MainControllerState_Idle);
        self->commMode_->setCommModeCommMode("stopAudioInBackgroundAndResetState", EmvDevice3_CommMode_Audio);
        self->TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_AudioBackgroundTimeout,
                                                  "ErrorType_AudioBackgroundTimeout");
    });
}

// The quiet form: it reports no error and leaves the link uninitialised, as stopAudio() sets it.
// It follows a card result that the delegate is already being given, so an error about the
// background would be a second answer to the same command.
void EmvDevice3_MainController::stopAudioAutomaticallyInBackground() {
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak] {
        auto self = weak.lock();
        if (!self || !self->onMainQueueInBackgroundOnAudio()) return;
        self->resetEmvDeviceController(true);
        self->stopAudio();
    });
}

void EmvDevice3_MainController::addObserver_WillEnterForegroundNotification() {
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    foregroundObserver_ = vplatform::ScopedObserver(vplatform::UIApplicationWillEnterForegroundNotification,
                                                    nullptr, [weak](const vplatform::Notification&) {
                                                        if (auto self = weak.lock())
                                                            self->WillEnterForegroundNotification();
                                                    });
}

void EmvDevice3_MainController::removeObserver_WillEnterForegroundNotification() {
    foregroundObserver_.reset();
}

// ---- Small queries and forwarders ---------------------------------------------------------------------

bool EmvDevice3_MainController::isUnknownProduct() const {
    // Read in place: every received frame asks.
    return record_->read([](const auto& f) {
        const Value* id = ch3_value::find(f.currDeviceInfoDictionary,
                                          emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID);
        return !id || id->is_null();
    });
}

void EmvDevice3_MainController::setLogChannelCommand(bool enabled) {
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand, enabled);
}

vplatform::Value EmvDevice3_MainController::decodeTlv(std::string_view hex) const {
    return CH3_GenericChannelController::decodeTlv(hex);
}

vplatform::Value EmvDevice3_MainController::getE0ToE4DecodedTlvDictTagIDTlvDict(
    std::string_view commandName, const std::optional<std::string>& tagID, const Value& tlvDict) const {
    if (!tagID) return Value::object();
    const std::string value = ch3_value::text(tlvDict, *tagID);
    // Both IDs serve several settings commands. These two names come from receivedCommandName(),
    // which picks them when an AID command is outstanding, and just these answers go through the
    // AID decoder.
    if (commandName == "DeviceResult_ReadAID_0x0271" || commandName == "DeviceResult_UpdateAID_0x0273")
        return CH3_GenericChannelController::decodeTlv_AID(value);
    return CH3_GenericChannelController::decodeTlv(value);
}

std::string EmvDevice3_MainController::encrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view key,
                                                                  bool isCBC) const {
    return CH3_UtilityController::sharedController().encrypt_TDESKeyStringIsCBC(hex, key, isCBC);
}
std::string EmvDevice3_MainController::decrypt_TDESKeyStringIsCBC(std::string_view hex, std::string_view key,
                                                                  bool isCBC) const {
    return CH3_UtilityController::sharedController().decrypt_TDESKeyStringIsCBC(hex, key, isCBC);
}
std::string EmvDevice3_MainController::encrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view key,
                                                                 bool isCBC) const {
    return CH3_UtilityController::sharedController().encrypt_AESKeyStringIsCBC(hex, key, isCBC);
}
std::string EmvDevice3_MainController::decrypt_AESKeyStringIsCBC(std::string_view hex, std::string_view key,
                                                                 bool isCBC) const {
    return CH3_UtilityController::sharedController().decrypt_AESKeyStringIsCBC(hex, key, isCBC);
}

// ---- Command names ---------------------------------------------------------------------------------------

std::string EmvDevice3_MainController::getCommandNameByCommandID(std::string_view commandID) const {
    return std::string(receivedCommandName(commandID));
}

// Two answers, 0271 and 0273, are shared by several requests, so the outstanding command decides:
// with HostCmd_ReadAID_0x8270 in flight, "0271" becomes "DeviceResult_ReadAID_0x0271". If none of
// the listed commands is outstanding, the table's first name for the ID stands. The returned view
// points into the constant table or at a literal, so it stays valid after the local strings are
// gone. The match is by exact text, so hex letters have to be uppercase.
std::string_view EmvDevice3_MainController::receivedCommandName(std::string_view commandID) const {
    const std::string_view name = EmvDevice3_FormatProtocol::sharedInstance().firstCommandNameOf(commandID);
    if (commandID != "0271" && commandID != "0273") return name;
    // A settings answer is named after the command that asked for it.
    const std::string outstanding = record_->apiCommandName();
    if (commandID == "0271") {
        if (outstanding == emv3_row::HostCmd_ReadTerminalSetting_0x8270.name)
            return "DeviceResult_ReadTerminalSetting_Generic_0x0271";
        if (outstanding == emv3_row::HostCmd_ReadGprsSetting_0x8270.name)
            return "DeviceResult_ReadGprsSetting_0x0271";
        if (outstanding == emv3_row::HostCmd_ReadWiFiSetting_0x8270.name)
            return "DeviceResult_ReadWiFiSetting_0x0271";
        if (outstanding == emv3_row::HostCmd_ReadAID_0x8270.name) return "DeviceResult_ReadAID_0x0271";
    } else {
        if (outstanding == emv3_row::HostCmd_UpdateTerminalSetting_SingleTag_0x8272.name ||
            outstanding == emv3_row::HostCmd_UpdateTerminalSettings_MultipleTags_0x8272.name)
            return "DeviceResult_UpdateTerminalSetting_Generic_0x0273";
        if (outstanding == emv3_row::HostCmd_UpdateGprsSetting_0x8272.name)
            return "DeviceResult_UpdateGprsSetting_0x0273";
        if (outstanding == emv3_row::HostCmd_UpdateWiFiSetting_0x8272.name)
            return "DeviceResult_UpdateWiFiSetting_0x0273";
        if (outstanding == emv3_row::HostCmd_UpdateAID_0x8272.name) return "DeviceResult_UpdateAID_0x0273";
    }
    return name;
}

std::string EmvDevice3_MainController::getTagIdByTagName(std::string_view tagName) const {
    return ch3_value::text(CH3_GenericChannelController::getCustomTagDict(), tagName);
}

std::string EmvDevice3_MainController::getTagNameByTagID(std::string_view tagID) const {
    // The table maps names to IDs, so this look-up has to walk it; if two names share an ID, the
    // first in the table's order is returned. The table is kept in a local so that begin() and
    // end() belong to the same object.
    const Value table = CH3_GenericChannelController::getCustomTagDict();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->is_string() && it->get<std::string>() == tagID) return it.key();
    }
    return {};
}

// ---- Command state record ------------------------------------------------------------------------------

void EmvDevice3_MainController::clearTempCommandDataAndDictionary() {
    // The keys are reset one by one instead of replacing the dictionary. Others have to survive:
    // init0x50CallFromIsInitSession() calls this first, and the kind of device information asked
    // for and the session token request are still read afterwards to choose the state and the
    // timer.
    record_->with([](auto& f) {
        f.allReceivedDataDict = Value::object();
        f.currCmdChannelPayloadData.clear();
        auto& out = f.outCmdDictionary;
        out[emv3_key::apiCommandName] = "";
        out[ch3_key::apiCommandID] = "";
        out[ch3_key::apiCommandData] = Value::binary({});
        out[ch3_key::intChannelStatus] = 0;
        out[ch3_key::currentBlockIndex] = 0;
        out[ch3_key::maxBlockIndex] = 0;
        out[ch3_key::isResend] = false;
        out[ch3_key::isAudioCommand] = false;
        out[ch3_key::isEnabledChannelEncryption] = false;
    });
}

void EmvDevice3_MainController::addCommandHistory_Sent(std::string name) {
    record_->with([&](auto& f) { f.commandHistoryArray_Sent.push_back(std::move(name)); });
}

void EmvDevice3_MainController::addCommandHistory_Received(std::string name) {
    record_->with([&](auto& f) { f.commandHistoryArray_Received.push_back(std::move(name)); });
}

// ---- Command gate -------------------------------------------------------------------------------------

EmvDevice3_MainController::GateDecision EmvDevice3_MainController::decideAndMark(
    std::string_view commandName) {
    const std::string deviceInfoType = record_->read([](const auto& f) {
        return ch3_value::text(f.outCmdDictionary,
                               emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType);
    });
    const std::string apiCore = record_->read([](const auto& f) { return f.currApiCore; });
    // The start-up and a plain initialisation are what make a link usable, so they are let through
    // in any state; tested, they would be refused as Uninitialised for ever. An initialisation
    // that asks whether a device is there is tested like other commands: sent during
    // WaitingForResponse it comes back as Busy unless its table row lets it overtake.
    const bool stateTested = commandName != emv3_cmd::kCmdSet_BluetoothStartUp_0x55 &&
                             (commandName != emv3_cmd::HostCmd_Init_0x50 ||
                              deviceInfoType == emv3_key::getDeviceInfoType_isDeviceHere);

    // Held from the test to the mark. Released in between, two threads could both find Idle and
    // both be admitted.
    std::lock_guard lock(monitor_);
    const std::int32_t state = objEmvDevice3_MainControllerState_;
    if (stateTested) {
        if (state == EmvDevice3_MainControllerState_CommLinkUninitialized) return GateDecision::Uninitialised;
        // Print data may follow while a print exchange awaits the reader; any other command waits for
        // the reader's answer to the one in flight.
        const EmvDevice3_CommandRow* row = EmvDevice3_FormatProtocol::sharedInstance().row(commandName);
        if (state == EmvDevice3_MainControllerState_WaitingForResponse &&
            !(row && row->overtakesCommandInFlight))
            return GateDecision::Busy;
    }
    // Asked after the state tests, so an unknown name on a link that is not up is reported as
    // Uninitialised. It is asked before the mark, so a refused name leaves the state alone.
    if (!EmvDevice3_FormatProtocol::sharedInstance().hasCommand(commandName))
        return GateDecision::UnknownCommand;
    // In flight from here: the next caller finds the state its transmission will set.
    const auto marked = emv3_rules::stateAfterTransmission(commandName, deviceInfoType, apiCore);
    if (marked && (*marked == EmvDevice3_MainControllerState_WaitingForResponse ||
                   *marked == EmvDevice3_MainControllerState_Printing)) {
        // Remembers what to undo and who may undo it. If Idle is marked WaitingForResponse and the
        // command then fails before it is sent, releaseAdmission() goes back to Idle; print data
        // let through during WaitingForResponse goes back to WaitingForResponse. Other states, or
        // no state at all, are not marked here and are left to handleWaitingForResultCmd() at
        // transmission.
        admission_ = Admission{std::this_thread::get_id(), state, *marked};
        updateControllerStateNewState("isAllowToSendCommand", *marked);
    }
    return GateDecision::Admit;
}

bool EmvDevice3_MainController::isAllowToSendCommandFunctionNameFunctionInputDict(
    std::string_view commandName, std::string_view functionName, const Value& functionInputDict) {
    if (channel_ && channel_->isReleasedAudioResource()) initAllObject();

    if (channel_) {
        if (auto accessory = channel_->getConnectedEAAccessory();
            accessory && channel_->isConnectedBTv2Device() &&
            (accessory->modelNumber() == "SPR20" || accessory->manufacturer() == "ISSC")) {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                                                "ErrorType_CommandNotAvailable (SimplyPrint 01)");
            return false;
        }
    }

    std::weak_ptr<CH3_GenericChannelController> weakChannel = channel_;
    if (!commMode_->isPassCommModeChecking_isAllowToSendCommand([weakChannel] {
            auto c = weakChannel.lock();
            return c && c->isAllowMicrophoneUsage();
        }))
        return false;

    const bool classicConnected = channel_ && channel_->isConnectedBTv2Device();
    // Until the start-up exchange of a Bluetooth LE link is over, other commands would run into it
    // and are refused. The start-up itself is let through by its function name: the record may
    // still hold its own command name from an earlier try, which would otherwise block it. A
    // classic Bluetooth link is not tested.
    if (!classicConnected && functionName != "sendStartUpCommand") {
        // Read in place: the outgoing command's dictionary is not copied for every command sent.
        const bool startingUp = record_->read([](const auto& f) {
            const Value& out = f.outCmdDictionary;
            return ch3_value::text(out, emv3_key::apiCommandName) ==
                       emv3_cmd::kCmdSet_BluetoothStartUp_0x55 ||
                   ch3_value::flag(out, emv3_key::kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001);
        });
        if (startingUp) {
            TriggerCallback_onErrorErrorMessage(
                EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized,
                "ErrorType_CommLinkUninitialized: BTv4 connection process is not yet completed.");
            return false;
        }
    }

    if (commandName != emv3_cmd::HostCmd_Init_0x50 &&
        commandName != emv3_cmd::kCmdSet_BluetoothStartUp_0x55 && isUnknownProduct()) {
        // One command waits behind the initialisation; a second is refused instead of replacing it.
        const bool waiting =
            !record_->getCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_Wrapper_FunctionName)
                 .is_null() &&
            record_->apiCommandName() == emv3_cmd::HostCmd_Init_0x50;
        if (waiting) {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_IllegalStateException,
                                                "ErrorType_IllegalStateException");
            return false;
        }
        // The command is kept with its function name and, if not empty, its input, while the
        // initialisation goes out in its place. The caller gets NO without an error event from
        // this branch: it must not build the command, yet the command is not lost.
        record_->with([&](auto& f) {
            auto& info = f.currDeviceInfoDictionary;
            info[emv3_key::kEmvDevice3_CmdNameAfterInitCmd] = std::string(commandName);
            info[emv3_key::kEmvDevice3_Wrapper_FunctionName] = std::string(functionName);
            if (functionInputDict.is_object() && !functionInputDict.empty())
                info[emv3_key::kEmvDevice3_CmdDataDictAfterInitCmd] = functionInputDict;
        });
        // This passes the gate a second time, under the name HostCmd_Init_0x50. That name skips
        // the unknown-product branch, so the nested call cannot come back here.
        init0x50CallFrom(true, "init0x50 Unknown Product 3");
        return false;
    }

    switch (decideAndMark(commandName)) {
        case GateDecision::Uninitialised:
            // A firmware update cannot go on without a link, so it is stopped before the error
            // goes out. Busy and an unknown name leave it running.
            instantStopOtaController();
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized,
                                                "ErrorType_CommLinkUninitialized");
            return false;
        case GateDecision::Busy:
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_IllegalStateException,
                                                "ErrorType_IllegalStateException");
            return false;
        case GateDecision::UnknownCommand:
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommError,
                                                "ErrorType_CommError: Err_URCID_1");
            return false;
        case GateDecision::Admit:
            break;
    }
    // Done after the admission and not before: a refused call must not stop the timer that guards
    // the command still in flight. updateBBProjectSettings() then sets the channel for the command
    // about to be built.
    stopTimerInAllThread();
    updateBBProjectSettings();
    return true;
}

void EmvDevice3_MainController::releaseAdmission() {
    std::lock_guard lock(monitor_);
    if (!admission_) return;
    // The old state returns only if the state is still the marked one; a state set since by a
    // reset or a lost link is newer and stands. After a first send has been queued admission_ is
    // empty, so a later error cannot treat a command on its way as unsent.
    if (objEmvDevice3_MainControllerState_ == admission_->markedState)
        updateControllerStateNewState("releaseAdmission", admission_->previousState);
    admission_.reset();
}

// ---- Sending ------------------------------------------------------------------------------------------

std::int32_t EmvDevice3_MainController::getCommCmdBlockSizeFromInitResult() const {
    const Value v = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize);
    const std::int64_t reader = v.is_number() ? v.get<std::int64_t>() : 0;
    return emv3_rules::commCmdBlockSize(reader, commMode_->getCurrentCommMode());
}

// The gate is opened before the error is reported, so a delegate that answers the error with a new
// command is not refused as busy.
void EmvDevice3_MainController::failUnsentCommand(const std::string& message) {
    clearTempCommandDataAndDictionary();
    releaseAdmission();
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, message);
}

void EmvDevice3_MainController::generateCommandBlock() {
    const std::string name = record_->apiCommandName();
    // These two go out as they stand in the record: they are neither enciphered with the session
    // token nor cut into blocks.
    if (name == emv3_cmd::HostCmd_Init_0x50 || name == emv3_cmd::kCmdSet_BluetoothStartUp_0x55) {
        sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(
            false, false, true, std::nullopt);
        return;
    }
    const auto token = session_->getCurrentSessionToken("generateCommandBlock");
    const bool encrypt = token && !token->empty();
    const Value command = record_->with([&](auto& f) {
        // Flag and token are written for each command, also when there is no token, so nothing of
        // the previous command's session stays behind. The copy returned is taken in the same step
        // and is what the channel builds from.
        f.outCmdDictionary[ch3_key::isEnabledChannelEncryption] = encrypt;
        f.outCmdDictionary[ch3_key::sessionToken] = encrypt ? *token : std::string();
        return f.outCmdDictionary;
    });
    if (!channel_) return;
    const Value channelPayload = channel_->getChannelData_C11(command);
    if (channelPayload.is_null()) {
        // The channel refused to build the payload: nothing may go in clear under an enciphered header.
        failUnsentCommand(encrypt
                              ? "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Command cannot be enciphered."
                              : "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Command cannot be built.");
        return;
    }
    const auto payload = ch3_value::data(channelPayload, ch3_key::channelData);
    const std::int32_t blockSize = getCommCmdBlockSizeFromInitResult();
    const auto plan = emv3_rules::planBlocks(payload.size(), blockSize);
    if (!plan.fits) {
        failUnsentCommand("EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Command data exceeds " +
                          std::to_string(emv3_rules::kMaxBlocks) + " blocks.");
        return;
    }
    // With one block the command goes out from the record with its own data; the payload built
    // above has then served to prove that it can be built and to measure it. With more, the
    // payload is kept aside and generateCommandBlockWithBlockIndex() puts one slice at a time in
    // the place of the data.
    if (plan.maxBlockIndex > 0) {
        record_->with([&](auto& f) {
            f.currCmdChannelPayloadData.assign(payload.begin(), payload.end());
            f.outCmdDictionary[ch3_key::maxBlockIndex] = plan.maxBlockIndex;
        });
        generateCommandBlockWithBlockIndex(0);
        return;
    }
    sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(false, false, true,
                                                                                           std::nullopt);
}

void EmvDevice3_MainController::generateCommandBlockWithBlockIndex(std::int32_t blockIndex) {
    // The block size is worked out anew for each block, so the reader's information and the link
    // mode must stay the same within one command; slices of different sizes would overlap or leave
    // gaps.
    const std::int32_t blockSize = getCommCmdBlockSizeFromInitResult();
    const bool sliced = record_->with([&](auto& f) {
        const auto slice = emv3_rules::blockSlice(f.currCmdChannelPayloadData, blockSize, blockIndex);
        // An empty slice, as for an index past the payload, leaves the record as it was and sends
        // nothing.
        if (slice.empty()) return false;
        f.outCmdDictionary[ch3_key::currentBlockIndex] = blockIndex;
        f.outCmdDictionary[ch3_key::apiCommandData] = Value::binary(Bytes(slice.begin(), slice.end()));
        return true;
    });
    if (!sliced) return;
    sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(false, false, true,
                                                                                           std::nullopt);
}

void EmvDevice3_MainController::
    sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(
        bool isResend, bool isDecrease, bool isStartNewTimer, const std::optional<std::string>& nackMessage) {
    const bool audio = isAudioMode();
    const auto queued = record_->with([&](auto& f) -> std::optional<Value> {
        // The order of these lines matters. A resend takes one from the budget: 3 becomes 2 and
        // goes out, 1 becomes 0 and does not. A first send then sets the full kDefaultSendBudget
        // whatever was left, so each block of a long command starts with a fresh one.
        if (isDecrease) --f.totalRemainingSendCount;
        if (!isResend) f.totalRemainingSendCount = emv3_rules::kDefaultSendBudget;
        if (f.totalRemainingSendCount <= 0) return std::nullopt;
        f.outCmdDictionary[ch3_key::isResend] = isResend;
        f.outCmdDictionary[emv3_key::isStartNewTimer] = isStartNewTimer;
        f.outCmdDictionary[ch3_key::isAudioCommand] = audio;
        return f.outCmdDictionary;
    });
    if (queued) {
        if (!isResend) {
            std::lock_guard lock(monitor_);
            admission_.reset();  // the command has left its builder
        }
        if (!channel_) return;
        std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
        // A first send is not the timer's: an answer to the previous command stops that command's
        // resends, never the next command already on its way out.
        channel_->addToThreadThreadName(isResend ? &transmissionTag_ : &firstSendTag_, kSendAndDecodeThread,
                                        [weak, command = std::move(*queued)]() mutable {
                                            if (auto self = weak.lock())
                                                self->sendCommandInCurrentCommChannel(std::move(command));
                                        });
        return;
    }
    // A reader told to drop its Bluetooth link may well go without answering, so a spent budget is
    // no failure for this command and neither reset nor error follows.
    if (record_->apiCommandName() == emv3_cmd::HostCmd_ForceDisconnectBT_0x802A) return;
    updateControllerStateNewState("sendCommandWithIsResendFlag", EmvDevice3_MainControllerState_Idle);
    ResetTimerAndResetTempData();
    stopTimerInAllThread();
    const std::string reason = nackMessage && !nackMessage->empty() ? *nackMessage : std::string("RS");
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommError,
                                        kNoRespondPrefix + reason + ")");
}

// Runs for resends too, so the history holds a command's name once for each transmission. For a
// command the gate has marked, the state set here repeats the mark; for others, and for an
// initialisation sent without the gate, it is set here for the first time.
void EmvDevice3_MainController::handleWaitingForResultCmd(const Value& command) {
    const std::string name = ch3_value::text(command, emv3_key::apiCommandName);
    addCommandHistory_Sent(name);
    const std::string apiCore = record_->read([](const auto& f) { return f.currApiCore; });
    const auto state = emv3_rules::stateAfterTransmission(
        name, ch3_value::text(command, emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType), apiCore);
    if (state) updateControllerStateNewState("handleWaitingForResultCmd", *state);
}

void EmvDevice3_MainController::sendCommandInCurrentCommChannel(Value command) {
    handleWaitingForResultCmd(command);
    const std::string name = ch3_value::text(command, emv3_key::apiCommandName);

    const Value deferred =
        record_->getCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_CmdNameAfterInitCmd);
    // The probe is held as the deferred command, so the deferred name is tested and not `name`.
    // Two tones take the place of the command: no data goes out and the code below is skipped.
    if (deferred.is_string() &&
        deferred.get<std::string>() == emv3_cmd::HostCmd_IsDeviceHere_Freq_9000and5000) {
        // With no sends left the first expiry is final: Timer_isTimeout() finds fewer than 2, and
        // handleOutCmdTimeout() reports that no device is here instead of playing the tones again.
        record_->with([](auto& f) { f.totalRemainingSendCount = 0; });
        startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(
            kToneProbeWaitSeconds, 0, false, "sendCommandInCurrentCommChannel - IsDeviceHere_Freq");
        channel_->GenerateTone_FrequencyPlayTimeInSecond1Frequency2PlayTimeInSecond2(9000, 0.8, 5000, 0.1);
        return;
    }
    const std::string deviceInfoType =
        ch3_value::text(command, emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType);
    // The flag stays in the record, so the frequency of later commands is chosen with it too. It
    // is set before the choice just below, so this resend already uses it.
    if (ch3_value::flag(command, ch3_key::isResend) &&
        emv3_rules::resendLowersOutputFrequency(name, deviceInfoType))
        record_->with([](auto& f) { f.isDeviceRequireLowOutputFreq = true; });
    if (isAudioMode()) {
        const bool low = record_->read([](const auto& f) { return f.isDeviceRequireLowOutputFreq; });
        channel_->setOutputFrequency(
            emv3_rules::audioOutputFrequency(name, channel_->receivedFrequency(), low));
    }
    const Value logFlag = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand);
    command[ch3_key::kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand] =
        logFlag.is_boolean() ? logFlag.get<bool>() : true;
    // Armed before the command is written: armed afterwards, a quick answer could come first and
    // find no timer to stop, and the timer would then guard a command already answered. The
    // timer's own resends carry NO, since Timer_isTimeout() schedules their next check itself.
    if (ch3_value::flag(command, emv3_key::isStartNewTimer)) startCommandTimeoutTimer(name);
    sendToLink(std::move(command));
}

void EmvDevice3_MainController::sendToLink(Value command) {
    const std::string name = ch3_value::text(command, emv3_key::apiCommandName);
    const bool init = name == emv3_cmd::HostCmd_Init_0x50;
    const auto data = ch3_value::data(command, ch3_key::apiCommandData);
    switch (commMode_->getCurrentCommMode()) {
        case EmvDevice3_CommMode_BTv2:
            if (init) {
                channel_->sendBTv2Data_OldCmdFormat(
                    Value{{ch3_key::cCmdID, CH3_CommandID_Initialisation},
                          {ch3_key::isResend, false},
                          {ch3_key::BT2ChannelBlockSize, -1},
                          {ch3_key::sendNextBlockDelay, -1.0},
                          {ch3_key::data, Value::binary(Bytes(data.begin(), data.end()))}});
            } else {
                command[ch3_key::BT2ChannelBlockSize] = 218;
                command[ch3_key::sendNextBlockDelay] = -1.0;
                channel_->sendBTv2Data(command);
            }
            return;
        case EmvDevice3_CommMode_BTv4: {
            const Value autoConfig = record_->read([](const auto& f) { return f.BLEAutoConfigDictionary; });
            // The write delay of 0.015 seconds is for one pairing, an iPad Pro with chipset model
            // "2"; others get none.
            command[ch3_key::writeValueDelay] = is501ToshibaAndIpadPro() ? 0.015 : 0.0;
            const bool withResponse = emv3_rules::bleWriteWithResponse(name, autoConfig);
            command[ch3_key::isWithResponse] = withResponse;
            if (init) {
                // The initialisation has a call of its own, so the options put into `command`
                // above do not reach it. It is written with response whatever
                // bleWriteWithResponse() answered.
                channel_->sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
                    CH3_CommandID_Initialisation, false, data, 0, true, Value());
                return;
            }
            // The start-up uses a fixed block of 100. Other commands use the size in the device
            // information; when there is none the key stays unset.
            if (name == emv3_cmd::kCmdSet_BluetoothStartUp_0x55) {
                command[ch3_key::BT4ChannelBlockSize] = 100;
            } else {
                const Value size = record_->getCurrDeviceInfoDictionaryWithKey(
                    emv3_key::kEmvDevice3_currDeviceInfoDictionary_CommChannelBlockSize);
                if (!size.is_null()) command[ch3_key::BT4ChannelBlockSize] = size;
            }
            channel_->sendBTv4Data(command);
            return;
        }
        case EmvDevice3_CommMode_Usb:
            channel_->sendUsbData(command);
            return;
        case EmvDevice3_CommMode_Audio:
            if (init) {
                // The data is built again instead of being taken from the record. Without USB,
                // getInit0x50Data() does not depend on isInitSession, so the bytes are the same as
                // long as the session data has not changed.
                channel_->GenerateCommandIsResendDataOut(CH3_CommandID_Initialisation, false,
                                                         getInit0x50Data());
            } else {
                command[ch3_key::isFSK] = false;
                channel_->GenerateAudioCommand(command);
            }
            return;
        default:
            // No link: nothing goes out; the command's timer ends it.
            return;
    }
}

void EmvDevice3_MainController::generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(
    std::int32_t channelStatus, std::int32_t blockIndex, std::int32_t maxBlockIndex, std::string_view) {
    const bool audio = isAudioMode();
    // The acknowledgement has a dictionary of its own, so the outgoing command keeps its data and
    // can still be resent. It has no command ID and is never enciphered; the status and the two
    // block indexes are its whole message.
    record_->with([&](auto& f) {
        f.currAckDataDictionary = Value{{ch3_key::apiCommandID, ""},
                                        {ch3_key::apiCommandData, Value::binary({})},
                                        {ch3_key::currentBlockIndex, blockIndex},
                                        {ch3_key::maxBlockIndex, maxBlockIndex},
                                        {ch3_key::intChannelStatus, channelStatus},
                                        {ch3_key::isResend, false},
                                        {ch3_key::isAudioCommand, audio},
                                        {ch3_key::isEnabledChannelEncryption, false}};
    });
    sendAckInCurrCommChannel();
}

void EmvDevice3_MainController::generateResponseAckWithAckName(std::string_view ackName) {
    const bool audio = isAudioMode();
    const auto token = session_->getCurrentSessionToken("generateResponseAckWithAckName");
    const bool encrypt = token && !token->empty();
    const std::string id(EmvDevice3_FormatProtocol::sharedInstance().commandIDOf(ackName));
    record_->with([&](auto& f) {
        // This overwrites the outstanding command's name: from here isWaiting0x50Result() and
        // receivedCommandName() no longer see the command that was answered. A name missing from
        // the table gives an empty ID.
        f.outCmdDictionary[emv3_key::apiCommandName] = std::string(ackName);
        f.currAckDataDictionary = Value{{ch3_key::apiCommandID, id},
                                        {ch3_key::apiCommandData, Value::binary({})},
                                        {ch3_key::currentBlockIndex, 0},
                                        {ch3_key::maxBlockIndex, 0},
                                        {ch3_key::intChannelStatus, 0},
                                        {ch3_key::isResend, false},
                                        {ch3_key::isAudioCommand, audio},
                                        {ch3_key::isEnabledChannelEncryption, encrypt},
                                        {ch3_key::sessionToken, encrypt ? *token : std::string()}};
    });
    sendAckInCurrCommChannel();
}

void EmvDevice3_MainController::generateChannelAckWithDelay_NewThread() {
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    // Zero delay means after the work now running on that loop. The acknowledgement sent is the
    // one the record holds at that time, so a newer one takes its place;
    // cancelAllCallbackSelector() on the same loop drops it.
    if (auto loop = currentLoopOr(channel_ ? channel_->sendAndDecodeThread() : nullptr)) {
        loop->postAfter(
            vplatform::Duration::zero(),
            [weak] {
                if (auto self = weak.lock()) self->sendAckInCurrCommChannel();
            },
            &callbackTag_);
    }
}

void EmvDevice3_MainController::generateResponseAckWithAckNameWithDelay_NewThread() {
    generateChannelAckWithDelay_NewThread();
}

void EmvDevice3_MainController::sendAckInCurrCommChannel() {
    {
        std::lock_guard lock(monitor_);
        // An acknowledgement ends the wait for the reader, so the gate opens before it goes out.
        // The test and the change share one lock; CommLinkUninitialized is left alone.
        if (objEmvDevice3_MainControllerState_ == EmvDevice3_MainControllerState_WaitingForResponse ||
            objEmvDevice3_MainControllerState_ == EmvDevice3_MainControllerState_Printing)
            updateControllerStateNewState("sendAckInCurrCommChannel", EmvDevice3_MainControllerState_Idle);
    }
    if (!channel_) return;
    Value ack = record_->read([](const auto& f) { return f.currAckDataDictionary; });
    if (ch3_value::flag(ack, ch3_key::isAudioCommand)) {
        ack[ch3_key::isFSK] = false;
        channel_->GenerateAudioCommand(ack);
        return;
    }
    switch (commMode_->getCurrentCommMode()) {
        case EmvDevice3_CommMode_BTv2:
            channel_->sendBTv2Data(ack);
            return;
        case EmvDevice3_CommMode_BTv4:
            if (record_->apiCommandName() == emv3_cmd::HostCmd_Echo_0x800E)
                ack[ch3_key::isWithResponse] = false;
            channel_->sendBTv4Data(ack);
            return;
        case EmvDevice3_CommMode_Usb:
            channel_->sendUsbData(ack);
            return;
        default:
            return;
    }
}

std::optional<vplatform::Bytes> EmvDevice3_MainController::getTlvDataValue(std::string_view tag,
                                                                           const Value& value) const {
    return CH3_UtilityController::sharedController().getTlvDataValue(tag, value);
}

std::string EmvDevice3_MainController::encodeTlv(const Value& dict) const {
    return CH3_UtilityController::sharedController().encodeTlv(dict);
}

bool EmvDevice3_MainController::isWaiting0x50Result() const {
    return record_->isApiCommandName(emv3_cmd::HostCmd_Init_0x50);
}

bool EmvDevice3_MainController::isAudioMode() const { return commMode_->isAudioMode(); }

void EmvDevice3_MainController::testCommandFormat() { testCommandFormat_Internal(Value::object()); }

void EmvDevice3_MainController::testCommandFormat_Internal(const Value& inputDict) {
    run(EmvDevice3_Op::testCommandFormat_Internal, inputDict);
}

// ---- Timers -------------------------------------------------------------------------------------------

void EmvDevice3_MainController::startCommandTimeoutTimer(std::string_view commandName) {
    emv3_rules::TimerInputs in;
    in.commandName = commandName;
    in.commMode = commMode_->getCurrentCommMode();
    std::string deviceInfoType;
    // What the rules read, taken in place: neither dictionary is copied for every command sent.
    record_->read([&](const auto& f) {
        const Value& out = f.outCmdDictionary;
        const auto requesting = out.find(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken);
        in.isRequestingSessionToken =
            requesting != out.end() && requesting->is_boolean() && requesting->template get<bool>();
        deviceInfoType = ch3_value::text(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType);
        in.bleAutoConfigRunning = ch3_value::flag(f.BLEAutoConfigDictionary,
                                                  emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning);
        if (ch3_value::has(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendCount)) {
            in.otaResendCount = static_cast<std::int32_t>(
                ch3_value::integer(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendCount));
            const auto* t = ch3_value::find(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendTimeout);
            in.otaResendTimeout = t && t->is_number() ? t->template get<float>() : 0.0f;
        }
    });
    in.getDeviceInfoType = deviceInfoType;
    const std::string machine = vplatform::DeviceInfo::sharedInstance().machine();
    in.machine = machine;
    const auto setting = emv3_rules::timerSettingFor(in);
    const std::int32_t sends = setting.sends ? *setting.sends : record_->totalRemainingSendCount();
    startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(setting.waitSeconds, sends, false,
                                                                          "startCommandTimeoutTimer");
}

void EmvDevice3_MainController::startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(
    float seconds, std::int32_t totalRemainingSendCount, bool isSendNackAfterTimeout, std::string_view) {
    // The signal's own playing time is added, since the reader cannot answer before it has heard
    // the command: a wait of 1.9 seconds with 0.5 seconds of signal becomes 2.4.
    const float wait = seconds + static_cast<float>(channel_ ? channel_->getSignalPlayingTime() : 0.0);
    // Count, start time and new generation are set in one step, so a check never sees the new
    // timer with an old number. The number ties each scheduled check to the start that made it.
    const std::uint64_t generation = record_->with([&](auto& f) {
        f.totalRemainingSendCount = totalRemainingSendCount;
        f.timerInfoDict = EmvDevice3_CmdTempData::TimerInfo{
            vplatform::monotonicNow(), totalRemainingSendCount, wait, isSendNackAfterTimeout};
        return ++f.timerGeneration;
    });
    Timer_StartTimerWithMaxResendCount(generation, wait);
}

void EmvDevice3_MainController::Timer_StartTimerWithMaxResendCount(std::uint64_t generation, float seconds) {
    if (!channel_) return;
    // Armed from the starting thread rather than from a hop to "timerThread", which woke that thread
    // once for every command sent; a check armed by an older start that overlaps this one sees a stale
    // generation and does nothing.
    const auto timers = channel_->timerThread();
    if (!timers) return;
    timers->cancelAll(&timerCheckTag_);
    scheduleTimerCheck(generation, seconds);
}

void EmvDevice3_MainController::scheduleTimerCheck(std::uint64_t generation, double seconds) {
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    channel_->timerThread()->postAfter(
        vplatform::secondsToDuration(std::max(seconds, 0.0)),
        [weak, generation] {
            if (auto self = weak.lock()) self->runScheduledCheck(generation);
        },
        &timerCheckTag_);
}

void EmvDevice3_MainController::runScheduledCheck(std::uint64_t generation) {
    if (record_->read([](const auto& f) { return f.timerGeneration; }) != generation) return;
    Timer_CheckAndNotifyTimeout();
}

void EmvDevice3_MainController::Timer_CheckAndNotifyTimeout() {
    if (!Timer_isTimeout()) return;
    // The generation goes up before the time-out is handled, so another check that is due cannot
    // report it a second time.
    stopTimerInAllThread();
    handleOutCmdTimeout();
}

bool EmvDevice3_MainController::Timer_isTimeout() {
    enum class Step { NoTimer, Early, TimedOut, AskAgain, Resend };
    const auto now = vplatform::monotonicNow();
    vplatform::Duration remaining{};
    std::uint64_t generation = 0;
    float wait = 0;
    std::int32_t currentBlock = 0;
    std::int32_t lastBlock = 0;
    // What to do is decided inside with() and done after it, because the actions go back to
    // record_ themselves. With 3 sends left, the first expiry resends and leaves 2, the second
    // leaves 1, and the third finds fewer than 2 and ends the command: three transmissions in all,
    // the first one included.
    const Step step = record_->with([&](auto& f) {
        if (!f.timerInfoDict) return Step::NoTimer;
        generation = f.timerGeneration;
        wait = f.timerInfoDict->maxSecondToWait;
        const auto deadline = f.timerInfoDict->startTime + vplatform::secondsToDuration(wait);
        // A check that comes early (timer jitter) waits out the rest instead of ending the guard.
        if (now < deadline) {
            // If the wait is 3 seconds and the check comes after 2.9, it is scheduled again for
            // the remaining 0.1 under the same generation.
            remaining = deadline - now;
            return Step::Early;
        }
        if (f.totalRemainingSendCount < 2) {
            // Removing the timer data makes a further check end in NoTimer instead of a second
            // time-out.
            f.timerInfoDict.reset();
            f.totalRemainingSendCount = 0;
            return Step::TimedOut;
        }
        if (f.timerInfoDict->isSendNackAfterTimeout) {
            // Asking again uses up the budget like a resend: a reader that has gone is not asked for ever.
            --f.totalRemainingSendCount;
            // The index reported is the highest block received, held to the last block's index: 2
            // received with a last index of 5 is sent as 2 and 5, while 7 would be sent as 5.
            const auto received = ch3_value::integer(f.allReceivedDataDict, emv3_key::currMaxReceivedIndex);
            lastBlock =
                static_cast<std::int32_t>(ch3_value::integer(f.allReceivedDataDict, ch3_key::maxBlockIndex));
            currentBlock = static_cast<std::int32_t>(std::min<std::int64_t>(received, lastBlock));
            return Step::AskAgain;
        }
        return Step::Resend;
    });
    switch (step) {
        case Step::NoTimer:
            return false;
        case Step::Early:
            scheduleTimerCheck(generation, std::chrono::duration<double>(remaining).count());
            return false;
        case Step::TimedOut:
            restartAudioAfterTimeout();
            return true;
        case Step::AskAgain:
            generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(
                CH3_ChannelStatus_BlockIndexError, currentBlock, lastBlock, "Timer_isTimeout");
            scheduleTimerCheck(generation, wait);
            return false;
        case Step::Resend:
            break;
    }
    if (channel_ && CH3_GenericChannelController::isUsingUsbHidDriver() && commMode_->isUsbMode() &&
        record_->apiCommandName() == emv3_cmd::HostCmd_Init_0x50 && record_->totalRemainingSendCount() == 8) {
        CH3_GenericChannelController::disconnectUsb(false);
        CH3_GenericChannelController::connectUsb();
        return false;
    }
    // Resend YES and decrease YES take one from the budget; start-timer NO keeps the present
    // generation valid, so the check scheduled below is the one that goes on. The start time is
    // not renewed: from the second expiry on, the schedule alone keeps the wait.
    sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(true, true, false,
                                                                                           std::nullopt);
    scheduleTimerCheck(generation, wait);
    return false;
}

void EmvDevice3_MainController::Timer_StopTimer() {
    if (auto* loop = vplatform::RunLoop::current()) {
        loop->cancelAll(&timerCheckTag_);
        loop->cancelAll(&transmissionTag_);
    }
}

void EmvDevice3_MainController::stopTimerInAllThread() {
    // Every check scheduled so far becomes stale at once, whichever loop holds it.
    record_->with([](auto& f) { ++f.timerGeneration; });
    Timer_StopTimer();
    if (!channel_) return;
    // A loop's work is cancelled from any thread: no need to wake "timerThread" for it, once for every
    // frame received. A check that is already running sees the new generation and does nothing.
    if (const auto timers = channel_->timerThread()) {
        timers->cancelAll(&timerCheckTag_);
        timers->cancelAll(&transmissionTag_);
    }
}

void EmvDevice3_MainController::restartAudioAfterTimeout() {
    if (!isAudioMode() || !channel_) return;
    channel_->forceResetIsStartedAudioPlayerAndRecorder();
    std::weak_ptr<CH3_GenericChannelController> weak = channel_;
    // The restart carries no tag, so the cancelAll() calls that follow this time-out in
    // stopTimerInAllThread() do not take it off the timer thread. It holds the channel weakly: a
    // channel gone by then is not started.
    channel_->addToThreadThreadName(nullptr, kTimerThread, [weak] {
        if (auto c = weak.lock()) c->startCH3_GenericChannelController();
    });
}

// The Bluetooth link whose start-up command went unanswered is closed and its failure reported.
void EmvDevice3_MainController::reportStartUpTimeout() {
    if (channel_ && channel_->isConnectedBTv2DeviceWithProtocolOfKespa()) {
        // The close is asked for before the failure is reported, so an app that reacts by
        // connecting again comes after it. The general Bluetooth error is used when the callbacks
        // of the specific kind are not in use.
        disconnectBTv2();
        if (isTriggerBTv2Callback()) {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv2FailToStart,
                                                "ErrorType_BTv2FailToStart: Startup command no response");
        } else {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTFailToStart,
                                                "ErrorType_BTFailToStart: Startup command no response");
        }
    }
    if (channel_ && channel_->isConnectedBTv4Device()) {
        disconnectBTv4AndResetStateCallFrom("handleOutCmdTimeout");
        if (isTriggerBTv4Callback()) {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                                "ErrorType_BTv4FailToStart: Startup command no response");
        } else {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTFailToStart,
                                                "ErrorType_BTFailToStart: Startup command no response");
        }
    }
}

// YES when the time-out of a device-information or initialisation command was answered here.
bool EmvDevice3_MainController::handleDeviceInfoTimeout() {
    const std::string type = record_->outCmdText(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType);
    // Taken and blanked together: clearTempCommandDataAndDictionary() keeps this key, so the next
    // initialisation would otherwise be treated as this kind too.
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType, "");
    // For a presence question silence is an answer: the delegate hears NO, not an error. It is
    // posted with zero delay under callbackTag_, so a reset on that loop can still cancel it.
    if (type == emv3_key::getDeviceInfoType_isDeviceHere) {
        std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
        if (auto loop = currentLoopOr(channel_ ? channel_->timerThread() : nullptr)) {
            loop->postAfter(
                vplatform::Duration::zero(),
                [weak] {
                    if (auto self = weak.lock())
                        self->PS_onReturnDeviceHere(
                            eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, false}}));
                },
                &callbackTag_);
        }
        return true;
    }
    // Over USB an unanswered initialisation means the connection failed. YES stops
    // handleOutCmdTimeout() from adding its own "DeviceNoRespond" error to the one raised here.
    if (commMode_->isUsbMode()) {
        commMode_->setCommModeCommMode("handleOutCmdTimeout", EmvDevice3_CommMode_Unknown);
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommError,
                                            "Failed to connect USB device. (InitCmd)");
        CH3_GenericChannelController::disconnectUsb(false);
        return true;
    }
    return false;
}

void EmvDevice3_MainController::handleOutCmdTimeout() {
    switchAPITo_EmvDevice();
    // The deferred name, the command name and the ID are read before the two clears wipe them; the
    // choice of the report below rests on all three.
    const Value deferred =
        record_->getCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_CmdNameAfterInitCmd);
    // After a time-out the reader counts as unknown again, so the next ordinary command is
    // preceded by a new initialisation.
    record_->clearCurrDeviceInfoDictionary();
    const std::string name = record_->apiCommandName();
    const std::string id = record_->outCmdText(ch3_key::apiCommandID);
    ResetTimerAndResetTempData();

    const Value autoConfig = record_->read([](const auto& f) { return f.BLEAutoConfigDictionary; });
    if (ch3_value::flag(autoConfig, emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning)) {
        // During automatic Bluetooth LE set-up the silence is a test result and not a failure:
        // writing without response is noted as not working, and the set-up is brought to its end
        // with that.
        record_->with([](auto& f) {
            f.BLEAutoConfigDictionary
                [emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking] = false;
            f.BLEAutoConfigDictionary[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning] = false;
        });
        handleBLEAutoConfigCompleted();
        return;
    }
    if (deferred.is_string() &&
        deferred.get<std::string>() == emv3_cmd::HostCmd_IsDeviceHere_Freq_9000and5000) {
        PS_onReturnDeviceHere(eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, false}}));
        return;
    }
    const EmvDevice3_CommandRow* row = EmvDevice3_FormatProtocol::sharedInstance().row(name);
    switch (row ? row->timeoutRule : EmvDevice3_TimeoutRule::CommError) {
        case EmvDevice3_TimeoutRule::Silent:
            return;
        case EmvDevice3_TimeoutRule::NoCard:
            // For a card check, running out of time means that no card came, so a normal result
            // goes out and not an error. It passes through the same method as a real answer, so a
            // pending request for the magnetic-stripe number is answered too.
            PS_onReturnCheckCardResult(eventWith(
                {{emv3_key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_CheckCardResult_NoCard},
                 {emv3_key::kEmvDevice3_Wrapper_DictData, Value::object()}}));
            return;
        case EmvDevice3_TimeoutRule::StartUpFailed:
            reportStartUpTimeout();
            return;
        case EmvDevice3_TimeoutRule::DeviceInfo:
            if (handleDeviceInfoTimeout()) return;
            break;
        case EmvDevice3_TimeoutRule::CommError:
            break;
    }
    // No outstanding command, nothing to report. Otherwise the update is stopped first and the
    // error carries the ID read above, for example "8000".
    if (name.empty()) return;
    instantStopOtaController();
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommError,
                                        kNoRespondPrefix + id + ")");
}

// ---- Event delivery -----------------------------------------------------------------------------------

std::int32_t EmvDevice3_MainController::getDictData_EmvDevice3_GlobalEnumKeyName(
    const EmvDevice3_EventDict& d, std::string_view key) const {
    return emv3_event::getDictData_EmvDevice3_GlobalEnumKeyName(d, key);
}
std::string EmvDevice3_MainController::getDictData_StringDataKeyName(const EmvDevice3_EventDict& d,
                                                                     std::string_view key) const {
    return emv3_event::getDictData_StringDataKeyName(d, key);
}
bool EmvDevice3_MainController::getDictData_BoolValue(const EmvDevice3_EventDict& d) const {
    return emv3_event::getDictData_BoolValue(d);
}
std::int32_t EmvDevice3_MainController::getDictData_IntValueKeyName(const EmvDevice3_EventDict& d,
                                                                    std::string_view key) const {
    return emv3_event::getDictData_IntValueKeyName(d, key);
}
vplatform::Value EmvDevice3_MainController::getDictData_DictData(const EmvDevice3_EventDict& d) const {
    return emv3_event::getDictData_DictData(d);
}
vplatform::Value EmvDevice3_MainController::getDictData_ArrayData(const EmvDevice3_EventDict& d) const {
    return emv3_event::getDictData_ArrayData(d);
}
const std::any& EmvDevice3_MainController::getDictData_NSObject(const EmvDevice3_EventDict& d) const {
    return emv3_event::getDictData_NSObject(d);
}

void EmvDevice3_MainController::TriggerCallback_onEmvDeviceGenericCallback(EmvDevice3_EventDict dict) {
    const std::string name = dict.callbackName();
    if (name.empty()) {
        // Nothing could dispatch an event without a name.
        vplatform::log(vplatform::LogLevel::Warning, emv3_main::kLogTag, "event without a name dropped");
        return;
    }
    // A repeated USB connection is reported once.
    const bool usbConnected = dict.unifiedEvent() == EmvDevice3_UnifiedEvent::PS_onUsbConnected;
    const bool dropped = record_->with([&name, usbConnected](auto& f) {
        // Only USB connections are filtered, and only when they follow each other directly:
        // connected, connected gives one event; connected, error, connected gives three. The name
        // is compared and replaced in one step.
        if (!f.previousCallbackName.empty() && f.previousCallbackName == name && usbConnected) return true;
        f.previousCallbackName = name;
        f.outCmdDictionary[emv3_key::kEmvDevice3_outCmdDictionaryKey_LastCallbackName] = name;
        return false;
    });
    if (dropped) return;
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    // The session is read on the posting thread, since running() is thread-local, and compared on
    // the main queue. Work that ran for an older session is dropped here; an event raised outside
    // runIn() has no session and is not filtered. The delegate is looked up at delivery, so one
    // set in the meantime gets the event.
    vplatform::MainQueue::shared()->post(
        [weak, session = EmvDevice3_LinkSession::running(), dict = std::move(dict)] {
            auto self = weak.lock();
            if (!self) return;
            if (session && !self->linkSession_.isCurrent(*session)) return;
            auto delegate = self->delegate();
            if (!delegate) return;
            const EmvDevice3_EventDict copy = dict;
            delegate->onEmvDeviceGenericCallback(copy);
        });
}

void EmvDevice3_MainController::TriggerCallback_onEmvDeviceGenericCallback_withDelay(
    EmvDevice3_EventDict dict) {
    TriggerCallback_onEmvDeviceGenericCallback(std::move(dict));
}

void EmvDevice3_MainController::TriggerCallback_onErrorErrorMessage(std::int32_t errorType,
                                                                    const std::string& message) {
    {
        // An operation that an error ends on the thread that admitted it has sent nothing.
        std::lock_guard lock(monitor_);
        // The thread is compared because an error may also come from another thread while this
        // command is still being built; opening the gate then would let a second command in. The
        // release comes before the event, so the delegate finds the gate open.
        if (admission_ && admission_->thread == std::this_thread::get_id()) releaseAdmission();
    }
    PS_onError(eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, errorType},
                          {emv3_key::kEmvDevice3_Wrapper_StringData1, message}}));
}

void EmvDevice3_MainController::raise(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) {
    dict.nameAs(event);
    TriggerCallback_onEmvDeviceGenericCallback(std::move(dict));
}

void EmvDevice3_MainController::PS_onError(EmvDevice3_EventDict dict) {
    raise(EmvDevice3_UnifiedEvent::PS_onError, std::move(dict));
}

void EmvDevice3_MainController::PS_onReturnCheckCardResult(EmvDevice3_EventDict dict) {
    // The flag works once: it is tested and cleared in one step, and the result of this card check
    // goes out as a card number instead.
    const bool magStripeNumber = record_->with([](auto& f) {
        auto& out = f.outCmdDictionary;
        if (!ch3_value::flag(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber))
            return false;
        out[emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber] = false;
        return true;
    });
    if (magStripeNumber) {
        PS_onReturnMagStripeCardNumber(std::move(dict));
        return;
    }
    raise(EmvDevice3_UnifiedEvent::PS_onReturnCheckCardResult, std::move(dict));
    // Posted behind the event just raised, so the delegate has the result before audio is stopped.
    // The history is then cleared, which gives a later move to the background the short wait.
    stopAudioAutomaticallyInBackground();
    record_->clearCommandHistory();
}

void EmvDevice3_MainController::PS_onReturnMagStripeCardNumber(EmvDevice3_EventDict dict) {
    const Value card = emv3_event::getDictData_DictData(dict);
    // The full number is preferred and the masked one is the fallback; values that are not text
    // are passed over. With neither, as after a time-out without a card, the number is empty. The
    // rest of the result stays in `dict`.
    std::string number;
    if (card.contains("pan") && card["pan"].is_string()) {
        number = card["pan"].get<std::string>();
    } else if (card.contains("maskedPAN") && card["maskedPAN"].is_string()) {
        number = card["maskedPAN"].get<std::string>();
    }
    dict.nameAs(EmvDevice3_UnifiedEvent::PS_onReturnMagStripeCardNumber);
    dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = std::move(number);
    TriggerCallback_onEmvDeviceGenericCallback(std::move(dict));
    stopAudioAutomaticallyInBackground();
    record_->clearCommandHistory();
}

// ---- Initialisation command ------------------------------------------------------------------------------

void EmvDevice3_MainController::init0x50() { init0x50CallFrom(true, "viewController"); }

void EmvDevice3_MainController::init0x50CallFrom(bool isCheckGate, std::string_view callFrom) {
    init0x50CallFromIsInitSession(isCheckGate, callFrom, false);
}

void EmvDevice3_MainController::init0x50CallFromIsInitSession(bool isCheckGate, std::string_view callFrom,
                                                              bool isInitSession) {
    // Without the gate nothing is admitted: no state is marked, a running timer is not stopped
    // here and the channel's project is not set again. Whoever passes NO has to know that the link
    // is free.
    if (isCheckGate && !isAllowToSendCommandFunctionNameFunctionInputDict(emv3_cmd::HostCmd_Init_0x50,
                                                                          callFrom, Value::object()))
        return;
    // Comes after the gate, which still reads the previous command's name from the record.
    clearTempCommandDataAndDictionary();
    const bool usbOther = commMode_->isUsbMode() && !CH3_GenericChannelController::isConnectedUsbDevice_WP1();
    const std::string id = usbOther ? "D000"
                                    : std::string(EmvDevice3_FormatProtocol::sharedInstance().commandIDOf(
                                          emv3_cmd::HostCmd_Init_0x50));
    Bytes data = getInit0x50Data(isInitSession);
    record_->with([&](auto& f) {
        f.outCmdDictionary[ch3_key::apiCommandID] = id;
        f.outCmdDictionary[emv3_key::apiCommandName] = emv3_cmd::HostCmd_Init_0x50;
        f.outCmdDictionary[ch3_key::apiCommandData] = Value::binary(std::move(data));
    });
    generateCommandBlock();
}

// What is sent depends on link and session. USB devices other than WP1 get the mode TLV for a
// session and no data otherwise, without a look at the vendor token. A WP1 on USB gets the three
// leading bytes except for a session. Audio and Bluetooth always get those bytes. In the last two
// cases the mode TLV is added when a vendor token is set.
vplatform::Bytes EmvDevice3_MainController::getInit0x50Data(bool isInitSession) const {
    const auto vendorToken = session_->getCurrentVendorToken("getInit0x50Data");
    const bool sessionAsked = vendorToken && !vendorToken->empty();
    const std::string mode = session_->getCurrentSessionMode("getInit0x50Data").value_or("00");
    const auto modeTlv = [&]() {
        return CH3_UtilityController::sharedController()
            .getTlvDataValue("DF8303", Value(mode))
            .value_or(Bytes());
    };
    const bool usb = commMode_->isUsbMode();
    if (usb && !CH3_GenericChannelController::isConnectedUsbDevice_WP1())
        return isInitSession ? modeTlv() : Bytes();
    Bytes data;
    if (!(usb && isInitSession)) data = {0x10, 0x03, 0xE8};  // 0x10, then 1000 high byte first
    if (sessionAsked) {
        const Bytes tlv = modeTlv();
        data.insert(data.end(), tlv.begin(), tlv.end());
    }
    return data;
}

void EmvDevice3_MainController::setInit0x50Or0x5001FlagValueCallFrom(std::string_view key, bool value,
                                                                     std::string_view) {
    record_->setOutCmdValue(key, value);
}

vplatform::Value EmvDevice3_MainController::getInit0x50Or0x5001FlagCallFrom(std::string_view key,
                                                                            std::string_view) const {
    return record_->outCmdValue(key);
}

void EmvDevice3_MainController::removeInit0x50Or0x5001FlagCallFrom(std::string_view key, std::string_view) {
    record_->with([key](auto& f) { f.outCmdDictionary.erase(std::string(key)); });
}

bool EmvDevice3_MainController::isRequestingSessionTokenCallFrom(bool isRemove, std::string_view callFrom) {
    // The flag is read before it may be removed, so with isRemove the answer is given once and
    // later calls get NO until it is set again. A value that is missing or not a boolean counts as
    // NO.
    const Value v =
        getInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken, callFrom);
    if (isRemove)
        removeInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken, callFrom);
    return v.is_boolean() && v.get<bool>();
}

// ---- Protocol core, link and firmware update -----------------------------------------------------------

std::int32_t EmvDevice3_MainController::getApiCoreFormat() const {
    const Value product = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID);
    if (product.is_string()) {
        if (product.get<std::string>() == emv3_main::kProductOldOroSwipe)
            return EmvDevice3_ApiCoreFormat_OroSwipe0;
        if (product.get<std::string>() == emv3_main::kProductOldOroPad)
            return EmvDevice3_ApiCoreFormat_OroPad0;
    }
    return EmvDevice3_ApiCoreFormat_EmvDevice;
}

void EmvDevice3_MainController::setCallbackType(std::string_view) {
    record_->with([](auto& f) { f.callbackType = 1; });
}

void EmvDevice3_MainController::setOTAController(std::shared_ptr<EmvDevice3_OTAController> controller) {
    record_->setOTAController(std::move(controller));
}

std::shared_ptr<EmvDevice3_OTAController> EmvDevice3_MainController::getOTAController() const {
    return record_->OTAController();
}

void EmvDevice3_MainController::instantStopOtaController() { record_->otaRelay().instantStopOtaAction(); }

std::int32_t EmvDevice3_MainController::getCurrentCommMode() const { return commMode_->getCurrentCommMode(); }

void EmvDevice3_MainController::stopAudio() {
    // The jack is not in use with these links, and the steps below would wipe the session and the
    // state of a working one.
    if (commMode_->isUsbMode()) return;
    if (channel_ && (channel_->isConnectedBTv2Device() || channel_->isConnectedBTv4Device())) return;
    removeInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_init0x51_isRequestingSessionToken, "stopAudio");
    session_->clearSessionTokenData("stopAudio");
    // Has an effect only while the mode is still audio, so it has to come before the mode is set
    // to Unknown at the end.
    resetAfterAudioPluggedAndUnplugged();
    ResetTimerAndResetTempData();
    if (channel_) channel_->stopCH3_GenericChannelController();
    // ResetTimerAndResetTempData() has put the state to Idle unless there was no link; with audio
    // stopped the gate must refuse commands, so the state is set after it.
    updateControllerStateNewState("stopAudio", EmvDevice3_MainControllerState_CommLinkUninitialized);
    commMode_->setCommModeCommMode("stopAudio", EmvDevice3_CommMode_Unknown);
}

bool EmvDevice3_MainController::is501ToshibaAndIpadPro() const {
    const Value chipset = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_BTChipsetModel);
    return CH3_UtilityController::sharedController().isIpadPro() && chipset.is_string() &&
           chipset.get<std::string>() == "2";
}

std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge> EmvDevice3_MainController::oroPad() const {
    return parts_.oroPad ? parts_.oroPad() : nullptr;
}

// ---- Channel layer callbacks -----------------------------------------------------------------------------

void EmvDevice3_MainController::onEvent(std::int32_t event) {
    const auto error = [this](std::int32_t type, const char* message) {
        TriggerCallback_onErrorErrorMessage(type, message);
    };
    switch (event) {
        case CH3_ChannelEvent_NoDevicePlugged:
            // The reset comes before the report: it stops the timer of the command in flight, so
            // that the same loss is not reported again later as a command without an answer. The
            // event itself is sent only when the audio link is the one in use.
            ResetTimerAndResetTempData();
            if (commMode_->isAudioMode()) PS_onAudioNoDeviceDetected({});
            return;
        case CH3_ChannelEvent_AudioFailToStart:
            ResetTimerAndResetTempData();
            commMode_->setCommModeCommMode("onEvent:", EmvDevice3_CommMode_Unknown);
            error(EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart,
                  "ErrorType_AudioFailToStart: Initialization fail");
            return;
        case CH3_ChannelEvent_AudioActivateFailed:
            ResetTimerAndResetTempData();
            commMode_->setCommModeCommMode("onEvent:", EmvDevice3_CommMode_Unknown);
            error(EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart, "ErrorType_AudioFailToStart: Err_FTS_1");
            return;
        case CH3_ChannelEvent_AudioDeactivateFailed:
        case CH3_ChannelEvent_AudioStopped:
            ResetTimerAndResetTempData();
            return;
        case CH3_ChannelEvent_AudioInterrupted:
            // An interruption leaves the command in flight and its timer alone; if no answer
            // comes, the timer deals with it.
            PS_onAudioInterrupted({});
            return;
        case CH3_ChannelEvent_AudioReleased:
            ResetTimerAndResetTempData();
            error(EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized,
                  "ErrorType_AudioNotYetStarted: Err_FTS_3");
            return;
        case CH3_ChannelEvent_AudioRouteUnreadable:
            ResetTimerAndResetTempData();
            error(EmvDevice3_GlobalEnum_ErrorType_Unknown, "ErrorType_Unknown: Err_UKN_4");
            return;
        case CH3_ChannelEvent_OtherAudioPlaying:
            ResetTimerAndResetTempData();
            stopAudio();
            error(EmvDevice3_GlobalEnum_ErrorType_AudioFailToStart_OtherAudioIsPlaying,
                  "ErrorType_AudioFailToStart_OtherAudioIsPlaying");
            return;
        case CH3_ChannelEvent_CrcError:
            ResetTimerAndResetTempData();
            error(EmvDevice3_GlobalEnum_ErrorType_CommError, "ErrorType_CommError: CRC");
            return;
        case CH3_ChannelEvent_FormatError:
            // Unlike a CRC error, a format error does not reset: the command stays in flight and
            // its timer may still resend it.
            error(EmvDevice3_GlobalEnum_ErrorType_CommError, "ErrorType_CommError: Command format error 1.");
            return;
        case CH3_ChannelEvent_ValidationState4:
            error(EmvDevice3_GlobalEnum_ErrorType_CommError, "ErrorType_CommError: Command format error 2.");
            return;
        default:
            return;
    }
}

void EmvDevice3_MainController::onAudioStateChange(std::int32_t) {}

void EmvDevice3_MainController::onCommModeControllerReturnErrorErrorMessage(std::int32_t errorType,
                                                                            const std::string& message) {
    // As at the gate, a link that is not there ends a firmware update before the error is passed
    // on.
    if (errorType == EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized) instantStopOtaController();
    TriggerCallback_onErrorErrorMessage(errorType, message);
}

}  // namespace draviton
