#pragma once

// One level of a pad answer's BER-TLV as tag -> value. Keys are the tags as lower-case hex ("c1",
// "9f21"); items with an empty value are left out and a repeated tag keeps its last value, as the
// store's TLV readers do. The answers arrive many times per transaction, so the set holds one copy of
// the bytes and one index sorted by tag: two allocations whatever the number of items.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/bytes.h"

namespace vendamo {

class Bluepad50TagValues {
    // The tag's bytes from the top of `tag` down, then its length: comparing the pair orders tags as
    // their key texts order. Tags of more than eight bytes are not kept; no caller can name one.
    struct Entry {
        std::uint64_t tag;
        std::uint8_t tagLength;
        std::uint32_t value;  // offset in bytes_, which also orders repeats by arrival
        std::uint32_t valueLength;
        bool operator<(const Entry& o) const {
            return tag != o.tag               ? tag < o.tag
                   : tagLength != o.tagLength ? tagLength < o.tagLength
                                              : value < o.value;
        }
        bool sameTag(const Entry& o) const { return tag == o.tag && tagLength == o.tagLength; }
    };
    static constexpr std::size_t kMaxTagBytes = sizeof(std::uint64_t);
    static Entry entryOf(vplatform::ByteView tag, std::uint32_t value, std::uint32_t valueLength);

  public:
    struct Element {
        std::string key;
        vplatform::ByteView value;
    };

    class const_iterator {
      public:
        using value_type = Element;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        Element operator*() const { return owner_->element(*entry_); }
        const_iterator& operator++() {
            ++entry_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++entry_;
            return old;
        }
        bool operator==(const const_iterator& other) const { return entry_ == other.entry_; }

      private:
        friend class Bluepad50TagValues;
        const_iterator(const Bluepad50TagValues* owner, const Entry* entry) : owner_(owner), entry_(entry) {}
        const Bluepad50TagValues* owner_ = nullptr;
        const Entry* entry_ = nullptr;
    };

    Bluepad50TagValues() = default;
    // Keys that are not whole bytes of hex are left out.
    Bluepad50TagValues(std::initializer_list<std::pair<std::string_view, vplatform::Bytes>> items);

    // The items of one level, up to the first that does not fit the bytes.
    static Bluepad50TagValues read(vplatform::ByteView level);

    std::optional<vplatform::ByteView> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // In key order.
    const_iterator begin() const { return {this, entries_.data()}; }
    const_iterator end() const { return {this, entries_.data() + entries_.size()}; }

  private:
    Element element(const Entry& e) const;
    // Sorts by tag, keeping the last of each repeated tag.
    void index();

    vplatform::Bytes bytes_;
    std::vector<Entry> entries_;
};

}  // namespace vendamo
