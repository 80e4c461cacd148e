// The TLV decoder on arbitrary bytes: it never reads past its input, and what it decodes encodes again.
#include <cstddef>
#include <cstdint>

#include "lumeko/mpi_tlv.h"
#include "lumeko/mpi_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    const Bytes bytes(data, data + size);
    const auto nodes = MPITLVParser::decodeWithBytes(bytes);
    const Bytes encoded = MPITLVParser::encodeWithArray(nodes);
    for (const auto& node : nodes) {
        (void)node->description();
        (void)node->outline();
        (void)node->data();
    }
    (void)MPIUtil::tlvObjectFromArrayTagIndex(nodes, 0xDF0D, 2);
    // Re-decoding our own encoding gives the same encoding.
    if (MPITLVParser::encodeWithArray(MPITLVParser::decodeWithBytes(encoded)) != encoded) __builtin_trap();
    return 0;
}
