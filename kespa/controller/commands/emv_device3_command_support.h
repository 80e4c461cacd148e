#pragma once

// Small builders the command families share: TLV items from hex text or bytes, decimal-as-hex
// numbers, event dictionaries with typed slots.

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_generic_event.h"
#include "platform/core/value.h"

namespace draviton::emv3_commands {

// EMV options as global values, and the reader's default wait for a card.
inline constexpr std::int64_t kDefaultCheckCardTimeout = 120;
inline constexpr std::int64_t kEmvOptionNormal = 36;
inline constexpr std::int64_t kEmvOptionFull = 37;

// The ID of a row of the command table, as the four hex digits a TLV item carries.
inline std::string commandIDOf(const EmvDevice3_CommandRow& row) { return std::string(row.code); }

// One BER-TLV item appended: `value` is hex text or bytes.
inline void appendTlv(vplatform::Bytes& out, std::string_view tag, const vplatform::Value& value) {
    if (auto tlv = CH3_UtilityController::sharedController().getTlvDataValue(tag, value))
        out.insert(out.end(), tlv->begin(), tlv->end());
}

inline void appendTlvBytes(vplatform::Bytes& out, std::string_view tag, vplatform::Bytes value) {
    appendTlv(out, tag, vplatform::Value::binary(std::move(value)));
}

// The number printed with `width` decimal digits, those digits read as hex: 120 s travel as 01 20.
inline vplatform::Bytes decimalAsHex(std::int64_t value, int width = 4) {
    std::string digits = std::to_string(value < 0 ? 0 : value);
    if (digits.size() < static_cast<std::size_t>(width))
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    if (digits.size() % 2 != 0) digits.insert(0, "0");
    return ch3_hex::decode(digits);
}

inline EmvDevice3_EventDict eventWith(std::initializer_list<std::pair<const char*, vplatform::Value>> slots) {
    EmvDevice3_EventDict dict;
    for (const auto& [key, value] : slots) dict.values[key] = value;
    return dict;
}

// The integer a hex text reads as; `otherwise` for empty or non-hex text.
inline std::int64_t hexValue(std::string_view hex, std::int64_t otherwise = -1) {
    if (hex.empty() || hex.size() > 15) return otherwise;
    std::int64_t v = 0;
    for (char c : hex) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (d < 0) return otherwise;
        v = v * 16 + d;
    }
    return v;
}

// The leading decimal digits of a text as a number (0 when there are none): "0012" reads 12.
inline long long decimalPrefix(std::string_view text) {
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return value;
}

inline std::string asText(std::string_view hex) {
    return CH3_UtilityController::sharedController().hexStringToAscii(hex);
}

}  // namespace draviton::emv3_commands
