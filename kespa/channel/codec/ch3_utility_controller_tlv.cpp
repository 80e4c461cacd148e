// TLV routines of CH3_UtilityController: building one TLV or a dictionary, template-61 lists, tag
// lists and the TVR/TSI texts.
#include <array>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::Bytes;
constexpr const char* kUtilityTlvLogTag = "kespa.tlv";

using BitTexts = std::array<const char*, 8>;

// Rows follow the bytes of the value and columns run from bit 8 down to bit 1, so column 0 is the
// highest bit. bitTexts relies on this order and on each row having all eight entries.
constexpr std::array<BitTexts, 5> kTvrTexts = {{
    {"Offline data authentication was not performed", "SDA failed", "ICC data missing",
     "Card appears on terminal exception file", "DDA failed", "CDA failed", "SDA Selected", "RFU"},
    {"ICC and terminal have different application versions", "Expired application",
     "Application not yet effective", "Requested service not allowed for card product", "New card", "RFU",
     "RFU", "RFU"},
    {"Cardholder verification was not successful", "Unrecognised CVM", "PIN Try Limit exceeded",
     "PIN entry required and PIN pad not present or not working",
     "PIN entry required, PIN pad present, but PIN was not entered", "Online PIN entered", "RFU", "RFU"},
    {"Transaction exceeds floor limit", "Lower consecutive offline limit exceeded",
     "Upper consecutive offline limit exceeded", "Transaction selected randomly for online processing",
     "Merchant forced transaction online", "RFU", "RFU", "RFU"},
    {"Default TDOL used", "Issuer authentication failed", "Script processing failed before final GENERATE AC",
     "Script processing failed after final GENERATE AC", "RFU", "RFU", "RFU", "RFU"},
}};

constexpr std::array<BitTexts, 2> kTsiTexts = {{
    {"Offline data authentication was performed", "Cardholder verification was performed",
     "Card risk management was performed", "Issuer authentication was performed",
     "Terminal risk management was performed", "Script processing was performed", "RFU", "RFU"},
    // Bit 6 of byte 2 carries an object replacement character before its text, as the reader SDK has it.
    {"RFU", "RFU", "\uFFFCRFU", "RFU", "RFU", "RFU", "RFU", "RFU"},
}};

// Lists the text of each set bit, first byte first and highest bit first. The table size N decides
// how many bytes are read, and bytes beyond N are ignored.
template <std::size_t N>
std::vector<std::string> bitTexts(std::string_view hex, const std::array<BitTexts, N>& table) {
    // Callers pass at least N bytes; missing bytes read as 0 rather than past the text.
    const Bytes bytes = CH3_UtilityController::sharedController().hexStringToBytes(hex);
    std::vector<std::string> out;
    for (std::size_t k = 0; k < N; ++k) {
        const std::uint8_t b = k < bytes.size() ? bytes[k] : 0;
        // For a byte of 0x40 the mask matches at bit 7 and the text comes from column 8 - 7 = 1.
        // Counting down from 8 gives both the printed bit number and the column.
        for (int bit = 8; bit >= 1; --bit)
            if (b & (1u << (bit - 1)))
                out.push_back("Byte " + std::to_string(k + 1) + " Bit " + std::to_string(bit) + " " +
                              table[k][8 - bit]);
    }
    return out;
}

}  // namespace

// Builds tag, length and value as raw bytes. Strings are read as hex text, binary values are taken
// as they are and null gives a length of 0. Any other kind, or a value too long for the length
// field, gives nullopt and a log entry.
std::optional<Bytes> CH3_UtilityController::getTlvDataValue(std::string_view tag, const Value& value) const {
    Bytes valueBytes;
    if (value.is_null()) {
        // an absent value is an empty one
    } else if (value.is_string()) {
        valueBytes = hexStringToBytes(value.get_ref<const std::string&>());
    } else if (value.is_binary()) {
        valueBytes.assign(value.get_binary().begin(), value.get_binary().end());
    } else {
        vplatform::log(vplatform::LogLevel::Error, kUtilityTlvLogTag,
                       std::string("\u274CError - getTlvData - Unknown data class: ") + value.type_name());
        return std::nullopt;
    }
    // The length field counts the bytes actually written, so odd-length text stays consistent.
    const std::size_t n = valueBytes.size();
    // The longest length form written below has two length bytes, so 65535 is the largest value it
    // can describe.
    if (n > 0xFFFF) {
        vplatform::log(vplatform::LogLevel::Error, kUtilityTlvLogTag,
                       "\u274CError at getTlvData:value: - exception: value longer than 65535 bytes");
        return std::nullopt;
    }
    Bytes out = hexStringToBytes(tag);
    // The length takes the shortest form that fits, apart from 127: 5 becomes 05, 200 becomes 81
    // C8 and 300 becomes 82 01 2C.
    if (n <= 126) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n >= 128 && n <= 255) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {  // 127 too: the reader expects 82 00 7F there
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), valueBytes.begin(), valueBytes.end());
    return out;
}

