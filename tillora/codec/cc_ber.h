#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/value.h"
#include "tillora/codec/cc_tlv.h"
#include "tillora/codec/mutable_byte_buffer.h"

namespace vendamo {

// Encodes CCTlv trees as BER-TLV, decodes them back, and prints them for logs with chosen tags
// masked. Stateless.
class CCBer {
  public:
    using ByteView = vplatform::ByteView;
    using TlvList = std::vector<std::shared_ptr<CCTlv>>;

    // Nesting deeper than this is not descended into when decoding: the node keeps the children
    // read so far. Real templates nest a few levels; the limit keeps hostile input off the stack.
    static constexpr int kMaxDecodeDepth = 64;
    // A decode reads each item against the whole data, so items whose lengths reach past their
    // template are read again at every level they overlap: a few hundred hostile bytes would build
    // trees of billions of nodes. Each item read costs its header and the value bytes it copies; items
    // of well-formed data share no bytes, so their cost is at most the data's size. A decode whose
    // cost passes this budget is refused: decode gives null, decodeDol a root without children, and a
    // parent handed in keeps only the children it had.
    static constexpr std::int64_t kDecodeBudgetPerByte = 4;
    static constexpr std::int64_t kDecodeBudgetSlack = 64;
    static constexpr std::int64_t decodeBudget(std::size_t dataSize) {
        return kDecodeBudgetPerByte * static_cast<std::int64_t>(dataSize) + kDecodeBudgetSlack;
    }

    static vplatform::Bytes tlvToBytes(CCTlv& tlv);
    // The encodings in order, followed by their byte count as two bytes, low byte first.
    static vplatform::Bytes tlvListToBytes(const TlvList& list);
    static vplatform::Bytes tlvListToBytesIncludeLength(const TlvList& list, bool includeLength);

    // Sets valueLength and headerLength in the whole tree; returns the node's encoded size.
    static std::int64_t calculateInternalLengths(CCTlv& tlv);
    static void internalEncodeBuffer(const CCTlv& tlv, MutableByteBuffer& buffer);
    static void writeTagTagId(MutableByteBuffer& buffer, std::int32_t tagId);
    static void writeLengthLength(MutableByteBuffer& buffer, std::int64_t length);

    // The last top-level item of the range, or null when the data is malformed.
    static std::shared_ptr<CCTlv> decode(ByteView data);
    static std::shared_ptr<CCTlv> decodeWithOffsetToCount(ByteView data, std::int64_t offset,
                                                          std::int64_t count);
    // A root node with tag 0 whose children are the top-level items of the range.
    static std::shared_ptr<CCTlv> decodeDol(ByteView data);
    static std::shared_ptr<CCTlv> decodeDolOffsetCount(ByteView data, std::int64_t offset,
                                                       std::int64_t count);
    static std::shared_ptr<CCTlv> internalDecodeValueOffsetLength(CCTlv* parent, ByteView data,
                                                                  std::int64_t offset, std::int64_t length);

    static std::string printableTlvStringDepth(CCTlv* tlv, int depth);
    static std::string printableTlvStringDepthMaskTags(CCTlv* tlv, int depth,
                                                       const std::set<std::int32_t>& maskTags);

    // The tags whose values are card numbers, track data or PIN blocks: the mask set for logs, from
    // the platform's description table.
    static std::set<std::int32_t> cardDataTags();

    static std::string toAsciiHex(ByteView data);
    // As many "*" as the text has characters; nothing for nothing.
    static std::optional<std::string> getSecureLog(std::optional<std::string_view> text);
};

}  // namespace vendamo
