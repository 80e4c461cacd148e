/*
 * Decodes BER-TLV bytes into a flat index, presents its entries as nodes and arrays, and encodes
 * nodes back into bytes. Decoding runs from indexRange through indexLevel, which calls itself for
 * constructed tags; nodesOfIndex then wraps the result. A node is either a position in that index
 * (record_ and i_) or a Built value made in memory, and the getters hide which; arrays have the
 * same two forms. The encoder and the text dumps work through those getters, so they treat both
 * alike.
 */
#include "lumeko/mpi_tlv.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/ber_tlv.h"

namespace draviton {
namespace {

using Hex = MPIBinaryUtil;

void appendEncoding(Bytes& out, const MPITLVObject& object);

void appendTagValue(Bytes& out, std::uint64_t tag, vplatform::ByteView value) {
    vplatform::ber::appendTag(out, tag);
    vplatform::ber::appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void appendArray(Bytes& out, const MPITLVArray& objects) {
    for (const MPITLVObjectPtr object : objects) {
        if (object) appendEncoding(out, *object);
    }
}

void appendEncoding(Bytes& out, const MPITLVObject& object) {
    const std::uint64_t tag = object.tag().tagID();
    const auto children = object.constructedTLVObject();
    // A constructed node is written from its raw bytes when it has no members but does have a
    // value: one at the depth limit, or one whose value gave no TLV item. Otherwise those bytes
    // would be replaced by an empty value.
    const bool fromRaw =
        !object.isConstructed() || ((!children || children->empty()) && !object.rawData().empty());
    if (fromRaw) {
        appendTagValue(out, tag, object.rawData());
        return;
    }
    Bytes value;
    if (children) appendArray(value, *children);
    appendTagValue(out, tag, value);
}

// Tags of up to eight bytes (a number beyond cannot be held, nor written back), long lengths of up to
// eight bytes, 0x80 read as length 0, and the 0x0F tag ending a level.
constexpr vplatform::ber::Rules kMpiTlvRules{sizeof(std::size_t), true, sizeof(std::uint64_t), 0x0F};

using vplatform::ber::Index;

// What constructedTLVLength() gives for the node of a nested entry: the bytes its children take, a
// nested child counted by its own children.
std::size_t nestedLength(const Index& index, std::size_t i) {
    // Example: members 9A 03 24 01 31 and 70 05 9A 03 24 01 31 give (2 + 3) + (2 + 5) = 12. The
    // sum is less than the entry's own length when a terminator ended the level early, and
    // indexLevel uses it to find that terminator.
    std::size_t total = 0;
    for (std::size_t c = index.firstChild(i); c != Index::npos && c < index.nextSibling(i);
         c = index.nextSibling(c))
        total += index.header(c) + (index.nested(c) ? nestedLength(index, c) : index.length(c));
    return total;
}

// Indexes bytes [begin, end) of the record as one level; tells whether the level ended on the 0x0F tag
// (and not on input cut short). Flattened: the walker's step would otherwise stay a call per item in
// a function that calls itself.
[[gnu::flatten]] bool indexLevel(Index& index, std::size_t begin, std::size_t end, std::size_t depth) {
    std::size_t origin = begin;  // where the reader started in the record
    vplatform::ber::Item item;
    vplatform::ber::Reader reader(index.bytes().subspan(begin, end - begin), kMpiTlvRules);
    vplatform::ber::Status status;
    while ((status = reader.next(item)) == vplatform::ber::Status::Item) {
        // The reader counts from the place it was started, so origin turns its offsets into
        // offsets in the record. The parent is added before its members; that order lets
        // constructedTLVObject() start the members at the very next entry.
        const std::size_t i = index.add(item, origin, static_cast<std::uint16_t>(depth));
        // At the depth limit a constructed item stays an entry without members, its value kept
        // whole. This bounds the recursion for deeply nested input.
        if (!MPITLVObject::isConstructedFirstTagByte(item.tag[0]) || depth >= MPITLVParser::kMaxDepth)
            continue;
        const std::size_t valueAt = origin + item.offset + item.header;
        const bool childTerminated = indexLevel(index, valueAt, valueAt + item.value.size(), depth + 1);
        // Comes after the recursive call, once the member entries stand behind the parent, and
        // before nestedLength, which needs to know where they end.
        index.close(i);
        // After a terminator the rest of the value is read again at this level (where the same
        // terminator ends it); a child cut short must not let the value's bytes turn into siblings.
        if (childTerminated) {
            // Example: a value of 9A 03 24 01 31 0F 00 00 has 5 bytes of members, so the reader
            // restarts at the 0F. That ends this level too, and the level above does the same in
            // turn, so a terminator closes the levels around it.
            origin = std::min(end, valueAt + nestedLength(index, i));
            reader = vplatform::ber::Reader(index.bytes().subspan(origin, end - origin), kMpiTlvRules);
        }
    }
    // Anything cut short ends the level; what was read stays.
    if (depth == 0) index.setStatus(status);
    return status == vplatform::ber::Status::EndTag;
}

Index indexRange(vplatform::ByteView bytes, std::size_t begin, std::size_t end) {
    Index index(bytes.subspan(begin, end - begin));
    indexLevel(index, 0, index.bytes().size(), 0);
    return index;
}

}  // namespace

std::string MPITag::outline() const {
    return tagDescription_.outline() + "(0x" + Hex::hexStringWithInt(tagDescription_.tag()) + ")";
}

// A node built in memory.
struct MPITLVObject::Built {
    // children is nullopt for a node made from lengths, from a single byte or from a primitive
    // value, and an empty array for a constructed one in which no member was found. With members
    // present, vLength counts them and can differ from raw.size().
    MPITag tag;
    std::size_t tLength = 0;
    std::size_t lLength = 0;
    std::size_t vLength = 0;
    Bytes raw;
    std::optional<MPITLVArray> children;
};

namespace {

// The tag and field lengths the encoder writes for a value of vLength bytes.
void setLengthsFor(std::uint64_t tag, std::size_t vLength, std::size_t& tLength, std::size_t& lLength,
                   std::size_t& out) {
    tLength = MPITLVParser::tagFieldLength(tag);
    lLength = MPITLVParser::lengthFieldLength(vLength);
    out = vLength;
}

std::size_t constructedLengthOf(const MPITLVArray& children) {
    std::size_t total = 0;
    for (const MPITLVObjectPtr child : children) {
        if (!child) continue;
        // A child with members is measured through them, so bytes behind a terminator do not
        // count; a plain child counts in full.
        if (child->isConstructed() && child->constructedTLVObject()) {
            total += child->tLength() + child->lLength() + child->constructedTLVLength();
        } else {
            total += child->fullLength();
        }
    }
    return total;
}

}  // namespace

MPITLVObject::MPITLVObject(MPITag tag, std::size_t tLength, std::size_t lLength, std::size_t vLength)
    : built_(
          std::make_shared<const Built>(Built{std::move(tag), tLength, lLength, vLength, {}, std::nullopt})) {
}

MPITLVObjectPtr MPITLVObject::tlvObjectWithTagTLengthLLengthVLength(MPITag tag, std::size_t tLength,
                                                                    std::size_t lLength,
                                                                    std::size_t vLength) {
    return MPITLVObjectPtr(MPITLVObject(std::move(tag), tLength, lLength, vLength));
}

MPITLVObjectPtr MPITLVObject::initWIthTagValue(std::uint64_t tag, const Bytes& value) {
    auto node = std::make_shared<Built>();
    node->tag = MPITag(tag);
    node->raw.assign(value.begin(), value.end());
    std::size_t vLength = value.size();
    if (isConstructedTag(tag)) {
        node->children = MPITLVParser::decodeWithBytes(value);
        vLength = constructedLengthOf(*node->children);
    }
    setLengthsFor(tag, vLength, node->tLength, node->lLength, node->vLength);
    MPITLVObject object;
    object.built_ = std::move(node);
    return MPITLVObjectPtr(std::move(object));
}

MPITLVObjectPtr MPITLVObject::initWIthTagByteValue(std::uint64_t tag, std::uint8_t value) {
    auto node = std::make_shared<Built>();
    node->tag = MPITag(tag);
    node->raw = Bytes{value};
    setLengthsFor(tag, 1, node->tLength, node->lLength, node->vLength);
    MPITLVObject object;
    object.built_ = std::move(node);
    return MPITLVObjectPtr(std::move(object));
}

MPITLVObjectPtr MPITLVObject::initWIthTagConstruct(std::uint64_t tag, MPITLVArray members) {
    auto node = std::make_shared<Built>();
    node->tag = MPITag(tag);
    node->raw = MPITLVParser::encodeWithArray(members);
    std::vector<MPITLVObjectPtr> present;
    // Null members are dropped here just as the encoder skips them, so raw and children describe
    // the same list.
    for (const MPITLVObjectPtr member : members)
        if (member) present.push_back(member);
    node->children = MPITLVArray(std::move(present));
    setLengthsFor(tag, constructedLengthOf(*node->children), node->tLength, node->lLength, node->vLength);
    MPITLVObject object;
    object.built_ = std::move(node);
    return MPITLVObjectPtr(std::move(object));
}

MPITag MPITLVObject::tag() const { return built_ ? built_->tag : MPITag(record_->tagNumber(i_)); }

std::uint64_t MPITLVObject::tagID() const { return built_ ? built_->tag.tagID() : record_->tagNumber(i_); }

std::size_t MPITLVObject::tLength() const { return built_ ? built_->tLength : record_->tagSize(i_); }

std::size_t MPITLVObject::lLength() const {
    // The header is the tag plus the length field, so a 4-byte header with a 2-byte tag leaves 2.
    // This is the field as it was received, even where the encoder would write a shorter one.
    return built_ ? built_->lLength : record_->header(i_) - record_->tagSize(i_);
}

std::size_t MPITLVObject::vLength() const { return built_ ? built_->vLength : record_->length(i_); }

// The view points into the node's own storage or into the record and must not outlive it.
vplatform::ByteView MPITLVObject::rawData() const { return built_ ? built_->raw : record_->value(i_); }

std::optional<MPITLVArray> MPITLVObject::constructedTLVObject() const {
    if (built_) return built_->children;
    if (!record_->nested(i_)) return std::nullopt;
    // Entries are in depth-first order: the members and their descendants fill the places from i_
    // + 1 up to the next sibling.
    return MPITLVArray(record_, i_ + 1, record_->nextSibling(i_));
}

bool MPITLVObject::isRawData() const { return !Hex::isAvailableStringWithBytes(rawData()); }

std::string MPITLVObject::data() const {
    const vplatform::ByteView raw = rawData();
    if (isRawData()) return Hex::hexStringWithBytes(raw);
    return std::string(raw.begin(), raw.end());
}

std::size_t MPITLVObject::constructedTLVLength() const {
    const auto children = constructedTLVObject();
    return children ? constructedLengthOf(*children) : 0;
}

bool MPITLVObject::isSensitiveTag(std::uint64_t tag) { return MPIDescription::tagTable().isMasked(tag); }

std::string MPITLVObject::loggableValue() const {
    // Asks by tagID(), the real number, so a masked tag outside the known list, such as 0x56, is
    // masked too. The byte count stays visible.
    if (isSensitiveTag(tagID())) return "<" + std::to_string(rawData().size()) + " bytes masked>";
    return Hex::hexStringWithBytes(rawData());
}

std::string MPITLVObject::descriptionWithLevel(std::size_t level) const {
    const MPITag t = tag();
    std::string out(level * 2, ' ');
    out += Hex::hexStringWithInt(t.tagID());
    // The name is looked up by the description's tag(), which is 0xFFFFFFFF for an unlisted
    // number, so such a node prints as UNKNOWN beside its real number.
    out += " (" + tagNameWithTag(t.tagDescription().tag()) + ")";
    const auto children = constructedTLVObject();
    if (isConstructed() && children) {
        out += ":\n";
        for (const MPITLVObjectPtr child : *children) {
            if (child) out += child->descriptionWithLevel(level + 1);
        }
        return out;
    }
    out += " = " + loggableValue();
    // data() returns the bytes unmasked, so the sensitivity test has to be repeated before the
    // text form is added.
    if (!isSensitiveTag(t.tagID()) && !isRawData()) out += " (" + data() + ")";
    out += "\n";
    return out;
}

std::string MPITLVObject::primitiveLine(std::size_t indent) const {
    const MPITag t = tag();
    std::string out(indent * 2, ' ');
    out += " [" + tagNameWithTag(t.tagDescription().tag()) + "] ";
    out += "tLength(" + std::to_string(tLength()) + "),";
    out += "tagID(" + Hex::hexStringWithInt(t.tagID()) + "),";
    out += "vLength(" + std::to_string(vLength()) + "),";
    out += "data[" + loggableValue() + "]";
    if (!isSensitiveTag(t.tagID()) && !isRawData()) out += ",text[" + data() + "]";
    out += "\n";
    return out;
}

std::string MPITLVObject::outlineWithLevel(std::size_t level) const {
    const auto children = constructedTLVObject();
    // A constructed node without a member array, as at the depth limit, has nothing to descend
    // into and prints as a plain value.
    if (!isConstructed() || !children) return level == 0 ? primitiveLine(0) : primitiveLine(level);
    const MPITag t = tag();
    std::string out(level * 2, ' ');
    out += " [" + tagNameWithTag(t.tagDescription().tag()) + "] ";
    out += "tLength(" + std::to_string(tLength()) + "),";
    out += "tagID(" + Hex::hexStringWithInt(t.tagID()) + "),";
    out += "vLength(" + std::to_string(vLength()) + "):\n";
    for (const MPITLVObjectPtr child : *children) {
        if (!child) continue;
        if (child->isConstructed() && child->constructedTLVObject()) {
            out += child->outlineWithLevel(level + 1);
        } else {
            out += child->primitiveLine(level + 1);
        }
    }
    return out;
}

// ---- Arrays -------------------------------------------------------------------------------------

std::size_t MPITLVArray::size() const {
    if (!record_) return made_.size();
    std::size_t count = 0;
    // Entries between two siblings belong to deeper levels, so the siblings have to be walked to
    // be counted; the end_ - first_ difference would include the descendants.
    for (std::size_t i = first_; i < end_; i = record_->nextSibling(i)) ++count;
    return count;
}

// k must be below size(). On a record array the walk starts from first_ at every call, so a loop
// over k gets slower the further it goes.
MPITLVObjectPtr MPITLVArray::operator[](std::size_t k) const {
    if (!record_) return made_[k];
    std::size_t i = first_;
    for (; k > 0; --k) i = record_->nextSibling(i);
    return MPITLVObjectPtr(MPITLVObject(record_, i));
}

void MPITLVArray::push_back(MPITLVObjectPtr node) {
    // A record array is a range in an index and cannot grow, so it is first turned into a list of
    // nodes. They are gathered before the assignment because that drops record_, which the walk
    // still reads.
    if (record_) {
        std::vector<MPITLVObjectPtr> gathered(begin(), end());
        *this = MPITLVArray(std::move(gathered));
    }
    made_.push_back(std::move(node));
}

MPITLVObjectPtr MPITLVArray::entryAt(std::size_t at) const {
    if (!record_) return made_[at];
    return MPITLVObjectPtr(MPITLVObject(record_, at));
}

// Positions in a record array are entry numbers, not counts: after a template at 0 with two plain
// members comes 3.
std::size_t MPITLVArray::nextAfter(std::size_t at) const {
    return record_ ? record_->nextSibling(at) : at + 1;
}

// ---- Parser -------------------------------------------------------------------------------------

MPITLVArray MPITLVParser::decodeWithBytes(vplatform::ByteView bytes) {
    return nodesOfIndex(indexRange(bytes, 0, bytes.size()));
}

vplatform::ber::Index MPITLVParser::indexWithBytes(vplatform::ByteView bytes) {
    return indexRange(bytes, 0, bytes.size());
}

MPITLVArray MPITLVParser::nodesOfIndex(std::shared_ptr<const vplatform::ber::Index> index) {
    const std::size_t end = index ? index->size() : 0;
    if (end == 0) return MPITLVArray();
    return MPITLVArray(std::move(index), 0, end);
}

MPITLVArray MPITLVParser::decodeWithBytesOffsetLength(vplatform::ByteView bytes, std::size_t offset,
                                                      std::size_t length) {
    if (offset >= bytes.size()) return {};
    // length is cut to what is left before it is added, so a huge length cannot overflow: offset 4
    // and the largest size_t over 10 bytes give end 10.
    const std::size_t end = offset + std::min(length, bytes.size() - offset);
    return nodesOfIndex(indexRange(bytes, offset, end));
}

std::optional<Bytes> MPITLVParser::encodeWithTLVObject(const MPITLVObjectPtr& object) {
    if (!object) return std::nullopt;
    Bytes out;
    appendEncoding(out, *object);
    return out;
}

Bytes MPITLVParser::encodeWithArray(const MPITLVArray& objects) {
    Bytes out;
    appendArray(out, objects);
    return out;
}

Bytes MPITLVParser::encodeWithTagValue(std::uint64_t tag, vplatform::ByteView value) {
    Bytes out;
    out.reserve(value.size() + 8);
    appendTagValue(out, tag, value);
    return out;
}

std::size_t MPITLVParser::tagFieldLength(std::uint64_t tag) { return vplatform::ber::tagSize(tag); }

std::size_t MPITLVParser::lengthFieldLength(std::size_t valueLength) {
    return vplatform::ber::lengthFieldSize(valueLength);
}

}  // namespace draviton
