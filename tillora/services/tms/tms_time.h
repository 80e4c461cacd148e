#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vendamo {

// The time texts of terminal management and device events. All are written with ASCII digits and
// the Gregorian calendar, whatever the device's locale.
class TmsTime {
  public:
    using Time = std::chrono::system_clock::time_point;

    // "yyyyMMddHHmmss" in UTC; reading takes exactly fourteen digits of a valid date and time.
    static std::string compactUtc(Time time);
    static std::optional<Time> fromCompactUtc(std::string_view text);
    // "yyyyMMddHHmmss.SSS" in UTC, the time of a log line.
    static std::string compactUtcMillis(Time time);
    // "yyyyMMddHHmmss" in the device's time zone, the time of a device event.
    static std::string compactLocal(Time time);
};

}  // namespace vendamo