// Joins the entries as one hex text in the order the dictionary yields them. It is all or nothing:
// one entry that cannot be encoded empties the whole result, so an empty text can mean either a
// refused dictionary or one without entries.
std::string CH3_UtilityController::encodeTlv(const Value& dict) const {
    std::string out;
    if (!dict.is_object()) return out;
    for (const auto& [key, value] : dict.items()) {
        // A byte needs two hex digits, so a tag of odd length cannot be written as whole bytes.
        if (key.size() % 2 != 0) return {};
        if (value.is_string() && value.get_ref<const std::string&>().size() % 2 != 0) return {};
        if (value.is_binary() && value.get_binary().size() % 2 != 0) return {};
        const auto tlv = getTlvDataValue(key, value);
        if (!tlv) return {};  // a value that cannot be encoded must not silently drop its tag
        ch3_hex::append(out, *tlv);
    }
    return out;
}

// Collects the values from a run of entries that each have a two-character tag and a two-character
// length. "6102AABB6101CC" gives "AABB" and "CC". The tag characters are skipped without being
// compared with 61.
std::vector<std::string> CH3_UtilityController::decodeTlv_TemplateTag61(std::string_view hex) {
    std::vector<std::string> items;
    std::string_view rest = hex;
    while (rest.size() >= 4) {
        // Four characters are a header with nothing after it, so the list ends here and a final
        // entry of length 0 adds no item.
        if (rest.size() == 4) break;
        const Bytes lengthByte = ch3_hex::decode(rest.substr(2, 2));
        // The length counts bytes while rest is hex text, so it is doubled: 02 stands for four
        // characters.
        const std::size_t valueChars = static_cast<std::size_t>(lengthByte[0]) * 2;
        rest.remove_prefix(4);
        if (rest.size() >= valueChars) {
            items.emplace_back(rest.substr(0, valueChars));
            rest.remove_prefix(valueChars);
        }
    }
    return items;
}

// Stops at the first status other than Item, so tags read before the end or before a malformed
// part are still returned. Each tag is turned into text before the next read reuses the span.
std::vector<std::string> CH3_UtilityController::decodeTagsString(std::string_view hex) const {
    const Bytes bytes = hexStringToBytes(hex);
    CH3_TlvReader reader(bytes);
    std::vector<std::string> tags;
    std::span<const std::uint8_t> tag;
    while (reader.nextTag(tag) == CH3_TlvReader::Status::Item) tags.push_back(ch3_hex::encode(tag));
    return tags;
}

// Expects the five TVR bytes as hex. "0000008000" has only bit 8 of byte 4 set and gives "Byte 4
// Bit 8 Transaction exceeds floor limit".
std::vector<std::string> CH3_UtilityController::decodeTag95(std::string_view hex) const {
    return bitTexts(hex, kTvrTexts);
}

// Expects the two TSI bytes as hex. "E800" sets bits 8, 7, 6 and 4 of byte 1 and so gives four
// texts.
std::vector<std::string> CH3_UtilityController::decodeTag9B(std::string_view hex) const {
    return bitTexts(hex, kTsiTexts);
}

// The sense is the reverse of a usual flag: exactly "00" is true, and any other text, an empty one
// included, is false.
bool CH3_UtilityController::getBoolTagValue_DF35_DE(std::string_view text) const { return text == "00"; }

}  // namespace draviton
