#include <cstddef>
#include <cstdint>
#include <span>

#include "tillora/codec/cc_ber.h"
#include "tillora/codec/tlv_utils.h"

// Decodes arbitrary bytes as BER trees and one-level TLV walks; anything decoded must re-encode and
// print without reading out of bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto tree = vendamo::CCBer::decode(bytes)) {
        vendamo::CCBer::tlvToBytes(*tree);
        vendamo::CCBer::printableTlvStringDepthMaskTags(tree.get(), 0, {0x5A, 0x57});
    }
    auto dol = vendamo::CCBer::decodeDol(bytes);
    vendamo::CCBer::tlvListToBytes(dol->children());
    vendamo::TlvUtils::extractIccTagsSize(bytes);
    vendamo::TlvUtils::extractTlvDataObjectsSize(bytes);
    return 0;
}
