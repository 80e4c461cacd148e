/*
 * Finds the n-th occurrence of a tag in decoded TLV data and reads device state, text and
 * configuration versions from it. The search exists twice, over node arrays and over the flat
 * index; both finish a level before descending and pass one match count by reference through the
 * recursion. The byte and text readers build on those searches. Device state is read through the
 * flat index, configuration versions through nodes.
 */
#include "lumeko/mpi_util.h"

namespace draviton {
namespace {

using vplatform::ber::Index;

// Whether an entry's tag is found by a lookup of `wanted`: by its description, so a number outside
// the known-tag list is found only as the undefined mark.
bool mpiTagMatches(std::uint64_t entryTag, std::uint64_t wanted, bool wantedKnown) {
    // A number outside the known list fails even on an equal entry, since that entry's description
    // carries the undefined mark instead.
    if (entryTag == wanted) return wantedKnown;
    return wanted == MPIDescription::kUndefinedTag && !MPIDescription::isKnownTag(entryTag);
}

// Every match of the level [first, end) counts before the ones nested below it, as in the tree lookup.
std::size_t mpiEntryOfTagIn(const Index& tlv, std::size_t first, std::size_t end, std::uint64_t tag,
                            bool known, std::size_t index, std::size_t& current) {
    // Counting is zero-based: with two C3 entries on this level and a third inside a template
    // between them, index 1 gives the second one here and index 2 the nested one.
    for (std::size_t c = first; c < end; c = tlv.nextSibling(c)) {
        if (!mpiTagMatches(tlv.tagNumber(c), tag, known)) continue;
        if (current == index) return c;
        ++current;
    }
    for (std::size_t c = first; c < end; c = tlv.nextSibling(c)) {
        if (!tlv.nested(c)) continue;
        // A template's children lie between its own entry and its next sibling; the count carries
        // on from the matches already passed.
        const std::size_t found = mpiEntryOfTagIn(tlv, c + 1, tlv.nextSibling(c), tag, known, index, current);
        if (found != Index::npos) return found;
    }
    return Index::npos;
}

}  // namespace

MPITLVObjectPtr MPIUtil::tlvObjectFromArrayTagIndex(const MPITLVArray& array, std::uint64_t tag,
                                                    std::size_t index) {
    std::size_t current = 0;
    return tlvObjectFromArrayTagIndexCurrentIndex(array, tag, index, current);
}

MPITLVObjectPtr MPIUtil::tlvObjectFromArrayTagIndexCurrentIndex(const MPITLVArray& array, std::uint64_t tag,
                                                                std::size_t index,
                                                                std::size_t& currentIndex) {
    for (const auto& entry : array) {
        if (!entry || entry->tag().tagDescription().tag() != tag) continue;
        if (currentIndex == index) return entry;
        ++currentIndex;
    }
    for (const auto& entry : array) {
        if (!entry || !entry->constructedTLVObject()) continue;
        if (auto found = tlvObjectFromArrayTagIndexCurrentIndex(*entry->constructedTLVObject(), tag, index,
                                                                currentIndex)) {
            return found;
        }
    }
    return nullptr;
}

MPITLVObjectPtr MPIUtil::tlvObjectFromTLVObjectTagIndex(const MPITLVObjectPtr& object, std::uint64_t tag,
                                                        std::size_t index) {
    // The object's own tag is not tested, only its descendants; a null or primitive object gives
    // null.
    if (!object || !object->constructedTLVObject()) return nullptr;
    return tlvObjectFromArrayTagIndex(*object->constructedTLVObject(), tag, index);
}

bool MPIUtil::isDeviceConnected(const MPIResponseData& response) {
    // A missing or empty C3 reads as 0, hence not connected.
    return firstByteOfTag(response.tlvIndex(), 0xC3) == 1;
}

bool MPIUtil::isDeviceRebooted(const MPIResponseData& response) {
    const auto code = firstByteOfTag(response.tlvIndex(), 0xC3);
    return code == 10 || code == 11 || code == 12;
}

vplatform::Value MPIUtil::configVersionsFromTLVObjectOfGetConfiguration(const MPITLVObjectPtr& object) {
    auto result = vplatform::Value::object();
    // Each pass searches again from the start for the next ED, at whatever depth, and the first
    // miss ends the loop.
    for (std::size_t index = 0;; ++index) {
        const auto ed = tlvObjectFromTLVObjectTagIndex(object, 0xED, index);
        if (!ed) break;
        const auto name = tlvObjectFromTLVObjectTag(ed, 0xDF0D);
        const auto version = tlvObjectFromTLVObjectTag(ed, 0xDF7F);
        // A template lacking either tag is skipped; a repeated name keeps the later version.
        if (name && version) result[name->data()] = version->data();
    }
    return result;
}

std::uint8_t MPIUtil::firstByteOfTag(const MPITLVArray& array, std::uint64_t tag, std::size_t index) {
    const auto found = tlvObjectFromArrayTagIndex(array, tag, index);
    return found ? MPIBinaryUtil::byteWithBytes(found->rawData()) : 0;
}

std::optional<std::string> MPIUtil::textOfTag(const MPITLVArray& array, std::uint64_t tag,
                                              std::size_t index) {
    const auto found = tlvObjectFromArrayTagIndex(array, tag, index);
    if (!found) return std::nullopt;
    return found->data();
}

std::size_t MPIUtil::entryOfTag(const Index& tlv, std::uint64_t tag, std::size_t index) {
    std::size_t current = 0;
    // A number outside the known list comes back as the undefined mark, so inequality means
    // unknown; this is settled once for the whole search.
    return mpiEntryOfTagIn(tlv, 0, tlv.size(), tag, MPIDescription(tag).tag() == tag, index, current);
}

std::uint8_t MPIUtil::firstByteOfTag(const Index& tlv, std::uint64_t tag, std::size_t index) {
    const std::size_t found = entryOfTag(tlv, tag, index);
    // Length is checked first because an empty value has no byte to read.
    return found != Index::npos && tlv[found].length > 0 ? tlv.value(found)[0] : 0;
}

std::optional<std::string> MPIUtil::textOfTag(const Index& tlv, std::uint64_t tag, std::size_t index) {
    const std::size_t found = entryOfTag(tlv, tag, index);
    if (found == Index::npos) return std::nullopt;
    const vplatform::ByteView value = tlv.value(found);
    const Bytes bytes(value.begin(), value.end());
    if (!MPIBinaryUtil::isAvailableStringWithBytes(bytes)) return MPIBinaryUtil::hexStringWithBytes(bytes);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace draviton
