#pragma once

// The receipt print session's answers of the current protocol, decoded: the reader's acknowledgement of
// print mode, its request for a receipt or for one 512-byte piece of it (the piece is sent from the
// pieces held in the command state record), the print result and the end of the session.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

namespace emv3_print {
// The key of the receipt's pieces in the record's printer command data.
inline constexpr const char* kPiecesKey = "Printer_xByteDataStringArray";
// The printer status of the reader's DF52.
std::int32_t printerStatusOf(std::string_view df52);
}  // namespace emv3_print

class EmvDevice3_PrintAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // Sends one piece of the receipt: {NSDataData: the piece, IntValue1: its index, IntValue2: the
        // last index}.
        virtual void sendPrintPiece(const Value& piece) = 0;
    };

    EmvDevice3_PrintAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_PrintAnswers>> rows();

    void printModeAcknowledgement(const Value& tlv);
    void printDataRequest(const Value& tlv);
    void printResult(const Value& tlv);
    void printDataEnd(const Value& tlv);

  private:
    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
