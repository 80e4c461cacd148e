// The TLV decoder on arbitrary bytes: it never reads past its input, every primitive node it decodes
// encodes and decodes back to the same tag and value, and its nodes are the plainest reading of the
// decoding rules straight from the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lumeko/mpi_tlv.h"
#include "lumeko/mpi_util.h"
#include "platform/core/ber_tlv.h"

namespace {

struct PlainNode {
    std::uint64_t tag = 0;
    std::size_t t = 0, l = 0, v = 0;
    vplatform::ByteView raw;
    std::optional<std::vector<PlainNode>> children;
};

std::size_t plainConstructedLength(const std::vector<PlainNode>& children) {
    std::size_t total = 0;
    for (const auto& c : children)
        total += c.t + c.l +
                 (c.children && draviton::MPITLVObject::isConstructedTag(c.tag)
                      ? plainConstructedLength(*c.children)
                      : c.v);
    return total;
}

// One level of [begin, end): tags of up to eight bytes, long lengths of up to eight bytes with 80 read as
// 0, a 0F tag ending the level; a constructed node's children from its value, and after a child level
// ended by 0F the rest of the value read again at this level. Tells whether 0F ended the level.
bool plainLevel(vplatform::ByteView data, std::size_t begin, std::size_t end, std::size_t depth,
                std::vector<PlainNode>& out) {
    constexpr vplatform::ber::Rules kRules{sizeof(std::size_t), true, sizeof(std::uint64_t), 0x0F};
    std::size_t origin = begin;
    vplatform::ber::Reader reader(data.subspan(begin, end - begin), kRules);
    vplatform::ber::Item item;
    vplatform::ber::Status status;
    while ((status = reader.next(item)) == vplatform::ber::Status::Item) {
        PlainNode node{vplatform::ber::tagNumber(item.tag),
                       item.tag.size(),
                       item.header - item.tag.size(),
                       item.value.size(),
                       item.value,
                       std::nullopt};
        const bool constructed = (item.tag[0] & 0x20) && item.tag[0] != 0x63;
        if (constructed && depth < draviton::MPITLVParser::kMaxDepth) {
            const std::size_t valueAt = origin + item.offset + item.header;
            node.children.emplace();
            if (plainLevel(data, valueAt, valueAt + item.value.size(), depth + 1, *node.children)) {
                origin = std::min(end, valueAt + plainConstructedLength(*node.children));
                reader = vplatform::ber::Reader(data.subspan(origin, end - origin), kRules);
            }
        }
        out.push_back(std::move(node));
    }
    return status == vplatform::ber::Status::EndTag;
}

bool sameNodes(const draviton::MPITLVArray& a, const std::vector<PlainNode>& b) {
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    for (const draviton::MPITLVObjectPtr node : a) {
        const auto& x = *node;
        const auto& y = b[i++];
        const auto raw = x.rawData();
        if (x.tag().tagID() != y.tag || x.tLength() != y.t || x.lLength() != y.l || x.vLength() != y.v ||
            !std::equal(raw.begin(), raw.end(), y.raw.begin(), y.raw.end()) ||
            x.constructedTLVObject().has_value() != y.children.has_value())
            return false;
        if (y.children && !sameNodes(*x.constructedTLVObject(), *y.children)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    const Bytes bytes(data, data + size);
    const auto nodes = MPITLVParser::decodeWithBytes(bytes);
    std::vector<PlainNode> plain;
    plainLevel(bytes, 0, bytes.size(), 0, plain);
    if (!sameNodes(nodes, plain)) __builtin_trap();
    for (const MPITLVObjectPtr node : nodes) {
        if (node->rawData().size() > size) __builtin_trap();
        (void)node->description();
        (void)node->outline();
        (void)node->data();
        if (node->isConstructed()) continue;
        const Bytes again = MPITLVParser::encodeWithTagValue(node->tag().tagID(), node->rawData());
        const auto back = MPITLVParser::decodeWithBytes(again);
        const auto raw = node->rawData();
        if (back.size() != 1 || back[0]->tag().tagID() != node->tag().tagID() ||
            !std::equal(raw.begin(), raw.end(), back[0]->rawData().begin(), back[0]->rawData().end())) {
            __builtin_trap();
        }
    }
    (void)MPIUtil::tlvObjectFromArrayTagIndex(nodes, 0xDF0D, 2);
    (void)MPITLVParser::decodeWithBytes(MPITLVParser::encodeWithArray(nodes));
    return 0;
}
