#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/error.h"

namespace vendamo {

inline constexpr long kErrorAmountInvalid = 5006;
inline constexpr long kErrorAmountMissing = 5007;
inline constexpr long kErrorAmountAboveMaximum = 5008;
inline constexpr long kErrorAmountBelowMinimum = 5009;

// Checks of an amount text (minor units) against the fixed limit and the configured limits of a fresh
// configuration snapshot. Raise InitialisationException before the library has started.
class AmountChecks {
  public:
    using Text = std::optional<std::string_view>;
    static constexpr std::int64_t kLargestAmount = 9999999;

    static long getErrorAmountChecksCheckMinimum(Text amount, bool checkMinimum);
    static long getErrorAmountChecks(Text amount) { return getErrorAmountChecksCheckMinimum(amount, true); }
    static bool performAmountChecksCheckMinimumError(Text amount, bool checkMinimum,
                                                     std::optional<vplatform::Error>* error);
    static bool performAmountChecksError(Text amount, std::optional<vplatform::Error>* error) {
        return performAmountChecksCheckMinimumError(amount, true, error);
    }
    static bool isValidAmount(Text amount) { return getErrorAmountChecks(amount) == 0; }
};

}  // namespace vendamo
