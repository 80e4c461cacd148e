/*
 * Turns BER-TLV bytes into a flat index of entries and serves lists and lookups from it. A parse
 * starts in indexFromData, which lets indexLevel walk one level and call itself for each
 * constructed value that is not listed as encrypted. The finished index is shared as a constant
 * record, and lists and entries are positions in it. Lists and entries made in memory carry their
 * own data behind the same interface, so their methods first test made_ and then fall back to the
 * record.
 */
#include "draviton/core/dvt_tlv.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "draviton/common/dvt_logger.h"
#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace draviton {

namespace {

// Long lengths of up to four bytes; 0x80 (no length bytes) is malformed.
constexpr vplatform::ber::Rules kDvtTlvRules{4, false, 0, -1};

// Card data may hold the card number and track data, so the line names only the size.
void dvtLogTlvParse(std::size_t size) {
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging())
        logger.printLog({"-[DVTtlv tlvArrayFromData:]", " TLV: ", std::to_string(size) + " bytes"});
}

}  // namespace

DVTtlvTag DVTtlvTag::tagWithHexString(std::string_view hex) { return DVTtlvTag(DVTtlv::dataForHex(hex)); }

// Hashes the same bytes that operator== compares, so equal tags have equal hashes.
std::size_t DVTtlvTag::hash() const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(rawTag_.data()), rawTag_.size()));
}

std::string DVTtlvTag::description() const { return vplatform::describe(vplatform::dataValue(rawTag_)); }

// The bytes 82 01 00 give count 2 and lengthValue_ 01 00, which valueLength reads as 256. With no
// bytes at all, truncated_ keeps its initial true and the field stays unreadable.
DVTtlvLength::DVTtlvLength(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if ((data[0] & 0x80) == 0) {
        lengthValue_.assign(data, data + 1);
        truncated_ = false;
        return;
    }
    isMultibyte_ = true;
    const std::size_t count = data[0] & 0x7F;
    // The count byte itself takes one of the size bytes. For 82 01 only one of two count bytes is
    // present, so 01 is kept and the field is marked truncated.
    const std::size_t present = std::min(count, size - 1);
    lengthValue_.assign(data + 1, data + 1 + present);
    truncated_ = present < count;
}

std::optional<std::uint32_t> DVTtlvLength::valueLength() const {
    // A lone 80 is not truncated, as it promises no bytes; the empty check rejects it. The limit
    // of four bytes keeps the shifts below within 32 bits.
    if (truncated_ || lengthValue_.empty() || lengthValue_.size() > 4) return std::nullopt;
    std::uint32_t value = 0;
    for (const std::uint8_t b : lengthValue_) value = value << 8 | b;
    return value;
}

// When validateData refuses the data, nothing is stored, the encrypted tags included.
DVTtlv::DVTtlv(std::optional<vplatform::Bytes> data, std::optional<std::vector<DVTtlvTag>> encryptedTags) {
    if (!validateData(data)) return;
    // Must come before indexFromData, which consults these tags to decide which constructed values
    // stay raw.
    encryptedTagArray_ = std::move(encryptedTags);
    dvtLogTlvParse(data->size());
    record_ = std::make_shared<const vplatform::ber::Index>(indexFromData(*data));
}

DVTtlvTag DVTtlv::tagFromData(const vplatform::Bytes& data) {
    vplatform::ber::Reader reader(data, kDvtTlvRules);
    vplatform::ByteView tag;
    reader.nextTag(tag);  // a tag cut short by the end of the data keeps the bytes present
    return DVTtlvTag(vplatform::Bytes(tag.begin(), tag.end()));
}

// Uses this object's encrypted tags but leaves its own record and list alone. The minimum size
// checked by the constructor is not applied here.
DVTtlvList DVTtlv::tlvArrayFromData(const vplatform::Bytes& data) const {
    dvtLogTlvParse(data.size());
    return DVTtlvList::ofRecord(std::make_shared<const vplatform::ber::Index>(indexFromData(data)));
}

vplatform::ber::Index DVTtlv::indexFromData(vplatform::ByteView data) const {
    vplatform::ber::Index index(data);
    indexLevel(index, 0, index.bytes().size(), 0);
    return index;
}

