/*
 * Turns reader records into indexes, dictionaries and lists, and builds TLV and tag-list text from
 * them. Hex input becomes bytes first; one flat walk then collects the whole TLVs into an index,
 * which dictionaries share instead of copying text. The list parser runs its own walk because it
 * also keeps a cut last TLV. The card-data decoder and the single-field lookup read one row table
 * in opposite directions and must keep giving the same values.
 */
#include "kespa/channel/codec/ch3_tlv_codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::ByteView;
using vplatform::Value;
using Index = vplatform::ber::Index;

constexpr const char* kTlvCodecLogTag = "kespa.tlv";

// The tag text as a key: short tags fit the string's inline buffer, so no allocation.
std::string tagText(ByteView tag) { return ch3_hex::encode(tag); }

std::string hexText(ByteView bytes) {
    std::string text;
    ch3_hex::append(text, bytes);
    return text;
}

// Flattened: the walker's step would otherwise stay a call per item.
[[gnu::flatten]] Index indexOf(ByteView data) {
    // The reader runs over index.bytes() rather than data, so the items passed to add lie in the
    // bytes the index itself holds. The loop leaves at the first status other than Item, which
    // keeps a cut TLV out while its status is still recorded.
    Index index(data);
    vplatform::ber::Reader reader(index.bytes(), CH3_TlvReader::kRules);
    vplatform::ber::Item item;
    vplatform::ber::Status status;
    while ((status = reader.next(item)) == vplatform::ber::Status::Item) index.add(item, 0, 0);
    index.setStatus(status);
    return index;
}

using Dictionary = CH3_TlvDictionary;

// Format 0 or 1; any other format reads nothing.
std::optional<Dictionary::Format> formatOf(int format) {
    if (format == 0) return Dictionary::Format::Values;
    if (format == 1) return Dictionary::Format::WholeTlvs;
    return std::nullopt;
}

Dictionary dictionaryOf(Index index, Dictionary::Format format) {
    return Dictionary(std::make_shared<const Index>(std::move(index)), format);
}

Dictionary parse(ByteView data, int format) {
    const auto read = formatOf(format);
    // An unknown format returns before the data is walked at all.
    if (!read) return Dictionary();
    return dictionaryOf(indexOf(data), *read);
}

// The first len ÷ 2 bytes of hex text, read without trimming.
vplatform::Bytes textBytes(std::string_view hex) {
    // Odd text is decoded with a leading zero and then cut to half its length rounded down: "9F0"
    // reads as 09 F0 and leaves only 09.
    vplatform::Bytes bytes = ch3_hex::decode(hex);
    bytes.resize(std::min(bytes.size(), hex.size() / 2));
    return bytes;
}

// The named card-data entries of decodeTlv, in the order they are set (a later row of the same name
// wins).
struct CardDataRow {
    std::uint64_t tag;
    const char* name;
};
// Row order matters for names listed twice: with both CE and 99 present "epb" comes from 99, and
// DF0B likewise beats CD for "mac". decodedTlvField depends on the same order.
constexpr CardDataRow kCardDataRows[] = {{0xC0, "onlineMessageKsn"},
                                         {0xC1, "onlinePinKsn"},
                                         {0xC2, "encOnlineMessage"},
                                         {0xC4, "maskedPAN"},
                                         {0xC5, "encBatchMessage"},
                                         {0xC6, "encReversalMessage"},
                                         {0xC7, "track2EqKsn"},
                                         {0xC8, "encTrack2Eq"},
                                         {0xC9, "encPAN"},
                                         {0xCA, "encTrack2EqRandomNumber"},
                                         {0xCB, "finalMessage"},
                                         {0xCC, "serviceCode"},
                                         {0xCD, "mac"},
                                         {0xDF0B, "mac"},
                                         {0xCE, "epb"},
                                         {0xDF8203, "encWorkingKey"},
                                         {0xDF8204, "accountSelected"},
                                         {0xDF8321, "epbRandomNumber"},
                                         {0xDF8315, "data"},
                                         {0x99, "epb"}};

