#pragma once

// A TLV dictionary of the reader protocol: tag text ("9F02") to the uppercase hex text of the value
// (format 0) or of the whole TLV (format 1), one entry per distinct tag in order of first appearance, a
// later occurrence of a tag giving the entry its value. It refers into one shared copy of the record:
// the parse keeps the record and its index, and texts are made when asked. Copies share the record.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/ber_tlv_index.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_TlvDictionary {
  public:
    using Index = vplatform::ber::Index;
    enum class Format { Values, WholeTlvs };

    // Empty.
    CH3_TlvDictionary() = default;
    // Every entry of the record's index, read in the format.
    CH3_TlvDictionary(std::shared_ptr<const Index> record, Format format)
        : record_(std::move(record)), format_(format) {}

    bool empty() const { return !record_ || record_->empty(); }
    // Distinct tags.
    std::size_t size() const;

    // The index entry whose value the tag text's entry holds (the tag's last occurrence); Index::npos
    // when the text names no entry. Keys are matched as the dictionary writes them: upper case.
    std::size_t find(std::string_view tagText) const;
    bool contains(std::string_view tagText) const { return find(tagText) != Index::npos; }
    // The entry's text; empty when absent.
    std::string text(std::string_view tagText) const;
    // The entry's bytes (the value, or the whole TLV), viewed in the record; nothing when absent. Not
    // on a temporary dictionary, whose record may go with it.
    std::optional<vplatform::ByteView> bytes(std::string_view tagText) const&;
    std::optional<vplatform::ByteView> bytes(std::string_view tagText) const&& = delete;

    // The entries in order: each distinct tag's first occurrence, and the index entry holding its value.
    struct Entry {
        std::size_t first;
        std::size_t last;
    };
    std::vector<Entry> entries() const;
    // The tag text and the entry's text of an entry above.
    std::string tagText(const Entry& entry) const;
    std::string text(const Entry& entry) const;
    vplatform::ByteView bytes(std::size_t i) const&;
    vplatform::ByteView bytes(std::size_t i) const&& = delete;

    // The dictionary as a Value (an object of strings), for callers that hand it on as one.
    vplatform::Value toValue() const;

    Format format() const { return format_; }
    // The shared record; null for an empty dictionary made without one.
    const std::shared_ptr<const Index>& record() const { return record_; }

  private:
    std::shared_ptr<const Index> record_;
    Format format_ = Format::Values;
};

namespace ch3_value {

// The reading helpers of command dictionaries, for a TLV dictionary.
inline bool has(const CH3_TlvDictionary& dict, std::string_view key) { return dict.contains(key); }
inline std::string text(const CH3_TlvDictionary& dict, std::string_view key) { return dict.text(key); }

}  // namespace ch3_value

}  // namespace draviton
