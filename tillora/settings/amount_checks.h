#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tillora/config/tillora_errors.h"
#include "tillora/config/utils.h"

namespace vendamo {

// The largest amount any check lets through, in minor units.
inline constexpr std::int64_t kLargestAmount = 9999999;

}  // namespace vendamo
