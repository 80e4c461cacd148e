/*
 * Builds and reads commands whose bit map says which fields of an agreed list are present. The
 * builder sizes the map from the list, sets one bit per non-empty entry, then appends those
 * entries in list order. The decoder walks the same bits against a list of keys and lengths,
 * moving one position through the payload. It expects the header first, so the leading 0x10 that
 * the builder writes must be gone before its output is decoded.
 */
#include "kespa/channel/codec/ch3_mapping_byte_command_format.h"

#include <string>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Value;
constexpr const char* kMappingLogTag = "kespa.mapping";

// Counts bytes for binary but characters for text; the mixed units do no harm because callers only
// test for zero.
std::size_t entryLength(const Value& entry) {
    if (entry.is_binary()) return entry.get_binary().size();
    if (entry.is_string()) return entry.get_ref<const std::string&>().size();
    return 0;
}

}  // namespace

Bytes CH3_MappingByteCommandFormat::buildMappingByteCommandFormatIsRequireAck(const Value& fields,
                                                                              bool isRequireAck) {
    const std::size_t n = fields.is_array() ? fields.size() : 0;
    if (n > kMaxEntries) {
        vplatform::log(vplatform::LogLevel::Error, kMappingLogTag,
                       "Mapping-byte command of " + std::to_string(n) + " fields: at most 40 can be mapped");
        return {};
    }
    // Rounds up to whole map bytes: 9 fields need (9 + 7) / 8 = 2, so the header is 0x12 with an
    // acknowledgement and 0x02 without. The limit of 40 fields keeps the count at 5 or less,
    // inside the low four bits.
    const std::size_t mapBytes = n == 0 ? 1 : (n + 7) / 8;
    Bytes out{0x10, static_cast<std::uint8_t>((isRequireAck ? 0x10 : 0x00) | mapBytes)};
    const std::size_t mapStart = out.size();
    out.resize(mapStart + mapBytes, 0x00);  // every counted map byte is written, zero ones too
    for (std::size_t i = 0; i < n; ++i)
        if (entryLength(fields[i]) >= 1) out[mapStart + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    const auto& util = CH3_UtilityController::sharedController();
    for (std::size_t i = 0; i < n; ++i) {
        const Value& entry = fields[i];
        // Must skip exactly the entries whose bit stayed clear above, or the reader would assign
        // later bytes to the wrong fields.
        if (entryLength(entry) == 0) continue;
        if (entry.is_binary()) {
            out.insert(out.end(), entry.get_binary().begin(), entry.get_binary().end());
        } else {
            const Bytes bytes = util.hexStringToBytes(entry.get_ref<const std::string&>());
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    return out;
}

std::optional<Value> CH3_MappingByteCommandFormat::decodeMappingByteCommandFormatDataKeyAndLengthArray(
    ByteView payload, const Value& dataKeyAndLengthArray) {
    if (payload.size() < 2) return std::nullopt;
    const std::uint8_t header = payload[0];
    Value result = Value{{"isRequireAck", (header & 0xF0) != 0}};
    const std::size_t mapBytes = header & 0x0F;
    if (1 + mapBytes > payload.size()) return result;  // announces map bytes that are not there
    const ByteView map = payload.subspan(1, mapBytes);
    std::size_t pos = 1 + mapBytes;
    const std::size_t entries = dataKeyAndLengthArray.is_array() ? dataKeyAndLengthArray.size() : 0;

    // Stops at the shorter of list and map: bits beyond the list are ignored, and list entries
    // beyond the map count as absent.
    for (std::size_t i = 0; i < entries && i / 8 < map.size(); ++i) {
        if (!(map[i / 8] & (0x80 >> (i % 8)))) continue;
        const Value& entry = dataKeyAndLengthArray[i];
        if (!entry.is_object() || entry.size() != 1 || !entry.begin().value().is_number()) {
            vplatform::log(vplatform::LogLevel::Error, kMappingLogTag,
                           "Error - field list entry " + std::to_string(i) + " is not {key: length}");
            break;  // without its length nothing after this field can be placed
        }
        long long length = entry.begin().value().get<long long>();
        bool fits = true;
        // The length byte is consumed here, so pos already stands on the value when the size check
        // below runs.
        if (length == -1) {
            fits = pos < payload.size();
            if (fits) length = payload[pos++];
        }
        // The negative test comes before the cast, which would turn -1 into a huge size. pos never
        // exceeds the payload size, so the subtraction cannot wrap.
        if (length < 0 || !fits || payload.size() - pos < static_cast<std::size_t>(length)) {
            // The two digits name the map byte and the bit within it, counted from bit 7 down:
            // field 10 is logged as "15". Fields decoded before this one stay in the result.
            vplatform::log(
                vplatform::LogLevel::Error, kMappingLogTag,
                "Error - " + std::to_string(i / 8) + std::to_string(7 - i % 8) + " invalid length");
            break;
        }
        result[entry.begin().key()] = ch3_hex::encode(payload.subspan(pos, static_cast<std::size_t>(length)));
        pos += static_cast<std::size_t>(length);
    }
    return result;
}

}  // namespace draviton
