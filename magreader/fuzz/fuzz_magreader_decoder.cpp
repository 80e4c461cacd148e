// The Manchester decoder on arbitrary 16-bit samples, every finished packet fetched and checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "magreader/reader_fsk_controller.h"
#include "magreader/reader_manchester_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    if (size < 1) return 0;
    Reader_ManchesterRealTimeDecoder decoder(data[0] % 2 ? 44100 : 48000);
    decoder.SetDataRate(data[0] % 11);
    Reader_FskController job;
    std::uint8_t packet[Reader_ManchesterState::kBufferSize];
    // Each input byte pair is a sample; each byte also repeats a few times so that the decoder sees
    // intervals as long as a bit.
    for (std::size_t i = 1; i + 1 < size; i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, data + i, sizeof sample);
        for (int r = 0; r <= (data[i] & 7); ++r) {
            if (!decoder.InputSample(sample)) continue;
            const int n = decoder.GetPacket(packet, sizeof packet);
            if (n < 0 || n > Reader_ManchesterState::kMaxPacketBytes) std::abort();
            job.AcceptPacket(std::span<const std::uint8_t>(packet, static_cast<std::size_t>(n)));
        }
    }
    return 0;
}
