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

std::size_t indexEntriesAt(std::size_t bytesSize) {
    constexpr std::size_t align = alignof(Index::Entry);
    return (bytesSize + kIndexPad + align - 1) / align * align;
}

Index::Entry* newIndexEntries(std::size_t capacity) {
    return static_cast<Index::Entry*>(::operator new(capacity * sizeof(Index::Entry)));
}

}  // namespace

Index::Index(ByteView bytes) {
    const std::size_t size = std::min(bytes.size(), kMaxSize);
    allocate(bytes.first(size), std::min(size / 2 + 1, kIndexReserveCap));
}

Index::Index(const Index& other) : status_(other.status_) {
    allocate(other.bytes(), other.count_);
    if (other.count_ != 0) std::memcpy(entries_, other.entries_, other.count_ * sizeof(Entry));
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
    const std::size_t at = indexEntriesAt(bytes.size());
    block_ = static_cast<std::uint8_t*>(::operator new(at + capacity * sizeof(Entry)));
    if (!bytes.empty()) std::memcpy(block_, bytes.data(), bytes.size());
    std::memset(block_ + bytes.size(), 0, at - bytes.size());
    bytesSize_ = static_cast<std::uint32_t>(bytes.size());
    entries_ = inBlockEntries();
    capacity_ = capacity;
}

Index::Entry* Index::inBlockEntries() const {
    return reinterpret_cast<Entry*>(block_ + indexEntriesAt(bytesSize_));
}

void Index::grow() {
    const std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 16);
    Entry* entries = newIndexEntries(capacity);
    if (count_ != 0) std::memcpy(entries, entries_, count_ * sizeof(Entry));
    if (!entriesInBlock()) ::operator delete(entries_);
    entries_ = entries;
    capacity_ = capacity;
}

void Index::release() noexcept {
    if (!entriesInBlock()) ::operator delete(entries_);
    ::operator delete(block_);
    block_ = nullptr;
    entries_ = nullptr;
    count_ = capacity_ = 0;
    bytesSize_ = 0;
}

void Index::take(Index& other) noexcept {
    block_ = std::exchange(other.block_, nullptr);
    entries_ = std::exchange(other.entries_, nullptr);
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    bytesSize_ = std::exchange(other.bytesSize_, 0);
    status_ = std::exchange(other.status_, Status::End);
}

std::string Index::valueHex(std::size_t i) const { return hex::encode(value(i)); }

std::string Index::tagHex(std::size_t i) const { return hex::encode(tag(i)); }

std::size_t Index::find(std::uint64_t tag, std::size_t from, std::size_t to) const {
    to = clampTo(to, count_);
    for (std::size_t i = from; i < to; ++i)
        if (entries_[i].tag == tag && entries_[i].tagSize <= 8) return i;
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
        if (entries_[i].tag == tag && entries_[i].tagSize <= 8) return i;
    return npos;
}

}  // namespace vplatform::ber
