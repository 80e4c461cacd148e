#pragma once

// What the reader library asks of the device: its model identifier and its system version, both from
// the platform's device information (a host sets them; see docs/settings.md), and the settling waits
// between jobs.

#include <string>

namespace draviton {

class Reader_UIDeviceHardware {
  public:
    // The machine model identifier, such as "iPhone3,3".
    static std::string platform();

    // Seconds to wait after a plug-in or after the previous job before a job may start.
    static constexpr double getWaitTimeAfterOnPlugForKsn() { return 1.0; }
    static constexpr double getWaitTimeNormalForKsn() { return 0.5; }
    static constexpr double getWaitTimeAfterOnPlugForSwipe() { return 0.5; }
    static constexpr double getWaitTimeNormalForSwipe() { return 0.5; }

    // YES when the system version is `version` or later, comparing dotted numbers as numbers
    // ("10.0" is later than "5.0"); missing parts count as 0.
    static bool isiOSLargerThanOrEqual(const std::string& version);
    static bool isiOSLargerThanOrEqual5() { return isiOSLargerThanOrEqual("5.0"); }
    static bool isiOSLargerThanOrEqual6() { return isiOSLargerThanOrEqual("6.0"); }
    static bool isiOSLargerThanOrEqual7() { return isiOSLargerThanOrEqual("7.0"); }
};

// The library keeps no debug recordings and writes no log lines of its own.
struct Reader_MySettings {
    static constexpr bool isDebug() { return false; }
};

}  // namespace draviton
