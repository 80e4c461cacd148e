/*
 * Encodes CCTlv trees to BER bytes, decodes bytes back to trees, and prints trees for logs.
 * Writing takes two passes: calculateInternalLengths stores the lengths in every node from the
 * leaves up, and the encoder or printer then reads them. Decoding recurses into constructed tags
 * down to a fixed depth. A node holding a value is treated as primitive, and its children are
 * consulted only when it has none.
 */
#include "tillora/config/cc_ber.h"

#include <cstdio>

#include "tillora/config/utf8_text.h"

namespace vendamo {
namespace {

// Counts the bytes left after dropping leading zero bytes, but at least one: 0x9F33 takes two.
int tagByteCount(std::int32_t tagId) {
    const auto tag = static_cast<std::uint32_t>(tagId);
    int count = 4;
    while (count > 1 && (tag >> (8 * (count - 1))) == 0) --count;
    return count;
}

// Lengths below 0x80 fit in one byte; longer ones need a prefix byte plus the length bytes, so
// 0x80 already takes two.
int lengthByteCount(std::int64_t length) {
    if (length < 0x80) return 1;
    if (length < 0x100) return 2;
    if (length < 0x10000) return 3;
    if (length < 0x1000000) return 4;
    return 5;
}

// Reads sibling elements from offset until the range is used up. With a parent, nodes are attached
// to it and the return value is always null; without one, the node itself is returned. Offsets are
// absolute positions in data at every depth.
std::shared_ptr<CCTlv> decodeLevel(CCTlv* parent, CCBer::ByteView data, std::int64_t offset,
                                   std::int64_t length, int depth) {
    if (data.empty() || length < 1 || offset < 0) return nullptr;
    const auto size = static_cast<std::int64_t>(data.size());
    // A range reaching past the data behaves alike however far it reaches; clamping keeps the sums
    // below from overflowing.
    if (length > size - offset) length = size - offset + 1;
    const std::int64_t end = offset + length;
    std::shared_ptr<CCTlv> result;
    while (offset < size) {
        const std::uint8_t first = data[static_cast<std::size_t>(offset++)];
        std::uint32_t tag = first;
        // Five set low bits announce further tag bytes; each one with its high bit set is followed
        // by another. The bytes 9F 33 thus become tag 0x9F33.
        if ((first & 0x1F) == 0x1F) {
            for (;;) {
                if (offset >= size) return nullptr;
                const std::uint8_t b = data[static_cast<std::size_t>(offset++)];
                tag = tag * 256 + b;
                if ((b & 0x80) == 0) break;
            }
        }
        if (offset >= size) return nullptr;
        const std::uint8_t lengthByte = data[static_cast<std::size_t>(offset++)];
        std::int64_t valueLength = lengthByte;
        // In the long form the low seven bits give the number of length bytes that follow: 82 01
        // 2C means 300.
        if (lengthByte >= 0x80) {
            const int n = lengthByte & 0x7F;
            if (offset + n > size) return nullptr;
            valueLength = 0;
            for (int i = 0; i < n; ++i) {
                valueLength = (valueLength << 8) | data[static_cast<std::size_t>(offset++)];
                if (valueLength > size)
                    valueLength = size + 1;  // already past any data; keep it from growing
            }
        }
        auto node = std::make_shared<CCTlv>(static_cast<std::int32_t>(tag));
        // The node is attached before its value is read, so a parent keeps it even when the value
        // turns out to be cut short.
        if (parent) {
            parent->addChild(node);
        } else {
            result = node;
        }
        // Bit 0x20 of the first tag byte marks a constructed element, whose content is more
        // elements. Beyond the depth limit the node stays without children, but its content is
        // still skipped below.
        if (first & 0x20) {
            // What the inner level reports is ignored; the children it managed to read stay attached.
            if (depth < CCBer::kMaxDecodeDepth) decodeLevel(node.get(), data, offset, valueLength, depth + 1);
        } else {
            if (offset + valueLength > size) return nullptr;
            node->setValue(vplatform::Bytes(data.begin() + offset, data.begin() + offset + valueLength));
        }
        offset += valueLength;
        if (offset >= end) return parent ? nullptr : result;
    }
    return nullptr;
}

// Relies on the lengths stored by calculateInternalLengths, so callers must run that first.
void printNode(const CCTlv& tlv, int depth, const std::set<std::int32_t>* maskTags, std::string& out) {
    char head[32];
    std::snprintf(head, sizeof head, "%02X:%02X:", static_cast<unsigned>(tlv.tagId()),
                  static_cast<unsigned>(tlv.valueLength()));
    out.append(static_cast<std::size_t>(depth > 0 ? depth : 0), ' ').append(head);
    if (tlv.value()) {
        const std::string hex = CCBer::toAsciiHex(*tlv.value());
        // One asterisk per hex digit keeps the printed width of the value.
        if (maskTags && maskTags->count(tlv.tagId())) {
            out.append(hex.size(), '*');
        } else {
            out += hex;
        }
        return;
    }
    out += '\n';
    for (const auto& child : tlv.children()) {
        // Each header byte prints as two hex digits, so children are indented by twice the header
        // length.
        if (child) printNode(*child, depth + 2 * tlv.headerLength(), maskTags, out);
    }
}

}  // namespace

// Works bottom-up, because a parent's length depends on the full encoded size of its children,
// headers included. It returns header plus value: tag 9F33 with three value bytes has a header of
// 3 and returns 6.
std::int64_t CCBer::calculateInternalLengths(CCTlv& tlv) {
    std::int64_t valueLength = 0;
    if (tlv.value()) {
        valueLength = static_cast<std::int64_t>(tlv.value()->size());
    } else {
        for (const auto& child : tlv.children()) {
            if (child) valueLength += calculateInternalLengths(*child);
        }
    }
    const int headerLength = tagByteCount(tlv.tagId()) + lengthByteCount(valueLength);
    tlv.setValueLength(static_cast<std::int32_t>(valueLength));
    tlv.setHeaderLength(headerLength);
    return headerLength + valueLength;
}

void CCBer::writeTagTagId(MutableByteBuffer& buffer, std::int32_t tagId) {
    const auto tag = static_cast<std::uint32_t>(tagId);
    bool started = false;
    // Writes the most significant byte first. Leading zero bytes are skipped, but a zero after the
    // first written byte belongs to the tag and is kept.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>(tag >> shift);
        if (b == 0 && !started) continue;
        started = true;
        buffer.addByte(b);
    }
}

