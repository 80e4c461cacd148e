/*
 * Turns trees of tag, length and value nodes into bytes, reads bytes back into trees and prints
 * trees as indented hex. Encoding and printing take two passes: calculateInternalLengths stores
 * lengths in the nodes, bottom up, then internalEncodeBuffer or printNode walks down and reads
 * them. The decode entry points end in internalDecodeValueOffsetLength, which gives the recursive
 * decodeLevel one budget for the whole call. Nodes are attached as soon as they are read, so a
 * parent can hold a partial result although the decode returned null.
 */
#include "tillora/codec/cc_ber.h"

#include <algorithm>
#include <cstdio>

#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"
#include "tillora/codec/utf8_text.h"

namespace vendamo {
namespace {

// Drops leading zero bytes from four down to one: 0x9F02 counts 2, 0x5A counts 1.
int tagByteCount(std::int32_t tagId) {
    const auto tag = static_cast<std::uint32_t>(tagId);
    int count = 4;
    while (count > 1 && (tag >> (8 * (count - 1))) == 0) --count;
    return count;
}

// Must agree with what writeLengthLength emits, or the lengths stored in enclosing nodes would not
// match their bytes.
int lengthByteCount(std::int64_t length) {
    return static_cast<int>(vplatform::ber::lengthFieldSize(static_cast<std::size_t>(length)));
}

// Any number of length bytes (absurd ones run past the data); 0x80 reads as length 0.
constexpr vplatform::ber::Rules kRules{0x7F, true, 0, -1};

// Tag bytes as a number, the way the tree holds it (bytes beyond four shift out).
std::int32_t tagIdOf(CCBer::ByteView tag) {
    // Unsigned, so that shifting out the bytes of an overlong tag is well defined; 9F 02 gives
    // 0x9F * 256 + 2 = 0x9F02.
    std::uint32_t number = 0;
    for (const std::uint8_t b : tag) number = number * 256 + b;
    return static_cast<std::int32_t>(number);
}

// What a decode may still spend; spent once an item's cost passed what was left.
struct Budget {
    std::int64_t left;
    bool spent = false;
};

// Decodes the items that start in [offset, offset + length). An item is read against the whole data,
// so it may reach past the range; the level ends once the position reaches or passes the range's end.
std::shared_ptr<CCTlv> decodeLevel(CCTlv* parent, CCBer::ByteView data, std::int64_t offset,
                                   std::int64_t length, int depth, Budget& budget) {
    if (data.empty() || length < 1 || offset < 0) return nullptr;
    const auto size = static_cast<std::int64_t>(data.size());
    if (offset >= size) return nullptr;
    // A range reaching past the data behaves alike however far it reaches.
    const std::int64_t limit = std::min(length, size - offset + 1);
    // The reader sees everything from offset to the end of the data, not just the range; the
    // checks at the loop's end enforce the range.
    vplatform::ber::Reader reader(data.subspan(static_cast<std::size_t>(offset)), kRules);
    vplatform::ber::Item item;
    std::shared_ptr<CCTlv> result;
    for (;;) {
        const auto status = reader.next(item);
        if (status == vplatform::ber::Status::End) return nullptr;  // the data ended inside the range
        if (status != vplatform::ber::Status::Item && status != vplatform::ber::Status::ValueCut)
            return nullptr;  // cut inside a tag or a length
        const bool constructed = (item.tag[0] & 0x20) != 0;
        // A constructed item pays for its header alone, because its value is not copied here and
        // its children pay as they are read. For 70 03 5A 01 11 that is 2 + 3 = 5, against a
        // budget of 4 * 5 + 64 = 84.
        const auto cost = static_cast<std::int64_t>(item.header + (constructed ? 0 : item.value.size()));
        if ((budget.left -= cost) < 0) {
            budget.spent = true;
            return nullptr;
        }
        auto node = std::make_shared<CCTlv>(tagIdOf(item.tag));
        if (parent) {
            parent->addChild(node);
        } else {
            // Each further top-level item replaces the one before, so the last one is returned.
            result = node;
        }
        if (status == vplatform::ber::Status::ValueCut && !constructed)
            return nullptr;  // node stays, valueless
        // Item offsets count from the reader's start, so offset is added to get a position in the
        // whole data.
        const std::int64_t valueAt = offset + static_cast<std::int64_t>(item.offset + item.header);
        // Past the data counts alike however far past.
        const std::int64_t valueLength = std::min<std::int64_t>(
            static_cast<std::int64_t>(std::min<std::size_t>(item.length, data.size() + 1)), size + 1);
        if (constructed) {
            // What the inner level reports is ignored; the children it managed to read stay attached.
            if (depth < CCBer::kMaxDecodeDepth)
                decodeLevel(node.get(), data, valueAt, valueLength, depth + 1, budget);
            // The flag carries the stop up through all levels, since the inner return value is not
            // looked at.
            if (budget.spent) return nullptr;
        } else {
            // Set even when empty: a node without a value would be encoded as constructed.
            node->setValue(vplatform::Bytes(item.value.begin(), item.value.end()));
        }
        // Follows from this item's own length, wherever the inner level stopped. The clamped
        // length keeps the sum from overflowing.
        const std::int64_t next = valueAt + valueLength;
        // In 70 03 5A 01 11 the inner level starts at 2 with limit 3 and ends at 5, as 5 - 2
        // reaches 3; the outer level then ends at 5 too. With a parent the children are the
        // result, so null is no failure here.
        if (next - offset >= limit) return parent ? nullptr : result;
        if (status == vplatform::ber::Status::ValueCut || next >= size) return nullptr;
    }
}

// Needs the lengths calculateInternalLengths stores. Masking looks at primitive values only:
// listing a constructed tag does not hide its children, which are checked by their own tags.
void printNode(const CCTlv& tlv, int depth, const std::set<std::int32_t>* maskTags, std::string& out) {
    char head[32];
    std::snprintf(head, sizeof head, "%02X:%02X:", static_cast<unsigned>(tlv.tagId()),
                  static_cast<unsigned>(tlv.valueLength()));
    out.append(static_cast<std::size_t>(depth > 0 ? depth : 0), ' ').append(head);
    if (tlv.value()) {
        const std::string hex = CCBer::toAsciiHex(*tlv.value());
        if (maskTags && maskTags->count(tlv.tagId())) {
            // One star per hex digit, so two per byte; the value's length stays visible.
            out.append(hex.size(), '*');
        } else {
            out += hex;
        }
        return;
    }
    out += '\n';
    for (const auto& child : tlv.children()) {
        // Indents children by the width of this node's header in hex digits: a two-byte header
        // moves them four columns.
        if (child) printNode(*child, depth + 2 * tlv.headerLength(), maskTags, out);
    }
}

}  // namespace

// Children come first, because a parent's length field can only be sized once its value is known.
// A 9F02 child with 6 bytes returns 3 + 6 = 9, so a parent 70 gets value length 9, header length 2
// and returns 11. Children of a node with a value are not visited.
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
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>(tag >> shift);
        // Only leading zeros are skipped; once a byte is written, later zeros belong to the tag,
        // as in 0x5F00.
        if (b == 0 && !started) continue;
        started = true;
        buffer.addByte(b);
    }
}

