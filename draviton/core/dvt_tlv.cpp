#include "draviton/core/dvt_tlv.h"

#include <algorithm>
#include <functional>

#include "draviton/common/dvt_logger.h"
#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace draviton {

namespace {

// Long lengths of up to four bytes; 0x80 (no length bytes) is malformed.
constexpr vplatform::ber::Rules kDvtTlvRules{4, false, 0, -1};

// Card data may hold the card number and track data, so the line names only the size.
void dvtLogTlvParse(std::size_t size) {
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging())
        logger.printLog({"-[DVTtlv tlvArrayFromData:]", " TLV: ", std::to_string(size) + " bytes"});
}

}  // namespace

DVTtlvTag DVTtlvTag::tagWithHexString(std::string_view hex) { return DVTtlvTag(DVTtlv::dataForHex(hex)); }

std::size_t DVTtlvTag::hash() const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(rawTag_.data()), rawTag_.size()));
}

std::string DVTtlvTag::description() const { return vplatform::describe(vplatform::dataValue(rawTag_)); }

DVTtlvLength::DVTtlvLength(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if ((data[0] & 0x80) == 0) {
        lengthValue_.assign(data, data + 1);
        truncated_ = false;
        return;
    }
    isMultibyte_ = true;
    const std::size_t count = data[0] & 0x7F;
    const std::size_t present = std::min(count, size - 1);
    lengthValue_.assign(data + 1, data + 1 + present);
    truncated_ = present < count;
}

std::optional<std::uint32_t> DVTtlvLength::valueLength() const {
    if (truncated_ || lengthValue_.empty() || lengthValue_.size() > 4) return std::nullopt;
    std::uint32_t value = 0;
    for (const std::uint8_t b : lengthValue_) value = value << 8 | b;
    return value;
}

DVTtlv::DVTtlv(std::optional<vplatform::Bytes> data, std::optional<std::vector<DVTtlvTag>> encryptedTags) {
    if (!validateData(data)) return;
    encryptedTagArray_ = std::move(encryptedTags);
    dvtLogTlvParse(data->size());
    index_ = indexFromData(*data);
}

DVTtlvTag DVTtlv::tagFromData(const vplatform::Bytes& data) {
    vplatform::ber::Reader reader(data, kDvtTlvRules);
    vplatform::ByteView tag;
    reader.nextTag(tag);  // a tag cut short by the end of the data keeps the bytes present
    return DVTtlvTag(vplatform::Bytes(tag.begin(), tag.end()));
}

std::vector<DVTtlvEntry> DVTtlv::tlvArrayFromData(const vplatform::Bytes& data) const {
    dvtLogTlvParse(data.size());
    return entriesOfLevel(data, 0);
}

std::vector<DVTtlvEntry> DVTtlv::entriesOfLevel(vplatform::ByteView data, int depth) const {
    std::vector<DVTtlvEntry> entries;
    if (depth > kMaxDepth) return entries;
    vplatform::ber::Item item;
    std::size_t count = 0;
    vplatform::ber::Reader counter(data, kDvtTlvRules);
    vplatform::ber::Status status;
    while ((status = counter.next(item)) == vplatform::ber::Status::Item) ++count;
    // One malformed item empties the level.
    if (status != vplatform::ber::Status::End) return entries;
    entries.reserve(count);
    vplatform::ber::Reader reader(data, kDvtTlvRules);
    while (reader.next(item) == vplatform::ber::Status::Item) {
        auto& entry = entries.emplace_back();
        entry.tag.setRawTag(vplatform::Bytes(item.tag.begin(), item.tag.end()));
        if (vplatform::ber::isConstructed(item.tag[0]) && !isEncrypted(item.tag)) {
            entry.value = entriesOfLevel(item.value, depth + 1);
        } else if (!item.value.empty()) {
            std::get<vplatform::Bytes>(entry.value).assign(item.value.begin(), item.value.end());
        }
    }
    return entries;
}

vplatform::ber::Index DVTtlv::indexFromData(vplatform::ByteView data) const {
    vplatform::ber::Index index(data);
    indexLevel(index, 0, index.bytes().size(), 0);
    return index;
}

bool DVTtlv::isEncrypted(vplatform::ByteView tag) const {
    if (!encryptedTagArray_) return false;
    return std::any_of(encryptedTagArray_->begin(), encryptedTagArray_->end(), [&](const DVTtlvTag& t) {
        return std::equal(t.rawTag().begin(), t.rawTag().end(), tag.begin(), tag.end());
    });
}

