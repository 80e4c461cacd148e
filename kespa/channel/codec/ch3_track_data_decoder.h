#pragma once

// Decodes the card-data packets a reader sends after a swipe (the first byte names one of eleven
// formats) into a dictionary of card fields. Formats 0x60 and 0x65 are decrypted with the channel
// layer's fixed Triple-DES key (a setting). Stateless apart from the project code, which decides how
// format 0x61 reads its message; the decoder never reads past a packet's end.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kespa/channel/ch3_project_profile.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_TrackDataDecoder {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;
    using Value = vplatform::Value;

    // The project code of the calling protocol: the current protocol's final message is hex text, the
    // old protocols' a TLV list.
    explicit CH3_TrackDataDecoder(std::int32_t BBProjectCode = CH3_Project_Current)
        : BBProjectCode_(BBProjectCode) {}
    std::int32_t BBProjectCode() const { return BBProjectCode_; }
    void setBBProjectCode(std::int32_t code) { BBProjectCode_ = code; }

    // The card fields; {Error: "CRCError" | "CardDataLengthNotMatch 1" | "CardDataLengthNotMatch 2"} on a
    // checksum or length failure; nothing for an unsupported (or missing) format byte.
    std::optional<Value> decodeTrackDataPacketFormat(ByteView packet) const;
    Value decodeTrackDataPacketFormat_0x65(ByteView packet) const;
    // One-byte tags and one-byte lengths into {tag hex: value hex}.
    static Value decodeTlv_FID65_CSwiper(ByteView data);

    // Triple-DES CBC (zero IV) under the fixed track-data key: decrypt hex text, decrypt bytes, encrypt
    // bytes. Empty when the input is not whole blocks.
    static Bytes getTempData1(std::string_view hex);
    static Bytes getTempData2(ByteView data);
    static Bytes getTempData3(ByteView data);

  private:
    std::int32_t BBProjectCode_;
};

}  // namespace draviton
