#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/ber_tlv.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/codec/tlv_data_object.h"

namespace vendamo {

// Reads BER-TLV items out of raw buffers, one level deep. Every reader is bounded by the span it is
// given: an item whose declared length runs past the end ends the walk, and nothing past the end is
// ever read.
class TlvUtils {
  public:
    using ByteView = vplatform::ByteView;

    // How every reader here takes lengths: long forms of up to four bytes, 0x80 as length 0.
    static constexpr vplatform::ber::Rules kItemRules{4, true, 0, -1};

    // The tag at the start of `bytes` as lower-case hexadecimal ("9f02"); `numBytes` receives its
    // byte count. A tag cut short by the end of the span yields the bytes that are there.
    static std::string getTagNumBytes(ByteView bytes, int* numBytes);
    // The length at the start of `bytes`; `numBytes` receives the count of length bytes. A length of
    // more than four bytes, one beyond 2^31 - 1, or one cut short gives -1.
    static std::int32_t getLengthNumBytes(ByteView bytes, int* numBytes);

    static std::string bytesToHexLength(ByteView bytes);
    // Two text characters per byte; an odd count gives nothing, and a pair that is not hexadecimal
    // gives the byte 0.
    static std::optional<vplatform::Bytes> hexToBytes(std::string_view hex);
    static std::uint8_t asciiToHexChar2(char high, char low);

    static std::vector<std::shared_ptr<CEXIccTag>> extractIccTagsSize(ByteView bytes);
    static std::vector<std::shared_ptr<CEXIccTag>> extractIccTagsAndTagValuesSizeDataObjects(
        ByteView bytes, std::map<std::string, vplatform::Bytes>* dataObjects);
    static std::map<std::string, vplatform::Bytes> extractTagValuesSize(ByteView bytes);
    static std::vector<TlvDataObject> extractTlvDataObjectsSize(ByteView bytes);

    // BER length bytes: one byte below 128, then 0x81, 0x82, 0x83 or 0x84 and the length big-endian.
    static vplatform::Bytes lenghToBytes(std::uint32_t length);
    // The encoded item of an ICC tag record whose tag is "0x" + hex digits and value hex text.
    static vplatform::Bytes tagToDataObject(const CEXIccTag& tag);
};

}  // namespace vendamo
