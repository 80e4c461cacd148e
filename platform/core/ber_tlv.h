#pragma once

// BER-TLV (tag, length, value) as EMV and the reader protocols write it: the one walker under every
// TLV front end, the field writers, and tag description tables.
//
// The walker reads in place and allocates nothing. It reads one level: a constructed value comes out
// as one item, and a front end that builds a tree walks the value again. Dialects differ only in
// which length forms they take and in an end-marker tag, so those are Rules; every way the input can
// end has its own Status, and the front end decides what each means for it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ber {

struct Rules {
    // Long length forms taken: 0x81 up to 0x80 + maxLengthBytes. A longer form is LengthForm.
    std::uint8_t maxLengthBytes = 4;
    // 0x80 read as a long form without length bytes (length 0); otherwise it is LengthForm.
    bool emptyLongFormIsZero = false;
    // A tag of more bytes than this is TagTooLong; 0 for no limit.
    std::uint8_t maxTagBytes = 0;
    // A one-byte tag with this value ends the data (EndTag); -1 for none.
    std::int16_t endTag = -1;
};

enum class Status : std::uint8_t {
    Item,        // a whole TLV
    End,         // no data left
    EndTag,      // the rules' end-marker tag (item.tag holds it)
    TagCut,      // the data ends inside a multi-byte tag (item.tag holds the bytes present)
    TagTooLong,  // a tag longer than the rules allow (item.tag holds it)
    LengthCut,   // no length byte, or the data ends inside the length field
    LengthForm,  // a length form the rules do not take
    ValueCut,    // the value runs past the data (item.value holds the bytes present)
};

struct Item {
    ByteView tag;
    ByteView value;
    ByteView whole;          // tag, length field and value, as far as present
    std::size_t length = 0;  // the declared value length (saturated for absurd long forms)
    std::size_t offset = 0;  // where the item starts in the walked data
    std::size_t header = 0;  // bytes of tag and length field
};

// Tag bytes read big-endian as a number (wraps beyond eight bytes).
constexpr std::uint64_t tagNumber(ByteView tag) {
    std::uint64_t n = 0;
    for (const std::uint8_t b : tag) n = n << 8 | b;
    return n;
}

// Bit 6 of the first tag byte: the value is itself TLV data.
constexpr bool isConstructed(std::uint8_t firstTagByte) { return (firstTagByte & 0x20) != 0; }

// Reads the length field at the start of bytes: Item with the length and the field's size, LengthCut
// when the bytes end inside it, LengthForm for a form the rules do not take. Absurd long forms
// saturate instead of wrapping, so they always run past any data.
constexpr Status readLength(ByteView bytes, const Rules& rules, std::size_t& length, std::size_t& field) {
    if (bytes.empty()) return Status::LengthCut;
    const std::uint8_t first = bytes[0];
    if (first < 0x80) {
        length = first;
        field = 1;
        return Status::Item;
    }
    const std::size_t count = first & 0x7F;
    if (count > rules.maxLengthBytes || (count == 0 && !rules.emptyLongFormIsZero)) return Status::LengthForm;
    if (count > bytes.size() - 1) return Status::LengthCut;
    constexpr std::size_t kTop = std::numeric_limits<std::size_t>::max() >> 8;
    std::size_t value = 0;
    for (std::size_t i = 1; i <= count; ++i)
        value = (value > kTop ? std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFF} : value << 8) |
                bytes[i];
    length = value;
    field = count + 1;
    return Status::Item;
}

class Reader {
  public:
    constexpr explicit Reader(ByteView data, Rules rules = {})
        : data_(data),
          rules_(rules),
          endTag_(rules.endTag >= 0 && rules.endTag <= 0xFF ? static_cast<std::uint16_t>(rules.endTag)
                                                            : 0x100),
          twoByteTags_(rules.maxTagBytes != 1),
          threeByteTags_(rules.maxTagBytes == 0 || rules.maxTagBytes >= 3) {}

