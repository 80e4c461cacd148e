#pragma once

// A parsed BER-TLV record in one flat piece: one copy of the record's bytes and an index of its items
// in the order they stand, each item that a front end read as nested TLV followed by the items of its
// value. Lookups return positions and views into the bytes; text (hex, names) is made when asked. A
// parse costs one heap block and a walk plus one push per item: the block holds the bytes and room for
// as many entries as the record's size allows (every item takes at least a tag byte and a length byte
// of its own).
//
// Front ends fill it with their own walk (their dialect, their rules for nesting and for input cut
// short) through add/close/truncate, and keep their own lookup rules over entries.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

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
    // Copies the record (up to kMaxSize bytes); no entries until a front end adds them.
    explicit Index(ByteView bytes);
    Index(const Index& other);
    Index(Index&& other) noexcept { take(other); }
    Index& operator=(const Index& other);
    Index& operator=(Index&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~Index() { release(); }

    ByteView bytes() const { return {block_, bytesSize_}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }
    std::span<const Entry> entries() const { return {entries_, count_}; }

    ByteView tag(std::size_t i) const { return {block_ + entries_[i].offset, entries_[i].tagSize}; }
    ByteView value(std::size_t i) const { return {block_ + entries_[i].valueOffset, entries_[i].length}; }
    // Tag, length field and value.
    ByteView whole(std::size_t i) const {
        const Entry& e = entries_[i];
        return {block_ + e.offset, e.valueOffset - e.offset + std::size_t{e.length}};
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
        if (count_ == capacity_) grow();
        // Filled in place: an entry built aside and copied in is read back before its field stores
        // have landed, which stalls every push.
        Entry& e = entries_[count_];
        const std::size_t at = base + item.offset;
        e.tag = item.tag.size() - 1 < 8 && at < bytesSize_ ? leadingTagNumber(at, item.tag.size())
                                                           : tagNumber(item.tag);
        e.offset = static_cast<std::uint32_t>(at);
        e.valueOffset = static_cast<std::uint32_t>(base + item.offset + item.header);
        e.length = static_cast<std::uint32_t>(item.value.size());
        e.end = static_cast<std::uint32_t>(count_ + 1);
        e.tagSize = static_cast<std::uint32_t>(item.tag.size());
        e.depth = depth;
        e.nested = false;
        return count_++;
    }
    // Marks entry i as read as nested TLV, holding every entry added since it.
    void close(std::size_t i) {
        entries_[i].nested = true;
        entries_[i].end = static_cast<std::uint32_t>(count_);
    }
    // Drops the entries from position n on.
    void truncate(std::size_t n) { count_ = std::min(n, count_); }
    void setStatus(Status status) { status_ = status; }

  private:
    // One heap block holds the record's bytes and, after them, the entries a record of its size can
    // hold (every item takes at least a tag byte and a length byte); only an index that outgrows that
    // moves its entries to a block of their own. The bytes never move, so a walk over bytes() stays
    // valid while entries are added.
    // The number of the tag of `size` (1 to 8) bytes at `at` in the record: one load, as the zero bytes
    // behind the record cover any eight bytes from a position inside it.
    std::uint64_t leadingTagNumber(std::size_t at, std::size_t size) const {
        std::uint64_t word;
        std::memcpy(&word, block_ + at, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word >> (64 - 8 * size);
    }
    void allocate(ByteView bytes, std::size_t capacity);
    void grow();
    void release() noexcept;
    void take(Index& other) noexcept;
    bool entriesInBlock() const { return block_ && entries_ == inBlockEntries(); }
    Entry* inBlockEntries() const;

    std::uint8_t* block_ = nullptr;
    Entry* entries_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    std::uint32_t bytesSize_ = 0;
    Status status_ = Status::End;
};

}  // namespace vplatform::ber
