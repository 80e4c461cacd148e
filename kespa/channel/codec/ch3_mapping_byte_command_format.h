#pragma once

// The legacy protocols' bit-map command format: a header counts the map bytes that follow, each map
// bit says whether the field of a fixed list is present, and the present fields follow without
// separators. These are the channel controller's build and decode operations.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_MappingByteCommandFormat {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;
    using Value = vplatform::Value;

    static constexpr std::size_t kMaxEntries = 40;  // five map bytes

    // 0x10, the header (0x10 when an acknowledgement is required, ORed with the map-byte count), every
    // counted map byte (zero ones too), then the present fields. Entries are binary (appended as they
    // are) or hex text; an empty entry, or one of another kind, is absent. Null or an empty list gives
    // 10 01 00. More than 40 entries cannot be mapped: logged, and the result is empty.
    static Bytes buildMappingByteCommandFormatIsRequireAck(const Value& fields, bool isRequireAck);

    // {isRequireAck, key: field hex...} from a payload that starts at the header; `dataKeyAndLengthArray`
    // is an array of one-entry dictionaries {key: length}, -1 for a field led by its own length byte.
    // Nothing for input shorter than 2 bytes. The walk stops at a field that runs past the end.
    static std::optional<Value> decodeMappingByteCommandFormatDataKeyAndLengthArray(
        ByteView payload, const Value& dataKeyAndLengthArray);
};

}  // namespace draviton
