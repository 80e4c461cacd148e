/*
 * Turns answer payloads into typed values. Simple answers go through getE1Template, which opens
 * the first TLV object and reads its tags; outcome templates go through iccTemplateContent, which
 * checks the declared length itself. A required field that is missing or too short gives an empty
 * result rather than a partial one.
 */
#include "tillora/pinpad-drivers/bluepad50_responses.h"

#include "platform/core/ber_tlv.h"
#include "tillora/codec/tlv_utils.h"

namespace vendamo {

namespace {

constexpr std::size_t kHeader = 4;  // status and length

// The content of the first TLV object after the header, or nothing.
std::optional<vplatform::ByteView> firstObjectValue(vplatform::ByteView payload) {
    // A payload of just the header is a valid answer without data, so it gives nothing rather than
    // an empty object.
    if (payload.size() <= kHeader) return std::nullopt;
    vplatform::ber::Reader reader(payload.subspan(kHeader));
    vplatform::ber::Item item;
    if (reader.next(item) != vplatform::ber::Status::Item) return std::nullopt;
    return item.value;
}

// Packed two-digit fields: nothing for a nibble that is not a decimal digit.
std::optional<int> packedNumber(vplatform::ByteView bytes) {
    int n = 0;
    for (const std::uint8_t b : bytes) {
        if ((b >> 4) > 9 || (b & 0x0F) > 9) return std::nullopt;
        // Each byte adds two decimal digits: 0x24 0x03 0x05 becomes 240305.
        n = n * 100 + (b >> 4) * 10 + (b & 0x0F);
    }
    return n;
}

std::optional<vplatform::ByteView> iccTemplateContent(vplatform::ByteView payload) {
    // One tag byte is assumed after the header, so at least one length byte must follow it.
    if (payload.size() <= kHeader + 1) return std::nullopt;
    std::size_t length = 0;
    std::size_t field = 0;
    const vplatform::ByteView rest = payload.subspan(kHeader + 1);
    if (vplatform::ber::readLength(rest, vplatform::ber::Rules{}, length, field) !=
        vplatform::ber::Status::Item)
        return std::nullopt;
    // Subtracting the length field's own size from what is there, instead of adding it to length,
    // keeps a huge declared length from wrapping round.
    if (length > rest.size() - field) return std::nullopt;
    return rest.subspan(field, length);
}

}  // namespace

Bluepad50TagValues Bluepad50Responses::getE1Template(vplatform::ByteView payload) {
    const auto content = firstObjectValue(payload);
    return content ? Bluepad50TagValues::read(*content) : Bluepad50TagValues{};
}

std::optional<Bluepad50DateTime> Bluepad50Responses::processGetDateTimeResponse(vplatform::ByteView payload) {
    const Bluepad50TagValues values = getE1Template(payload);
    const auto date = values.find("9a");
    const auto time = values.find("9f21");
    // Three date bytes are a two-digit year, month and day; four carry the full year.
    if (!date || !time || (date->size() != 3 && date->size() != 4) || time->size() != 3) return std::nullopt;
    const auto d = packedNumber(*date);
    const auto t = packedNumber(*time);
    if (!d || !t) return std::nullopt;
    Bluepad50DateTime result;
    // Bytes 20 24 03 05 pack to 20240305 and give 2024 directly, while 24 03 05 gives 24 plus
    // 2000.
    result.year = *d / 10000 + (date->size() == 3 ? 2000 : 0);
    result.month = *d / 100 % 100;
    result.day = *d % 100;
    result.hour = *t / 10000;
    result.minute = *t / 100 % 100;
    result.second = *t % 100;
    // Second 60 passes, as a leap second can have it.
    if (result.month < 1 || result.month > 12 || result.day < 1 || result.day > 31 || result.hour > 23 ||
        result.minute > 59 || result.second > 60)
        return std::nullopt;
    return result;
}

std::optional<vplatform::ByteView> Bluepad50Responses::templateContent(vplatform::ByteView payload) {
    return iccTemplateContent(payload);
}

std::optional<Bluepad50IccTags> Bluepad50Responses::processIccTagsTemplate(vplatform::ByteView payload) {
    const auto content = iccTemplateContent(payload);
    if (!content) return std::nullopt;
    return TlvUtils::extractIccTagsSize(*content);
}

std::optional<Bluepad50IccTags> Bluepad50Responses::processIccTagsTemplateData(vplatform::ByteView payload,
                                                                               Bluepad50TagValues* values) {
    const auto content = iccTemplateContent(payload);
    if (!content) return std::nullopt;
    // The caller's object is written only once the whole template is known to be there; on failure
    // it is untouched.
    if (values) *values = Bluepad50TagValues::read(*content);
    return TlvUtils::extractIccTagsSize(*content);
}

std::optional<std::uint8_t> Bluepad50Responses::processKeyStatusResponse(vplatform::ByteView payload) {
    const Bluepad50TagValues values = getE1Template(payload);
    const auto c1 = values.find("c1");
    if (!c1 || c1->empty()) return std::nullopt;
    return c1->front();
}

std::optional<std::uint32_t> Bluepad50Responses::processGratuityResponse(vplatform::ByteView payload) {
    const Bluepad50TagValues values = getE1Template(payload);
    const auto c1 = values.find("c1");
    if (!c1 || c1->size() < 4) return std::nullopt;
    // Bytes 00 00 01 F4 give 500 minor units; anything after the fourth byte is ignored.
    return static_cast<std::uint32_t>((*c1)[0]) << 24 | static_cast<std::uint32_t>((*c1)[1]) << 16 |
           static_cast<std::uint32_t>((*c1)[2]) << 8 | (*c1)[3];
}

}  // namespace vendamo
