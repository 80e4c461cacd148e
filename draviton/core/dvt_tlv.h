#pragma once

// BER-TLV as chip and contactless readers deliver card data: a tree of tag and value entries, with a
// lookup of any tag's value as uppercase hexadecimal text. Malformed data gives an empty list.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/ber_tlv_index.h"
#include "platform/core/value.h"

namespace draviton {

inline constexpr const char* kTlvTagKey = "tlvTag";
inline constexpr const char* kTlvValueKey = "tlvValue";

// A tag's bytes exactly as they stand in the data.
class DVTtlvTag {
  public:
    DVTtlvTag() = default;
    explicit DVTtlvTag(vplatform::Bytes rawTag) : rawTag_(std::move(rawTag)) {}
    static DVTtlvTag tagWithData(vplatform::Bytes rawTag) { return DVTtlvTag(std::move(rawTag)); }
    static DVTtlvTag tagWithHexString(std::string_view hex);

    const vplatform::Bytes& rawTag() const { return rawTag_; }
    void setRawTag(vplatform::Bytes rawTag) { rawTag_ = std::move(rawTag); }
    std::size_t length() const { return rawTag_.size(); }
    // Bit 6 of the first byte: the value is itself TLV data.
    bool isConstructed() const { return !rawTag_.empty() && (rawTag_[0] & 0x20) != 0; }

    bool operator==(const DVTtlvTag& other) const { return rawTag_ == other.rawTag_; }
    std::size_t hash() const;
    std::string description() const;

  private:
    vplatform::Bytes rawTag_;
};

// A length field: one byte in the short form, or a count byte and that many big-endian bytes.
class DVTtlvLength {
  public:
    DVTtlvLength() = default;
    // Reads the length field at the start of the bytes; what follows it is ignored. A long form whose
    // count runs past the bytes keeps only the bytes present (and is not readable, see valueLength).
    explicit DVTtlvLength(const vplatform::Bytes& data) : DVTtlvLength(data.data(), data.size()) {}
    DVTtlvLength(const std::uint8_t* data, std::size_t size);
    static DVTtlvLength lengthWithArbitraryData(const vplatform::Bytes& data) { return DVTtlvLength(data); }

    bool isMultibyte() const { return isMultibyte_; }
    void setIsMultibyte(bool multibyte) { isMultibyte_ = multibyte; }
    const vplatform::Bytes& lengthValue() const { return lengthValue_; }
    void setLengthValue(vplatform::Bytes value) { lengthValue_ = std::move(value); }
    std::size_t length() const { return lengthValue_.size(); }
    // Bytes the field itself takes in the data.
    std::size_t fieldSize() const { return lengthValue_.size() + (isMultibyte_ ? 1 : 0); }
    // The value length; nothing for a field that cannot be read (no bytes, a long form without
    // count bytes or with more than four, or one cut short by the end of the data).
    std::optional<std::uint32_t> valueLength() const;

  private:
    bool isMultibyte_ = false;
    bool truncated_ = true;
    vplatform::Bytes lengthValue_;
};

class DVTtlvEntry;

// A list of entries: one level of a parsed record, viewed in the record's one shared copy (which the
// list keeps alive), or entries made in memory. Copies share what they view.
class DVTtlvList {
  public:
    DVTtlvList() = default;
    // Entries made in memory.
    DVTtlvList(std::vector<DVTtlvEntry> entries);  // NOLINT(google-explicit-constructor)
    DVTtlvList(std::initializer_list<DVTtlvEntry> entries);
    // The top level of a parsed record (an index made by DVTtlv::indexFromData).
    static DVTtlvList ofRecord(std::shared_ptr<const vplatform::ber::Index> record);

    std::size_t size() const;
    bool empty() const;
    DVTtlvEntry operator[](std::size_t k) const;

    // Entries come out by value: a parsed one is a view that shares the record.
    using iterator = vplatform::ber::SiblingIterator<DVTtlvList, DVTtlvEntry>;
    iterator begin() const;
    iterator end() const;

  private:
    friend class DVTtlvEntry;
    friend iterator;
    DVTtlvEntry entryAt(std::size_t at) const;
    std::size_t nextAfter(std::size_t at) const;
    DVTtlvList(std::shared_ptr<const vplatform::ber::Index> record, std::size_t first, std::size_t end)
        : record_(std::move(record)), first_(first), end_(end) {}

