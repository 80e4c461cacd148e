#pragma once

// Decoders of the pad's answers. Every decoder takes a response payload (status, length, data) and
// reads only inside it: a template shorter than its declared length decodes to nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/ber_tlv.h"
#include "platform/core/bytes.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/pinpad-drivers/bluepad50_commands.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"

namespace vendamo {

using Bluepad50IccTags = std::vector<std::shared_ptr<CEXIccTag>>;

class Bluepad50Responses {
  public:
    static constexpr std::uint8_t kErrorStatus = 0x9F;

    static bool isError(vplatform::ByteView payload) {
        return !payload.empty() && payload[0] == kErrorStatus;
    }
    // The device error byte of an error payload.
    static std::optional<std::uint8_t> errorByte(vplatform::ByteView payload) {
        return isError(payload) && payload.size() > 1 ? std::optional<std::uint8_t>(payload[1])
                                                      : std::nullopt;
    }
    static std::optional<std::uint8_t> templateTag(vplatform::ByteView payload) {
        return payload.size() > 4 ? std::optional<std::uint8_t>(payload[4]) : std::nullopt;
    }

    // Tag values of the first TLV object's content; empty when there is none or it is cut short.
    static Bluepad50TagValues getE1Template(vplatform::ByteView payload);
    static Bluepad50TagValues processGetInformationResponse(vplatform::ByteView payload) {
        return getE1Template(payload);
    }
    static Bluepad50TagValues processUnsolicitedResponse(vplatform::ByteView payload) {
        return getE1Template(payload);
    }
    // The pad's clock; a date of three bytes is read as a year of this century.
    static std::optional<Bluepad50DateTime> processGetDateTimeResponse(vplatform::ByteView payload);
    // ICC tags of an E2, E3 or E4 template; nothing when the template runs past the payload.
    static std::optional<Bluepad50IccTags> processIccTagsTemplate(vplatform::ByteView payload);
    static std::optional<Bluepad50IccTags> processIccTagsTemplateData(vplatform::ByteView payload,
                                                                      Bluepad50TagValues* values);
    static std::optional<std::uint8_t> processKeyStatusResponse(vplatform::ByteView payload);
    // The content of an E2, E3 or E4 template, in place; nothing when it runs past the payload.
    static std::optional<vplatform::ByteView> templateContent(vplatform::ByteView payload);
    // Calls f(tag, value) for each item of a template's content, in place; false when an item is cut
    // short or malformed (the items before it have been seen).
    template <typename F>
    static bool forEachItem(vplatform::ByteView content, F&& f) {
        vplatform::ber::Reader reader(content);
        vplatform::ber::Item item;
        vplatform::ber::Status status;
        while ((status = reader.next(item)) == vplatform::ber::Status::Item) f(item.tag, item.value);
        return status == vplatform::ber::Status::End;
    }

    // Gratuity in minor units: the first four "c1" bytes, big-endian; nothing for fewer.
    static std::optional<std::uint32_t> processGratuityResponse(vplatform::ByteView payload);
};

}  // namespace vendamo
