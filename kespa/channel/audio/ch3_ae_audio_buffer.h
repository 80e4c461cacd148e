#pragma once

// One buffer of an audio buffer list as the render cycle hands it over: 16-bit samples, interleaved
// when there is more than one channel.

#include <cstdint>
#include <span>

namespace draviton {

struct CH3_AE_AudioBuffer {
    std::uint32_t mNumberChannels = 1;
    std::uint32_t mDataByteSize = 0;
    std::int16_t* mData = nullptr;
};

using CH3_AE_AudioBufferList = std::span<const CH3_AE_AudioBuffer>;

}  // namespace draviton
