#pragma once

#include "libinfo/vendamo_export.h"

namespace vendamo {

// How long the library gives a PIN-pad check. A check reads the pad's software and identity in a few
// exchanges; a peer that never answers as the pad would (another device, a service, a silent port
// under the pad's name) must not hold the library busy for ever.
struct VENDAMO_EXPORT PinPadCheckSettings {
    // Seconds from the opening of the link to the check's outcome. When they pass first, the check
    // fails with (Tillora, 4008), the link is closed and the library is free again.
    double checkTimeout = 30;

    static PinPadCheckSettings current();
    static void set(PinPadCheckSettings settings);
    static void resetForTesting();
};

}  // namespace vendamo