void DVTtlv::indexLevel(vplatform::ber::Index& index, std::size_t begin, std::size_t size, int depth) const {
    if (depth > kMaxDepth) return;
    // One malformed item empties the level: what it added is dropped again.
    const std::size_t mark = index.size();
    vplatform::ber::Item item;
    vplatform::ber::Reader reader(index.bytes().subspan(begin, size), kDvtTlvRules);
    for (;;) {
        const auto status = reader.next(item);
        if (status == vplatform::ber::Status::End) break;
        if (status != vplatform::ber::Status::Item) {
            index.truncate(mark);
            if (depth == 0) index.setStatus(status);
            return;
        }
        const std::size_t i = index.add(item, begin, static_cast<std::uint16_t>(depth));
        if (vplatform::ber::isConstructed(item.tag[0]) && !isEncrypted(item.tag)) {
            indexLevel(index, begin + item.offset + item.header, item.value.size(), depth + 1);
            index.close(i);
        }
    }
}

namespace {

std::vector<DVTtlvEntry> dvtEntriesOf(const vplatform::ber::Index& index, std::size_t first,
                                      std::size_t end) {
    std::size_t count = 0;
    for (std::size_t c = first; c < end; c = index.nextSibling(c)) ++count;
    std::vector<DVTtlvEntry> entries;
    entries.reserve(count);
    for (std::size_t c = first; c < end; c = index.nextSibling(c)) {
        const vplatform::ByteView tag = index.tag(c);
        auto& entry = entries.emplace_back();
        entry.tag.setRawTag(vplatform::Bytes(tag.begin(), tag.end()));
        if (index.nested(c)) {
            entry.value = dvtEntriesOf(index, c + 1, index.nextSibling(c));
        } else if (const vplatform::ByteView value = index.value(c); !value.empty()) {
            std::get<vplatform::Bytes>(entry.value).assign(value.begin(), value.end());
        }
    }
    return entries;
}

}  // namespace

std::vector<DVTtlvEntry> DVTtlv::entriesOfIndex(const vplatform::ber::Index& index) {
    return dvtEntriesOf(index, 0, index.size());
}

std::size_t DVTtlv::rawEntryForTag(const vplatform::ber::Index& index, vplatform::ByteView tag) {
    // Entries stand in the order of a depth-first walk of the tree, which is the order of the search.
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index.nested(i)) continue;
        const vplatform::ByteView t = index.tag(i);
        if (std::equal(t.begin(), t.end(), tag.begin(), tag.end())) return i;
    }
    return vplatform::ber::Index::npos;
}

const std::vector<DVTtlvEntry>& DVTtlv::tlvList() const {
    if (!tlvList_) tlvList_ = index_ ? entriesOfIndex(*index_) : std::vector<DVTtlvEntry>();
    return *tlvList_;
}

std::optional<std::string> DVTtlv::hexValueForTag(const DVTtlvTag& tag) const {
    if (index_) {
        const std::size_t i = rawEntryForTag(*index_, tag.rawTag());
        if (i == vplatform::ber::Index::npos) return std::nullopt;
        return vplatform::hex::encode(index_->value(i));
    }
    return hexValueForTagWithArray(tag, tlvList());
}

std::optional<std::string> DVTtlv::hexValueForTagWithArray(const DVTtlvTag& tag,
                                                           const std::vector<DVTtlvEntry>& entries) {
    for (const auto& entry : entries) {
        if (const auto* bytes = std::get_if<vplatform::Bytes>(&entry.value)) {
            if (entry.tag == tag) return vplatform::hex::encode(*bytes);
        } else if (auto hit = hexValueForTagWithArray(tag, std::get<std::vector<DVTtlvEntry>>(entry.value))) {
            return hit;
        }
    }
    return std::nullopt;
}

vplatform::Bytes DVTtlv::dataForHex(std::string_view hex) {
    // A pair that is not two hex digits counts as its leading hex digit, or 0 without one.
    vplatform::Bytes out;
    vplatform::hex::decodeInto(
        hex, out, {vplatform::hex::OddLength::DropLast, vplatform::hex::BadPair::LeadingDigit, true});
    return out;
}

}  // namespace draviton
