#pragma once

// The key answers of the current protocol, decoded: session key and key block injection, key exchange,
// master key injection (the four steps of a wrapped set, each answer sending the next step), its
// disabling, and the integrity check. Keys and key data go into the events only, never into a log.

#include <cstddef>
#include <memory>
#include <span>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

class EmvDevice3_KeyAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // The data of the answer being decoded, read as a whole.
        virtual vplatform::Bytes receivedAnswerData() const = 0;
        // Sends step `step` (0 to 3) of a master key injection with the wrapped set.
        virtual void sendInjectionStep(std::size_t step, const Value& wrappedSet) = 0;
    };

    EmvDevice3_KeyAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_KeyAnswers>> rows();

    void sessionKeyResult(const Value& tlv);
    // Key block injection and key exchange: the reader's data whatever the outcome.
    void opaqueResult(EmvDevice3_UnifiedEvent event, const Value& tlv);
    // Master key with KCV and its disabling: DE 00 or the reader's message.
    void strictResult(EmvDevice3_UnifiedEvent event, const Value& tlv);
    void integrityCheckResult(const Value& tlv);
    // The answer to injection step `step` (0 to 2): the next step, or the failure.
    void injectionStepResult(std::size_t step);
    void keyBundleResult();

  private:
    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
