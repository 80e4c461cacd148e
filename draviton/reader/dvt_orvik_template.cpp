#include "draviton/reader/dvt_orvik_template.h"

namespace draviton {

DVTOrvikTemplate::DVTOrvikTemplate(const MPITLVObjectPtr& object) {
    if (!object) return;
    const std::uint64_t tag = object->tag().tagID();
    if (tag >= 0xE1 && tag <= 0xE6) templateType_ = tag;
    const auto& entries = object->constructedTLVObject();
    if (!entries) return;
    std::size_t covered = 0;
    for (const auto& entry : *entries) {
        templateTlv_ += tlvByteStringFromMPITLVObject(entry);
        if (entry) covered += entry->fullLength();
    }
    // The decoder stops a level at an entry cut short; what it could not read shows as a gap here.
    wellFormed_ = covered == object->rawData().size();
}

std::string DVTOrvikTemplate::tlvByteStringFromMPITLVObject(const MPITLVObjectPtr& object) {
    if (!object) return {};
    return MPIBinaryUtil::hexStringWithBytes(
        MPITLVParser::encodeWithTagValue(object->tag().tagID(), object->rawData()));
}

}  // namespace draviton
