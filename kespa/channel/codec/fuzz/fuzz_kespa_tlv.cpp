// TLV parsers on arbitrary bytes: dictionary and list forms, card-data decoding, tag lists. The
// dictionary must be the plainest reading of its rule: every whole item in order, a later value
// replacing an earlier one in its place; its lookups must find each entry of that reading.
#include <cstddef>
#include <cstdint>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string hex = ch3_hex::encode(bytes);
    const auto dict = CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(
        data, static_cast<std::int32_t>(size), 0);
    vplatform::Value plain = vplatform::Value::object();
    CH3_TlvReader reader(bytes);
    CH3_TlvItem item;
    while (reader.next(item) == CH3_TlvReader::Status::Item)
        plain[ch3_hex::encode(item.tag)] = ch3_hex::encode(item.value);
    if (dict.toValue() != plain || dict.size() != plain.size()) __builtin_trap();
    for (const auto& [tag, value] : plain.items())
        if (dict.text(tag) != value.get_ref<const std::string&>()) __builtin_trap();
    (void)CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(
        data, static_cast<std::int32_t>(size), 1);
    (void)CH3_TlvCodec::convertTlvHexStringToArrayOfDict(hex);
    (void)CH3_TlvCodec::decodeTlv(hex).dump();
    (void)CH3_TlvCodec::decodeTlv_AID(hex);
    (void)CH3_TlvCodec::filterTlvIncludeTags(hex, {"9F02", "DF8315"});
    auto& util = CH3_UtilityController::sharedController();
    (void)util.decodeTagsString(hex);
    (void)CH3_UtilityController::decodeTlv_TemplateTag61(hex);
    (void)util.decodeTag95(hex);
    // The raw bytes as text too: the hex readers must cope with any characters.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)CH3_TlvCodec::convertTlvHexStringToDict(text);
    (void)util.hexStringToInt(text);
    (void)util.removePKCS7Padding(text);
    return 0;
}
