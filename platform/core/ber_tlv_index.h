#pragma once

// A parsed BER-TLV record in one flat piece: one copy of the record's bytes and an index of its items
// in the order they stand, each item that a front end read as nested TLV followed by the items of its
// value. Lookups return positions and views into the bytes; text (hex, names) is made when asked. A
// parse costs a walk plus one push per item: the index is reserved once from the record's size (every
// item takes at least a tag byte and a length byte of its own).
//
// Front ends fill it with their own walk (their dialect, their rules for nesting and for input cut
// short) through add/close/truncate, and keep their own lookup rules over entries.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/ber_tlv.h"
#include "platform/core/bytes.h"

namespace vplatform::ber {

class Index {
  public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    // Offsets are 32-bit: a record longer than this is read up to this many bytes.
    static constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

    struct Entry {
        std::uint64_t tag = 0;          // the tag bytes as a number (tagNumber; wraps beyond eight bytes)
        std::uint32_t offset = 0;       // the tag's first byte in bytes()
        std::uint32_t valueOffset = 0;  // the value's first byte
        std::uint32_t length = 0;       // value bytes
        std::uint32_t end = 0;          // one past the last entry nested in this one's value
        std::uint32_t tagSize = 0;
        std::uint16_t depth = 0;  // 0 at the top level
        bool nested = false;      // the value was read as TLV: entries [i + 1, end) are inside it
    };

    Index() = default;
    // Takes the record; no entries until a front end adds them.
    explicit Index(Bytes bytes);

    ByteView bytes() const { return {bytes_.data(), std::min(bytes_.size(), kMaxSize)}; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }
    const std::vector<Entry>& entries() const { return entries_; }

    ByteView tag(std::size_t i) const { return {bytes_.data() + entries_[i].offset, entries_[i].tagSize}; }
    ByteView value(std::size_t i) const {
        return {bytes_.data() + entries_[i].valueOffset, entries_[i].length};
    }
    // Tag, length field and value.
    ByteView whole(std::size_t i) const {
        const Entry& e = entries_[i];
        return {bytes_.data() + e.offset, e.valueOffset - e.offset + std::size_t{e.length}};
    }
    std::size_t header(std::size_t i) const { return entries_[i].valueOffset - entries_[i].offset; }
    // The value (or the tag) as uppercase hex text.
    std::string valueHex(std::size_t i) const;
    std::string tagHex(std::size_t i) const;

    // The first entry of [from, to) with the tag, at any depth; npos when there is none.
    std::size_t find(std::uint64_t tag, std::size_t from = 0, std::size_t to = npos) const;
    // The same by tag bytes (tags of more than eight bytes do not fit a number).
    std::size_t find(ByteView tag, std::size_t from = 0, std::size_t to = npos) const;
    // The last entry of [from, to) with the tag, at any depth.
    std::size_t findLast(std::uint64_t tag, std::size_t from = 0, std::size_t to = npos) const;
    // One level: the first entry inside a nested one (npos when none), and the entry after an entry's
    // value at its own level (the parent's end, or size(), when there is none).
    std::size_t firstChild(std::size_t i) const {
        return entries_[i].nested && entries_[i].end > i + 1 ? i + 1 : npos;
    }
    std::size_t nextSibling(std::size_t i) const { return entries_[i].end; }

    // How the front end's walk of the top level ended (End when it read to the end).
    Status status() const { return status_; }

    // ---- Filling (for the front ends) ---------------------------------------------------------------

    // Adds a whole item read by a walk over bytes() starting at base; returns its position.
    std::size_t add(const Item& item, std::size_t base, std::uint16_t depth) {
        // Filled in place: an entry built aside and copied in is read back before its field stores
        // have landed, which stalls every push.
        Entry& e = entries_.emplace_back();
        e.tag = tagNumber(item.tag);
        e.offset = static_cast<std::uint32_t>(base + item.offset);
        e.valueOffset = static_cast<std::uint32_t>(base + item.offset + item.header);
        e.length = static_cast<std::uint32_t>(item.value.size());
        e.end = static_cast<std::uint32_t>(entries_.size());
        e.tagSize = static_cast<std::uint32_t>(item.tag.size());
        e.depth = depth;
        return entries_.size() - 1;
    }
    // Marks entry i as read as nested TLV, holding every entry added since it.
    void close(std::size_t i) {
        entries_[i].nested = true;
        entries_[i].end = static_cast<std::uint32_t>(entries_.size());
    }
    // Drops the entries from position n on.
    void truncate(std::size_t n) { entries_.resize(std::min(n, entries_.size())); }
    void setStatus(Status status) { status_ = status; }

  private:
    Bytes bytes_;
    std::vector<Entry> entries_;
    Status status_ = Status::End;
};

}  // namespace vplatform::ber
