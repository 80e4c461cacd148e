#pragma once

// The firmware update's answers of the current protocol: relayed whole to the app's update controller
// on the decoding thread. The app hears no event of them, so the relay reports nothing to the
// controller's event sink.

#include <memory>
#include <span>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

class EmvDevice3_FirmwareRelayAnswers {
  public:
    using Value = vplatform::Value;

    // The update controller is the one the command state record holds when the answer arrives.
    explicit EmvDevice3_FirmwareRelayAnswers(std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_FirmwareRelayAnswers>> rows();

    void updateResult(const Value& tlv);

  private:
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
