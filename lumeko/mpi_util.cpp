#include "lumeko/mpi_util.h"

namespace draviton {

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
    if (!object || !object->constructedTLVObject()) return nullptr;
    return tlvObjectFromArrayTagIndex(*object->constructedTLVObject(), tag, index);
}

bool MPIUtil::isDeviceConnected(const MPIResponseData& response) {
    return firstByteOfTag(response.tlv(), 0xC3) == 1;
}

bool MPIUtil::isDeviceRebooted(const MPIResponseData& response) {
    const auto code = firstByteOfTag(response.tlv(), 0xC3);
    return code == 10 || code == 11 || code == 12;
}

vplatform::Value MPIUtil::configVersionsFromTLVObjectOfGetConfiguration(const MPITLVObjectPtr& object) {
    auto result = vplatform::Value::object();
    for (std::size_t index = 0;; ++index) {
        const auto ed = tlvObjectFromTLVObjectTagIndex(object, 0xED, index);
        if (!ed) break;
        const auto name = tlvObjectFromTLVObjectTag(ed, 0xDF0D);
        const auto version = tlvObjectFromTLVObjectTag(ed, 0xDF7F);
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

}  // namespace draviton
