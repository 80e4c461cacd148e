#pragma once

// The card answers of the current protocol, decoded: the reader's card request (0x023E), its
// acknowledgement of a card check (0x0101), the check-card result with the card data of its track
// packet (0x0102) and the generic-cancel result (0x0011). Each becomes a unified event through the
// controller's event sink; the decoder holds no state of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kespa/channel/codec/ch3_track_data_decoder.h"
#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

namespace emv3_card {
// The reader's check-card mode code (DF0E) of a global mode, and back; none outside the table.
std::optional<std::uint8_t> codeOfMode(std::int64_t mode);
std::optional<std::int64_t> modeOfCode(std::string_view hex);
// The DF0E item of the input's "checkCardMode" (swipe or insert, 03, when absent or unknown).
vplatform::Bytes checkCardModeData(const vplatform::Value& input);
// The input names `mode` as its "checkCardMode".
bool isCheckCardMode(std::int64_t mode, const vplatform::Value& input);
}  // namespace emv3_card

class EmvDevice3_CardAnswers {
  public:
    using Value = vplatform::Value;

    // What these answers need of the controller besides its events.
    class Host : public virtual EmvDevice3_EventSink {
      public:
        // The answer ended the reader's transaction (DF8221 01): timers, command data and the preset
        // amount go.
        virtual void endTransactionIfLast(const Value& tlv) = 0;
        // The reader waits for the card now: its result is awaited for `seconds`.
        virtual void awaitCardResultFor(double seconds) = 0;
    };

    // `trackDecoder` reads the card-data packet of a swipe result.
    EmvDevice3_CardAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record,
                           CH3_TrackDataDecoder trackDecoder = CH3_TrackDataDecoder());

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_CardAnswers>> rows();

    void cardRequest(const Value& tlv);
    void checkCardAcknowledgement(const Value& tlv);
    void checkCardResult(const Value& frameTlv);
    void genericCancelResult(const Value& tlv);

  private:
    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
    const CH3_TrackDataDecoder trackDecoder_;
};

}  // namespace draviton
