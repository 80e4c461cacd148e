#include "draviton/core/dvt_tlv.h"

#include <algorithm>
#include <functional>

#include "draviton/common/dvt_logger.h"

namespace draviton {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string upperHex(const vplatform::Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The tag at the start of the bytes: one byte, or, when its low five bits are all set, every following
// byte with bit 8 set and the first one without it.
std::size_t tagSize(const std::uint8_t* data, std::size_t size, bool& complete) {
    complete = false;
    if (size == 0) return 0;
    if ((data[0] & 0x1F) != 0x1F) {
        complete = true;
        return 1;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((data[i] & 0x80) == 0) {
            complete = true;
            return i + 1;
        }
    }
    return size;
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
    tlvList_ = tlvArrayFromData(*data);
}

DVTtlvTag DVTtlv::tagFromData(const vplatform::Bytes& data) {
    bool complete = false;
    const std::size_t size = tagSize(data.data(), data.size(), complete);
    return DVTtlvTag(vplatform::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)));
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
    struct Flat {
        DVTtlvTag tag;
        std::size_t at;
        std::size_t length;
    };
    std::vector<Flat> flat;
    std::size_t p = 0;
    while (p < size) {
        bool complete = false;
        const std::size_t tagBytes = tagSize(data + p, size - p, complete);
        if (!complete) return {};
        DVTtlvTag tag(vplatform::Bytes(data + p, data + p + tagBytes));
        p += tagBytes;
        if (p >= size) return {};
        const DVTtlvLength length(data + p, size - p);
        const auto valueLength = length.valueLength();
        p += length.fieldSize();
        if (!valueLength || *valueLength > size - p) return {};
        flat.push_back({std::move(tag), p, *valueLength});
        p += *valueLength;
    }

    std::vector<DVTtlvEntry> entries;
    entries.reserve(flat.size());
    for (auto& item : flat) {
        DVTtlvEntry entry{std::move(item.tag), vplatform::Bytes()};
        if (entry.tag.isConstructed() && !isEncrypted(entry.tag)) {
            entry.value = parse(data + item.at, item.length, depth + 1);
        } else {
            entry.value = vplatform::Bytes(data + item.at, data + item.at + item.length);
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
            if (entry.tag == tag) return upperHex(*bytes);
        } else if (auto hit = hexValueForTagWithArray(tag, std::get<std::vector<DVTtlvEntry>>(entry.value))) {
            return hit;
        }
    }
    return std::nullopt;
}

vplatform::Bytes DVTtlv::dataForHex(std::string_view hex) {
    std::string text;
    text.reserve(hex.size());
    for (const char c : hex) {
        if (c != ' ') text += c;
    }
    vplatform::Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        // A pair that is not two hex digits counts as its leading hex digit, or 0 without one.
        if (hi < 0) {
            out.push_back(0);
        } else if (lo < 0) {
            out.push_back(static_cast<std::uint8_t>(hi));
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
    }
    return out;
}

}  // namespace draviton
