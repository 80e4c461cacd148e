/*
 * Turns tag-length-value bytes into tags and values, and back into bytes. The extract methods
 * share one loop, walk, which reads a tag, a length and a value, then passes the item to a
 * callback that fills the caller's collection. Damaged input raises nothing: the loop stops at the
 * first item that does not fit, and items found before it are kept. Nested items are not opened.
 * No state is held between calls.
 */
#include "tillora/config/tlv_utils.h"

namespace vendamo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Walks the items of one level, calling `visit` with each item whose tag and value are not empty.
template <class Visit>
void walk(TlvUtils::ByteView bytes, Visit&& visit) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        int tagBytes = 0;
        std::string tag = TlvUtils::getTagNumBytes(bytes.subspan(offset), &tagBytes);
        if (offset + static_cast<std::size_t>(tagBytes) >= bytes.size()) return;  // no room for a length
        int lengthBytes = 0;
        const std::int32_t length =
            TlvUtils::getLengthNumBytes(bytes.subspan(offset + tagBytes), &lengthBytes);
        if (length < 0) return;
        const std::size_t valueStart = offset + static_cast<std::size_t>(tagBytes + lengthBytes);
        // The length bytes were found inside the input, so valueStart is at most bytes.size() and
        // this subtraction cannot wrap.
        if (static_cast<std::size_t>(length) > bytes.size() - valueStart) return;  // value runs past the end
        if (!tag.empty() && length > 0)
            visit(std::move(tag), bytes.subspan(valueStart, static_cast<std::size_t>(length)));
        offset = valueStart + static_cast<std::size_t>(length);
    }
}

}  // namespace

// The low five bits all set in the first byte announce a longer tag. For 5F 2A, 5F has them set
// and 2A has bit 7 clear, so two bytes are used and "5f2a" is returned.
std::string TlvUtils::getTagNumBytes(ByteView bytes, int* numBytes) {
    std::size_t count = 0;
    if (!bytes.empty()) {
        count = 1;
        if ((bytes[0] & 0x1F) == 0x1F) {
            // Subsequent bytes belong to the tag while bit 7 is set; the first one without it ends it.
            while (count < bytes.size()) {
                const bool more = (bytes[count] & 0x80) != 0;
                ++count;
                if (!more) break;
            }
        }
    }
    if (numBytes) *numBytes = static_cast<int>(count);
    return bytesToHexLength(bytes.first(count));
}

// Below 0x80 the first byte is the length itself; otherwise its low seven bits count the length
// bytes that follow, high byte first. 82 01 00 gives 256 with three bytes used. A result of -1
// means empty input, missing length bytes, more than four of them, or a value above the signed
// 32-bit range.
std::int32_t TlvUtils::getLengthNumBytes(ByteView bytes, int* numBytes) {
    const auto report = [&](int count, std::int32_t length) {
        if (numBytes) *numBytes = count;
        return length;
    };
    if (bytes.empty()) return report(0, -1);
    if (bytes[0] < 0x80) return report(1, bytes[0]);
    const int n = bytes[0] & 0x7F;
    if (n > 4 || static_cast<std::size_t>(n) >= bytes.size()) return report(n + 1, -1);
    std::uint32_t length = 0;
    for (int i = 1; i <= n; ++i) length = (length << 8) | bytes[static_cast<std::size_t>(i)];
    if (length > 0x7FFFFFFFu) return report(n + 1, -1);
    return report(n + 1, static_cast<std::int32_t>(length));
}

std::string TlvUtils::bytesToHexLength(ByteView bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0x0F];
    }
    return text;
}

// Only an odd number of characters gives nullopt. A pair holding a non-hex character becomes a
// zero byte through asciiToHexChar2.
std::optional<vplatform::Bytes> TlvUtils::hexToBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    vplatform::Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(asciiToHexChar2(hex[i], hex[i + 1]));
    return bytes;
}

std::uint8_t TlvUtils::asciiToHexChar2(char high, char low) {
    const int h = hexValue(high);
    const int l = hexValue(low);
    if (h < 0 || l < 0) return 0;
    return static_cast<std::uint8_t>((h << 4) | l);
}

std::vector<std::shared_ptr<CEXIccTag>> TlvUtils::extractIccTagsSize(ByteView bytes) {
    std::vector<std::shared_ptr<CEXIccTag>> tags;
    walk(bytes, [&](std::string&& tag, ByteView value) {
        tags.push_back(CEXIccTag::iccTagWithTagValue("0x" + tag, bytesToHexLength(value)));
    });
    return tags;
}

// A repeated tag appears again in the list, but in the map the later value replaces the earlier
// one. Map keys lack the "0x" prefix. The list entry is built first because the map insertion
// moves the tag away.
std::vector<std::shared_ptr<CEXIccTag>> TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(
    ByteView bytes, std::map<std::string, vplatform::Bytes>* dataObjects) {
    std::vector<std::shared_ptr<CEXIccTag>> tags;
    walk(bytes, [&](std::string&& tag, ByteView value) {
        tags.push_back(CEXIccTag::iccTagWithTagValue("0x" + tag, bytesToHexLength(value)));
        if (dataObjects) (*dataObjects)[std::move(tag)] = vplatform::Bytes(value.begin(), value.end());
    });
    return tags;
}

std::map<std::string, vplatform::Bytes> TlvUtils::extractTagValuesSize(ByteView bytes) {
    std::map<std::string, vplatform::Bytes> values;
    walk(bytes, [&](std::string&& tag, ByteView value) {
        values[std::move(tag)] = vplatform::Bytes(value.begin(), value.end());
    });
    return values;
}

std::vector<TlvDataObject> TlvUtils::extractTlvDataObjectsSize(ByteView bytes) {
    std::vector<TlvDataObject> items;
    walk(bytes, [&](std::string&& tag, ByteView value) {
        items.emplace_back(std::move(tag), vplatform::Bytes(value.begin(), value.end()));
    });
    return items;
}

// Uses the fewest bytes that hold the length: 127 gives 7F, 200 gives 81 C8 and 256 gives 82 01
// 00. Stopping at four also avoids a shift by 32 bits, which is undefined.
vplatform::Bytes TlvUtils::lenghToBytes(std::uint32_t length) {
    if (length < 0x80) return {static_cast<std::uint8_t>(length)};
    int count = 1;
    while (count < 4 && (length >> (8 * count)) != 0) ++count;
    vplatform::Bytes bytes{static_cast<std::uint8_t>(0x80 | count)};
    for (int i = count - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return bytes;
}

// Drops the two-character "0x" prefix that the extract methods add, so "0x9f02" with value "01"
// becomes 9F 02 01 01.
vplatform::Bytes TlvUtils::tagToDataObject(const CEXIccTag& tag) {
    const std::string tagText = tag.tag().value_or("");
    const auto tagBytes =
        hexToBytes(tagText.size() >= 2 ? std::string_view(tagText).substr(2) : std::string_view());
    const auto valueBytes = hexToBytes(tag.value().value_or(""));
    vplatform::Bytes item = tagBytes.value_or(vplatform::Bytes());
    const vplatform::Bytes value = valueBytes.value_or(vplatform::Bytes());
    const vplatform::Bytes length = lenghToBytes(static_cast<std::uint32_t>(value.size()));
    item.insert(item.end(), length.begin(), length.end());
    item.insert(item.end(), value.begin(), value.end());
    return item;
}

}  // namespace vendamo
