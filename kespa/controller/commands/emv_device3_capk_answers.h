#pragma once

// The CA public key answers of the current protocol, decoded: the key list (gathered page by page over
// USB), a key's detail, a slot's location, a store, and the EMV report list and report. A location
// found for a removal is not reported: the removal goes on by storing a dummy key in that slot.

#include <memory>
#include <span>

#include "kespa/controller/commands/capk.h"
#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

class EmvDevice3_CapkAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // The data of the answer being decoded, read as a whole.
        virtual vplatform::Bytes receivedAnswerData() const = 0;
        virtual bool isUsbLink() const = 0;
        // Asks for the page of the key list that starts at slot `startLocation` (hex text).
        virtual void askCapkListPage(const char* startLocation) = 0;
        virtual bool isRemovingCAPK() const = 0;
        virtual void endRemoveCAPK() = 0;
        // The store that ends a removal: `dummy` in the slot found.
        virtual void storeRemovalKey(const std::shared_ptr<CAPK>& dummy) = 0;
    };

    EmvDevice3_CapkAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_CapkAnswers>> rows();

    void listResult(const Value& tlv);
    void detailResult(const Value& tlv);
    void locationResult(const Value& tlv);
    void storeResult(const Value& tlv);
    void reportListResult(const Value& tlv);
    void reportResult(const Value& tlv);

  private:
    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
