/*
 * Converts between raw BER-TLV buffers and items whose tags are hexadecimal text. The extractors
 * read one level with the same rules and leave out items with an empty value: walk feeds the map
 * and the list of data objects, while iccTags builds the shared ICC records. tagToDataObject goes
 * the other way, from hexadecimal text to encoded bytes. Nothing is kept between calls.
 */
#include "tillora/codec/tlv_utils.h"

#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace vendamo {
namespace {

constexpr vplatform::ber::Rules kTlvRules = TlvUtils::kItemRules;

// Walks the items of one level, calling `visit` with each item whose value is not empty. An item
// that does not fit ends the walk.
template <class Visit>
void walk(TlvUtils::ByteView bytes, Visit&& visit) {
    vplatform::ber::Reader reader(bytes, kTlvRules);
    vplatform::ber::Item item;
    // Any status other than Item ends the loop, and the items visited before it stay with the
    // caller.
    while (reader.next(item) == vplatform::ber::Status::Item) {
        // The tag text is a temporary, so a visitor can move it into its container; the value is a
        // view into the input, which visitors copy if they keep it.
        if (!item.value.empty()) visit(TlvUtils::bytesToHexLength(item.tag), item.value);
    }
}

}  // namespace

std::string TlvUtils::getTagNumBytes(ByteView bytes, int* numBytes) {
    vplatform::ber::Reader reader(bytes, kTlvRules);
    ByteView tag;
    reader.nextTag(tag);  // a tag cut short keeps the bytes present; no bytes give an empty tag
    if (numBytes) *numBytes = static_cast<int>(tag.size());
    return bytesToHexLength(tag);
}

std::int32_t TlvUtils::getLengthNumBytes(ByteView bytes, int* numBytes) {
    // Every return goes through this helper, so the byte count is written on failures too,
    // whenever the caller passed a pointer.
    const auto report = [&](int count, std::int32_t length) {
        if (numBytes) *numBytes = count;
        return length;
    };
    if (bytes.empty()) return report(0, -1);
    // The count comes from the first byte alone, even when the length is then refused. 0x7F gives
    // 1, 0x82 gives 2 + 1 = 3, and 0x80 gives 1.
    const int count = bytes[0] < 0x80 ? 1 : (bytes[0] & 0x7F) + 1;
    std::size_t length = 0;
    std::size_t field = 0;
    // The upper bound keeps the cast below in range: 0x7FFFFFFF is returned as it is, 0x80000000
    // becomes -1.
    if (vplatform::ber::readLength(bytes, kTlvRules, length, field) != vplatform::ber::Status::Item ||
        length > 0x7FFFFFFFu)
        return report(count, -1);
    return report(count, static_cast<std::int32_t>(length));
}

std::string TlvUtils::bytesToHexLength(ByteView bytes) {
    return vplatform::hex::encode(bytes, vplatform::hex::Case::Lower);
}

std::optional<vplatform::Bytes> TlvUtils::hexToBytes(std::string_view hex) {
    return vplatform::hex::decode(hex, {vplatform::hex::OddLength::Reject, vplatform::hex::BadPair::Zero});
}

// '9' and '2' give (9 << 4) | 2 = 0x92. A result of 0 stands both for "00" and for a pair with a
// character that is not a hexadecimal digit.
std::uint8_t TlvUtils::asciiToHexChar2(char high, char low) {
    const int h = vplatform::hex::digitValue(high);
    const int l = vplatform::hex::digitValue(low);
    if (h < 0 || l < 0) return 0;
    return static_cast<std::uint8_t>((h << 4) | l);
}

