#pragma once

// Unicode character classes the validators need, from a table of Unicode 15.0's general categories:
// no locale and no Unicode library behind them.

#include "platform/core/vplatform_export.h"

namespace vplatform::unicode {

// General category Nd: the ten digits of any script (Arabic-Indic, Devanagari, fullwidth, ...).
VPLATFORM_EXPORT bool isDecimalDigit(char32_t cp);

// General categories L (letters), M (marks) and N (numbers, decimal or not).
VPLATFORM_EXPORT bool isAlphanumeric(char32_t cp);

}  // namespace vplatform::unicode
