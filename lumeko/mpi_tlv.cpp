#include "lumeko/mpi_tlv.h"

#include <algorithm>

#include "platform/core/ber_tlv.h"

namespace draviton {
namespace {

using Hex = MPIBinaryUtil;

void appendEncoding(Bytes& out, const MPITLVObject& object);

void appendTagValue(Bytes& out, std::uint64_t tag, const std::uint8_t* value, std::size_t length) {
    vplatform::ber::appendTag(out, tag);
    vplatform::ber::appendLength(out, length);
    out.insert(out.end(), value, value + length);
}

void appendArray(Bytes& out, const MPITLVArray& objects) {
    for (const auto& object : objects) {
        if (object) appendEncoding(out, *object);
    }
}

void appendEncoding(Bytes& out, const MPITLVObject& object) {
    const std::uint64_t tag = object.tag().tagID();
    const auto& children = object.constructedTLVObject();
    const bool fromRaw =
        !object.isConstructed() || ((!children || children->empty()) && !object.rawData().empty());
    if (fromRaw) {
        appendTagValue(out, tag, object.rawData().data(), object.rawData().size());
        return;
    }
    Bytes value;
    if (children) appendArray(value, *children);
    appendTagValue(out, tag, value.data(), value.size());
}

// Tags of up to eight bytes (a number beyond cannot be held, nor written back), long lengths of up to
// eight bytes, 0x80 read as length 0, and the 0x0F tag ending a level.
constexpr vplatform::ber::Rules kMpiTlvRules{sizeof(std::size_t), true, sizeof(std::uint64_t), 0x0F};

using vplatform::ber::Index;

// What constructedTLVLength() gives for the node of a nested entry: the bytes its children take, a
// nested child counted by its own children.
std::size_t nestedLength(const Index& index, std::size_t i) {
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
        const std::size_t i = index.add(item, origin, static_cast<std::uint16_t>(depth));
        if (!MPITLVObject::isConstructedFirstTagByte(item.tag[0]) || depth >= MPITLVParser::kMaxDepth)
            continue;
        const std::size_t valueAt = origin + item.offset + item.header;
        const bool childTerminated = indexLevel(index, valueAt, valueAt + item.value.size(), depth + 1);
        index.close(i);
        // After a terminator the rest of the value is read again at this level (where the same
        // terminator ends it); a child cut short must not let the value's bytes turn into siblings.
        if (childTerminated) {
            origin = std::min(end, valueAt + nestedLength(index, i));
            reader = vplatform::ber::Reader(index.bytes().subspan(origin, end - origin), kMpiTlvRules);
        }
    }
    // Anything cut short ends the level; what was read stays.
    if (depth == 0) index.setStatus(status);
    return status == vplatform::ber::Status::EndTag;
}

// Reads bytes [begin, end) as one level into `out` by indexLevel's rules, giving the nodes nodesOf gives
// for indexRange of the same bytes, with no index on the way. Tells whether the level ended on the
// 0x0F tag.
[[gnu::flatten]] bool nodesOfLevel(vplatform::ByteView data, std::size_t begin, std::size_t end,
                                   std::size_t depth, MPITLVArray& out) {
    vplatform::ber::Item item;
    std::vector<MPITLVObject> level;
    {
        // The block's size: the items of the level as first read (a value read again after a
        // terminated child may add more, which then grow it).
        vplatform::ber::Reader counter(data.subspan(begin, end - begin), kMpiTlvRules);
        std::size_t count = 0;
        while (counter.next(item) == vplatform::ber::Status::Item) ++count;
        level.reserve(count);
    }
    std::size_t origin = begin;  // where the reader started
    vplatform::ber::Reader reader(data.subspan(begin, end - begin), kMpiTlvRules);
    vplatform::ber::Status status;
    while ((status = reader.next(item)) == vplatform::ber::Status::Item) {
        MPITLVObject& node = level.emplace_back(MPITag(vplatform::ber::tagNumber(item.tag)), item.tag.size(),
                                                item.header - item.tag.size(), item.value.size());
        if (!item.value.empty()) node.setRawData(Bytes(item.value.begin(), item.value.end()));
        if (!MPITLVObject::isConstructedFirstTagByte(item.tag[0]) || depth >= MPITLVParser::kMaxDepth)
            continue;
        const std::size_t valueAt = origin + item.offset + item.header;
        MPITLVArray children;
        const bool childTerminated =
            nodesOfLevel(data, valueAt, valueAt + item.value.size(), depth + 1, children);
        node.setConstructedTLVObject(std::move(children));
        // As indexLevel: the rest of the value is read again at this level.
        if (childTerminated) {
            origin = std::min(end, valueAt + node.constructedTLVLength());
            reader = vplatform::ber::Reader(data.subspan(origin, end - origin), kMpiTlvRules);
        }
    }
    if (!level.empty()) {
        // The level's nodes share one block, as nodesOf's do.
        auto block = std::make_shared<std::vector<MPITLVObject>>(std::move(level));
        out.reserve(block->size());
        for (MPITLVObject& node : *block) out.emplace_back(block, &node);
    }
    return status == vplatform::ber::Status::EndTag;
}

Index indexRange(const Bytes& bytes, std::size_t begin, std::size_t end) {
    Index index(vplatform::ByteView(bytes).subspan(begin, end - begin));
    indexLevel(index, 0, index.bytes().size(), 0);
    return index;
}

// The nodes of one level of the index, from entry `first` up to entry `end`. The level's nodes share
// one block (each pointer holds the block): a heap block per node cost more than the parse's own work.
MPITLVArray nodesOf(const Index& index, std::size_t first, std::size_t end) {
    std::size_t count = 0;
    for (std::size_t c = first; c < end; c = index.nextSibling(c)) ++count;
    MPITLVArray result;
    if (count == 0) return result;
    auto block = std::make_shared<std::vector<MPITLVObject>>();
    block->reserve(count);  // exactly: the nodes never move once pointed at
    result.reserve(count);
    for (std::size_t c = first; c < end; c = index.nextSibling(c)) {
        const std::size_t tagSize = index.tagSize(c);
        const vplatform::ByteView value = index.value(c);
        MPITLVObject& node =
            block->emplace_back(MPITag(index.tagNumber(c)), tagSize, index.header(c) - tagSize, value.size());
        if (!value.empty()) node.setRawData(Bytes(value.begin(), value.end()));
        if (index.nested(c)) node.setConstructedTLVObject(nodesOf(index, c + 1, index.nextSibling(c)));
        result.emplace_back(block, &node);
    }
    return result;
}

}  // namespace

