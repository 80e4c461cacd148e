/*
 * Keeps the selected link mode as one atomic number and decides from it whether a command or a
 * Bluetooth operation may go ahead. The checks read the mode without a lock. A refusal goes
 * through triggerOnErrorErrorMessageCallFrom to the weakly held delegate, on the caller's thread,
 * before the check returns false. One mutex guards the shared instance and another, inside each
 * object, guards its delegate.
 */
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"

#include <utility>

namespace draviton {

namespace {
std::mutex gSharedCommModeControllerMutex;
// The holder is allocated on first use and is not deleted, so it stays usable during static
// destruction. Callers hold gSharedCommModeControllerMutex.
std::shared_ptr<EmvDevice3_CommModeController>& gSharedCommModeController() {
    static auto* made = new std::shared_ptr<EmvDevice3_CommModeController>;
    return *made;
}
}  // namespace

std::shared_ptr<EmvDevice3_CommModeController> EmvDevice3_CommModeController::sharedController() {
    std::lock_guard lock(gSharedCommModeControllerMutex);
    if (!gSharedCommModeController())
        gSharedCommModeController() = std::make_shared<EmvDevice3_CommModeController>();
    return gSharedCommModeController();
}

void EmvDevice3_CommModeController::resetForTesting() {
    std::lock_guard lock(gSharedCommModeControllerMutex);
    // Drops only this reference: code that kept the old pointer goes on using the old object and
    // its mode.
    gSharedCommModeController().reset();
}

void EmvDevice3_CommModeController::setDelegate(
    std::weak_ptr<EmvDevice3_CommModeControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void EmvDevice3_CommModeController::setCommModeCommMode(std::string_view, std::int32_t mode) {
    // The number is stored unchecked; 9, for example, would later take the default branch of the
    // command gate.
    objCommunicationMode_.store(mode);
}

bool EmvDevice3_CommModeController::isPassCommModeChecking_isAllowToSendCommand(
    const std::function<bool()>& microphoneAllowed) {
    switch (getCurrentCommMode()) {
        case EmvDevice3_CommMode_Audio:
            // An empty function counts as allowed; calling it would throw std::bad_function_call.
            if (microphoneAllowed && !microphoneAllowed()) {
                triggerOnErrorErrorMessageCallFrom(
                    EmvDevice3_GlobalEnum_ErrorType_AudioRecordingPermissionDenied,
                    "ErrorType_AudioRecordingPermissionDenied",
                    "isPassCommModeChecking_isAllowToSendCommand");
                return false;
            }
            return true;
        case EmvDevice3_CommMode_BTv2:
        case EmvDevice3_CommMode_BTv4:
        case EmvDevice3_CommMode_Usb:
            return true;
        default:
            triggerOnErrorErrorMessageCallFrom(EmvDevice3_GlobalEnum_ErrorType_CommLinkUninitialized,
                                               "ErrorType_CommLinkUninitialized",
                                               "isPassCommModeChecking_isAllowToSendCommand");
            return false;
    }
}

bool EmvDevice3_CommModeController::isValidMode_AutoSelectBT(std::string_view callFrom) {
    // Unknown mode passes this check, unlike the command gate, which refuses it.
    if (isAudioMode()) {
        triggerOnErrorErrorMessageCallFrom(EmvDevice3_GlobalEnum_ErrorType_InvalidFunctionInAudioMode,
                                           "ErrorType_InvalidFunctionInAudioMode", callFrom);
        return false;
    }
    if (isUsbMode()) {
        // The error type is the general one, so the message text is what names USB as the cause.
        triggerOnErrorErrorMessageCallFrom(EmvDevice3_GlobalEnum_ErrorType_IllegalStateException,
                                           "ErrorType_InvalidFunctionInUsbMode", callFrom);
        return false;
    }
    return true;
}

void EmvDevice3_CommModeController::triggerOnErrorErrorMessageCallFrom(std::int32_t errorType,
                                                                       const std::string& message,
                                                                       std::string_view) {
    std::shared_ptr<EmvDevice3_CommModeControllerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // Promoted under the lock and called after it, so the delegate stays alive during the call
        // and may call setDelegate without deadlock.
        delegate = delegate_.lock();
    }
    if (delegate) delegate->onCommModeControllerReturnErrorErrorMessage(errorType, message);
}

}  // namespace draviton
