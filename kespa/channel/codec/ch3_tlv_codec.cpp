#include "kespa/channel/codec/ch3_tlv_codec.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "kespa/channel/codec/ch3_hex.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::ByteView;
using vplatform::Value;

constexpr const char* kTlvCodecLogTag = "kespa.tlv";

// The tag text as a key: short tags fit the string's inline buffer, so no allocation.
std::string tagText(ByteView tag) { return ch3_hex::encode(tag); }

std::string hexText(ByteView bytes) {
    std::string text;
    ch3_hex::append(text, bytes);
    return text;
}

void parseInto(ByteView data, int format, Value& dict) {
    // A first walk, which allocates nothing, sizes the dictionary once (growing it would copy every
    // node) and notes each tag as a number: a tag never starts with a zero byte, so a tag of up to
    // eight bytes is one number, and a repeated tag is found among numbers instead of by comparing
    // every key text before each insert.
    constexpr std::size_t kNumbered = 64;
    std::array<std::uint64_t, kNumbered> tags;
    std::size_t count = 0;
    bool numbered = true;
    CH3_TlvItem item;
    for (CH3_TlvReader counter(data); counter.next(item) == CH3_TlvReader::Status::Item; ++count) {
        if (count < kNumbered && item.tag.size() <= 8) {
            tags[count] = vplatform::ber::tagNumber(item.tag);
        } else {
            numbered = false;
        }
    }
    auto& entries = dict.get_ref<Value::object_t&>();
    entries.reserve(entries.size() + count);
    CH3_TlvReader reader(data);
    if (!numbered || !entries.empty()) {
        while (reader.next(item) == CH3_TlvReader::Status::Item)
            dict[tagText(item.tag)] = hexText(format == 0 ? item.value : item.whole);
        return;
    }
    // The entries stay in order of first appearance; a later occurrence replaces the value in place.
    // Tags are rarely repeated: one bit per hashed tag number says whether an earlier one may match, so
    // only then are the earlier numbers searched.
    std::array<std::uint8_t, kNumbered> slot;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; reader.next(item) == CH3_TlvReader::Status::Item; ++i) {
        std::string text = hexText(format == 0 ? item.value : item.whole);
        const std::uint64_t bit = std::uint64_t{1} << ((tags[i] * 0x9E3779B97F4A7C15u) >> 58);
        std::size_t first = i;
        if (seen & bit) {
            first = 0;
            while (first < i && tags[first] != tags[i]) ++first;
        }
        seen |= bit;
        if (first < i) {
            slot[i] = slot[first];
            (entries.begin() + slot[i])->second = std::move(text);
        } else {
            slot[i] = static_cast<std::uint8_t>(entries.size());
            entries.emplace_back(tagText(item.tag), std::move(text));
        }
    }
}

Value parse(ByteView data, int format) {
    Value dict = Value::object();
    if (format != 0 && format != 1) return dict;
    parseInto(data, format, dict);
    return dict;
}

// The first len ÷ 2 bytes of hex text, read without trimming.
vplatform::Bytes textBytes(std::string_view hex) {
    vplatform::Bytes bytes = ch3_hex::decode(hex);
    bytes.resize(std::min(bytes.size(), hex.size() / 2));
    return bytes;
}

const std::string* stringAt(const Value& dict, std::string_view key) {
    const auto it = dict.find(key);
    return it != dict.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// ---- Parsers ------------------------------------------------------------------------------------

Value CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(const std::uint8_t* data,
                                                                              std::int32_t length,
                                                                              std::int32_t format) {
    if (!data || length <= 0) return Value::object();
    return parse({data, static_cast<std::size_t>(length)}, format);
}

Value CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLength(const std::uint8_t* data, std::int32_t length) {
    return convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(data, length, 0);
}

Value CH3_TlvCodec::convertTlvHexStringToDict(std::string_view hex) {
    if (hex.empty()) return Value::object();
    return parse(textBytes(hex), 0);
}

Value CH3_TlvCodec::convertTlvDataToDict(ByteView data) { return parse(data, 0); }

Value CH3_TlvCodec::convertTlvToDict(const Value& dict) {
    if (!dict.is_object()) return Value::object();
    const auto it = dict.find("tlvData");
    if (it == dict.end() || !it->is_binary()) return Value::object();
    const auto& b = it->get_binary();
    return parse({b.data(), b.size()}, 0);
}

Value CH3_TlvCodec::convertTlvHexStringToArrayOfDict(std::string_view hex) {
    Value list = Value::array();
    if (hex.size() < 2) return list;
    const vplatform::Bytes bytes = textBytes(hex);
    CH3_TlvReader reader(bytes);
    CH3_TlvItem item;
    for (;;) {
        const auto status = reader.next(item);
        if (status == CH3_TlvReader::Status::End || status == CH3_TlvReader::Status::ZeroTag) break;
        Value entry = Value::object();
        entry[tagText(item.tag)] = hexText(item.value);
        list.push_back(std::move(entry));
        if (status != CH3_TlvReader::Status::Item) break;
    }
    return list;
}

std::string CH3_TlvCodec::filterTlvIncludeTags(std::string_view hex, const std::vector<std::string>& tags) {
    if (hex.empty()) return {};
    const Value whole = parse(textBytes(hex), 1);
    std::string out;
    for (const auto& [tag, tlv] : whole.items())
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) out += tlv.get_ref<const std::string&>();
    return out;
}

