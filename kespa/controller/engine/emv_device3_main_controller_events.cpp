// The unified device events: each names its dictionary, runs the consequences that belong to it and
// hands it to delivery.

#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_main_controller_constants.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

// Carries device events to the callbacks and keeps the controller's own state in step with them.
// raiseEvent picks the handler for an event, through a table laid out like the enum or through a
// case of its own for the two Bluetooth disconnections. The handlers update timers, state,
// communication mode and the stored device information, and pass the dictionary on. Plain events
// are raised first and run their effect afterwards, while the connection handlers settle the state
// before they raise. A Bluetooth loss is reported late and tied to the session of the lost link,
// so that a newer connection does not receive it.
constexpr double kDisconnectReportDelaySeconds = 1.0;

}  // namespace

// The suffix after EMV3_EFFECT_ is the second column of the event list, pasted on by
// EMV3_DEFINE_EVENT. Each body ends its own statements with a semicolon, because the generated
// handler adds none.
#define EMV3_EFFECT_None(self)
#define EMV3_EFFECT_A(self) (self)->stopAudioAutomaticallyInBackground();
#define EMV3_EFFECT_AH(self)                      \
    (self)->stopAudioAutomaticallyInBackground(); \
    (self)->cmdTempData()->clearCommandHistory();
// ---- The event sink
// -----------------------------------------------------------------------------------------

namespace {
using EmvDevice3_EventRaiser = void (EmvDevice3_MainController::*)(EmvDevice3_EventDict);
// In the order of EmvDevice3_UnifiedEvent.
constexpr EmvDevice3_EventRaiser kEmvDevice3EventRaisers[] = {
#define EMV3_EVENT_RAISER(name, ...) &EmvDevice3_MainController::name,
    EMV3_PLAIN_EVENTS(EMV3_EVENT_RAISER) EMV3_SPECIAL_EVENTS(EMV3_EVENT_RAISER)
#undef EMV3_EVENT_RAISER
};
// The disconnection events come last: they take more than the dictionary.
static_assert(std::size(kEmvDevice3EventRaisers) ==
              emv3_event::indexOf(EmvDevice3_UnifiedEvent::PS_onBTDisconnected));
}  // namespace

void EmvDevice3_MainController::raiseEvent(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) {
    switch (event) {
        // Raised this way, a disconnection runs with isReset true and so goes through
        // resetAfterBTDisconnected.
        case EmvDevice3_UnifiedEvent::PS_onBTDisconnected:
            PS_onBTDisconnectedIsResetCallFrom(std::move(dict), true, "raiseEvent");
            return;
        case EmvDevice3_UnifiedEvent::PS_onBTv4Disconnected:
            PS_onBTv4DisconnectedIsResetCallFrom(std::move(dict), true, "raiseEvent");
            return;
        // The table ends just before PS_onBTDisconnected, so both disconnection events have to be
        // caught above or the index would run past its end. The assertion compares the count only:
        // a new event must stand at the same place in the lists and in the enum.
        default:
            (this->*kEmvDevice3EventRaisers[emv3_event::indexOf(event)])(std::move(dict));
    }
}

// The closure owns the dictionary, so nothing of the caller's has to outlive this call. The
// captured value is const inside the lambda, which is why raiseEvent receives a copy.
void EmvDevice3_MainController::raiseEventLater(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) {
    answerLater(
        [event, dict = std::move(dict)](EmvDevice3_MainController& self) { self.raiseEvent(event, dict); });
}

void EmvDevice3_MainController::raiseError(std::int32_t errorType, const std::string& message) {
    TriggerCallback_onErrorErrorMessage(errorType, message);
}

// The dictionary is moved into raise, so an effect may work on the controller but must not read
// the event's values.
#define EMV3_DEFINE_EVENT(name, effects)                              \
    void EmvDevice3_MainController::name(EmvDevice3_EventDict dict) { \
        raise(EmvDevice3_UnifiedEvent::name, std::move(dict));        \
        EMV3_EFFECT_##effects(this)                                   \
    }
// Has to expand before the effect macros are undefined below, since their names are resolved here.
EMV3_PLAIN_EVENTS(EMV3_DEFINE_EVENT)
#undef EMV3_DEFINE_EVENT
#undef EMV3_EFFECT_AH
#undef EMV3_EFFECT_A
#undef EMV3_EFFECT_None

void EmvDevice3_MainController::PS_onBatteryLow(EmvDevice3_EventDict dict) {
    // A reader that has not said what it is may be answering noise: its warnings are not passed on.
    if (isUnknownProduct()) return;
    raise(EmvDevice3_UnifiedEvent::PS_onBatteryLow, std::move(dict));
}

