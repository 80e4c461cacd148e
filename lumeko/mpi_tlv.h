#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
class MPITLVObjectPtr;
class MPITLVArray;

// One BER-TLV node. A constructed node keeps its children and, as its raw value, their encodings. A
// decoded node is a view into its record's one shared copy, which it keeps alive; a node built in memory
// holds its own bytes. Copies share what they hold.
class MPITLVObject {
  public:
    // A node built in memory, with the given tag and lengths and no value yet.
    MPITLVObject(MPITag tag, std::size_t tLength, std::size_t lLength, std::size_t vLength);

    static MPITLVObjectPtr tlvObjectWithTagTLengthLLengthVLength(MPITag tag, std::size_t tLength,
                                                                 std::size_t lLength, std::size_t vLength);
    // A constructed tag's children are decoded from the value.
    static MPITLVObjectPtr initWIthTagValue(std::uint64_t tag, const Bytes& value);
    static MPITLVObjectPtr initWIthTagByteValue(std::uint64_t tag, std::uint8_t value);
    // Null members are skipped.
    static MPITLVObjectPtr initWIthTagConstruct(std::uint64_t tag, MPITLVArray members);

    MPITag tag() const;
    std::size_t tLength() const;
    std::size_t lLength() const;
    std::size_t vLength() const;

    // Viewed where the node keeps it: valid while the node (or a copy) lives.
    vplatform::ByteView rawData() const;
    // Whether the value is not printable text; worked out when asked, so a parse does not scan every
    // value.
    bool isRawData() const;

    // Absent for a primitive node (and for a constructed one nested too deep to expand).
    std::optional<MPITLVArray> constructedTLVObject() const;

    std::size_t fullLength() const { return tLength() + lLength() + vLength(); }
    // Uppercase hex when the value is not printable, else the value as text.
    std::string data() const;
    bool isConstructed() const { return isConstructedTag(tagID()); }
    std::size_t constructedTLVLength() const;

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
    friend class MPITLVObjectPtr;
    friend class MPITLVArray;
    struct Built;
    MPITLVObject() = default;  // the null node a null pointer holds
    MPITLVObject(std::shared_ptr<const vplatform::ber::Index> record, std::size_t i)
        : record_(std::move(record)), i_(i) {}
    bool isNull() const { return !record_ && !built_; }
    // The tag number itself (a decoded node's is read from the record, with no description lookup).
    std::uint64_t tagID() const;
    std::string primitiveLine(std::size_t indent) const;
    std::string loggableValue() const;

    std::shared_ptr<const vplatform::ber::Index> record_;  // a decoded node: its record and entry
    std::size_t i_ = 0;
    std::shared_ptr<const Built> built_;  // a node built in memory
};

// A node as the SDK hands it around: null or one node, used like a pointer. Copies share the node. The
// node lives in the pointer (arrays hand pointers out by value): a pointer that is a temporary gives
// its node by value, so `const auto& node = *nodes[0];` holds the node rather than dangling.
class MPITLVObjectPtr {
  public:
    MPITLVObjectPtr() = default;
    MPITLVObjectPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
    explicit MPITLVObjectPtr(MPITLVObject node) : node_(std::move(node)) {}

    const MPITLVObject* get() const& { return node_.isNull() ? nullptr : &node_; }
    const MPITLVObject* get() const&& = delete;
    // Valid to the end of the expression for a temporary pointer.
    const MPITLVObject* operator->() const { return &node_; }
    const MPITLVObject& operator*() const& { return node_; }
    MPITLVObject operator*() const&& { return node_; }
    explicit operator bool() const { return !node_.isNull(); }
    bool operator==(std::nullptr_t) const { return node_.isNull(); }

  private:
    MPITLVObject node_;
};

// The nodes of one level: a level of a decoded record, viewed in the record (which the array keeps
// alive), or nodes gathered in memory. Nodes come out by value, as pointers that share what they view.
class MPITLVArray {
  public:
    MPITLVArray() = default;
    MPITLVArray(std::initializer_list<MPITLVObjectPtr> nodes) : made_(nodes) {}
    MPITLVArray(std::vector<MPITLVObjectPtr> nodes) : made_(std::move(nodes)) {}  // NOLINT

    std::size_t size() const;
    bool empty() const { return record_ ? first_ >= end_ : made_.empty(); }
    MPITLVObjectPtr operator[](std::size_t k) const;
    MPITLVObjectPtr front() const { return (*this)[0]; }
    // Appends to the array (a decoded level is gathered into memory first).
    void push_back(MPITLVObjectPtr node);

    using iterator = vplatform::ber::SiblingIterator<MPITLVArray, MPITLVObjectPtr>;
    iterator begin() const { return iterator(this, record_ ? first_ : 0); }
    iterator end() const { return iterator(this, record_ ? std::max(first_, end_) : made_.size()); }

  private:
    friend class MPITLVObject;
    friend class MPITLVParser;
    friend iterator;
    MPITLVObjectPtr entryAt(std::size_t at) const;
    std::size_t nextAfter(std::size_t at) const;
    // Entries [first, end) of the record's index, sibling by sibling.
    MPITLVArray(std::shared_ptr<const vplatform::ber::Index> record, std::size_t first, std::size_t end)
        : record_(std::move(record)), first_(first), end_(end) {}

    std::shared_ptr<const vplatform::ber::Index> record_;
    std::size_t first_ = 0;
    std::size_t end_ = 0;
    std::vector<MPITLVObjectPtr> made_;
};

// BER-TLV decoder and encoder. Decoding never reads past its input: a node cut short ends the level.
class MPITLVParser {
  public:
    MPITLVParser() = delete;

    // Nesting deeper than this keeps the deeper templates as raw values, so hostile input cannot
    // exhaust the stack.
    static constexpr std::size_t kMaxDepth = 32;

    // The nodes view one copy of the bytes with its index (indexWithBytes): decoding allocates nothing
    // per node.
    static MPITLVArray decodeWithBytes(vplatform::ByteView bytes);
    // The flat result the nodes view: a copy of the bytes and one entry per node, a constructed node's
    // entry (nested) followed by its children's, with the depth limit and the reading after a 0x0F tag.
    // Hot paths look tags up in it (MPIUtil) instead of going through nodes.
    static vplatform::ber::Index indexWithBytes(vplatform::ByteView bytes);
    // The nodes of an index made by indexWithBytes, which they share.
    static MPITLVArray nodesOfIndex(std::shared_ptr<const vplatform::ber::Index> index);
    static MPITLVArray nodesOfIndex(vplatform::ber::Index index) {
        return nodesOfIndex(std::make_shared<const vplatform::ber::Index>(std::move(index)));
    }
    static MPITLVArray decodeWithBytesOffsetLength(vplatform::ByteView bytes, std::size_t offset,
                                                   std::size_t length);
    static std::optional<Bytes> encodeWithTLVObject(const MPITLVObjectPtr& object);
    static Bytes encodeWithArray(const MPITLVArray& objects);
    static Bytes encodeWithTag(std::uint64_t tag, vplatform::ByteView value) {
        return encodeWithTagValue(tag, value);
    }
    static Bytes encodeWithTagValue(std::uint64_t tag, vplatform::ByteView value);

    // Sizes of the tag and length fields as the encoder writes them.
    static std::size_t tagFieldLength(std::uint64_t tag);
    static std::size_t lengthFieldLength(std::size_t valueLength);
};

}  // namespace draviton
