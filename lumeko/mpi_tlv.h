#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeko/mpi_binary_util.h"
#include "lumeko/mpi_description.h"
#include "platform/core/ber_tlv_index.h"

namespace draviton {

// The tag of a TLV node: its description decides whether lookups by number can find it.
class MPITag {
  public:
    static MPITag tagWithTag(std::uint64_t tag) { return MPITag(tag); }
    explicit MPITag(std::uint64_t tag = MPIDescription::kUndefinedTag) : tagDescription_(tag) {}

    const MPIDescription& tagDescription() const { return tagDescription_; }
    std::uint64_t tagID() const { return tagDescription_.tagID(); }
    std::string outline() const;

  private:
    MPIDescription tagDescription_;
};

class MPITLVObject;
using MPITLVObjectPtr = std::shared_ptr<MPITLVObject>;
using MPITLVArray = std::vector<MPITLVObjectPtr>;

// One BER-TLV node. A constructed node keeps its children and, as its raw value, their encodings.
class MPITLVObject {
  public:
    MPITLVObject(MPITag tag, std::size_t tLength, std::size_t lLength, std::size_t vLength);

    static MPITLVObjectPtr tlvObjectWithTagTLengthLLengthVLength(MPITag tag, std::size_t tLength,
                                                                 std::size_t lLength, std::size_t vLength);
    // A constructed tag's children are decoded from the value.
    static MPITLVObjectPtr initWIthTagValue(std::uint64_t tag, const Bytes& value);
    static MPITLVObjectPtr initWIthTagByteValue(std::uint64_t tag, std::uint8_t value);
    // Null members are skipped.
    static MPITLVObjectPtr initWIthTagConstruct(std::uint64_t tag, MPITLVArray members);

    const MPITag& tag() const { return tag_; }
    std::size_t tLength() const { return tLength_; }
    std::size_t lLength() const { return lLength_; }
    std::size_t vLength() const { return vLength_; }
    void setTLength(std::size_t n) { tLength_ = n; }
    void setLLength(std::size_t n) { lLength_ = n; }
    void setVLength(std::size_t n) { vLength_ = n; }

    const Bytes& rawData() const { return rawData_; }
    void setRawData(Bytes raw);
    // Whether the value is not printable text; worked out when asked, so a parse does not scan every
    // value.
    bool isRawData() const;

    // Absent for a primitive node (and for a constructed one nested too deep to expand).
    const std::optional<MPITLVArray>& constructedTLVObject() const { return children_; }
    void setConstructedTLVObject(std::optional<MPITLVArray> children) { children_ = std::move(children); }

    std::size_t fullLength() const { return tLength_ + lLength_ + vLength_; }
    // Uppercase hex when the value is not printable, else the value as text.
    std::string data() const;
    bool isConstructed() const { return isConstructedTag(tag_.tagID()); }
    std::size_t constructedTLVLength() const;
    void initTLVLengthWithTagVLength(std::uint64_t tag, std::size_t vLength);

    // For logs: values of card-number, track and PIN tags are masked.
    std::string description() const { return descriptionWithLevel(0); }
    std::string descriptionWithLevel(std::size_t level) const;
    std::string outline() const { return outlineWithLevel(0); }
    std::string outlineWithLevel(std::size_t level) const;

    // Bit 6 of the first tag byte, except for the answer-to-reset tag 0x63.
    static bool isConstructedTag(std::uint64_t tag) {
        while (tag >= 0x100) tag >>= 8;
        return isConstructedFirstTagByte(static_cast<std::uint8_t>(tag));
    }
    // The same from the tag's first byte, which is its number's top byte: only a one-byte tag can
    // start with a zero byte.
    static bool isConstructedFirstTagByte(std::uint8_t first) { return (first & 0x20) && first != 0x63; }
    static std::string tagNameWithTag(std::uint64_t tag) { return MPIDescription::tagNameWithTag(tag); }
    // Tags whose values never reach a log: card number, track data, PIN block.
    static bool isSensitiveTag(std::uint64_t tag);

  private:
    std::string primitiveLine(std::size_t indent) const;
    std::string loggableValue() const;

    MPITag tag_;
    std::size_t tLength_ = 0;
    std::size_t lLength_ = 0;
    std::size_t vLength_ = 0;
    Bytes rawData_;
    std::optional<MPITLVArray> children_;
};

// BER-TLV decoder and encoder. Decoding never reads past its input: a node cut short ends the level.
class MPITLVParser {
  public:
    MPITLVParser() = delete;

    // Nesting deeper than this keeps the deeper templates as raw values, so hostile input cannot
    // exhaust the stack.
    static constexpr std::size_t kMaxDepth = 32;

    // The nodes of one level share one heap block: a node kept alive keeps its siblings' too.
    static MPITLVArray decodeWithBytes(const Bytes& bytes);
    // The flat result: a copy of the bytes and one entry per node, a constructed node's entry (nested)
    // followed by its children's, with the same depth limit and the same reading after a 0x0F tag, so
    // that nodesOfIndex of it gives the nodes decodeWithBytes gives. Hot paths look tags up in it
    // (MPIUtil) instead of building nodes.
    static vplatform::ber::Index indexWithBytes(const Bytes& bytes);
    static MPITLVArray nodesOfIndex(const vplatform::ber::Index& index);
    static MPITLVArray decodeWithBytesOffsetLength(const Bytes& bytes, std::size_t offset,
                                                   std::size_t length);
    static std::optional<Bytes> encodeWithTLVObject(const MPITLVObjectPtr& object);
    static Bytes encodeWithArray(const MPITLVArray& objects);
    static Bytes encodeWithTag(std::uint64_t tag, const Bytes& value) {
        return encodeWithTagValue(tag, value);
    }
    static Bytes encodeWithTagValue(std::uint64_t tag, const Bytes& value);

    // Sizes of the tag and length fields as the encoder writes them.
    static std::size_t tagFieldLength(std::uint64_t tag);
    static std::size_t lengthFieldLength(std::size_t valueLength);
};

}  // namespace draviton