// Compares whole tags byte by byte; without a tag array nothing counts as encrypted.
bool DVTtlv::isEncrypted(vplatform::ByteView tag) const {
    if (!encryptedTagArray_) return false;
    return std::any_of(encryptedTagArray_->begin(), encryptedTagArray_->end(), [&](const DVTtlvTag& t) {
        return std::equal(t.rawTag().begin(), t.rawTag().end(), tag.begin(), tag.end());
    });
}

// Appends the items of one level, given as a range of index.bytes(), each parent ahead of its
// children. For 70 03 5A 01 12, entry 0 is the nested tag 70 and entry 1 is tag 5A with value 12.
void DVTtlv::indexLevel(vplatform::ber::Index& index, std::size_t begin, std::size_t size, int depth) const {
    // The outer level has depth 0, so depths 0 to 32 are read. A constructed item at depth 32 is
    // still closed as nested, but without children.
    if (depth > kMaxDepth) return;
    // One malformed item empties the level: what it added is dropped again.
    const std::size_t mark = index.size();
    vplatform::ber::Item item;
    vplatform::ber::Reader reader(index.bytes().subspan(begin, size), kDvtTlvRules);
    for (;;) {
        const auto status = reader.next(item);
        if (status == vplatform::ber::Status::End) break;
        if (status != vplatform::ber::Status::Item) {
            // Only this level's entries go. The parent entry stays, and the caller's loop carries
            // on with its next item.
            index.truncate(mark);
            // Only a failure of the outer level reaches the index status; a malformed nested level
            // shows just as an empty list.
            if (depth == 0) index.setStatus(status);
            return;
        }
        const std::size_t i = index.add(item, begin, static_cast<std::uint16_t>(depth));
        if (vplatform::ber::isConstructed(item.tag[0]) && !isEncrypted(item.tag)) {
            // Item offsets count from the start of this level, so begin is added to get a position
            // in the whole record. In the example above the nested level starts at 0 + 0 + 2 and
            // has size 3.
            indexLevel(index, begin + item.offset + item.header, item.value.size(), depth + 1);
            // Closed only after the recursion, when all its children have been added. An encrypted
            // constructed item skips this and keeps its raw value.
            index.close(i);
        }
    }
}

DVTtlvList DVTtlv::entriesOfIndex(vplatform::ber::Index index) {
    return DVTtlvList::ofRecord(std::make_shared<const vplatform::ber::Index>(std::move(index)));
}

std::size_t DVTtlv::rawEntryForTag(const vplatform::ber::Index& index, vplatform::ByteView tag) {
    // Entries stand in the order of a depth-first walk of the tree, which is the order of the search.
    for (std::size_t i = 0; i < index.size(); ++i) {
        // A constructed tag is therefore found only where it was kept raw; its children are still
        // visited as later entries.
        if (index.nested(i)) continue;
        const vplatform::ByteView t = index.tag(i);
        if (std::equal(t.begin(), t.end(), tag.begin(), tag.end())) return i;
    }
    return vplatform::ber::Index::npos;
}

// A list that was set wins over the parsed record; with neither, the result is an empty list.
DVTtlvList DVTtlv::tlvList() const {
    if (tlvList_) return *tlvList_;
    return record_ ? DVTtlvList::ofRecord(record_) : DVTtlvList();
}

std::optional<std::string> DVTtlv::hexValueForTag(const DVTtlvTag& tag) const {
    // The parsed record is searched as a flat loop; a list that was set needs the recursive
    // search. A tag present with a zero-length value gives empty text, not nullopt.
    if (record_) {
        const std::size_t i = rawEntryForTag(*record_, tag.rawTag());
        if (i == vplatform::ber::Index::npos) return std::nullopt;
        return vplatform::hex::encode(record_->value(i));
    }
    return hexValueForTagWithArray(tag, tlvList());
}

// Searches depth first and returns the first raw match. A nested entry is never a match itself;
// when its children hold none, the search goes on with its next sibling.
std::optional<std::string> DVTtlv::hexValueForTagWithArray(const DVTtlvTag& tag, const DVTtlvList& entries) {
    for (const DVTtlvEntry entry : entries) {
        if (!entry.isNested()) {
            const vplatform::ByteView raw = entry.rawTag();
            if (std::equal(raw.begin(), raw.end(), tag.rawTag().begin(), tag.rawTag().end()))
                return vplatform::hex::encode(entry.value());
        } else if (auto hit = hexValueForTagWithArray(tag, entry.entries())) {
            return hit;
        }
    }
    return std::nullopt;
}

