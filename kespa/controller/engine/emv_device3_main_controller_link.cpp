// The controller's side of the links: starting the audio link, presence questions, the Bluetooth
// start-up command, USB and raw printer data.

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_main_controller_constants.h"
#include "platform/accessory/accessory.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

// Sent unframed; the reader answers with its start-up message, after which the initialisation runs.
constexpr std::int32_t kPrinterBlockSize = 218;

}  // namespace

// More than a question: a refusal also reports an error under the caller's name. The checks run in
// order and the first match returns, so one call reports at most one error.
bool EmvDevice3_MainController::isValidMode_Audio(std::string_view callFrom) {
    const auto refuse = [&](std::int32_t type, const char* message) {
        commMode_->triggerOnErrorErrorMessageCallFrom(type, message, callFrom);
        return false;
    };
    if (bluetooth_->isMonitoringBTv2() || (channel_ && channel_->isConnectedBTv2Device()))
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv2Mode,
                      "ErrorType_InvalidFunctionInBTMode");
    // A v4 link counts as soon as it is being connected, so audio cannot start in the middle of an
    // attempt.
    if (bluetooth_->isMonitoringBTv4() || isConnectingBTv4Device() ||
        (channel_ && channel_->isConnectedBTv4Device()))
        return refuse(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInBTv4Mode,
                      "ErrorType_InvalidFunctionInBTMode");
    if (commMode_->isUsbMode())
        return refuse(EmvDevice3_GlobalEnum_ErrorType_IllegalStateException,
                      "ErrorType_InvalidFunctionInUsbMode");
    return true;
}

bool EmvDevice3_MainController::isValidMode_AutoSelectBT(std::string_view callFrom) {
    return commMode_->isValidMode_AutoSelectBT(callFrom);
}

bool EmvDevice3_MainController::startAudio() {
    if (!isValidMode_Audio("startAudio")) return false;
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_PreviousBatteryStatus,
        EmvDevice3_GlobalEnum_BatteryStatus_Normal);
    // Runs only after the mode check has passed, so a refused start leaves running scans
    // untouched.
    bluetooth_->stopScanBTv2(false);
    bluetooth_->stopScanBTv4(false);
    if (channel_) channel_->enableRestoreVolumeInBackground(true);
    // Set before the channel starts, so that whatever runs during the start already sees audio
    // mode. The failure path below takes it back to unknown.
    commMode_->setCommModeCommMode("startAudio", EmvDevice3_CommMode_Audio);
    if (channel_ && channel_->startCH3_GenericChannelController()) {
        // Audio may be started again while a command is waiting for its answer or a print is under
        // way; setting idle then would wipe out that state.
        const auto state = getEmvDevice3_MainControllerState();
        if (state != EmvDevice3_MainControllerState_WaitingForResponse &&
            state != EmvDevice3_MainControllerState_Printing)
            updateControllerStateNewState("startAudio", EmvDevice3_MainControllerState_Idle);
        return true;
    }
    // Reached when the channel refuses to start and also when there is no channel at all.
    updateControllerStateNewState("startAudio", EmvDevice3_MainControllerState_CommLinkUninitialized);
    commMode_->setCommModeCommMode("startAudio", EmvDevice3_CommMode_Unknown);
    return false;
}

// Asks only the link of the current mode: a plugged audio reader does not count while the mode is
// BTv2. In unknown mode the answer is false.
bool EmvDevice3_MainController::isDevicePresent() const {
    if (!channel_) return false;
    switch (getCurrentCommMode()) {
        case EmvDevice3_CommMode_Audio:
            return channel_->isDevicePresent();
        case EmvDevice3_CommMode_BTv2:
            return channel_->isConnectedBTv2Device();
        case EmvDevice3_CommMode_BTv4:
            return channel_->isConnectedBTv4Device();
        case EmvDevice3_CommMode_Usb:
            return CH3_GenericChannelController::isConnectedUsbDevice();
        default:
            return false;
    }
}

// Unlike isDevicePresent, this ignores the communication mode and looks at the audio side alone.
bool EmvDevice3_MainController::isAudioDevicePlugged() const {
    return channel_ && channel_->isDevicePresent();
}

bool EmvDevice3_MainController::isAllowMicrophoneUsage() const {
    return channel_ && channel_->isAllowMicrophoneUsage();
}

bool EmvDevice3_MainController::isInitSuccess() const {
    const Value v = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted);
    // The entry is missing after the device information has been cleared, and a missing or
    // non-boolean entry counts as not initialised.
    return v.is_boolean() && v.get<bool>();
}

void EmvDevice3_MainController::sendStartUpCommand() {
    run(EmvDevice3_Op::sendStartUpCommand, Value::object());
}

void EmvDevice3_MainController::connectUsb() {
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                                        "This function is for OS X/macOS platform only.");
}

void EmvDevice3_MainController::disconnectUsb() {
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                                        "This function is for macOS only.");
}

bool EmvDevice3_MainController::isSimplyPrintPro() const {
    if (!channel_ || !channel_->isConnectedBTv2Device()) return false;
    const auto accessory = channel_->getConnectedEAAccessory();
    // Either the model number or the manufacturer is enough for a match, but only on a connected
    // BTv2 accessory.
    return accessory && (accessory->modelNumber() == "SPR20" || accessory->manufacturer() == "ISSC");
}

void EmvDevice3_MainController::sendBT2DataWithoutCommandProtocol(const Value& input) {
    // Input that is not an object yields end(), so the next line returns before anything else is
    // read from it. A flag that is missing, not boolean or false ends the call without a log
    // entry.
    const auto flag = input.is_object() ? input.find("isSimplyPrintPro") : input.end();
    if (flag == input.end() || !flag->is_boolean() || !flag->get<bool>()) return;
    // Success here also proves that channel_ is set, which the send at the end relies on without a
    // check of its own.
    if (!isSimplyPrintPro()) {
        vplatform::log(vplatform::LogLevel::Warning, emv3_main::kLogTag,
                       "raw data refused: the connected accessory is not the printer");
        return;
    }
    const auto data = input.find("data");
    // Only a binary value is accepted; text, even hex text, is dropped silently and nothing is
    // sent.
    if (data == input.end() || !data->is_binary()) return;
    Value command = Value::object();
    command[ch3_key::isSendBT2DataWithoutCommandProtocol] = true;
    command[ch3_key::apiCommandID] = "sendBT2DataWithoutCommandProtocol";
    command[emv3_key::apiCommandName] = "sendBT2DataWithoutCommandProtocol";
    command[ch3_key::apiCommandData] = *data;
    command[ch3_key::BT2ChannelBlockSize] = kPrinterBlockSize;
    channel_->sendBTv2Data(command);
}

// Both enter the event handlers with an empty dictionary; detectDeviceChange decides there whether
// the event is raised.
void EmvDevice3_MainController::onDevicePlugged() { PS_onAudioPlugged({}); }
void EmvDevice3_MainController::onDeviceUnplugged() { PS_onAudioUnplugged({}); }

}  // namespace draviton
