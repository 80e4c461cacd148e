#pragma once

// Amounts use the platform's exact decimal.

#include "platform/core/decimal.h"

namespace draviton {

using DecimalNumber = vplatform::Decimal;

}  // namespace draviton