void EmvDevice3_MainController::PS_onReturnCancelCheckCardResult(EmvDevice3_EventDict dict) {
    raise(EmvDevice3_UnifiedEvent::PS_onReturnCancelCheckCardResult, std::move(dict));
    stopAudioAutomaticallyInBackground();
    // The outcome in the dictionary is not looked at, so a result that tells of a failed cancel
    // clears the preset amount as well.
    record_->clearPresetAmountData();
}

void EmvDevice3_MainController::PS_onReturnEnableBluetoothByAudioResult(EmvDevice3_EventDict dict) {
    // Only the flag is fetched inside read; stopAudio runs after read has returned, and before the
    // result is raised.
    if (record_->read([](const auto& f) { return f.isEnableBluetoothByAudio_AutoEnableAudio; })) stopAudio();
    raise(EmvDevice3_UnifiedEvent::PS_onReturnEnableBluetoothByAudioResult, std::move(dict));
    stopAudioAutomaticallyInBackground();
}

// The incoming dictionary is ignored. A new one is built around the connected accessory, and it
// stays without an object when there is no channel or no accessory.
void EmvDevice3_MainController::PS_onBTv2Connected(EmvDevice3_EventDict) {
    stopTimerInAllThread();
    updateControllerStateNewState("PS_onBTv2Connected:", EmvDevice3_MainControllerState_Idle);
    EmvDevice3_EventDict dict;
    if (channel_) {
        if (auto accessory = channel_->getConnectedEAAccessory()) dict.nsObject = accessory;
    }
    // Either the v2 event or the general one goes out, not both. The general path also resets the
    // reconnect count and marks the initialisation as completed.
    if (isTriggerBTv2Callback()) {
        raise(EmvDevice3_UnifiedEvent::PS_onBTv2Connected, std::move(dict));
        return;
    }
    PS_onBTConnected(std::move(dict));
}

void EmvDevice3_MainController::PS_onBTv4Connected(EmvDevice3_EventDict dict) {
    stopTimerInAllThread();
    updateControllerStateNewState("PS_onBTv4Connected:", EmvDevice3_MainControllerState_Idle);
    // With the mode set here, PS_onBTConnected finds it known and does not ask the channel which
    // kind of device is connected.
    commMode_->setCommModeCommMode("PS_onBTv4Connected:", EmvDevice3_CommMode_BTv4);
    // The connection attempt is over, so the peripheral being connected and the scan results are
    // both dropped.
    record_->with([](auto& f) { f.tempConnectingPeripheral = Value::object(); });
    if (channel_) channel_->clearFoundPeripherals();
    if (!isTriggerBTv4Callback()) {
        PS_onBTConnected(std::move(dict));
        return;
    }
    const std::string firmware =
        ch3_value::text(record_->getCurrDeviceInfoDictionaryWithKey(
                            emv3_key::kEmvDevice3_currDeviceInfoDictionary_FirmwareVersion),
                        "");
    // Without a stored version the key is left out, so a receiver must treat firmwareVersion as
    // optional.
    if (!firmware.empty()) dict.values["firmwareVersion"] = firmware;
    raise(EmvDevice3_UnifiedEvent::PS_onBTv4Connected, std::move(dict));
}

void EmvDevice3_MainController::PS_onBTConnected(EmvDevice3_EventDict dict) {
    // Each connection starts from a normal battery status, so that what an earlier link left in
    // the record does not carry over.
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_PreviousBatteryStatus,
        EmvDevice3_GlobalEnum_BatteryStatus_Normal);
    clearBLEAutoConfigDictionary();
    BTConnectionRecovery_ResetReconnectCount();
    stopTimerInAllThread();
    updateControllerStateNewState("PS_onBTConnected:", EmvDevice3_MainControllerState_Idle);
    // isInitSuccess answers from this entry, so it already returns true when the event is raised.
    // The disconnection handlers set it back to false.
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted, true);
    // Needed for the v2 path, which arrives without having set a mode. If neither question is
    // answered with yes, the mode stays unknown.
    if (commMode_->isUnknownMode() && channel_) {
        if (channel_->isConnectedBTv2Device()) {
            commMode_->setCommModeCommMode("PS_onBTConnected:", EmvDevice3_CommMode_BTv2);
        } else if (channel_->isConnectedBTv4Device()) {
            commMode_->setCommModeCommMode("PS_onBTConnected:", EmvDevice3_CommMode_BTv4);
        }
    }
    const Value firmware = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_FirmwareVersion);
    if (firmware.is_string() && !firmware.get<std::string>().empty())
        dict.values["firmwareVersion"] = firmware;
    raise(EmvDevice3_UnifiedEvent::PS_onBTConnected, std::move(dict));
}