void CCBer::writeLengthLength(MutableByteBuffer& buffer, std::int64_t length) {
    // Room for one leading byte and every byte of a size_t, the longest length field possible.
    std::uint8_t field[1 + sizeof(std::size_t)];
    const std::size_t size = vplatform::ber::writeLength(field, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < size; ++i) buffer.appendByte(field[i]);
}

// Trusts the stored lengths, so calculateInternalLengths must run after the last change to the
// tree; a new node still holds 0.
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
        // Taken before the two bytes are added, so it does not count them: 300 bytes end in 2C 01.
        const std::size_t count = out.size();
        out.push_back(static_cast<std::uint8_t>(count & 0xFF));
        out.push_back(static_cast<std::uint8_t>((count >> 8) & 0xFF));
    }
    return out;
}

std::shared_ptr<CCTlv> CCBer::internalDecodeValueOffsetLength(CCTlv* parent, ByteView data,
                                                              std::int64_t offset, std::int64_t length) {
    // Sized by the whole data, even when only a part is decoded.
    Budget budget{decodeBudget(data.size())};
    // Remembers where the parent's own children end, so that a refused decode can cut off just
    // what this call added.
    const std::size_t kept = parent ? parent->children().size() : 0;
    auto result = decodeLevel(parent, data, offset, length, 0, budget);
    if (!budget.spent) return result;
    if (parent) parent->children().resize(kept);
    return nullptr;
}

std::shared_ptr<CCTlv> CCBer::decode(ByteView data) { return decodeWithOffsetToCount(data, 0, 0); }

std::shared_ptr<CCTlv> CCBer::decodeWithOffsetToCount(ByteView data, std::int64_t offset,
                                                      std::int64_t count) {
    // Zero or less means up to the end of the data. An offset at or past the end leaves no length,
    // which decodeLevel answers with null.
    if (count <= 0) count = static_cast<std::int64_t>(data.size()) - offset;
    return internalDecodeValueOffsetLength(nullptr, data, offset, count);
}

std::shared_ptr<CCTlv> CCBer::decodeDol(ByteView data) { return decodeDolOffsetCount(data, 0, 0); }

std::shared_ptr<CCTlv> CCBer::decodeDolOffsetCount(ByteView data, std::int64_t offset, std::int64_t count) {
    if (count <= 0) count = static_cast<std::int64_t>(data.size()) - offset;
    // The root is returned whatever the decode reports, so items read before an error survive. 5A
    // 01 11 57 02 22 gives two children, the second without a value, where decode gives null.
    auto root = std::make_shared<CCTlv>(0);
    internalDecodeValueOffsetLength(root.get(), data, offset, count);
    return root;
}

std::string CCBer::printableTlvStringDepth(CCTlv* tlv, int depth) {
    if (!tlv) return {};
    // Writes into the caller's tree, refreshing lengths that printNode would otherwise show stale.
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

std::set<std::int32_t> CCBer::cardDataTags() {
    std::set<std::int32_t> tags;
    for (const auto& row : vplatform::ber::emvSensitiveTags().rows())
        if (row.masked) tags.insert(static_cast<std::int32_t>(row.tag));
    return tags;
}

std::string CCBer::toAsciiHex(ByteView data) { return vplatform::hex::encode(data); }

std::optional<std::string> CCBer::getSecureLog(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return maskedText(*text);
}

}  // namespace vendamo
