#pragma once

// Money and exchange rates use the platform's exact decimal.

#include "platform/core/decimal.h"

namespace vendamo {

using Decimal = vplatform::Decimal;
using DecimalDivideByZero = vplatform::DecimalDivideByZero;

}  // namespace vendamo
