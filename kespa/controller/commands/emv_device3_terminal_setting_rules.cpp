/*
 * Decides which setting tags may be accessed and converts GPRS and WiFi values between hex text
 * and readable fields. The access and length checks upper-case a tag before looking it up in the
 * tables, while settingNameOf compares it as given. buildDF8238Value and decodeDF8238Value are a
 * pair and must change together, as must portNumberValue and portNumberText.
 */
#include "kespa/controller/commands/emv_device3_terminal_setting_rules.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"

namespace draviton::emv3_settings {

namespace {

constexpr std::array<std::string_view, 20> kSettingsWritable{
    "9F01",   "9F1A",   "5F2A",   "5F36",   "9F4E",   "9F16",   "9F1C",   "DF8272", "DF8273", "DF8274",
    "DF8275", "DF8276", "DF8277", "DF8367", "DF8370", "DF837B", "DFDF02", "DFDF05", "DFDF45", "DFDF46"};
// Consulted for reads only; a write to one of these is refused.
constexpr std::array<std::string_view, 2> kSettingsReadOnly{"9F33", "9F35"};

// Lengths count bytes, so the 6 of 9F01 means twelve hex digits.
constexpr std::array<std::pair<std::string_view, std::size_t>, 6> kSettingsFixedLengths{{
    {"9F01", 6},
    {"9F1A", 2},
    {"5F2A", 2},
    {"5F36", 1},
    {"9F16", 15},
    {"9F1C", 8},
}};

std::string settingsUpper(std::string_view text) {
    // The cast to unsigned char below matters: toupper is undefined for negative char values.
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Expects the tag in upper case already. A six-digit "DF8401" passes for reads and writes; a bare
// "DF84" does not.
bool settingsPermitted(const std::string& tag, bool isRead) {
    // Every six-digit tag of the DF84 range is the reader's own and always open.
    if (tag.size() == 6 && tag.rfind("DF84", 0) == 0) return true;
    if (std::find(kSettingsWritable.begin(), kSettingsWritable.end(), tag) != kSettingsWritable.end())
        return true;
    return isRead &&
           std::find(kSettingsReadOnly.begin(), kSettingsReadOnly.end(), tag) != kSettingsReadOnly.end();
}

// The length is written in decimal, not hex: 5 becomes "05" and 12 becomes "12". A length of 100
// would take three digits and shift everything after it, hence the limits the caller must check.
void settingsAppendLength(std::string& out, std::size_t length) {
    const std::string digits = std::to_string(length);
    if (digits.size() < 2) out.push_back('0');
    out += digits;
}

// Two decimal digits at `at`, or nullopt when they are not there.
std::optional<std::size_t> settingsLengthAt(std::string_view hex, std::size_t at) {
    if (at + 2 > hex.size()) return std::nullopt;
    if (!std::isdigit(static_cast<unsigned char>(hex[at])) ||
        !std::isdigit(static_cast<unsigned char>(hex[at + 1])))
        return std::nullopt;
    return static_cast<std::size_t>((hex[at] - '0') * 10 + (hex[at + 1] - '0'));
}

// Fewer than two digits hold no character, so the converter is not called for an empty field.
std::string settingsText(std::string_view hex) {
    return hex.size() >= 2 ? CH3_UtilityController::sharedController().hexStringToAscii(hex) : std::string();
}

}  // namespace

std::string checkReadWriteTerminalSettingTagIDPermission(const std::vector<std::string>& tags, bool isRead) {
    for (const auto& tag : tags) {
        std::string upper = settingsUpper(tag);
        if (!settingsPermitted(upper, isRead)) return upper;
    }
    return {};
}

std::optional<std::size_t> fixedValueLength(std::string_view tag) {
    const std::string upper = settingsUpper(tag);
    for (const auto& [name, length] : kSettingsFixedLengths)
        if (name == upper) return length;
    return std::nullopt;
}

// Example: operator "1", apn "12" and no username or password give 02 01 31, 02 3132, 00, 00. An
// empty field still writes its "00", because fields are told apart by position alone.
std::string buildDF8238Value(std::string_view op, std::string_view apn, std::string_view username,
                             std::string_view password) {
    const auto& utility = CH3_UtilityController::sharedController();
    std::string value;
    settingsAppendLength(value, op.size() + 1);
    value += "01";
    value += utility.asciiStringToHexString(op);
    for (const std::string_view field : {apn, username, password}) {
        settingsAppendLength(value, field.size());
        value += utility.asciiStringToHexString(field);
    }
    return value;
}

vplatform::Value decodeDF8238Value(std::string_view hex) {
    vplatform::Value result{{"operator", ""}, {"apn", ""}, {"username", ""}, {"password", ""}};
    std::size_t at = 0;
    // The operator: its length counts the marker byte, which is skipped unread.
    if (const auto n = settingsLengthAt(hex, at)) {
        at += 2;
        // The length includes the marker, so 2 means one character, or two hex digits. The test
        // for 0 keeps the unsigned subtraction from wrapping round.
        const std::size_t digits = *n > 0 ? 2 * *n - 2 : 0;
        if (at + 2 + digits <= hex.size()) {
            result["operator"] = settingsText(hex.substr(at + 2, digits));
            at += 2 + digits;
        }
    }
    for (const char* key : {"apn", "username", "password"}) {
        const auto n = settingsLengthAt(hex, at);
        if (!n) continue;
        if (at + 2 + 2 * *n > hex.size()) continue;  // out of range: left empty, parsing stays here
        // In 0201310231320000 the operator ends at offset 6; "02" there announces four digits, so
        // the apn is read from offset 8 and parsing goes on at 12.
        result[key] = settingsText(hex.substr(at + 2, 2 * *n));
        at += 2 + 2 * *n;
    }
    return result;
}

// Example: 10000 is 0x2710 and becomes "10270000". Bits above the lowest 32 are dropped.
std::string portNumberValue(std::int64_t port) {
    std::string out;
    for (int i = 0; i < 4; ++i) ch3_hex::appendByte(out, static_cast<std::uint8_t>((port >> (8 * i)) & 0xFF));
    return out;
}

std::string portNumberText(std::string_view hex) {
    const vplatform::Bytes bytes = ch3_hex::decode(hex);
    std::uint64_t value = 0;
    // Runs from the highest byte down to the first, so "10270000" gives 10000 again. Bytes past
    // the fourth are ignored, fewer are accepted, and none give "0".
    for (std::size_t i = std::min<std::size_t>(bytes.size(), 4); i-- > 0;) value = (value << 8) | bytes[i];
    return std::to_string(value);
}

std::string settingNameOf(std::string_view tag) {
    if (tag == "DF8238") return "gprs";
    if (tag == "DF8209") return "ssid";
    if (tag == "DF820A") return "password";
    if (tag == "DF8214") return "url";
    if (tag == "DF8212") return "portNumber";
    return std::string(tag);
}

}  // namespace draviton::emv3_settings