std::string CH3_TlvCodec::convertTlvDictToHexString(const Value& dict) {
    std::string out;
    if (!dict.is_object()) return out;
    for (const auto& [tag, value] : dict.items()) {
        if (!value.is_string()) {
            vplatform::log(vplatform::LogLevel::Error, kTlvCodecLogTag,
                           "GALog_TlvErr_1: value of " + tag + " is not text");
            return {};
        }
        const auto& text = value.get_ref<const std::string&>();
        const std::size_t c = text.size();
        if (c > 131071) {
            vplatform::log(vplatform::LogLevel::Error, kTlvCodecLogTag, "GALog_TlvErr_2");
            return {};
        }
        out += tag;
        const std::size_t n = c / 2;
        if (c <= 255) {
            ch3_hex::appendByte(out, static_cast<std::uint8_t>(n));
        } else if (c <= 511) {
            out += "81";
            ch3_hex::appendByte(out, static_cast<std::uint8_t>(n));
        } else {
            out += "82";
            ch3_hex::appendByte(out, static_cast<std::uint8_t>(n >> 8));
            ch3_hex::appendByte(out, static_cast<std::uint8_t>(n));
        }
        out += text;
    }
    return out;
}

Value CH3_TlvCodec::convertTagArrayToDolDataIsRequireTagValidation(const std::vector<std::string>& tags,
                                                                   bool isRequireTagValidation) {
    static constexpr std::array<std::string_view, 50> kKnown = {
        "4F",   "50",   "57",   "5A",   "82",   "84",   "89",   "8A",   "8E",   "95",
        "99",   "9A",   "9B",   "9C",   "5F20", "5F24", "5F25", "5F2A", "5F30", "5F34",
        "9F01", "9F02", "9F03", "9F06", "9F07", "9F09", "9F0D", "9F0E", "9F0F", "9F10",
        "9F12", "9F15", "9F16", "9F1A", "9F1C", "9F1E", "9F21", "9F26", "9F27", "9F33",
        "9F34", "9F35", "9F36", "9F37", "9F39", "9F40", "9F41", "9F4E", "9F53", "9F5B"};
    std::string dol;
    std::string invalid;
    for (const auto& tag : tags) {
        dol += tag;
        if (!isRequireTagValidation) continue;
        std::string upper = tag;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::find(kKnown.begin(), kKnown.end(), upper) == kKnown.end()) {
            if (!invalid.empty()) invalid += ",";
            invalid += tag;
        }
    }
    return Value{{"invalidTag", invalid}, {"dolString", dol}};
}

Value CH3_TlvCodec::decodeTlv(std::string_view hex) {
    Value result = convertTlvHexStringToDict(hex);
    struct Row {
        const char* tag;
        const char* name;
    };
    static constexpr Row kRows[] = {{"C0", "onlineMessageKsn"},
                                    {"C1", "onlinePinKsn"},
                                    {"C2", "encOnlineMessage"},
                                    {"C4", "maskedPAN"},
                                    {"C5", "encBatchMessage"},
                                    {"C6", "encReversalMessage"},
                                    {"C7", "track2EqKsn"},
                                    {"C8", "encTrack2Eq"},
                                    {"C9", "encPAN"},
                                    {"CA", "encTrack2EqRandomNumber"},
                                    {"CB", "finalMessage"},
                                    {"CC", "serviceCode"},
                                    {"CD", "mac"},
                                    {"DF0B", "mac"},
                                    {"CE", "epb"},
                                    {"DF8203", "encWorkingKey"},
                                    {"DF8204", "accountSelected"},
                                    {"DF8321", "epbRandomNumber"},
                                    {"DF8315", "data"},
                                    {"99", "epb"}};
    const std::string* c3 = stringAt(result, "C3");
    const std::string c3Value = c3 ? *c3 : std::string();
    const bool hasC3 = c3 != nullptr;
    bool hasC5OrC6 = false;
    for (const auto& row : kRows) {
        const std::string* v = stringAt(result, row.tag);
        if (!v) continue;
        std::string value = *v;
        const std::string_view tag = row.tag;
        if (tag == "C4" && value.size() >= 2 && value.back() == 'F') value.pop_back();
        if (tag == "CC" && value.size() == 4) value.resize(3);
        if (tag == "C5" || tag == "C6") {
            hasC5OrC6 = true;
            if (hasC3) result[tag == "C5" ? "batchKsn" : "reversalKsn"] = c3Value;
        }
        if (tag == "CA") result["randomNumber"] = value;
        result[row.name] = std::move(value);
    }
    if (hasC3 && !hasC5OrC6) result.erase("C3");
    return result;
}

Value CH3_TlvCodec::decodeTlv_AID(std::string_view hex) {
    const Value parsed = convertTlvHexStringToDict(hex);
    static constexpr std::array<std::pair<const char*, const char*>, 16> kRows = {{
        {"DF837C", "appIndex"},
        {"9F06", "aid"},
        {"9F09", "appVersion"},
        {"9F1B", "terminalFloorLimit"},
        {"DF8120", "contactTACDefault"},
        {"DF8121", "contactTACDenial"},
        {"DF8122", "contactTACOnline"},
        {"97", "defaultTDOL"},
        {"9F49", "defaultDDOL"},
        {"DF24", "contactlessTransactionLimit"},
        {"DF26", "contactlessCVMRequiredLimit"},
        {"DF23", "contactlessFloorLimit"},
        {"DF20", "contactlessTACDefault"},
        {"DF21", "contactlessTACDenial"},
        {"DF22", "contactlessTACOnline"},
        {"DF25", "contactlessTransactionLimitODCV"},
    }};
    Value result = Value::object();
    for (const auto& [tag, name] : kRows)
        if (const std::string* v = stringAt(parsed, tag)) result[name] = *v;
    return result;
}

}  // namespace draviton
