#pragma once

// Card numbers out of log lines: every run that reads as one (13 to 19 digits, starting with 1 to 6,
// passing the Luhn check; unbroken or in groups joined by one blank or dash) keeps its first six and
// last four digits, the rest become '*'. The length and the separators stay.

#include <string>
#include <string_view>

#include "platform/core/vplatform_export.h"

namespace vplatform {

VPLATFORM_EXPORT std::string maskCardNumbers(std::string_view text);
// The Luhn check of a digit text; false for any other character (an empty text passes).
VPLATFORM_EXPORT bool isLuhnValid(std::string_view digits);

}  // namespace vplatform
