#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tillora/codec/tlv_utils.h"
#include "tillora/pinpad-drivers/bluepad50_responses.h"

// Every decoder reads only inside the payload (the sanitizer catches a read past it); values it
// returns come from the payload, so none can be longer than it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vplatform::ByteView payload(data, size);
    for (const auto& [key, value] : vendamo::Bluepad50Responses::getE1Template(payload))
        if (value.size() > size || key.size() > 2 * size) std::abort();
    // The driver's tag set says what the store's reader says of the same level, but for tags of more
    // than eight bytes, which it does not keep.
    const auto level = vendamo::Bluepad50TagValues::read(payload);
    std::size_t kept = 0;
    for (const auto& [key, value] : vendamo::TlvUtils::extractTagValuesSize(payload)) {
        if (key.size() > 16) continue;
        ++kept;
        const auto found = level.find(key);
        if (!found || !std::equal(found->begin(), found->end(), value.begin(), value.end())) std::abort();
    }
    if (level.size() != kept) std::abort();
    vendamo::Bluepad50TagValues values;
    if (const auto tags = vendamo::Bluepad50Responses::processIccTagsTemplateData(payload, &values))
        if (tags->size() > size) std::abort();
    (void)vendamo::Bluepad50Responses::processGetDateTimeResponse(payload);
    (void)vendamo::Bluepad50Responses::processGratuityResponse(payload);
    (void)vendamo::Bluepad50Utils::convertGetInformationToString(
        vendamo::Bluepad50Responses::processGetInformationResponse(payload));
    return 0;
}
