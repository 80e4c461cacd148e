/*
 * Builds and searches a flat tag index over one copy of a BER-TLV level. The list constructor and
 * read() both append entries that hold offsets into bytes_, then call index(), which has to run
 * before find() because the lookup is a binary search. Hex keys and tags from the wire both go
 * through entryOf, so equal tags pack to equal numbers. The views handed out point into bytes_ and
 * must not outlive it.
 */
#include "tillora/pinpad-drivers/bluepad50_tag_values.h"

#include <algorithm>
#include <span>

#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"
#include "tillora/codec/tlv_utils.h"

namespace vendamo {

Bluepad50TagValues::Entry Bluepad50TagValues::entryOf(vplatform::ByteView tag, std::uint32_t value,
                                                      std::uint32_t valueLength) {
    std::uint64_t packed = 0;
    // Packs from the top byte down: 9f21 becomes 0x9f21000000000000. A ninth byte would have no
    // valid shift, so callers keep tags to kMaxTagBytes.
    for (std::size_t i = 0; i < tag.size(); ++i) packed |= std::uint64_t{tag[i]} << (56 - 8 * i);
    // The length tells apart tags that pack alike, such as 9f and 9f00.
    return {packed, static_cast<std::uint8_t>(tag.size()), value, valueLength};
}

namespace {

// The key's tag bytes into out; nothing when it is not whole bytes of hex or longer than out.
std::optional<vplatform::ByteView> keyTag(std::string_view key, std::span<std::uint8_t> out) {
    if (key.empty() || key.size() % 2 || key.size() / 2 > out.size()) return std::nullopt;
    for (std::size_t i = 0; i < key.size() / 2; ++i) {
        const int high = vplatform::hex::digitValue(key[2 * i]);
        const int low = vplatform::hex::digitValue(key[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out.first(key.size() / 2);
}

}  // namespace

Bluepad50TagValues::Bluepad50TagValues(
    std::initializer_list<std::pair<std::string_view, vplatform::Bytes>> items) {
    for (const auto& [key, value] : items) {
        std::uint8_t buffer[kMaxTagBytes];
        const auto tag = keyTag(key, buffer);
        if (!tag || value.empty()) continue;
        // An offset stays right when a later insert reallocates bytes_; a pointer would not.
        const auto at = static_cast<std::uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        entries_.push_back(entryOf(*tag, at, static_cast<std::uint32_t>(value.size())));
    }
    index();
}

Bluepad50TagValues Bluepad50TagValues::read(vplatform::ByteView level) {
    Bluepad50TagValues values;
    if (level.empty()) return values;
    values.bytes_.assign(level.begin(), level.end());
    // An item takes at least three bytes, so one walk fills an index sized once.
    values.entries_.reserve(level.size() / 3 + 1);
    // Walks the set's own copy, not level, so that subtracting base from an item's value pointer
    // gives an offset into bytes_.
    vplatform::ber::Reader reader(values.bytes_, TlvUtils::kItemRules);
    vplatform::ber::Item item;
    const std::uint8_t* base = values.bytes_.data();
    while (reader.next(item) == vplatform::ber::Status::Item) {
        if (item.value.empty() || item.tag.size() > kMaxTagBytes) continue;
        values.entries_.push_back(entryOf(item.tag, static_cast<std::uint32_t>(item.value.data() - base),
                                          static_cast<std::uint32_t>(item.value.size())));
    }
    values.index();
    return values;
}

void Bluepad50TagValues::index() {
    std::sort(entries_.begin(), entries_.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Sorting puts repeats side by side, highest offset last, so an entry stays only if the
        // next has another tag. With 9f21 at 12 and c1 at 2 and 7, the entries at 12 and 7 remain.
        // kept never passes i, so no unread entry is overwritten.
        if (i + 1 == entries_.size() || !entries_[i].sameTag(entries_[i + 1])) entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
}

std::optional<vplatform::ByteView> Bluepad50TagValues::find(std::string_view key) const {
    std::uint8_t buffer[kMaxTagBytes];
    const auto tag = keyTag(key, buffer);
    if (!tag) return std::nullopt;
    // Offset 0 sorts no later than a stored entry of the same tag, so lower_bound lands on that
    // entry if there is one.
    const Entry probe = entryOf(*tag, 0, 0);
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), probe);
    if (it == entries_.end() || !it->sameTag(probe)) return std::nullopt;
    return vplatform::ByteView(bytes_.data() + it->value, it->valueLength);
}

Bluepad50TagValues::Element Bluepad50TagValues::element(const Entry& e) const {
    std::uint8_t tag[kMaxTagBytes];
    for (std::size_t i = 0; i < e.tagLength; ++i) tag[i] = static_cast<std::uint8_t>(e.tag >> (56 - 8 * i));
    return {vplatform::hex::encode({tag, e.tagLength}, vplatform::hex::Case::Lower),
            vplatform::ByteView(bytes_.data() + e.value, e.valueLength)};
}

}  // namespace vendamo
