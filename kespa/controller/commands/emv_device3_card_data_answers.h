#pragma once

// The answers to reading a card, or the cardholder, outside a payment, decoded: the card's EMV data (or
// only its number, when that was asked), the balance, the transaction and load logs (one answer per
// record, then one without), and the phone number typed on the keypad. A card number read here never
// reaches a log.

#include <memory>
#include <span>
#include <string_view>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

class EmvDevice3_CardDataAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // Another record of a log is awaited for `seconds`; `answerName` names the log's answer.
        virtual void awaitNextLogRecord(double seconds, std::string_view answerName) = 0;
    };

    EmvDevice3_CardDataAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_CardDataAnswers>> rows();

    void cardDataResult(const Value& tlv);
    void balanceResult(const Value& tlv);
    void logResult(const Value& tlv, bool isLoadLog);
    void phoneNumberResult(const Value& tlv);

  private:
    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
