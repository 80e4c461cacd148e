/*
 * Turns time points into fourteen-digit date and time texts and reads such a text back as UTC. The
 * writers end in one formatter, so their layout cannot drift apart; they differ in how they split
 * the time into fields. The reader undoes the UTC writer to the second and answers malformed text
 * with an empty result.
 */
#include "tillora/services/tms/tms_time.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace vendamo {

namespace {

// Room for every field at its type's widest (sign and all digits), so no value can cut the text short.
constexpr std::size_t kTmsTimeCompactCapacity = (std::numeric_limits<int>::digits10 + 2) +
                                                2 * (std::numeric_limits<unsigned>::digits10 + 1) +
                                                3 * (std::numeric_limits<long>::digits10 + 2) + 1;

// Zero padding fixes the width for years 0 to 9999: 5 March 2024, 07:08:09 gives 20240305070809.
std::string compact(int year, unsigned month, unsigned day, long hour, long minute, long second) {
    char text[kTmsTimeCompactCapacity];
    std::snprintf(text, sizeof text, "%04d%02u%02u%02ld%02ld%02ld", year, month, day, hour, minute, second);
    return text;
}

}  // namespace

std::string TmsTime::compactUtc(Time time) {
    using namespace std::chrono;
    // Flooring rounds towards the past, so a time before 1970 falls in its own day and the clock
    // part stays non-negative.
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(floor<seconds>(time - day));
    return compact(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                   clock.seconds().count());
}

std::string TmsTime::compactUtcMillis(Time time) {
    using namespace std::chrono;
    // The remainder is negative before 1970, so 1000 is added: one millisecond before the epoch
    // gives -1, then 999, matching the floored second 23:59:59.
    const auto millis = floor<milliseconds>(time).time_since_epoch().count() % 1000;
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return compactUtc(time) + tail;
}

std::string TmsTime::compactLocal(Time time) {
    using namespace std::chrono;
    const std::time_t t = system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    return compact(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                   static_cast<unsigned>(local.tm_mday), local.tm_hour, local.tm_min, local.tm_sec);
}

std::optional<TmsTime::Time> TmsTime::fromCompactUtc(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != 14) return std::nullopt;
    // number() below does no checking of its own and relies on this.
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t width) {
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(4, 2))),
                              day(static_cast<unsigned>(number(6, 2)))};
    const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    // 20230229 has the right shape but is no date; second 60 is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace vendamo