std::string MPITag::outline() const {
    return tagDescription_.outline() + "(0x" + Hex::hexStringWithInt(tagDescription_.tag()) + ")";
}

MPITLVObject::MPITLVObject(MPITag tag, std::size_t tLength, std::size_t lLength, std::size_t vLength)
    : tag_(std::move(tag)), tLength_(tLength), lLength_(lLength), vLength_(vLength) {}

MPITLVObjectPtr MPITLVObject::tlvObjectWithTagTLengthLLengthVLength(MPITag tag, std::size_t tLength,
                                                                    std::size_t lLength,
                                                                    std::size_t vLength) {
    return std::make_shared<MPITLVObject>(std::move(tag), tLength, lLength, vLength);
}

MPITLVObjectPtr MPITLVObject::initWIthTagValue(std::uint64_t tag, const Bytes& value) {
    auto node = std::make_shared<MPITLVObject>(MPITag(tag), 0, 0, 0);
    node->setRawData(value);
    std::size_t vLength = value.size();
    if (node->isConstructed()) {
        node->setConstructedTLVObject(MPITLVParser::decodeWithBytes(value));
        vLength = node->constructedTLVLength();
    }
    node->initTLVLengthWithTagVLength(tag, vLength);
    return node;
}

MPITLVObjectPtr MPITLVObject::initWIthTagByteValue(std::uint64_t tag, std::uint8_t value) {
    auto node = std::make_shared<MPITLVObject>(MPITag(tag), 0, 0, 0);
    node->setRawData(Bytes{value});
    node->initTLVLengthWithTagVLength(tag, 1);
    return node;
}

MPITLVObjectPtr MPITLVObject::initWIthTagConstruct(std::uint64_t tag, MPITLVArray members) {
    auto node = std::make_shared<MPITLVObject>(MPITag(tag), 0, 0, 0);
    node->setRawData(MPITLVParser::encodeWithArray(members));
    std::erase(members, nullptr);
    node->setConstructedTLVObject(std::move(members));
    node->initTLVLengthWithTagVLength(tag, node->constructedTLVLength());
    return node;
}

void MPITLVObject::setRawData(Bytes raw) { rawData_ = std::move(raw); }

bool MPITLVObject::isRawData() const { return !Hex::isAvailableStringWithBytes(rawData_); }

std::string MPITLVObject::data() const {
    if (isRawData()) return Hex::hexStringWithBytes(rawData_);
    return std::string(rawData_.begin(), rawData_.end());
}

