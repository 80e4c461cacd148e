#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tillora/codec/cc_ber.h"
#include "tillora/codec/tlv_utils.h"

namespace {

// What a tree holds as the decoder charges it: two header bytes at least for every item, and the
// value bytes of the primitive ones.
std::int64_t footprint(const vendamo::CCTlv& node) {
    std::int64_t total = 2 + static_cast<std::int64_t>(node.value() ? node.value()->size() : 0);
    for (const auto& child : node.children())
        if (child) total += footprint(*child);
    return total;
}

// Work and memory stay linear in the input: no tree outgrows the decoder's budget for the data, and no
// decode takes anywhere near a second (a linear walk of the longest input takes milliseconds).
void withinBudget(const vendamo::CCTlv& tree, std::int64_t unread, std::size_t size) {
    if (footprint(tree) - unread <= vendamo::CCBer::decodeBudget(size)) return;
    std::fprintf(stderr, "a tree from %zu bytes outgrew the decode budget\n", size);
    std::abort();
}

void inTime(std::chrono::steady_clock::time_point started, std::size_t size) {
    if (std::chrono::steady_clock::now() - started <= std::chrono::seconds(1)) return;
    std::fprintf(stderr, "decoding %zu bytes took over a second\n", size);
    std::abort();
}

}  // namespace

// Decodes arbitrary bytes as BER trees and one-level TLV walks; anything decoded must re-encode and
// print without reading out of bounds, in time and memory bounded by the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto started = std::chrono::steady_clock::now();
    const auto tree = vendamo::CCBer::decode(bytes);
    inTime(started, size);
    if (tree) {
        withinBudget(*tree, 0, size);
        vendamo::CCBer::tlvToBytes(*tree);
        vendamo::CCBer::printableTlvStringDepthMaskTags(tree.get(), 0, {0x5A, 0x57});
    }
    started = std::chrono::steady_clock::now();
    const auto dol = vendamo::CCBer::decodeDol(bytes);
    inTime(started, size);
    withinBudget(*dol, 2, size);  // the root is no item of the data
    vendamo::CCBer::tlvListToBytes(dol->children());
    vendamo::TlvUtils::extractIccTagsSize(bytes);
    vendamo::TlvUtils::extractTlvDataObjectsSize(bytes);
    return 0;
}
