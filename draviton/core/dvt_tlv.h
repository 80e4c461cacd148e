#pragma once

// BER-TLV as chip and contactless readers deliver card data: a tree of tag and value entries, with a
// lookup of any tag's value as uppercase hexadecimal text. Malformed data gives an empty list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// One entry of a parsed list: the value is the raw bytes (primitive tags and tags kept raw) or the
// nested entries of a constructed tag.
struct DVTtlvEntry {
    DVTtlvTag tag;
    std::variant<vplatform::Bytes, std::vector<DVTtlvEntry>> value;
};

class DVTtlv {
  public:
    // Nested constructed values deeper than this are treated as malformed (empty nested list).
    static constexpr int kMaxDepth = 32;

    DVTtlv() = default;
    // Parses at once. Data that is absent or shorter than 3 bytes is not parsed.
    DVTtlv(std::optional<vplatform::Bytes> data, std::optional<std::vector<DVTtlvTag>> encryptedTags);

    // The parser; tags listed as encrypted keep their raw value even when constructed.
    std::vector<DVTtlvEntry> tlvArrayFromData(const vplatform::Bytes& data) const;
    // The flat result the list is made from: the bytes and one entry per list entry, a constructed
    // entry (nested) followed by its nested entries; a malformed level leaves no entries, as it
    // leaves an empty list. Lookups on it need no tree.
    vplatform::ber::Index indexFromData(vplatform::ByteView data) const;
    static std::vector<DVTtlvEntry> entriesOfIndex(const vplatform::ber::Index& index);
    // The first raw value with that tag anywhere in the index (in the order hexValueForTag searches),
    // Index::npos when none.
    static std::size_t rawEntryForTag(const vplatform::ber::Index& index, vplatform::ByteView tag);
    // The tag at the start of the bytes (cut short when the data ends inside it).
    static DVTtlvTag tagFromData(const vplatform::Bytes& data);

    // The first raw value with that tag anywhere in the tree, as uppercase hexadecimal text.
    std::optional<std::string> hexValueForTag(const DVTtlvTag& tag) const;
    static std::optional<std::string> hexValueForTagWithArray(const DVTtlvTag& tag,
                                                              const std::vector<DVTtlvEntry>& entries);

    static bool validateData(const std::optional<vplatform::Bytes>& data) { return data && data->size() > 2; }
    // Hexadecimal text to bytes: blanks are removed, then each pair of characters is one byte; a
    // trailing odd character is ignored.
    static vplatform::Bytes dataForHex(std::string_view hex);

    // Made from the parsed index on first use.
    const std::vector<DVTtlvEntry>& tlvList() const;
    void setTlvList(std::vector<DVTtlvEntry> list) {
        tlvList_ = std::move(list);
        index_.reset();
    }
    const std::optional<std::vector<DVTtlvTag>>& encryptedTagArray() const { return encryptedTagArray_; }
    void setEncryptedTagArray(std::optional<std::vector<DVTtlvTag>> tags) {
        encryptedTagArray_ = std::move(tags);
    }

  private:
    // Flattened: the walker's step would otherwise stay a call per item in a function that calls itself.
    [[gnu::flatten]] void indexLevel(vplatform::ber::Index& index, std::size_t begin, std::size_t size,
                                     int depth) const;
    // The list straight from the bytes, by the same rules as indexLevel and entriesOfIndex: the list
    // apps ask for needs no index on the way.
    [[gnu::flatten]] std::vector<DVTtlvEntry> entriesOfLevel(vplatform::ByteView data, int depth) const;
    bool isEncrypted(vplatform::ByteView tag) const;

    // What the constructor parsed (until a list is set); the list is made from it when asked.
    std::optional<vplatform::ber::Index> index_;
    mutable std::optional<std::vector<DVTtlvEntry>> tlvList_;
    std::optional<std::vector<DVTtlvTag>> encryptedTagArray_;
};

}  // namespace draviton