// ---- Lists and entries --------------------------------------------------------------------------

struct DVTtlvEntry::Made {
    DVTtlvTag tag;
    vplatform::Bytes value;
    std::optional<DVTtlvList> entries;  // set for a nested entry
};

DVTtlvEntry::DVTtlvEntry(DVTtlvTag tag, vplatform::Bytes value)
    : made_(std::make_shared<const Made>(Made{std::move(tag), std::move(value), std::nullopt})) {}

DVTtlvEntry::DVTtlvEntry(DVTtlvTag tag, DVTtlvList entries)
    : made_(std::make_shared<const Made>(Made{std::move(tag), {}, std::move(entries)})) {}

// The view points into the shared storage, so it is valid only while some entry or list still
// holds that storage.
vplatform::ByteView DVTtlvEntry::rawTag() const {
    return made_ ? vplatform::ByteView(made_->tag.rawTag()) : record_->tag(i_);
}

// An entry made with an empty list is still nested, because the optional is set.
bool DVTtlvEntry::isNested() const { return made_ ? made_->entries.has_value() : record_->nested(i_); }

vplatform::ByteView DVTtlvEntry::value() const {
    if (made_) return made_->value;
    return record_->nested(i_) ? vplatform::ByteView() : record_->value(i_);
}

DVTtlvList DVTtlvEntry::entries() const {
    if (made_) return made_->entries.value_or(DVTtlvList());
    if (!record_->nested(i_)) return DVTtlvList();
    // The children fill the index from just after the parent up to its next sibling.
    return DVTtlvList(record_, i_ + 1, record_->nextSibling(i_));
}

DVTtlvList::DVTtlvList(std::vector<DVTtlvEntry> entries)
    : made_(std::make_shared<const std::vector<DVTtlvEntry>>(std::move(entries))) {}

DVTtlvList::DVTtlvList(std::initializer_list<DVTtlvEntry> entries)
    : DVTtlvList(std::vector<DVTtlvEntry>(entries)) {}

DVTtlvList DVTtlvList::ofRecord(std::shared_ptr<const vplatform::ber::Index> record) {
    // The size is read before the record is moved away on the next line.
    const std::size_t end = record ? record->size() : 0;
    return DVTtlvList(std::move(record), 0, end);
}

std::size_t DVTtlvList::size() const {
    if (made_) return made_->size();
    std::size_t count = 0;
    // Steps by sibling because nested entries take index positions too: the record 70 03 5A 01 12
    // has two index entries but a top-level size of 1.
    for (std::size_t i = first_; i < end_; i = record_->nextSibling(i)) ++count;
    return count;
}

bool DVTtlvList::empty() const { return made_ ? made_->empty() : first_ >= end_; }

// Requires k below size(), which is not checked. On a parsed list each call walks from the first
// entry, so iterate with begin() and end() instead of counting k.
DVTtlvEntry DVTtlvList::operator[](std::size_t k) const {
    if (made_) return (*made_)[k];
    std::size_t i = first_;
    for (; k > 0; --k) i = record_->nextSibling(i);
    return DVTtlvEntry(record_, i);
}

DVTtlvList::iterator DVTtlvList::begin() const { return iterator(this, made_ ? 0 : first_); }

DVTtlvList::iterator DVTtlvList::end() const {
    // Never lies before begin(), so a range that empty() reports as empty is also empty to a loop.
    return iterator(this, made_ ? made_->size() : std::max(first_, end_));
}

// For a parsed list this is a position in the index, unlike the ordinal k of operator[].
DVTtlvEntry DVTtlvList::entryAt(std::size_t at) const {
    if (made_) return (*made_)[at];
    return DVTtlvEntry(record_, at);
}

std::size_t DVTtlvList::nextAfter(std::size_t at) const { return made_ ? at + 1 : record_->nextSibling(at); }

vplatform::Bytes DVTtlv::dataForHex(std::string_view hex) {
    // A pair that is not two hex digits counts as its leading hex digit, or 0 without one.
    vplatform::Bytes out;
    // Example: "9F 02" gives 9F 02, "9F0" gives 9F, and "5G" gives 05.
    vplatform::hex::decodeInto(
        hex, out, {vplatform::hex::OddLength::DropLast, vplatform::hex::BadPair::LeadingDigit, true});
    return out;
}

}  // namespace draviton
