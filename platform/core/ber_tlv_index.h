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
#include <iterator>
#include <limits>
#include <span>
#include <string>

#include "platform/core/ber_tlv.h"
#include "platform/core/bytes.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ber {

class VPLATFORM_EXPORT Index {
  public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    // Offsets are 32-bit: a record longer than this is read up to this many bytes.
    static constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

    // One item, as operator[] reads it back from the index's compact record of it.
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
    // A moved-from index (every parse's returned temporary) has nothing to free.
    ~Index() {
        if (block_ || slots_) release();
    }

    ByteView bytes() const { return {block_, bytesSize_}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Entry operator[](std::size_t i) const {
        const Slot& s = slots_[i];
        return Entry{tagNumber(i),
                     s.offset,
                     static_cast<std::uint32_t>(s.offset + header(i)),
                     s.length,
                     static_cast<std::uint32_t>(nextSibling(i)),
                     static_cast<std::uint32_t>(tagSize(i)),
                     static_cast<std::uint16_t>(s.depth),
                     s.end != 0};
    }

    // The tag bytes as a number (tagNumber; wraps beyond eight bytes).
    std::uint64_t tagNumber(std::size_t i) const {
        // One load: the zero bytes behind the record cover any eight bytes from a position inside it.
        std::uint64_t word;
        std::memcpy(&word, block_ + slots_[i].offset, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::size_t size = 1;
        if ((word >> 56 & 0x1F) == 0x1F) {
            // The first byte after the first one with bit 8 clear ends the tag.
            const std::uint64_t last = ~word & 0x0080808080808080u;
            if (last == 0) [[unlikely]]
                return ber::tagNumber(tag(i));
            size = static_cast<std::size_t>(std::countl_zero(last)) / 8 + 1;
        }
        return word >> (64 - 8 * size);
    }
    std::size_t tagSize(std::size_t i) const {
        const std::uint8_t* const t = block_ + slots_[i].offset;
        if ((t[0] & 0x1F) != 0x1F) return 1;
        return (t[1] & 0x80) == 0 ? 2 : longTagSize(slots_[i].offset);
    }
    ByteView tag(std::size_t i) const { return {block_ + slots_[i].offset, tagSize(i)}; }
    ByteView value(std::size_t i) const { return {block_ + slots_[i].offset + header(i), slots_[i].length}; }
    // Tag, length field and value.
    ByteView whole(std::size_t i) const { return {block_ + slots_[i].offset, header(i) + slots_[i].length}; }
    // Bytes of tag and length field.
    std::size_t header(std::size_t i) const {
        const std::size_t tagBytes = tagSize(i);
        const std::uint8_t first = block_[slots_[i].offset + tagBytes];
        return tagBytes + 1 + (first < 0x80 ? 0 : first & 0x7F);
    }
    // The value (or the tag) as uppercase hex text.
    std::string valueHex(std::size_t i) const;
    std::string tagHex(std::size_t i) const;

    // The first entry of [from, to) with the tag, at any depth; npos when there is none.
    std::size_t find(std::uint64_t tag, std::size_t from = 0, std::size_t to = npos) const;
    // The same by tag bytes (tags of more than eight bytes do not fit a number).
    std::size_t find(ByteView tag, std::size_t from = 0, std::size_t to = npos) const;
    // The last entry of [from, to) with the tag, at any depth.
    std::size_t findLast(std::uint64_t tag, std::size_t from = 0, std::size_t to = npos) const;
    // Whether the value was read as TLV (entries [i + 1, nextSibling(i)) are inside it), and its length:
    // what operator[] gives, without working out the rest of the entry.
    bool nested(std::size_t i) const { return slots_[i].end != 0; }
    std::size_t length(std::size_t i) const { return slots_[i].length; }
    // One level: the first entry inside a nested one (npos when none), and the entry after an entry's
    // value at its own level (the parent's end, or size(), when there is none).
    std::size_t firstChild(std::size_t i) const { return slots_[i].end > i + 1 ? i + 1 : npos; }
    std::size_t nextSibling(std::size_t i) const { return std::max<std::size_t>(slots_[i].end, i + 1); }

    // How the front end's walk of the top level ended (End when it read to the end).
    Status status() const { return status_; }

    // ---- Filling (for the front ends) ---------------------------------------------------------------

    // Adds a whole item read by a walk over bytes() starting at base; returns its position.
    std::size_t add(const Item& item, std::size_t base, std::uint16_t depth) {
        if (count_ == capacity_) grow(base + item.offset);
        // Where the item starts and how long its value is: the tag and the length field are read back
        // from the bytes when asked, so a push is four plain stores.
        Slot& s = slots_[count_];
        s.offset = static_cast<std::uint32_t>(base + item.offset);
        s.length = static_cast<std::uint32_t>(item.value.size());
        s.end = 0;
        s.depth = depth;
        return count_++;
    }
    // Marks entry i as read as nested TLV, holding every entry added since it.
    void close(std::size_t i) { slots_[i].end = static_cast<std::uint32_t>(count_); }
    // Drops the entries from position n on.
    void truncate(std::size_t n) { count_ = std::min(n, count_); }
    void setStatus(Status status) { status_ = status; }

  private:
    // What the index keeps of an item. Its tag and length field stand in the bytes, whole, at offset.
    struct Slot {
        std::uint32_t offset;  // the tag's first byte in bytes()
        std::uint32_t length;  // value bytes
        std::uint32_t end;     // 0 until the value is read as nested TLV; then one past its last entry
        std::uint32_t depth;
    };

    std::size_t longTagSize(std::size_t offset) const;
    // One heap block holds the record's bytes, zero bytes behind them, and the entries a record of its
    // size can hold (every item takes at least a tag byte and a length byte of its own); only an index
    // that outgrows that moves its entries to a block of their own. The bytes never move, so a walk over
    // bytes() stays valid while entries are added.
    void allocate(ByteView bytes, std::size_t capacity);
    // Makes room for the entries to come, foreseen from how many items the bytes before `at` held.
    void grow(std::size_t at);
    void release() noexcept;
    void take(Index& other) noexcept;
    bool slotsInBlock() const { return block_ && slots_ == inBlockSlots(); }
    Slot* inBlockSlots() const;

    std::uint8_t* block_ = nullptr;
    Slot* slots_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    // A word, not 32 bits: as far as the compiler knows, the slots' 32-bit stores could otherwise
    // overwrite it, and it would be read again after every push.
    std::size_t bytesSize_ = 0;
    Status status_ = Status::End;
};

// A forward iterator over one level of a list whose entries are either views into a parsed record or
// made in memory; the list gives each entry by value (`entryAt`) and the position after it
// (`nextAfter`: the next sibling in a record, the next slot in memory).
template <class List, class Entry>
class SiblingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    SiblingIterator() = default;
    SiblingIterator(const List* list, std::size_t at) : list_(list), at_(at) {}
    Entry operator*() const { return list_->entryAt(at_); }
    SiblingIterator& operator++() {
        at_ = list_->nextAfter(at_);
        return *this;
    }
    SiblingIterator operator++(int) {
        SiblingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const SiblingIterator& other) const { return at_ == other.at_; }

  private:
    const List* list_ = nullptr;
    std::size_t at_ = 0;  // an index entry of a parsed level, a position in a made one
};

}  // namespace vplatform::ber
