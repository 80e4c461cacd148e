#include "kespa/channel/codec/ch3_tlv_dictionary.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "kespa/channel/codec/ch3_hex.h"

namespace draviton {
namespace {

using vplatform::ByteView;
using Index = vplatform::ber::Index;

// Where each distinct tag's entry stands, found by the tag's bytes in an open-addressed table of twice as
// many slots as items: every insert and every repeat is one probe or a few, so a record of any length
// is read in one pass. Records of up to kOnStack items keep the table on the stack.
class TagSlots {
  public:
    static constexpr std::size_t kOnStack = 64;
    static constexpr std::uint32_t npos = 0xFFFFFFFF;

    explicit TagSlots(std::size_t items) {
        std::size_t size = 16;
        while (size < 2 * items) size *= 2;
        if (size > small_.size()) large_.resize(size);
        slots_ = large_.empty() ? small_.data() : large_.data();
        mask_ = size - 1;
        std::fill(slots_, slots_ + size, Slot{npos, 0});
    }

    // The entry of the tag item i carries when an earlier item had it; else notes `entry` for it and
    // answers npos.
    std::uint32_t findOrAdd(const Index& index, std::size_t i, std::uint32_t entry) {
        const ByteView tag = index.tag(i);
        for (std::size_t p = hash(index.tagNumber(i)) & mask_;; p = (p + 1) & mask_) {
            Slot& slot = slots_[p];
            if (slot.item == npos) {
                slot = Slot{static_cast<std::uint32_t>(i), entry};
                return npos;
            }
            const ByteView seen = index.tag(slot.item);
            if (std::equal(seen.begin(), seen.end(), tag.begin(), tag.end())) return slot.entry;
        }
    }

  private:
    struct Slot {
        std::uint32_t item;   // the first item with the tag
        std::uint32_t entry;  // its place in the dictionary
    };
    static std::size_t hash(std::uint64_t tag) {
        return static_cast<std::size_t>((tag * 0x9E3779B97F4A7C15u) >> 32);
    }

    std::array<Slot, 2 * kOnStack> small_;
    std::vector<Slot> large_;
    Slot* slots_ = nullptr;
    std::size_t mask_ = 0;
};

// The value of one upper-case hex digit; -1 for any other character (keys are written in upper case).
int upperDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the tag text is the upper-case hex text of the tag bytes.
bool namesTag(std::string_view text, ByteView tag) {
    if (text.size() != 2 * tag.size()) return false;
    for (std::size_t k = 0; k < tag.size(); ++k) {
        const int high = upperDigit(text[2 * k]);
        const int low = upperDigit(text[2 * k + 1]);
        if (high < 0 || low < 0 || (high << 4 | low) != tag[k]) return false;
    }
    return true;
}

}  // namespace

std::size_t CH3_TlvDictionary::size() const {
    if (empty()) return 0;
    const Index& index = *record_;
    TagSlots slots(index.size());
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < index.size(); ++i)
        if (slots.findOrAdd(index, i, static_cast<std::uint32_t>(distinct)) == TagSlots::npos) ++distinct;
    return distinct;
}

std::size_t CH3_TlvDictionary::find(std::string_view tagText) const {
    if (empty() || tagText.empty() || tagText.size() % 2 != 0) return Index::npos;
    const Index& index = *record_;
    for (std::size_t i = index.size(); i-- > 0;)
        if (namesTag(tagText, index.tag(i))) return i;
    return Index::npos;
}

vplatform::ByteView CH3_TlvDictionary::bytes(std::size_t i) const& {
    return format_ == Format::Values ? record_->value(i) : record_->whole(i);
}

std::optional<vplatform::ByteView> CH3_TlvDictionary::bytes(std::string_view tagText) const& {
    const std::size_t i = find(tagText);
    if (i == Index::npos) return std::nullopt;
    return bytes(i);
}

std::string CH3_TlvDictionary::text(std::string_view tagText) const {
    const std::size_t i = find(tagText);
    return i == Index::npos ? std::string() : ch3_hex::encode(bytes(i));
}

std::vector<CH3_TlvDictionary::Entry> CH3_TlvDictionary::entries() const {
    std::vector<Entry> out;
    if (empty()) return out;
    const Index& index = *record_;
    out.reserve(index.size());
    TagSlots slots(index.size());
    for (std::size_t i = 0; i < index.size(); ++i) {
        const std::uint32_t seen = slots.findOrAdd(index, i, static_cast<std::uint32_t>(out.size()));
        if (seen == TagSlots::npos) {
            out.push_back({i, i});
        } else {
            out[seen].last = i;
        }
    }
    return out;
}

std::string CH3_TlvDictionary::tagText(const Entry& entry) const {
    return ch3_hex::encode(record_->tag(entry.first));
}

std::string CH3_TlvDictionary::text(const Entry& entry) const { return ch3_hex::encode(bytes(entry.last)); }

vplatform::Value CH3_TlvDictionary::toValue() const {
    vplatform::Value dict = vplatform::Value::object();
    const std::vector<Entry> list = entries();
    auto& out = dict.get_ref<vplatform::Value::object_t&>();
    // Sized once: growing the dictionary would copy every node.
    out.reserve(list.size());
    for (const Entry& entry : list) out.emplace_back(tagText(entry), text(entry));
    return dict;
}

}  // namespace draviton