    std::shared_ptr<const vplatform::ber::Index> record_;
    std::size_t first_ = 0;  // the level's entries in the index: [first_, end_), sibling by sibling
    std::size_t end_ = 0;
    std::shared_ptr<const std::vector<DVTtlvEntry>> made_;
};

// One entry of a list: its tag and either raw value bytes (primitive tags and tags kept raw) or the
// nested entries of a constructed tag. An entry of a parsed list views the record and keeps it alive;
// one made in memory holds its own bytes.
class DVTtlvEntry {
  public:
    // A raw entry, and a nested one, made in memory.
    DVTtlvEntry(DVTtlvTag tag, vplatform::Bytes value);
    DVTtlvEntry(DVTtlvTag tag, DVTtlvList entries);

    vplatform::ByteView rawTag() const;
    DVTtlvTag tag() const {
        const vplatform::ByteView raw = rawTag();
        return DVTtlvTag(vplatform::Bytes(raw.begin(), raw.end()));
    }
    bool isNested() const;
    // The raw value; empty for a nested entry.
    vplatform::ByteView value() const;
    // The nested entries; empty for a raw entry.
    DVTtlvList entries() const;

  private:
    friend class DVTtlvList;
    struct Made;
    DVTtlvEntry(std::shared_ptr<const vplatform::ber::Index> record, std::size_t i)
        : record_(std::move(record)), i_(i) {}

    std::shared_ptr<const vplatform::ber::Index> record_;
    std::size_t i_ = 0;
    std::shared_ptr<const Made> made_;
};

class DVTtlv {
  public:
    // Nested constructed values deeper than this are treated as malformed (empty nested list).
    static constexpr int kMaxDepth = 32;

    DVTtlv() = default;
    // Parses at once. Data that is absent or shorter than 3 bytes is not parsed.
    DVTtlv(std::optional<vplatform::Bytes> data, std::optional<std::vector<DVTtlvTag>> encryptedTags);

    // The parser; tags listed as encrypted keep their raw value even when constructed. The list views
    // one copy of the record with its index (indexFromData).
    DVTtlvList tlvArrayFromData(const vplatform::Bytes& data) const;
    // The flat result the list views: the bytes and one entry per list entry, a constructed entry
    // (nested) followed by its nested entries; a malformed level leaves no entries, as it leaves an
    // empty list. Lookups on it need no tree.
    vplatform::ber::Index indexFromData(vplatform::ByteView data) const;
    static DVTtlvList entriesOfIndex(vplatform::ber::Index index);
    // The first raw value with that tag anywhere in the index (in the order hexValueForTag searches),
    // Index::npos when none.
    static std::size_t rawEntryForTag(const vplatform::ber::Index& index, vplatform::ByteView tag);
    // The tag at the start of the bytes (cut short when the data ends inside it).
    static DVTtlvTag tagFromData(const vplatform::Bytes& data);

    // The first raw value with that tag anywhere in the tree, as uppercase hexadecimal text.
    std::optional<std::string> hexValueForTag(const DVTtlvTag& tag) const;
    static std::optional<std::string> hexValueForTagWithArray(const DVTtlvTag& tag,
                                                              const DVTtlvList& entries);

    static bool validateData(const std::optional<vplatform::Bytes>& data) { return data && data->size() > 2; }
    // Hexadecimal text to bytes: blanks are removed, then each pair of characters is one byte; a
    // trailing odd character is ignored.
    static vplatform::Bytes dataForHex(std::string_view hex);

    // What the constructor parsed, or the list set in its place.
    DVTtlvList tlvList() const;
    void setTlvList(DVTtlvList list) {
        tlvList_ = std::move(list);
        record_.reset();
    }
    const std::optional<std::vector<DVTtlvTag>>& encryptedTagArray() const { return encryptedTagArray_; }
    void setEncryptedTagArray(std::optional<std::vector<DVTtlvTag>> tags) {
        encryptedTagArray_ = std::move(tags);
    }

  private:
    // Flattened: the walker's step would otherwise stay a call per item in a function that calls itself.
    [[gnu::flatten]] void indexLevel(vplatform::ber::Index& index, std::size_t begin, std::size_t size,
                                     int depth) const;
    bool isEncrypted(vplatform::ByteView tag) const;

    // What the constructor parsed (until a list is set).
    std::shared_ptr<const vplatform::ber::Index> record_;
    std::optional<DVTtlvList> tlvList_;
    std::optional<std::vector<DVTtlvTag>> encryptedTagArray_;
};

}  // namespace draviton