    // Reads the next TLV. After anything but Item the reader stays at the end.
    Status next(Item& item) {
        // Most items have a tag of one to three bytes and a one-byte length, and fit: one test of the
        // tag's form, the short length form read from the length byte's sign, and the rules' checks
        // folded into the reader's own fields. Anything else is read again from its start by the full
        // walk.
        const std::size_t start = pos_;
        const std::size_t left = data_.size() - start;
        if (left >= 2) [[likely]] {
            const std::uint8_t* const d = data_.data() + start;
            const std::uint8_t first = d[0];
            if ((first & 0x1F) != 0x1F) [[likely]] {
                const std::uint8_t length = d[1];
                const bool fits = static_cast<std::int8_t>(length) >= 0 && length <= left - 2;
                if (fits && first != endTag_) [[likely]]
                    return take(item, start, 1, length);
            } else if (left >= 3 && twoByteTags_ && static_cast<std::int8_t>(d[1]) >= 0) {
                const std::uint8_t length = d[2];
                if (static_cast<std::int8_t>(length) >= 0 && length <= left - 3) [[likely]]
                    return take(item, start, 2, length);
            } else if (left >= 4 && threeByteTags_ && static_cast<std::int8_t>(d[1]) < 0 &&
                       static_cast<std::int8_t>(d[2]) >= 0) {
                const std::uint8_t length = d[3];
                if (static_cast<std::int8_t>(length) >= 0 && length <= left - 4) [[likely]]
                    return take(item, start, 3, length);
            }
        }
        // The full walk works on copies and hands its results back, so that neither the reader nor the
        // item is reached from outside and the short path above keeps them in registers.
        const Full full = nextInFull(data_, start, rules_);
        item = full.item;
        pos_ = full.pos;
        return full.status;
    }

    // Reads a tag only (tag lists, DOLs). Item, End, EndTag, TagCut or TagTooLong.
    Status nextTag(ByteView& tag) { return readTag(data_, pos_, rules_, tag); }

    std::size_t offset() const { return pos_; }
    ByteView data() const { return data_; }
    const Rules& rules() const { return rules_; }

  private:
    Status take(Item& item, std::size_t start, std::size_t tagSize, std::size_t length) {
        const std::uint8_t* const d = data_.data() + start;
        const std::size_t header = tagSize + 1;
        item.offset = start;
        item.tag = {d, tagSize};
        item.value = {d + header, length};
        item.whole = {d, header + length};
        item.length = length;
        item.header = header;
        pos_ = start + header + length;
        return Status::Item;
    }

    struct Full {
        Status status;
        std::size_t pos;
        Item item;
    };

    static Full nextInFull(ByteView data, std::size_t start, Rules rules) {
        const std::size_t n = data.size();
        Full out{Status::Item, start, {}};
        Item& item = out.item;
        item.offset = start;
        const Status tagStatus = readTag(data, out.pos, rules, item.tag);
        if (tagStatus != Status::Item) {
            item.whole = data.subspan(start);
            item.header = item.whole.size();
            out.status = tagStatus;
            return out;
        }
        std::size_t length = 0;
        std::size_t field = 0;
        const Status lengthStatus = readLength(data.subspan(out.pos), rules, length, field);
        if (lengthStatus != Status::Item) {
            item.whole = data.subspan(start);
            item.header = item.whole.size();
            out.pos = n;
            out.status = lengthStatus;
            return out;
        }
        const std::size_t p = out.pos + field;
        item.length = length;
        item.header = p - start;
        if (length > n - p) {
            item.value = data.subspan(p);
            item.whole = data.subspan(start);
            out.pos = n;
            out.status = Status::ValueCut;
            return out;
        }
        item.value = data.subspan(p, length);
        item.whole = data.subspan(start, p + length - start);
        out.pos = p + length;
        return out;
    }

    static Status readTag(ByteView data, std::size_t& pos, const Rules& rules, ByteView& tag) {
        const std::size_t n = data.size();
        if (pos >= n) return Status::End;
        const std::size_t start = pos;
        std::size_t p = start + 1;
        bool cut = false;
        if ((data[start] & 0x1F) == 0x1F) {
            while (p < n && (data[p] & 0x80)) ++p;
            if (p < n) {
                ++p;  // the byte with bit 8 clear ends the tag
            } else {
                cut = true;
            }
        }
        tag = data.subspan(start, p - start);
        Status status = Status::Item;
        if (cut) {
            status = Status::TagCut;
        } else if (rules.maxTagBytes != 0 && tag.size() > rules.maxTagBytes) {
            status = Status::TagTooLong;
        } else if (rules.endTag >= 0 && tag.size() == 1 && tag[0] == rules.endTag) {
            status = Status::EndTag;
        }
        pos = status == Status::Item ? p : n;
        return status;
    }