void CCBer::writeLengthLength(MutableByteBuffer& buffer, std::int64_t length) {
    const int count = lengthByteCount(length);
    if (count == 1) {
        buffer.appendByte(static_cast<int>(length));
        return;
    }
    // The prefix byte carries the number of length bytes, which then follow high byte first: 300
    // is written as 82 01 2C.
    buffer.appendByte(0x80 | (count - 1));
    for (int i = count - 2; i >= 0; --i) buffer.appendByte(static_cast<int>(length >> (8 * i)));
}

// Writes the stored lengths without checking them, so a tree changed since the last
// calculateInternalLengths would encode wrongly. Use tlvToBytes, which does both in order.
void CCBer::internalEncodeBuffer(const CCTlv& tlv, MutableByteBuffer& buffer) {
    writeTagTagId(buffer, tlv.tagId());
    writeLengthLength(buffer, tlv.valueLength());
    if (tlv.value()) {
        buffer.appendBytes(*tlv.value());
        return;
    }
    for (const auto& child : tlv.children()) {
        if (child) internalEncodeBuffer(*child, buffer);
    }
}

vplatform::Bytes CCBer::tlvToBytes(CCTlv& tlv) {
    calculateInternalLengths(tlv);
    MutableByteBuffer buffer;
    internalEncodeBuffer(tlv, buffer);
    return buffer.getBytes().value_or(vplatform::Bytes());
}

vplatform::Bytes CCBer::tlvListToBytes(const TlvList& list) {
    return tlvListToBytesIncludeLength(list, true);
}

vplatform::Bytes CCBer::tlvListToBytesIncludeLength(const TlvList& list, bool includeLength) {
    vplatform::Bytes out;
    for (const auto& tlv : list) {
        if (!tlv) continue;
        const auto bytes = tlvToBytes(*tlv);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (includeLength) {
        // The count is taken before the two bytes are added, so it covers only the elements. It
        // goes at the end, low byte first: 300 bytes of elements end in 2C 01.
        const std::size_t count = out.size();
        out.push_back(static_cast<std::uint8_t>(count & 0xFF));
        out.push_back(static_cast<std::uint8_t>((count >> 8) & 0xFF));
    }
    return out;
}

std::shared_ptr<CCTlv> CCBer::internalDecodeValueOffsetLength(CCTlv* parent, ByteView data,
                                                              std::int64_t offset, std::int64_t length) {
    return decodeLevel(parent, data, offset, length, 0);
}

std::shared_ptr<CCTlv> CCBer::decode(ByteView data) { return decodeWithOffsetToCount(data, 0, 0); }

std::shared_ptr<CCTlv> CCBer::decodeWithOffsetToCount(ByteView data, std::int64_t offset,
                                                      std::int64_t count) {
    // A count of zero or less means everything from offset to the end of the data.
    if (count <= 0) count = static_cast<std::int64_t>(data.size()) - offset;
    return internalDecodeValueOffsetLength(nullptr, data, offset, count);
}

std::shared_ptr<CCTlv> CCBer::decodeDol(ByteView data) { return decodeDolOffsetCount(data, 0, 0); }

std::shared_ptr<CCTlv> CCBer::decodeDolOffsetCount(ByteView data, std::int64_t offset, std::int64_t count) {
    if (count <= 0) count = static_cast<std::int64_t>(data.size()) - offset;
    // The elements are collected under an artificial root with tag 0, so the result is never null.
    // After malformed data it holds whatever was read up to that point.
    auto root = std::make_shared<CCTlv>(0);
    internalDecodeValueOffsetLength(root.get(), data, offset, count);
    return root;
}

std::string CCBer::printableTlvStringDepth(CCTlv* tlv, int depth) {
    if (!tlv) return {};
    // Printing updates the stored lengths in the caller's tree, which is why the parameter is not
    // const.
    calculateInternalLengths(*tlv);
    std::string out;
    printNode(*tlv, depth, nullptr, out);
    return out;
}

std::string CCBer::printableTlvStringDepthMaskTags(CCTlv* tlv, int depth,
                                                   const std::set<std::int32_t>& maskTags) {
    if (!tlv) return {};
    calculateInternalLengths(*tlv);
    std::string out;
    printNode(*tlv, depth, &maskTags, out);
    return out;
}

std::string CCBer::toAsciiHex(ByteView data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(data.size() * 2);
    for (const std::uint8_t b : data) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::optional<std::string> CCBer::getSecureLog(std::optional<std::string_view> text) {
    // An absent text stays absent, so it remains distinguishable from an empty one.
    if (!text) return std::nullopt;
    return maskedText(*text);
}

}  // namespace vendamo
