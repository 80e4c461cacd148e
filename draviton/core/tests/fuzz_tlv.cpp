// Reader TLV data comes from outside: the parser must never read past it or crash, whatever it holds,
// and the list it gives must be the plainest reading of its rules straight from the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "draviton/core/dvt_tlv.h"
#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace {

// Long lengths of up to four bytes, 0x80 malformed; one malformed item empties its level; a constructed
// tag nests unless it is 70 (listed as encrypted below); no level deeper than the limit. The tree as
// text: tag=value, tag{entries}.
std::string plainList(vplatform::ByteView data, int depth) {
    if (depth > draviton::DVTtlv::kMaxDepth) return {};
    std::string out;
    vplatform::ber::Reader reader(data, vplatform::ber::Rules{4, false, 0, -1});
    vplatform::ber::Item item;
    vplatform::ber::Status status;
    while ((status = reader.next(item)) == vplatform::ber::Status::Item) {
        if (!out.empty()) out += " ";
        out += vplatform::hex::encode(item.tag);
        const bool encrypted = item.tag.size() == 1 && item.tag[0] == 0x70;
        if ((item.tag[0] & 0x20) && !encrypted) {
            out += "{" + plainList(item.value, depth + 1) + "}";
        } else {
            out += "=" + vplatform::hex::encode(item.value);
        }
    }
    return status == vplatform::ber::Status::End ? out : std::string();
}

std::string listText(const draviton::DVTtlvList& entries) {
    std::string out;
    for (const draviton::DVTtlvEntry entry : entries) {
        if (!out.empty()) out += " ";
        out += vplatform::hex::encode(entry.rawTag());
        out += entry.isNested() ? "{" + listText(entry.entries()) + "}"
                                : "=" + vplatform::hex::encode(entry.value());
    }
    return out;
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
    if (listText(parser.tlvArrayFromData(bytes)) != plainList(bytes, 0)) __builtin_trap();
    (void)draviton::DVTtlv::dataForHex(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
