#pragma once

// The answers a decoder takes, as constant rows: the received name and the decoding of its TLV
// dictionary. The controller asks each decoder's rows in turn; a look-up compares names and allocates
// nothing.

#include <span>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

template <class Decoder>
struct EmvDevice3_AnswerRow {
    std::string_view name;
    void (*decode)(Decoder&, const vplatform::Value& tlv);
};

// Decodes `tlv` with the row named `name`; NO when no row holds the name.
template <class Decoder>
bool emv3DecodeByRow(std::span<const EmvDevice3_AnswerRow<Decoder>> rows, Decoder& decoder,
                     std::string_view name, const vplatform::Value& tlv) {
    for (const auto& row : rows) {
        if (row.name != name) continue;
        row.decode(decoder, tlv);
        return true;
    }
    return false;
}

// A row of an answer that carries nothing to decode (an acknowledgement the frame has answered).
template <class Decoder>
void emv3NothingToDecode(Decoder&, const vplatform::Value&) {}

}  // namespace draviton
