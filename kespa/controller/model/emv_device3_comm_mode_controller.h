#pragma once

// The communication-mode record: which link carries the reader (0 Unknown, 1 Audio, 2 BTv2, 3 BTv4,
// 4 USB) and the link part of the command gate. Thread-safe; the delegate is not retained and is
// called without any lock held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton {

class EmvDevice3_CommModeControllerDelegate {
  public:
    virtual ~EmvDevice3_CommModeControllerDelegate() = default;
    virtual void onCommModeControllerReturnErrorErrorMessage(std::int32_t errorType,
                                                             const std::string& message) = 0;
};

class EmvDevice3_CommModeController {
  public:
    static std::shared_ptr<EmvDevice3_CommModeController> sharedController();
    static void resetForTesting();

    void setDelegate(std::weak_ptr<EmvDevice3_CommModeControllerDelegate> delegate);

    // The caller name is informational only.
    void setCommModeCommMode(std::string_view callFrom, std::int32_t mode);
    std::int32_t getCurrentCommMode() const { return objCommunicationMode_.load(); }
    bool isUnknownMode() const { return getCurrentCommMode() == EmvDevice3_CommMode_Unknown; }
    bool isAudioMode() const { return getCurrentCommMode() == EmvDevice3_CommMode_Audio; }
    bool isBTv2Mode() const { return getCurrentCommMode() == EmvDevice3_CommMode_BTv2; }
    bool isBTv4Mode() const { return getCurrentCommMode() == EmvDevice3_CommMode_BTv4; }
    bool isUsbMode() const { return getCurrentCommMode() == EmvDevice3_CommMode_Usb; }

    // The link part of the command gate. Audio needs the microphone (error 80 otherwise); Bluetooth
    // and USB pass; Unknown is refused with 58. Refusals are reported through the delegate.
    // `microphoneAllowed` answers for the audio link when asked.
    bool isPassCommModeChecking_isAllowToSendCommand(const std::function<bool()>& microphoneAllowed);

    // Bluetooth operations are refused in mode Audio (71) and USB (57), reported through the delegate.
    bool isValidMode_AutoSelectBT(std::string_view callFrom);
    bool isValidMode_BTv2(std::string_view callFrom) { return isValidMode_AutoSelectBT(callFrom); }
    bool isValidMode_BTv4(std::string_view callFrom) { return isValidMode_AutoSelectBT(callFrom); }

    void triggerOnErrorErrorMessageCallFrom(std::int32_t errorType, const std::string& message,
                                            std::string_view callFrom);

  private:
    std::atomic<std::int32_t> objCommunicationMode_{EmvDevice3_CommMode_Unknown};
    mutable std::mutex mutex_;  // guards delegate_
    std::weak_ptr<EmvDevice3_CommModeControllerDelegate> delegate_;
};

}  // namespace draviton