void EmvDevice3_MainController::PS_onAudioPlugged(EmvDevice3_EventDict dict) {
    resetAfterAudioPluggedAndUnplugged();
    stopAudioInBackgroundAndResetState();
    record_->otaRelay().updateConnectionStatus(Value{{"status", "onAudioPlugged"}});
    // Only the event depends on detectDeviceChange. The resets and the status for the OTA relay
    // have run by now in either case.
    if (detectDeviceChange()) raise(EmvDevice3_UnifiedEvent::PS_onAudioPlugged, std::move(dict));
}

void EmvDevice3_MainController::PS_onAudioUnplugged(EmvDevice3_EventDict dict) {
    resetAfterAudioPluggedAndUnplugged();
    stopAudioInBackgroundAndResetState();
    record_->otaRelay().updateConnectionStatus(Value{{"status", "onAudioUnplugged"}});
    // Pulling the audio plug ends the OTA work only when audio is the current link; in another
    // mode this line leaves it alone.
    if (commMode_->isAudioMode()) instantStopOtaController();
    if (detectDeviceChange()) raise(EmvDevice3_UnifiedEvent::PS_onAudioUnplugged, std::move(dict));
}

// Brings the controller back to having no link: unknown mode, uninitialised state and an empty
// device information dictionary. Anything a caller wants to keep in that dictionary has to be
// written after this call.
void EmvDevice3_MainController::resetAfterBTDisconnected() {
    ResetTimerAndResetTempData();
    if (channel_) channel_->clearFoundPeripherals();
    commMode_->setCommModeCommMode("resetAfterBTDisconnected", EmvDevice3_CommMode_Unknown);
    updateControllerStateNewState("resetAfterBTDisconnected",
                                  EmvDevice3_MainControllerState_CommLinkUninitialized);
    switchAPITo_EmvDevice();
    record_->clearCurrDeviceInfoDictionary();
    instantStopOtaController();
}

void EmvDevice3_MainController::PS_onBTDisconnectedIsResetCallFrom(EmvDevice3_EventDict dict, bool isReset,
                                                                   std::string_view) {
    // Named here because the delayed callback is given the dictionary alone, without the event.
    dict.nameAs(EmvDevice3_UnifiedEvent::PS_onBTDisconnected);
    clearBLEAutoConfigDictionary();
    session_->clearSessionTokenData("PS_onBTDisconnected:isReset:callFrom:");
    if (isReset) resetAfterBTDisconnected();
    commMode_->setCommModeCommMode("PS_onBTDisconnected", EmvDevice3_CommMode_Unknown);
    // Must follow the reset, which empties this dictionary; written earlier, the entry would be
    // lost.
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted, false);
    // While the link is being recovered the disconnection is not reported.
    reportBTDisconnectionLater(std::move(dict), !BTConnectionRecovery_GetIsEnabled());
}

// Differs from the general disconnection in two ways: the BLE auto configuration is left as it is,
// and the loss is reported even while connection recovery is enabled.
void EmvDevice3_MainController::PS_onBTv4DisconnectedIsResetCallFrom(EmvDevice3_EventDict dict, bool isReset,
                                                                     std::string_view) {
    dict.nameAs(EmvDevice3_UnifiedEvent::PS_onBTv4Disconnected);
    session_->clearSessionTokenData("PS_onBTv4Disconnected:isReset:callFrom:");
    if (isReset) resetAfterBTDisconnected();
    commMode_->setCommModeCommMode("PS_onBTv4Disconnected", EmvDevice3_CommMode_Unknown);
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted, false);
    reportBTDisconnectionLater(std::move(dict), true);
}

