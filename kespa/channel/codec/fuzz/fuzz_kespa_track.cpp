// Track-data packets of every format on arbitrary bytes, under both protocols.
#include <cstddef>
#include <cstdint>

#include "kespa/channel/codec/ch3_track_data_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    const std::span<const std::uint8_t> bytes(data, size);
    // Each project code gets a decoder of its own, and both read the same bytes.
    for (std::int32_t project : {13, 4}) {
        const CH3_TrackDataDecoder decoder(project);
        // A result is dumped only when the decoder returns one; a refused packet is a normal
        // outcome.
        if (const auto result = decoder.decodeTrackDataPacketFormat(bytes)) (void)result->dump();
    }
    (void)CH3_TrackDataDecoder::decodeTlv_FID65_CSwiper(bytes);
    return 0;
}
