#pragma once

// The chip card answers of the current protocol, decoded: power on and off, a command APDU's response,
// and the Tarmu exchange, whose batch is answered one item at a time (each answer sends the next item;
// the last raises the batch's result).

#include <cstdint>
#include <memory>
#include <span>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

namespace emv3_icc {
// The two forms of a command APDU: with its length, or padded (PKCS#7) by the reader.
inline constexpr std::int64_t kModeWithLength = 5;
inline constexpr std::int64_t kModePkcs7 = 6;
}  // namespace emv3_icc

class EmvDevice3_IccAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // Sends the next item of the Tarmu batch held in the command state record.
        virtual void sendNextTarmuBatchItem() = 0;
    };

    EmvDevice3_IccAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_IccAnswers>> rows();

    void powerOnResult(const Value& tlv);
    void powerOffResult(const Value& tlv);
    void apduResult(const Value& tlv);
    void tarmuExchangeResult(const Value& tlv);

  private:
    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