namespace {

// Transaction templates carry dozens of items: a first walk (which allocates nothing) counts them, all
// records then live in one block that every pointer of the list shares, and each text is written once,
// in place.
template <class Visit>
std::vector<std::shared_ptr<CEXIccTag>> iccTags(TlvUtils::ByteView bytes, Visit&& visit) {
    // This count sizes the block that the second walk fills by index, so both walks must use the
    // same rules and skip the same items; a looser test in the second would write past the block.
    std::size_t count = 0;
    {
        vplatform::ber::Reader reader(bytes, kTlvRules);
        vplatform::ber::Item item;
        while (reader.next(item) == vplatform::ber::Status::Item) count += !item.value.empty();
    }
    std::vector<std::shared_ptr<CEXIccTag>> tags;
    if (count == 0) return tags;
    tags.reserve(count);
    const std::shared_ptr<CEXIccTag[]> block = std::make_shared<CEXIccTag[]>(count);
    vplatform::ber::Reader reader(bytes, kTlvRules);
    vplatform::ber::Item item;
    while (reader.next(item) == vplatform::ber::Status::Item) {
        if (item.value.empty()) continue;
        // One pointer is added for each record filled, so the size of the list is the index of the
        // next free record.
        CEXIccTag& record = block[tags.size()];
        std::string tag("0x");
        vplatform::hex::append(tag, item.tag, vplatform::hex::Case::Lower);
        std::string value;
        vplatform::hex::append(value, item.value, vplatform::hex::Case::Lower);
        // The visitor gets a view into `tag` without its "0x", so it has to run before the text is
        // moved into the record.
        visit(std::string_view(tag).substr(2), item.value);
        record.setTag(std::move(tag));
        record.setValue(std::move(value));
        // This pointer refers to one record but shares ownership of the block, so keeping a single
        // tag keeps all the records alive.
        tags.emplace_back(block, &record);
    }
    return tags;
}

}  // namespace

std::vector<std::shared_ptr<CEXIccTag>> TlvUtils::extractIccTagsSize(ByteView bytes) {
    return iccTags(bytes, [](std::string_view, ByteView) {});
}

std::vector<std::shared_ptr<CEXIccTag>> TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(
    ByteView bytes, std::map<std::string, vplatform::Bytes>* dataObjects) {
    return iccTags(bytes, [&](std::string_view tag, ByteView value) {
        // The key has no "0x" prefix. A repeated tag overwrites the earlier value in the map,
        // while the returned list keeps both records.
        if (dataObjects) (*dataObjects)[std::string(tag)] = vplatform::Bytes(value.begin(), value.end());
    });
}

std::map<std::string, vplatform::Bytes> TlvUtils::extractTagValuesSize(ByteView bytes) {
    std::map<std::string, vplatform::Bytes> values;
    walk(bytes, [&](std::string&& tag, ByteView value) {
        // When a tag occurs twice, the later value wins.
        values[std::move(tag)] = vplatform::Bytes(value.begin(), value.end());
    });
    return values;
}

std::vector<TlvDataObject> TlvUtils::extractTlvDataObjectsSize(ByteView bytes) {
    std::vector<TlvDataObject> items;
    walk(bytes, [&](std::string&& tag, ByteView value) {
        // Items keep their buffer order, and repeated tags stay as separate entries.
        items.emplace_back(std::move(tag), vplatform::Bytes(value.begin(), value.end()));
    });
    return items;
}

vplatform::Bytes TlvUtils::lenghToBytes(std::uint32_t length) {
    vplatform::Bytes bytes;
    vplatform::ber::appendLength(bytes, length);
    return bytes;
}

vplatform::Bytes TlvUtils::tagToDataObject(const CEXIccTag& tag) {
    // The text is held in a local because the view below points into it. Its first two characters
    // are dropped without being compared: "0x9f02" with value "01" becomes the bytes 9F 02 01 01.
    const std::string tagText = tag.tag().value_or("");
    const auto tagBytes =
        hexToBytes(tagText.size() >= 2 ? std::string_view(tagText).substr(2) : std::string_view());
    const auto valueBytes = hexToBytes(tag.value().value_or(""));
    vplatform::Bytes item = tagBytes.value_or(vplatform::Bytes());
    const vplatform::Bytes value = valueBytes.value_or(vplatform::Bytes());
    // The length counts decoded bytes, not hexadecimal characters.
    const vplatform::Bytes length = lenghToBytes(static_cast<std::uint32_t>(value.size()));
    item.insert(item.end(), length.begin(), length.end());
    item.insert(item.end(), value.begin(), value.end());
    return item;
}

}  // namespace vendamo