    ByteView data_;
    std::size_t pos_ = 0;
    Rules rules_;
    std::uint16_t endTag_;  // the rules' end tag, or 0x100 (no byte) for none
    bool twoByteTags_;      // the rules take two-byte tags
    bool threeByteTags_;    // and three-byte ones
};

// ---- Writing ------------------------------------------------------------------------------------

// Bytes of the shortest length field: one below 0x80, else 0x80 + n and n bytes.
constexpr std::size_t lengthFieldSize(std::size_t length) {
    if (length < 0x80) return 1;
    std::size_t n = 1;
    while (n < sizeof(std::size_t) && (length >> (8 * n)) != 0) ++n;
    return n + 1;
}

// Writes the shortest length field at out (room for lengthFieldSize(length) bytes); returns its size.
inline std::size_t writeLength(std::uint8_t* out, std::size_t length) {
    const std::size_t size = lengthFieldSize(length);
    if (size == 1) {
        out[0] = static_cast<std::uint8_t>(length);
        return 1;
    }
    const std::size_t n = size - 1;
    out[0] = static_cast<std::uint8_t>(0x80 | n);
    for (std::size_t i = 0; i < n; ++i) out[1 + i] = static_cast<std::uint8_t>(length >> (8 * (n - 1 - i)));
    return size;
}

inline void appendLength(Bytes& out, std::size_t length) {
    std::uint8_t field[1 + sizeof(std::size_t)];
    out.insert(out.end(), field, field + writeLength(field, length));
}

// Bytes of a tag number written big-endian without leading zero bytes (at least one).
constexpr std::size_t tagSize(std::uint64_t tag) {
    std::size_t n = 1;
    while (n < 8 && (tag >> (8 * n)) != 0) ++n;
    return n;
}

inline void appendTag(Bytes& out, std::uint64_t tag) {
    for (std::size_t i = tagSize(tag); i-- > 0;) out.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
}

// ---- Tag descriptions ---------------------------------------------------------------------------

enum class TagKind : std::uint8_t {
    Binary,    // bytes shown as hex
    Numeric,   // BCD digits
    Text,      // characters
    Template,  // constructed: more TLV inside
};

// One row: what a dump calls the tag, what its value holds, and whether its value never reaches a log.
struct TagDescription {
    std::uint64_t tag;
    const char* name;  // null where the table has no name of its own for the tag
    TagKind kind;
    bool masked;
};

// A table of descriptions sorted by tag number. The rows live in static storage.
class TagTable {
  public:
    constexpr explicit TagTable(std::span<const TagDescription> rows) : rows_(rows) {}

    const TagDescription* find(std::uint64_t tag) const {
        const auto it =
            std::lower_bound(rows_.begin(), rows_.end(), tag,
                             [](const TagDescription& row, std::uint64_t t) { return row.tag < t; });
        return it != rows_.end() && it->tag == tag ? &*it : nullptr;
    }
    bool isMasked(std::uint64_t tag) const {
        const TagDescription* row = find(tag);
        return row && row->masked;
    }
    const char* name(std::uint64_t tag, const char* fallback) const {
        const TagDescription* row = find(tag);
        return row && row->name ? row->name : fallback;
    }
    std::span<const TagDescription> rows() const { return rows_; }

    // Whether the rows are sorted by tag without repeats (tables check this in their tests).
    constexpr bool isSorted() const {
        for (std::size_t i = 1; i < rows_.size(); ++i)
            if (!(rows_[i - 1].tag < rows_[i].tag)) return false;
        return true;
    }

  private:
    std::span<const TagDescription> rows_;
};

// EMV tags whose values are card numbers, track data, PIN blocks, the cardholder's name or the card's
// expiry: every front end's table marks these masked.
VPLATFORM_EXPORT const TagTable& emvSensitiveTags();

}  // namespace vplatform::ber