// The masked card number loses its one trailing fill digit; the service code is three digits.
std::string cardDataValue(const CardDataRow& row, std::string value) {
    // Only one F is dropped, so "12FF" becomes "12F".
    if (row.tag == 0xC4 && value.size() >= 2 && value.back() == 'F') value.pop_back();
    // Keeps the first three of exactly four digits, as in "201F" to "201"; a value of another
    // length passes unchanged.
    if (row.tag == 0xCC && value.size() == 4) value.resize(3);
    return value;
}

}  // namespace

// ---- Parsers ------------------------------------------------------------------------------------

Index CH3_TlvCodec::indexTlvData(vplatform::ByteView data) { return indexOf(data); }

Index CH3_TlvCodec::indexTlvHexString(std::string_view hex) {
    if (hex.empty()) return Index();
    return indexOf(textBytes(hex));
}

Dictionary CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(const std::uint8_t* data,
                                                                                   std::int32_t length,
                                                                                   std::int32_t format) {
    // The sign must be checked before the cast below, since a negative length would become an
    // enormous size.
    if (!data || length <= 0) return Dictionary();
    return parse({data, static_cast<std::size_t>(length)}, format);
}

Dictionary CH3_TlvCodec::convertTlvUnsignedCharDataToDictTlvLength(const std::uint8_t* data,
                                                                   std::int32_t length) {
    return convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(data, length, 0);
}

Dictionary CH3_TlvCodec::convertTlvHexStringToDict(std::string_view hex) {
    if (hex.empty()) return Dictionary();
    return dictionaryOf(indexTlvHexString(hex), Dictionary::Format::Values);
}

Dictionary CH3_TlvCodec::convertTlvDataToDict(ByteView data) { return parse(data, 0); }

Dictionary CH3_TlvCodec::convertTlvToDict(const Value& dict) {
    if (!dict.is_object()) return Dictionary();
    const auto it = dict.find("tlvData");
    // A missing "tlvData", or one held as hex text instead of binary, gives an empty dictionary
    // rather than an error.
    if (it == dict.end() || !it->is_binary()) return Dictionary();
    const auto& b = it->get_binary();
    return parse({b.data(), b.size()}, 0);
}

Value CH3_TlvCodec::convertTlvHexStringToArrayOfDict(std::string_view hex) {
    Value list = Value::array();
    if (hex.size() < 2) return list;
    const vplatform::Bytes bytes = textBytes(hex);
    // The reader and its items are views into bytes, so that buffer has to outlive the loop.
    CH3_TlvReader reader(bytes);
    CH3_TlvItem item;
    for (;;) {
        const auto status = reader.next(item);
        // These two statuses carry no TLV, so they leave before an entry is made. The two cut
        // statuses fall through, are added with whatever value bytes exist, and end the loop
        // afterwards. A cut length field therefore yields its tag with an empty text.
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
    const Dictionary whole = dictionaryOf(indexOf(textBytes(hex)), Dictionary::Format::WholeTlvs);
    // A repeated tag is written once, at the place of its first occurrence but with the bytes of
    // its last: "9A01019A0102" filtered for 9A gives "9A0102". Tag text is compared exactly and is
    // upper case here, so a lower-case entry in tags matches nothing.
    std::string out;
    for (const auto& entry : whole.entries())
        if (std::find(tags.begin(), tags.end(), whole.tagText(entry)) != tags.end())
            ch3_hex::append(out, whole.bytes(entry.last));
    return out;
}

std::string CH3_TlvCodec::convertTlvDictToHexString(const Value& dict) {
    std::string out;
    if (!dict.is_object()) return out;
    for (const auto& [tag, value] : dict.items()) {
        if (!value.is_string()) {
            vplatform::log(vplatform::LogLevel::Error, kTlvCodecLogTag,
                           "GALog_TlvErr_1: value of " + tag + " is not text");
            // Failure discards the TLVs already built, so a caller gets either the full text or an
            // empty string.
            return {};
        }
        const auto& text = value.get_ref<const std::string&>();
        const std::size_t c = text.size();
        // 131071 characters halve to 65535, the largest length the two-byte form below can hold.
        if (c > 131071) {
            vplatform::log(vplatform::LogLevel::Error, kTlvCodecLogTag, "GALog_TlvErr_2");
            return {};
        }
        out += tag;
        const std::size_t n = c / 2;
        // The limits are in characters, two per byte: up to 255 means a length of at most 127,
        // which fits the one-byte form, and up to 511 means at most 255. A text of 300 characters
        // has length 150 and gets "8196"; one of 1000 has length 500 and gets "8201F4".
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
        // The tag joins the list before it is checked, so an unknown tag appears in both
        // "dolString" and "invalidTag". Without validation "invalidTag" stays empty.
        dol += tag;
        if (!isRequireTagValidation) continue;
        std::string upper = tag;
        // Only the copy used for the lookup is raised to upper case; both outputs keep the
        // caller's spelling. The cast to unsigned char is needed because toupper is undefined for
        // negative values other than EOF.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::find(kKnown.begin(), kKnown.end(), upper) == kKnown.end()) {
            if (!invalid.empty()) invalid += ",";
            invalid += tag;
        }
    }
    return Value{{"invalidTag", invalid}, {"dolString", dol}};
}

