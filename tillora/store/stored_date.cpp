#include "tillora/store/stored_date.h"

#include <ctime>

namespace vendamo {

namespace {

constexpr std::string_view kStoredLayout = "yyyy-MM-dd-HH-mm-ss";
constexpr std::string_view kPublicLayout = "dd/MM/yyyy HH:mm:ss";

// Reads `text` against a layout of fixed-width fields: a run of y, M, d, H, m or s is that field in
// as many ASCII digits; any other character must be there as it stands.
std::optional<StoredDate::Time> parse(std::string_view text, std::string_view layout) {
    if (text.size() != layout.size()) return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const char field = layout[i];
        int* target = field == 'y'   ? &year
                      : field == 'M' ? &month
                      : field == 'd' ? &day
                      : field == 'H' ? &hour
                      : field == 'm' ? &minute
                      : field == 's' ? &second
                                     : nullptr;
        if (!target) {
            if (text[i] != field) return std::nullopt;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        *target = *target * 10 + (text[i] - '0');
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t seconds = ::timegm(&tm);
    // A day past the month's end (31 April) would roll into the next month: not a date of the layout.
    if (tm.tm_mday != day) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

std::string format(StoredDate::Time time, const char* layout) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char out[32];
    const std::size_t n = std::strftime(out, sizeof out, layout, &tm);
    return std::string(out, n);
}

}  // namespace

std::string StoredDate::storedForm(Time time) { return format(time, "%Y-%m-%d-%H-%M-%S"); }

std::string StoredDate::publicForm(Time time) { return format(time, "%d/%m/%Y %H:%M:%S"); }

std::optional<StoredDate::Time> StoredDate::fromStoredForm(std::string_view text) {
    return parse(text, kStoredLayout);
}

std::optional<StoredDate::Time> StoredDate::fromPublicForm(std::string_view text) {
    return parse(text, kPublicLayout);
}

std::optional<std::string> StoredDate::storedToPublic(std::string_view stored) {
    const auto time = fromStoredForm(stored);
    if (!time) return std::nullopt;
    return publicForm(*time);
}

std::optional<std::string> StoredDate::publicToStored(std::string_view publicText) {
    const auto time = fromPublicForm(publicText);
    if (!time) return std::nullopt;
    return storedForm(*time);
}

}  // namespace vendamo
