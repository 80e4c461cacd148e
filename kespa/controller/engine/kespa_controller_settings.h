#pragma once

// Process-wide settings of the Kespa current-protocol controller. The three session constants are
// shared with the reader firmware: the session derivation only agrees with readers configured with the
// same values, so a host changes them only together with its readers. They are secrets: never logged.

#include <string>

#include "libinfo/draviton_export.h"

namespace draviton {

struct KespaControllerSettings {
    // XORed with an 8-byte key half to form the second half of a two-key Triple-DES key; 16 hex digits.
    std::string sessionKeyExtensionMaskHex = "5AC3A53C0FF0965A";
    // Enciphered under the random number's key; its first 3 bytes are the check value; 16 hex digits.
    std::string sessionCheckBlockHex = "3B7E1C9D42A86F05";
    // XORed with the random number before the session token is formed; 16 hex digits.
    std::string sessionMaskHex = "C61F0A93E7245DB8";
};

// A copy of the current settings; thread-safe.
DRAVITON_EXPORT KespaControllerSettings kespaControllerSettings();
// Replaces the settings for every later call; thread-safe.
DRAVITON_EXPORT void setKespaControllerSettings(KespaControllerSettings settings);

}  // namespace draviton