void EmvDevice3_MainController::reportBTDisconnectionLater(EmvDevice3_EventDict dict, bool report) {
    // Called even when nothing will be reported, because the loss may also hand back a connect
    // that was held and has to be posted below.
    EmvDevice3_LinkSession::Loss loss = linkSession_.linkLost();
    // The delayed report must not keep the controller alive; if it is gone when the delay ends,
    // the report is dropped.
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    if (report) {
        // Suppose the lost link had session 5: one second later the report runs only if the link
        // session still accepts 5, and otherwise runInSession logs it and drops it.
        vplatform::MainQueue::shared()->postAfter(
            vplatform::secondsToDuration(kDisconnectReportDelaySeconds),
            [weak, session = loss.session, dict = std::move(dict)] {
                // The inner lambda captures by reference, so runIn has to be done with the work
                // before it returns.
                if (auto self = weak.lock())
                    self->runInSession(
                        session, [&] { self->TriggerCallback_onEmvDeviceGenericCallback_withDelay(dict); });
            });
    }
    // Made from the main queue, after the reset the loss brought has run.
    if (loss.heldConnect) vplatform::MainQueue::shared()->post(std::move(loss.heldConnect));
}

void EmvDevice3_MainController::runInSession(std::uint64_t session, const std::function<void()>& work) {
    // The app asked for a new connection since, or another owner took the controller: it would take
    // what was meant for the earlier link (an answer, the report of its loss) for its own.
    if (!linkSession_.runIn(session, work))
        vplatform::log(vplatform::LogLevel::Debug, emv3_main::kLogTag,
                       "event of an earlier link not reported");
}

void EmvDevice3_MainController::PS_onUsbConnected(EmvDevice3_EventDict dict) {
    stopTimerInAllThread();
    updateControllerStateNewState("PS_onUsbConnected:", EmvDevice3_MainControllerState_Idle);
    raise(EmvDevice3_UnifiedEvent::PS_onUsbConnected, std::move(dict));
}

void EmvDevice3_MainController::PS_onUsbDisconnected(EmvDevice3_EventDict dict) {
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted, false);
    raise(EmvDevice3_UnifiedEvent::PS_onUsbDisconnected, std::move(dict));
}

void EmvDevice3_MainController::PS_onSessionError(EmvDevice3_EventDict dict) {
    dict.nameAs(EmvDevice3_UnifiedEvent::PS_onSessionError);
    session_->clearSessionTokenData("PS_onSessionError:");
    // The session token is cleared even in unknown mode, but without a link neither the callback
    // nor the OTA relay hears of the error.
    if (commMode_->isUnknownMode()) return;
    // Both values are copied out before the dictionary is moved into the callback. The has check
    // comes first because indexing a missing key would add it to the dictionary.
    const Value value = ch3_value::has(dict.values, emv3_key::kEmvDevice3_Wrapper_EnumValue1)
                            ? dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1]
                            : Value();
    const Value text = ch3_value::has(dict.values, emv3_key::kEmvDevice3_Wrapper_StringData1)
                           ? dict.values[emv3_key::kEmvDevice3_Wrapper_StringData1]
                           : Value();
    TriggerCallback_onEmvDeviceGenericCallback(std::move(dict));
    stopAudioAutomaticallyInBackground();
    // A missing value ends the dictionary at that point.
    Value error = Value::object();
    // An error value of 3 without text gives {"KespaSessionError": 3}. Text without an error value
    // gives an empty object, which is still handed to the relay.
    if (!value.is_null()) {
        error["KespaSessionError"] = value;
        if (!text.is_null()) error["errorMessage"] = text;
    }
    record_->otaRelay().handleSessionError(error);
}

void EmvDevice3_MainController::PS_onReturnReadTerminalSettingResult_OldProtocolTagValue(
    std::int32_t status, const std::string& tagValue) {
    // The tag is taken from the shared input option, not from the answer, so the option must still
    // hold the tag of the read being answered.
    const std::string tag = EmvDevice3_InputOption::sharedInstance()->readTerminalSetting_inputTag();
    Value entry = Value::object();
    // The type of the entry tells the two outcomes apart: tag "9F35" with value "22" gives
    // {"9F35": "22"} on success, while any other status stores the status number under the tag.
    if (status == EmvDevice3_GlobalEnum_TerminalSettingStatus_Success) {
        entry[tag] = tagValue;
    } else {
        entry[tag] = status;
    }
    EmvDevice3_EventDict dict;
    dict.values[emv3_key::kEmvDevice3_Wrapper_DictData] = std::move(entry);
    PS_onReturnReadTerminalSettingResult(std::move(dict));
}

// Resets three entries and leaves the others in place. IsWithoutResponseWorking goes back to true,
// not false, so a new link starts out with it assumed to work.
void EmvDevice3_MainController::clearBLEAutoConfigDictionary() {
    record_->with([](auto& f) {
        f.BLEAutoConfigDictionary[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsStarted] = false;
        f.BLEAutoConfigDictionary[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning] = false;
        f.BLEAutoConfigDictionary[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking] =
            true;
    });
}

}  // namespace draviton
