#include "platform/core/ber_tlv_index.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/core/hex.h"

namespace vplatform::ber {
namespace {

// Records of up to this many items reserve their index at once; beyond it the index grows as needed
// rather than reserving for an absurd count up front.
constexpr std::size_t kIndexReserveCap = 1024;
// Zero bytes after the record: a tag of up to eight bytes is read as one eight-byte load.
constexpr std::size_t kIndexPad = 8;

std::size_t clampTo(std::size_t to, std::size_t size) { return std::min(to, size); }

std::size_t indexSlotsAt(std::size_t bytesSize, std::size_t align) {
    return (bytesSize + kIndexPad + align - 1) / align * align;
}

}  // namespace

Index::Index(ByteView bytes) {
    const std::size_t size = std::min(bytes.size(), kMaxSize);
    allocate(bytes.first(size), std::min(size / 2, kIndexReserveCap));
}

Index::Index(const Index& other) : status_(other.status_) {
    allocate(other.bytes(), other.count_);
    if (other.count_ != 0) std::memcpy(slots_, other.slots_, other.count_ * sizeof(Slot));
    count_ = other.count_;
}

Index& Index::operator=(const Index& other) {
    if (this != &other) {
        Index copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Index::allocate(ByteView bytes, std::size_t capacity) {
    const std::size_t at = indexSlotsAt(bytes.size(), alignof(Slot));
    block_ = static_cast<std::uint8_t*>(::operator new(at + capacity * sizeof(Slot)));
    if (!bytes.empty()) std::memcpy(block_, bytes.data(), bytes.size());
    std::memset(block_ + bytes.size(), 0, at - bytes.size());
    bytesSize_ = bytes.size();
    slots_ = inBlockSlots();
    capacity_ = capacity;
}

Index::Slot* Index::inBlockSlots() const {
    return reinterpret_cast<Slot*>(block_ + indexSlotsAt(bytesSize_, alignof(Slot)));
}

void Index::grow(std::size_t at) {
    // One move for the rest of a long record instead of one per doubling, with an eighth to spare for
    // shorter items ahead.
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 16);
    if (at > 0 && at < bytesSize_) {
        const std::size_t foreseen = count_ + count_ * (bytesSize_ - at) / at;
        capacity = std::max(capacity, foreseen + foreseen / 8);
    }
    Slot* slots = static_cast<Slot*>(::operator new(capacity * sizeof(Slot)));
    if (count_ != 0) std::memcpy(slots, slots_, count_ * sizeof(Slot));
    if (!slotsInBlock()) ::operator delete(slots_);
    slots_ = slots;
    capacity_ = capacity;
}

void Index::release() noexcept {
    if (!slotsInBlock()) ::operator delete(slots_);
    ::operator delete(block_);
    block_ = nullptr;
    slots_ = nullptr;
    count_ = capacity_ = 0;
    bytesSize_ = 0;
}

void Index::take(Index& other) noexcept {
    block_ = std::exchange(other.block_, nullptr);
    slots_ = std::exchange(other.slots_, nullptr);
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    bytesSize_ = std::exchange(other.bytesSize_, 0);
    status_ = std::exchange(other.status_, Status::End);
}

std::size_t Index::longTagSize(std::size_t offset) const {
    // Entries hold whole items only, so the tag's last byte (bit 8 clear) lies inside the record.
    std::size_t p = offset + 1;
    while (p < bytesSize_ && (block_[p++] & 0x80)) {
    }
    return p - offset;
}

std::string Index::valueHex(std::size_t i) const { return hex::encode(value(i)); }

std::string Index::tagHex(std::size_t i) const { return hex::encode(tag(i)); }

std::size_t Index::find(std::uint64_t tag, std::size_t from, std::size_t to) const {
    to = clampTo(to, count_);
    for (std::size_t i = from; i < to; ++i)
        if (tagNumber(i) == tag && tagSize(i) <= 8) return i;
    return npos;
}

std::size_t Index::find(ByteView tagBytes, std::size_t from, std::size_t to) const {
    to = clampTo(to, count_);
    for (std::size_t i = from; i < to; ++i) {
        const ByteView t = tag(i);
        if (std::equal(t.begin(), t.end(), tagBytes.begin(), tagBytes.end())) return i;
    }
    return npos;
}

std::size_t Index::findLast(std::uint64_t tag, std::size_t from, std::size_t to) const {
    to = clampTo(to, count_);
    for (std::size_t i = to; i-- > from;)
        if (tagNumber(i) == tag && tagSize(i) <= 8) return i;
    return npos;
}

}  // namespace vplatform::ber
