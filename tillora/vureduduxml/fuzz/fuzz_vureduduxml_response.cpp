#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tillora/vureduduxml/cex_response.h"

// Any answer text, in each of the client's encodings, must parse or fail with an error: never raise,
// crash or read out of bounds. The first byte picks the encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr vendamo::CEXXmlEncoding kEncodings[] = {
        vendamo::CEXXmlEncodingUtf8, vendamo::CEXXmlEncodingUtf16, vendamo::CEXXmlEncodingUsAscii};
    vendamo::CEXResponse response;
    response.setEncoding(kEncodings[data[0] % 3]);
    std::optional<vplatform::Error> error;
    response.parseResponseXmlError(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                                   &error);
    response.description();
    return 0;
}
