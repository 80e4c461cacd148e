#pragma once

// The audio code picks between two generations of the platform's audio-session interface by the
// system version. Only an iOS-style system has the older generation; any other host offers the
// current interfaces, so the comparison answers YES there.

#include <string>

namespace draviton {

// YES when the device's system version is equal to or above `version` (dotted numbers compared
// numerically), or when the system is not an iOS-style one.
bool isIosVersionLargerOrEqual(const std::string& version);

}  // namespace draviton
