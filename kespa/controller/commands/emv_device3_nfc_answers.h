#pragma once

// The NFC answers of the current protocol, decoded: the detection result, the data exchange result and
// the VAS result. Each becomes a unified event through the controller's event sink; a card-removed
// report the reader repeats is heard once.

#include <span>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_NfcAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // The payload being decoded repeats the previous one exactly.
        virtual bool isRepeatedAnswer() const = 0;
    };

    explicit EmvDevice3_NfcAnswers(Host& host);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_NfcAnswers>> rows();

    void detectCardResult(const Value& tlv);
    void dataExchangeResult(const Value& tlv);
    void vasResult(const Value& tlv);

  private:
    Host& host_;
};

}  // namespace draviton
