#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tillora/config/utils.h"

namespace vendamo {

inline constexpr long kErrorAmountInvalid = 5006;
inline constexpr long kErrorAmountMissing = 5007;
inline constexpr long kErrorAmountAboveMaximum = 5008;
inline constexpr long kErrorAmountBelowMinimum = 5009;

// The largest amount any check lets through, in minor units.
inline constexpr std::int64_t kLargestAmount = 9999999;

}  // namespace vendamo
