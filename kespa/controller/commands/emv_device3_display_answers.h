#pragma once

// The display answers of the current protocol, decoded: the reader's acknowledgement and result of a
// prompt, the account selection's acknowledgement and result, and the LED result. Each becomes a
// unified event through the controller's event sink; the decoder needs nothing else of the controller.

#include <cstdint>
#include <span>
#include <string>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_DisplayAnswers {
  public:
    using Value = vplatform::Value;
    using Host = EmvDevice3_EventSink;

    explicit EmvDevice3_DisplayAnswers(Host& host);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_DisplayAnswers>> rows();

    void promptAcknowledgement(const Value& tlv);
    void promptResult(const Value& tlv);
    void accountSelectionAcknowledgement(const Value& tlv);
    void accountSelectionResult(const Value& tlv);
    void ledResult(const Value& tlv);

  private:
    void raiseErrorLater(std::int32_t type, std::string message);

    Host& host_;
};

}  // namespace draviton