Value CH3_TlvCodec::decodeTlv(std::string_view hex) {
    const Dictionary dict = convertTlvHexStringToDict(hex);
    // Starts from the plain tag entries, so named entries are added beside the raw ones and do not
    // replace them.
    Value result = dict.toValue();
    // Has to come before the record is dereferenced, since an empty dictionary may have none.
    if (dict.empty()) return result;
    const Index& index = *dict.record();
    // C3 has no row of its own because its meaning depends on its neighbours: it is given as
    // "batchKsn" when C5 is present, as "reversalKsn" when C6 is, and under both names when both
    // are.
    const std::size_t c3 = index.findLast(0xC3);
    bool hasC5OrC6 = false;
    for (const auto& row : kCardDataRows) {
        const std::size_t i = index.findLast(row.tag);
        if (i == Index::npos) continue;
        if (row.tag == 0xC5 || row.tag == 0xC6) {
            hasC5OrC6 = true;
            if (c3 != Index::npos)
                result[row.tag == 0xC5 ? "batchKsn" : "reversalKsn"] = hexText(index.value(c3));
        }
        std::string value = cardDataValue(row, hexText(index.value(i)));
        // CA is stored under two names, this one and the one in its row. The copy must be made
        // before value is moved away on the next line.
        if (row.tag == 0xCA) result["randomNumber"] = value;
        result[row.name] = std::move(value);
    }
    // With neither C5 nor C6 present, C3 is taken out of the result; otherwise its raw entry stays
    // beside the named ones.
    if (c3 != Index::npos && !hasC5OrC6) result.erase("C3");
    return result;
}

// Answers for one name what decodeTlv would set, without building the dictionary. A change to the
// special cases there has to be repeated here.
std::optional<std::string> CH3_TlvCodec::decodedTlvField(const Index& index, std::string_view name) {
    const auto valueOf = [&](std::uint64_t tag) -> std::optional<std::string> {
        const std::size_t i = index.findLast(tag);
        if (i == Index::npos) return std::nullopt;
        return hexText(index.value(i));
    };
    // These names are not in the row table, so they are settled before the search. The raw value
    // is enough, as cardDataValue alters only C4 and CC.
    if (name == "randomNumber") return valueOf(0xCA);
    if (name == "batchKsn" || name == "reversalKsn") {
        // Requires the matching message tag first, as decodeTlv does: C3 alone gives no KSN under
        // either name.
        if (index.findLast(name == "batchKsn" ? 0xC5 : 0xC6) == Index::npos) return std::nullopt;
        return valueOf(0xC3);
    }
    // A later row of the same name overwrites an earlier one.
    for (auto row = std::rbegin(kCardDataRows); row != std::rend(kCardDataRows); ++row) {
        if (name != row->name) continue;
        // An absent tag lets the search go on to an earlier row of the same name: "epb" tries 99
        // first, then CE.
        if (auto value = valueOf(row->tag)) return cardDataValue(*row, std::move(*value));
    }
    return std::nullopt;
}

Value CH3_TlvCodec::decodeTlv_AID(std::string_view hex) {
    const Dictionary parsed = convertTlvHexStringToDict(hex);
    // The lookup compares characters exactly, so tags in this table must be written in upper-case
    // hex.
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
    // Tags missing from the record leave no entry, while a tag present with an empty value gives
    // an empty text. For a repeated tag the last occurrence is used.
    Value result = Value::object();
    for (const auto& [tag, name] : kRows)
        if (const auto v = parsed.bytes(tag)) result[name] = hexText(*v);
    return result;
}

}  // namespace draviton
