#pragma once

// The PIN answers of the current protocol, decoded: the reader's PIN request and its acknowledgement
// of a PIN entry (both say where the PIN is typed), the PIN entry result, and the results of PIN and
// data encryption. Each becomes a unified event through the controller's event sink. PIN blocks, keys
// and KSNs go into the events only, never into a log.

#include <cstdint>
#include <span>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_PinAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // Where the PIN is typed when the reader does not say: the product's own default.
        virtual std::int32_t defaultPinEntryKeySource() const = 0;
    };

    explicit EmvDevice3_PinAnswers(Host& host);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_PinAnswers>> rows();

    void pinRequest(const Value& tlv);
    void pinEntryResult(const Value& tlv);
    void encryptPinResult(const Value& tlv);
    void encryptDataResult(const Value& tlv);

  private:
    Host& host_;
};

}  // namespace draviton
