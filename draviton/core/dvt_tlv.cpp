#include "draviton/core/dvt_tlv.h"

#include <algorithm>
#include <functional>

#include "draviton/common/dvt_logger.h"
#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace draviton {

namespace {

// Long lengths of up to four bytes; 0x80 (no length bytes) is malformed.
constexpr vplatform::ber::Rules kRules{4, false, 0, -1};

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
    tlvList_ = tlvArrayFromData(*data);
}

DVTtlvTag DVTtlv::tagFromData(const vplatform::Bytes& data) {
    vplatform::ber::Reader reader(data, kRules);
    vplatform::ByteView tag;
    reader.nextTag(tag);  // a tag cut short by the end of the data keeps the bytes present
    return DVTtlvTag(vplatform::Bytes(tag.begin(), tag.end()));
}

std::vector<DVTtlvEntry> DVTtlv::tlvArrayFromData(const vplatform::Bytes& data) const {
    // Card data may hold the card number and track data, so the line names only the size.
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) {
        logger.printLog({"-[DVTtlv tlvArrayFromData:]", " TLV: ", std::to_string(data.size()) + " bytes"});
    }
    return parse(data.data(), data.size(), 0);
}

bool DVTtlv::isEncrypted(const DVTtlvTag& tag) const {
    return encryptedTagArray_ && std::find(encryptedTagArray_->begin(), encryptedTagArray_->end(), tag) !=
                                     encryptedTagArray_->end();
}

std::vector<DVTtlvEntry> DVTtlv::parse(const std::uint8_t* data, std::size_t size, int depth) const {
    if (depth > kMaxDepth) return {};
    // The whole level is checked before any entry is built (a walk allocates nothing): one malformed
    // item empties the level.
    const vplatform::ByteView level(data, size);
    vplatform::ber::Item item;
    std::size_t count = 0;
    for (vplatform::ber::Reader check(level, kRules);;) {
        const auto status = check.next(item);
        if (status == vplatform::ber::Status::End) break;
        if (status != vplatform::ber::Status::Item) return {};
        ++count;
    }

    std::vector<DVTtlvEntry> entries;
    entries.reserve(count);
    for (vplatform::ber::Reader reader(level, kRules); reader.next(item) == vplatform::ber::Status::Item;) {
        DVTtlvEntry entry{DVTtlvTag(vplatform::Bytes(item.tag.begin(), item.tag.end())), vplatform::Bytes()};
        if (entry.tag.isConstructed() && !isEncrypted(entry.tag)) {
            entry.value = parse(item.value.data(), item.value.size(), depth + 1);
        } else {
            entry.value = vplatform::Bytes(item.value.begin(), item.value.end());
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> DVTtlv::hexValueForTag(const DVTtlvTag& tag) const {
    return hexValueForTagWithArray(tag, tlvList_);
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
