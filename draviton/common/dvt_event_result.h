#pragma once

// The verdict of either state machine (transaction and reader session) on one event.

#include <cstdint>

namespace draviton {

// Ordered so that the larger verdict wins.
enum DVTEventResult : std::int64_t {
    DVTEventResultUnknown = 0,
    DVTEventResultInvalid = 1,
    DVTEventResultValidNoChange = 2,
    DVTEventResultStateChange = 3,
};

}  // namespace draviton
