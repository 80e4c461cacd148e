// Reader TLV data comes from outside: the parser must never read past it or crash, whatever it holds.
#include <cstddef>
#include <cstdint>

#include "draviton/core/dvt_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vplatform::Bytes bytes(data, data + size);
    const draviton::DVTtlv tlv(bytes,
                               std::vector<draviton::DVTtlvTag>{draviton::DVTtlvTag::tagWithHexString("70")});
    (void)tlv.hexValueForTag(draviton::DVTtlvTag::tagWithHexString("5A"));
    (void)draviton::DVTtlv::dataForHex(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
