#include "platform/core/ber_tlv_index.h"

#include <algorithm>

#include "platform/core/hex.h"

namespace vplatform::ber {
namespace {

// Records of up to this many items reserve their index at once; beyond it the index grows as needed
// rather than reserving for an absurd count up front.
constexpr std::size_t kIndexReserveCap = 1024;

std::size_t clampTo(std::size_t to, std::size_t size) { return std::min(to, size); }

}  // namespace

Index::Index(Bytes bytes) : bytes_(std::move(bytes)) {
    entries_.reserve(std::min(std::min(bytes_.size(), kMaxSize) / 2 + 1, kIndexReserveCap));
}

std::string Index::valueHex(std::size_t i) const { return hex::encode(value(i)); }

std::string Index::tagHex(std::size_t i) const { return hex::encode(tag(i)); }

std::size_t Index::find(std::uint64_t tag, std::size_t from, std::size_t to) const {
    to = clampTo(to, entries_.size());
    for (std::size_t i = from; i < to; ++i)
        if (entries_[i].tag == tag && entries_[i].tagSize <= 8) return i;
    return npos;
}

std::size_t Index::find(ByteView tagBytes, std::size_t from, std::size_t to) const {
    to = clampTo(to, entries_.size());
    for (std::size_t i = from; i < to; ++i) {
        const ByteView t = tag(i);
        if (std::equal(t.begin(), t.end(), tagBytes.begin(), tagBytes.end())) return i;
    }
    return npos;
}

std::size_t Index::findLast(std::uint64_t tag, std::size_t from, std::size_t to) const {
    to = clampTo(to, entries_.size());
    for (std::size_t i = to; i-- > from;)
        if (entries_[i].tag == tag && entries_[i].tagSize <= 8) return i;
    return npos;
}

}  // namespace vplatform::ber
