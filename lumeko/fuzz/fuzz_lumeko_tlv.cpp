// The TLV decoder on arbitrary bytes: it never reads past its input, every primitive node it decodes
// encodes and decodes back to the same tag and value, and the nodes read straight from the bytes are
// the nodes made from the index.
#include <cstddef>
#include <cstdint>

#include "lumeko/mpi_tlv.h"
#include "lumeko/mpi_util.h"

namespace {

bool sameNodes(const draviton::MPITLVArray& a, const draviton::MPITLVArray& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = *a[i], &y = *b[i];
        if (x.tag().tagID() != y.tag().tagID() || x.tLength() != y.tLength() || x.lLength() != y.lLength() ||
            x.vLength() != y.vLength() || x.rawData() != y.rawData() ||
            x.constructedTLVObject().has_value() != y.constructedTLVObject().has_value())
            return false;
        if (x.constructedTLVObject() && !sameNodes(*x.constructedTLVObject(), *y.constructedTLVObject()))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    const Bytes bytes(data, data + size);
    const auto nodes = MPITLVParser::decodeWithBytes(bytes);
    if (!sameNodes(nodes, MPITLVParser::nodesOfIndex(MPITLVParser::indexWithBytes(bytes)))) __builtin_trap();
    for (const auto& node : nodes) {
        if (node->rawData().size() > size) __builtin_trap();
        (void)node->description();
        (void)node->outline();
        (void)node->data();
        if (node->isConstructed()) continue;
        const Bytes again = MPITLVParser::encodeWithTagValue(node->tag().tagID(), node->rawData());
        const auto back = MPITLVParser::decodeWithBytes(again);
        if (back.size() != 1 || back[0]->tag().tagID() != node->tag().tagID() ||
            back[0]->rawData() != node->rawData()) {
            __builtin_trap();
        }
    }
    (void)MPIUtil::tlvObjectFromArrayTagIndex(nodes, 0xDF0D, 2);
    (void)MPITLVParser::decodeWithBytes(MPITLVParser::encodeWithArray(nodes));
    return 0;
}
