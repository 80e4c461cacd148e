#pragma once

// The amount both old protocols send: minor units as decimal digits, at least twelve of them.

#include <cstddef>
#include <string>
#include <string_view>

namespace draviton {

// The digits of `amount` (a decimal text with "." or "," as its point; other characters are skipped)
// rounded half up to `decimals` places in exact decimal arithmetic, never through binary floating
// point; without leading zeros, then padded with zeros to twelve digits. Longer when it does not fit.
std::string legacyTwelveDigitAmount(std::string_view amount, std::size_t decimals);

}  // namespace draviton