std::size_t MPITLVObject::constructedTLVLength() const {
    if (!children_) return 0;
    std::size_t total = 0;
    for (const auto& child : *children_) {
        if (!child) continue;
        if (child->isConstructed() && child->constructedTLVObject()) {
            total += child->tLength() + child->lLength() + child->constructedTLVLength();
        } else {
            total += child->fullLength();
        }
    }
    return total;
}

void MPITLVObject::initTLVLengthWithTagVLength(std::uint64_t tag, std::size_t vLength) {
    tLength_ = MPITLVParser::tagFieldLength(tag);
    lLength_ = MPITLVParser::lengthFieldLength(vLength);
    vLength_ = vLength;
}

bool MPITLVObject::isSensitiveTag(std::uint64_t tag) { return MPIDescription::tagTable().isMasked(tag); }

std::string MPITLVObject::loggableValue() const {
    if (isSensitiveTag(tag_.tagID())) return "<" + std::to_string(rawData_.size()) + " bytes masked>";
    return Hex::hexStringWithBytes(rawData_);
}

std::string MPITLVObject::descriptionWithLevel(std::size_t level) const {
    std::string out(level * 2, ' ');
    out += Hex::hexStringWithInt(tag_.tagID());
    out += " (" + tagNameWithTag(tag_.tagDescription().tag()) + ")";
    if (isConstructed() && children_) {
        out += ":\n";
        for (const auto& child : *children_) {
            if (child) out += child->descriptionWithLevel(level + 1);
        }
        return out;
    }
    out += " = " + loggableValue();
    if (!isSensitiveTag(tag_.tagID()) && !isRawData()) out += " (" + data() + ")";
    out += "\n";
    return out;
}

std::string MPITLVObject::primitiveLine(std::size_t indent) const {
    std::string out(indent * 2, ' ');
    out += " [" + tagNameWithTag(tag_.tagDescription().tag()) + "] ";
    out += "tLength(" + std::to_string(tLength_) + "),";
    out += "tagID(" + Hex::hexStringWithInt(tag_.tagID()) + "),";
    out += "vLength(" + std::to_string(vLength_) + "),";
    out += "data[" + loggableValue() + "]";
    if (!isSensitiveTag(tag_.tagID()) && !isRawData()) out += ",text[" + data() + "]";
    out += "\n";
    return out;
}

std::string MPITLVObject::outlineWithLevel(std::size_t level) const {
    if (!isConstructed() || !children_) return level == 0 ? primitiveLine(0) : primitiveLine(level);
    std::string out(level * 2, ' ');
    out += " [" + tagNameWithTag(tag_.tagDescription().tag()) + "] ";
    out += "tLength(" + std::to_string(tLength_) + "),";
    out += "tagID(" + Hex::hexStringWithInt(tag_.tagID()) + "),";
    out += "vLength(" + std::to_string(vLength_) + "):\n";
    for (const auto& child : *children_) {
        if (!child) continue;
        if (child->isConstructed() && child->constructedTLVObject()) {
            out += child->outlineWithLevel(level + 1);
        } else {
            out += child->primitiveLine(level + 1);
        }
    }
    return out;
}

MPITLVArray MPITLVParser::decodeWithBytes(const Bytes& bytes) {
    MPITLVArray nodes;
    nodesOfLevel(bytes, 0, bytes.size(), 0, nodes);
    return nodes;
}

vplatform::ber::Index MPITLVParser::indexWithBytes(const Bytes& bytes) {
    return indexRange(bytes, 0, bytes.size());
}

MPITLVArray MPITLVParser::nodesOfIndex(const vplatform::ber::Index& index) {
    return nodesOf(index, 0, index.size());
}

MPITLVArray MPITLVParser::decodeWithBytesOffsetLength(const Bytes& bytes, std::size_t offset,
                                                      std::size_t length) {
    if (offset >= bytes.size()) return {};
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

Bytes MPITLVParser::encodeWithTagValue(std::uint64_t tag, const Bytes& value) {
    Bytes out;
    out.reserve(value.size() + 8);
    appendTagValue(out, tag, value.data(), value.size());
    return out;
}

std::size_t MPITLVParser::tagFieldLength(std::uint64_t tag) { return vplatform::ber::tagSize(tag); }

std::size_t MPITLVParser::lengthFieldLength(std::size_t valueLength) {
    return vplatform::ber::lengthFieldSize(valueLength);
}

}  // namespace draviton
