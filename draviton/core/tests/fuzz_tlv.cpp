// Reader TLV data comes from outside: the parser must never read past it or crash, whatever it holds,
// and the list read straight from the bytes must be the list made from the index.
#include <cstddef>
#include <cstdint>

#include "draviton/core/dvt_tlv.h"

namespace {

bool sameList(const std::vector<draviton::DVTtlvEntry>& a, const std::vector<draviton::DVTtlvEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].tag == b[i].tag) || a[i].value.index() != b[i].value.index()) return false;
        if (const auto* bytes = std::get_if<vplatform::Bytes>(&a[i].value)) {
            if (*bytes != std::get<vplatform::Bytes>(b[i].value)) return false;
        } else if (!sameList(std::get<1>(a[i].value), std::get<1>(b[i].value))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vplatform::Bytes bytes(data, data + size);
    const draviton::DVTtlv tlv(bytes,
                               std::vector<draviton::DVTtlvTag>{draviton::DVTtlvTag::tagWithHexString("70")});
    (void)tlv.hexValueForTag(draviton::DVTtlvTag::tagWithHexString("5A"));
    draviton::DVTtlv parser;
    parser.setEncryptedTagArray(
        std::vector<draviton::DVTtlvTag>{draviton::DVTtlvTag::tagWithHexString("70")});
    if (!sameList(parser.tlvArrayFromData(bytes),
                  draviton::DVTtlv::entriesOfIndex(parser.indexFromData(bytes))))
        __builtin_trap();
    (void)draviton::DVTtlv::dataForHex(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
