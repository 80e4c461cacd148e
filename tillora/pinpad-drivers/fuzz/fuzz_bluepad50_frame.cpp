#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"

// A frame reported complete must fit the bytes and carry the length its header declares; the -1
// answer must agree with the status.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vplatform::ByteView bytes(data, size);
    const auto result = vendamo::Bluepad50Frame::check(bytes);
    const int length = vendamo::Bluepad50Utils::checkMessageAndGetLength(bytes);
    if (result.status == vendamo::Bluepad50FrameStatus::Complete) {
        if (result.length > size || result.length != (static_cast<std::size_t>(data[4]) << 8 | data[5]) + 8u)
            std::abort();
        if (length != static_cast<int>(result.length)) std::abort();
        const auto payload = vendamo::Bluepad50Frame::payload(bytes.first(result.length));
        if (payload.size() != result.length - 4) std::abort();
    } else if (length != -1) {
        std::abort();
    }
    return 0;
}
