#include <cstddef>
#include <cstdint>

#include "platform/audio/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vplatform::Bytes file(data, data + size);
    std::optional<vplatform::Error> error;
    if (auto wav = vplatform::audio::parseWav(file, &error)) {
        // Whatever parses must encode and parse back to the same samples.
        const auto again = vplatform::audio::parseWav(vplatform::audio::encodeWav(*wav));
        if (!again || again->samples != wav->samples) __builtin_trap();
    }
    return 0;
}
