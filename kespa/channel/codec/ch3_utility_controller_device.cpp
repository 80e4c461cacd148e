// Device, settings-store and date routines of CH3_UtilityController.
#include <cctype>
#include <cstdio>
#include <ctime>

#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/store/device_info.h"
#include "platform/store/user_defaults.h"

namespace draviton {
namespace {

// The size check comes first so that text[i] stays in range. The casts to unsigned char are needed
// because std::tolower is undefined for negative char values.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Numeric-aware comparison: runs of digits compare by value, other characters one by one.
int compareNumerically(std::string_view a, std::string_view b) {
    // i and j move separately, because equal numbers may be written with different numbers of
    // digits: "007" and "7" compare equal although one side advances by three and the other by
    // one.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            while (i < a.size() && a[i] == '0') ++i;
            while (j < b.size() && b[j] == '0') ++j;
            // Leading zeros are already skipped, so ei and ej mark the ends of the significant
            // digits. A run made only of zeros is empty here and so ranks below any non-zero
            // number.
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Without leading zeros the longer run is the larger number, which puts "13.10" above
            // "13.9" (two digits against one). No run is converted to an integer, so a long one
            // cannot overflow.
            if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
            // Runs of equal length sort as text in the same order as by value, so a plain
            // comparison settles them.
            if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // Everything up to the end of the shorter text matched, so the one with characters left over
    // is the larger: "13.0" ranks above "13".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// The name tables are indexed directly by tm_wday (0 is Sunday) and tm_mon (0 is January), so
// their order must not change. The names are English whatever the locale.
constexpr const char* kWeekdaysShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Widens with zeros on the left but never cuts: padded(7, 2) gives "07", while padded(2024, 1)
// stays "2024".
std::string padded(long value, std::size_t width) {
    std::string s = std::to_string(value);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

}  // namespace

// Turns a machine text such as "iPhone10,3" into 10.3 by dropping the six-letter prefix and
// reading the comma as a decimal point. 0 means that the text is not an iPhone identifier, has no
// comma or holds no number.
float CH3_UtilityController::iPhoneModelNumberOf(std::string_view machine) {
    const auto comma = machine.find(',');
    if (comma == std::string_view::npos) return 0;
    const std::string_view first = machine.substr(0, comma);
    if (first.size() < 6 || !startsWithIgnoringCase(first, "iphone")) return 0;
    std::string number(machine.substr(6));
    for (auto& c : number)
        if (c == ',') c = '.';
    char* end = nullptr;
    const float v = std::strtof(number.c_str(), &end);
    // strtof leaves end at the start of the text when it could read no number.
    return end == number.c_str() ? 0 : v;
}

float CH3_UtilityController::getIPhoneInternalModelNumber() {
    return iPhoneModelNumberOf(vplatform::DeviceInfo::sharedInstance().machine());
}

// A device that is not recognised has model number 0 and therefore gets 0x10, the same as models
// below 10.
std::uint8_t CH3_UtilityController::getVolumeByteByIPhoneModelNumber() {
    return getIPhoneInternalModelNumber() >= 10.0f ? 0x00 : 0x10;
}

bool CH3_UtilityController::isIpad() const {
    // rfind with position 0 can match only at the start, which makes this a prefix test without a
    // search through the rest of the text.
    return vplatform::DeviceInfo::sharedInstance().model().rfind("iPad", 0) == 0;
}

bool CH3_UtilityController::isIpadProIdentifier(std::string_view machine) {
    return machine.size() > 4 && machine.rfind("iPad", 0) == 0 && machine[4] > '5' && machine[4] <= '9';
}

bool CH3_UtilityController::isIpadPro() const {
    return isIpadProIdentifier(vplatform::DeviceInfo::sharedInstance().machine());
}

// Equal versions count as a match. A running version with fewer parts is lower than the wanted
// one, so "13" does not satisfy "13.0".
bool CH3_UtilityController::isVersionLargerOrEqual(std::string_view running, std::string_view wanted) {
    return compareNumerically(running, wanted) >= 0;
}

bool CH3_UtilityController::isIosVersionLargerOrEqual(std::string_view version) const {
    return isVersionLargerOrEqual(vplatform::DeviceInfo::sharedInstance().systemVersion(), version);
}

void CH3_UtilityController::setNSUserDefaultsObjectKey(const Value& object, const std::string& key) const {
    auto& defaults = vplatform::UserDefaults::standard();
    defaults.setObjectForKey(object, key);
    // Synchronizing has to come after the set, so that it covers the new value.
    defaults.synchronize();
}

std::optional<vplatform::Value> CH3_UtilityController::getNSUserDefaultsObject(const std::string& key) const {
    return vplatform::UserDefaults::standard().objectForKey(key);
}

// Walks the pattern once and handles quoted text, plain characters and runs of one letter in turn.
// The length of a run picks the width or the form of the field, as in "M" for 3, "MM" for 03,
// "MMM" for Mar and "MMMM" for March.
std::string CH3_UtilityController::formatDate(std::string_view pattern,
                                              std::chrono::system_clock::time_point date) {
    const auto since = date.time_since_epoch();
    // Rounding down rather than towards zero keeps the milliseconds between 0 and 999 for dates
    // before 1970 too: 1 ms before the epoch becomes second -1 with 999 ms, not second 0 with -1
    // ms.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const long millis =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // Fields are in the device's local time zone. localtime_r fills the caller's own struct, so
    // calls on several threads do not share a buffer.
    localtime_r(&t, &tm);

    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {  // quoted literal; '' is a quote
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '\'') {
                out.push_back('\'');
                i = j + 1;
                continue;
            }
            while (j < pattern.size() && pattern[j] != '\'') out.push_back(pattern[j++]);
            // Steps over the closing quote. If the quote is never closed, the rest of the pattern
            // has been copied as literal text and i ends past the size, which stops the loop.
            i = j + 1;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) ++n;
        switch (c) {
            case 'y':
                // Only a run of exactly two shortens the year, so 2024 gives "24" for "yy" and
                // "2024" for "y" or "yyyy".
                out += n == 2 ? padded((tm.tm_year + 1900) % 100, 2) : padded(tm.tm_year + 1900, n);
                break;
            case 'M':
                out += n >= 4   ? kMonths[tm.tm_mon]
                       : n == 3 ? kMonthsShort[tm.tm_mon]
                                : padded(tm.tm_mon + 1, n);
                break;
            case 'd':
                out += padded(tm.tm_mday, n);
                break;
            case 'E':
                out += n >= 4 ? kWeekdays[tm.tm_wday] : kWeekdaysShort[tm.tm_wday];
                break;
            case 'h':
                // On the 12-hour clock hours 0 and 12 both show as 12, and 13 shows as 1.
                out += padded(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n);
                break;
            case 'H':
                out += padded(tm.tm_hour, n);
                break;
            case 'm':
                out += padded(tm.tm_min, n);
                break;
            case 's':
                out += padded(tm.tm_sec, n);
                break;
            case 'S': {
                // Milliseconds are first written as three digits and then cut or extended on the
                // right, because they are a fraction: 7 ms gives "007", then "0" for "S" and
                // "0070" for "SSSS".
                std::string frac = padded(millis, 3);
                frac.resize(n, '0');
                out += frac;
                break;
            }
            case 'a':
                out += tm.tm_hour < 12 ? "AM" : "PM";
                break;
            default:
                // A letter with no meaning here is copied through, the whole run at once.
                out.append(n, c);
                break;
        }
        // Moves past the whole run, so a field is written once and not once per letter.
        i += n;
    }
    return out;
}

std::string CH3_UtilityController::getDateString(std::chrono::system_clock::time_point date) const {
    // The hour is on the 12-hour clock, so the closing AM or PM is needed to tell the halves of
    // the day apart, as in "2024-01-05 Fri 01:02:03 PM".
    return formatDate("yyyy-MM-dd EEE hh:mm:ss a", date);
}

std::string CH3_UtilityController::getCurrentTimeString(std::string_view pattern) const {
    // An empty pattern selects minutes, seconds and milliseconds, for example "05:09.042".
    return formatDate(pattern.empty() ? std::string_view("mm:ss.SSS") : pattern,
                      std::chrono::system_clock::now());
}

}  // namespace draviton
