// The TLV decoder on arbitrary bytes: it never reads past its input, and every primitive node it
// decodes encodes and decodes back to the same tag and value.
#include <cstddef>
#include <cstdint>

#include "lumeko/mpi_tlv.h"
#include "lumeko/mpi_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    const Bytes bytes(data, data + size);
    const auto nodes = MPITLVParser::decodeWithBytes(bytes);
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
