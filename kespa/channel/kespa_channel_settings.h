#pragma once

// Process-wide settings of the Kespa channel layer. The defaults match the reader firmware; a host
// changes them only together with its readers. The track-data key is a secret: never log it.

#include <cstdint>
#include <string>

#include "libinfo/draviton_export.h"

namespace draviton {

struct KespaChannelSettings {
    // Two-key Triple-DES key of the encrypted track-data formats 0x60 and 0x65, as 32 hex digits.
    std::string trackDataKeyHex = "4C1E8A07D93B62F5A0E47C18B25D9F36";
    // The two CRC-16 seeds of the special check byte on answers to commands 0x27 and 0x43.
    std::uint16_t specialCheckSeed1 = 0xFFFF;
    std::uint16_t specialCheckSeed2 = 0x1D0F;
};

// A copy of the current settings; thread-safe.
DRAVITON_EXPORT KespaChannelSettings kespaChannelSettings();
// Replaces the settings for every later call; thread-safe.
DRAVITON_EXPORT void setKespaChannelSettings(KespaChannelSettings settings);

}  // namespace draviton
