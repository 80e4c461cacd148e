#pragma once

// The EMV transaction's answers of the current protocol, decoded: the reader's side of the dialogue it
// leads (display texts, terminal time, application choice, identity check, final confirmation, PAN
// confirmation, online data, transaction result) and the amount answers. Each becomes a unified event
// through the controller's event sink.

#include <memory>
#include <span>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

class EmvDevice3_EmvAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // The answer ended the reader's transaction (DF8221 01): timers, command data and the preset
        // amount go.
        virtual void endTransactionIfLast(const Value& tlv) = 0;
    };

    EmvDevice3_EmvAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_EmvAnswers>> rows();

    void startEmvAcknowledgement(const Value& tlv);
    void displayTextRequest(const Value& tlv);
    void selectApplicationRequest(const Value& tlv);
    void verifyIDRequest(const Value& tlv);
    void largeEmvData(const Value& tlv);
    void transactionResult(const Value& tlv);
    void panConfirmResult(const Value& tlv);
    void setAmountRequest(const Value& tlv);
    void setAmountAcknowledgement(const Value& tlv);
    void enableAmountAcknowledgement(const Value& tlv);
    void amountResult(const Value& tlv);
    void amountConfirmResult(const Value& tlv);

  private:
    void raiseBare(EmvDevice3_UnifiedEvent event) { host_.raiseEventLater(event, {}); }

    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
