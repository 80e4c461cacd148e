/*
 * Turns the text of card entry fields into values that can be checked and shown again while typing
 * goes on. Card numbers and CVVs are reduced to digits; the number then takes its brand from the
 * first six, and the brand decides length and grouping. An expiry is split into month and year
 * strings, kept as text so that half-typed input survives, and converted to numbers on demand.
 * Two-digit years and isValidDate read the platform clock, so the same object can answer
 * differently later.
 */
#include "draviton/core/dvt_card_component.h"

#include <ctime>
#include <regex>

#include "platform/core/error.h"

namespace draviton {

namespace {

// Missing text and text without digits both give an empty string. Separators vanish, so "4242-42"
// becomes "424242".
std::string digitsOf(std::optional<std::string_view> text) {
    std::string out;
    if (!text) return out;
    for (const char c : *text) {
        if (c >= '0' && c <= '9') out += c;
    }
    return out;
}

[[noreturn]] void mustOverride(const char* operation) {
    throw vplatform::ProgrammingError(std::string("You must override ") + operation + " in a subclass");
}

std::tm localDate(vplatform::SystemTimePoint when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Reads up to the first character that is not a digit. Empty text gives 0, which the expiry checks
// see as a month below 1 or a year long past.
std::uint64_t unsignedValue(const std::string& digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Characters as the user sees them: UTF-8 continuation bytes do not count.
std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (const unsigned char c : text) {
        // A continuation byte has 10 as its top two bits. "é" is C3 A9 in UTF-8: C3 counts, A9
        // does not, so the result is one character.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

// These throw when a subclass leaves the method out, as DVTCardCVV does with isValid and
// isPartiallyValid.
std::string DVTCardComponent::string() const { mustOverride("string"); }
bool DVTCardComponent::isValid() const { mustOverride("isValid"); }
bool DVTCardComponent::isPartiallyValid() const { mustOverride("isPartiallyValid"); }

DVTCardNumber::DVTCardNumber(std::optional<std::string_view> text) : digits_(digitsOf(text)) {
    // Needs digits_, which the initialiser list has already filled. The local keeps the six digits
    // alive while the identifier reads them through a view.
    const auto six = first6();
    brand_ =
        DVTCardBrandIdentifier::identifyFirstSix(six ? std::optional<std::string_view>(*six) : std::nullopt);
}

std::optional<std::string> DVTCardNumber::first6() const {
    if (digits_.size() < 6) return std::nullopt;
    return digits_.substr(0, 6);
}

std::optional<std::string> DVTCardNumber::last4() const {
    if (digits_.size() < 4) return std::nullopt;
    return digits_.substr(digits_.size() - 4);
}

std::optional<std::string> DVTCardNumber::lastGroup() const {
    const std::size_t group = brand_ == DVTCardBrandAmericanExpress ? 5 : 4;
    if (digits_.size() < group) return std::nullopt;
    return digits_.substr(digits_.size() - group);
}

std::size_t DVTCardNumber::lengthForCardType() const {
    switch (brand_) {
        case DVTCardBrandAmericanExpress:
            return 15;
        case DVTCardBrandDinersClubCarteBlanche:
        case DVTCardBrandDinersClubInternational:
            return 14;
        default:
            return 16;
    }
}

bool DVTCardNumber::isValidLuhn() const { return DVTLuhnValidator::isValid(digits_); }

std::string DVTCardNumber::formattedString() const {
    // American Express repeats groups of 4, 6 and 5 digits; every other brand groups of 4.
    static constexpr std::size_t kAmex[] = {4, 6, 5};
    static constexpr std::size_t kOther[] = {4};
    const bool amex = brand_ == DVTCardBrandAmericanExpress;
    const std::size_t* groups = amex ? kAmex : kOther;
    const std::size_t groupCount = amex ? 3 : 1;
    std::string out;
    for (std::size_t at = 0, g = 0; at < digits_.size(); g = (g + 1) % groupCount) {
        // The last group takes whatever is left, so six Visa digits show as "4242 42".
        const std::size_t take = std::min(groups[g], digits_.size() - at);
        if (!out.empty()) out += ' ';
        out += digits_.substr(at, take);
        at += take;
    }
    return out;
}

std::string DVTCardNumber::formattedStringWithTrail() const {
    const std::string formatted = formattedString();
    if (isValidLength()) return formatted;
    // Both expressions are built once and never destroyed, so no destructor runs for them at
    // program exit.
    static const std::regex& kAmexGroupDone = *new std::regex(R"(^(\d{4}|\d{4}\s\d{6})$)");
    static const std::regex& kGroupDone = *new std::regex(R"((?:^|\s)(\d{4})$)");
    // The text must end in a full group: "4242" gets a space and "4242 42" does not. For American
    // Express the second group is full only at six digits, so "3782 8224" gets none.
    const bool done =
        std::regex_search(formatted, brand_ == DVTCardBrandAmericanExpress ? kAmexGroupDone : kGroupDone);
    return done ? formatted + " " : formatted;
}

DVTCardExpiry::DVTCardExpiry(std::optional<std::string_view> text) {
    if (!text) return;
    // Each part is optional, so the expression also matches empty or foreign text and leaves both
    // parts empty. The month takes two digits when it can: "1225" splits into "12" and "25". Text
    // after the fourth year digit is ignored.
    static const std::regex& kExpiry = *new std::regex(R"(^(\d{1,2})?[\s/]*(\d{1,4})?)");
    const std::string input(*text);
    std::smatch match;
    std::string month;
    std::string year;
    if (std::regex_search(input, match, kExpiry)) {
        if (match[1].matched) month = match[1].str();
        if (match[2].matched) year = match[2].str();
    }
    *this = DVTCardExpiry(std::move(month), std::move(year));
}

DVTCardExpiry::DVTCardExpiry(std::string month, std::string year)
    : month_(std::move(month)), year_(std::move(year)) {
    // A leading 0 or 1 may still become 01 to 12, so it waits for the next digit. Any other digit
    // can only be a whole month, so "5" becomes "05".
    if (month_.size() == 1 && month_ != "0" && month_ != "1") month_ = "0" + month_;
}

std::uint64_t DVTCardExpiry::month() const { return unsignedValue(month_); }

std::uint64_t DVTCardExpiry::year() const {
    if (year_.empty()) return 0;
    if (year_.size() == 2) {
        // tm_year counts from 1900. With a local year of 2031, 131 + 1900 divided by 100 gives 20,
        // and "34" becomes 2034. Years of other lengths are taken at face value.
        const int century = (localDate(vplatform::wallClockNow()).tm_year + 1900) / 100;
        return static_cast<std::uint64_t>(century) * 100 + unsignedValue(year_);
    }
    return unsignedValue(year_);
}

std::string DVTCardExpiry::formattedString() const { return year_.empty() ? month_ : month_ + "/" + year_; }

std::string DVTCardExpiry::formattedStringWithTrail() const {
    if (month_.size() == 2 && year_.empty()) return formattedString() + "/";
    return formattedString();
}

bool DVTCardExpiry::isValidLength() const {
    return month_.size() == 2 && (year_.size() == 2 || year_.size() == 4);
}

bool DVTCardExpiry::isValidDate() const {
    const std::uint64_t m = month();
    return m >= 1 && m <= 12 && isValidWithDate(vplatform::wallClockNow());
}

bool DVTCardExpiry::isValidWithDate(vplatform::SystemTimePoint date) const {
    const std::tm tm = localDate(date);
    const std::uint64_t currentYear = static_cast<std::uint64_t>(tm.tm_year + 1900);
    const std::uint64_t currentMonth = static_cast<std::uint64_t>(tm.tm_mon + 1);
    const std::uint64_t y = year();
    // Compares whole months, so a card stays valid during its expiry month. In June 2031, 06/31
    // passes and 05/31 fails. The month's own range is not checked here but in isValidDate.
    return y > currentYear || (y == currentYear && month() >= currentMonth);
}

bool DVTCardExpiry::isPartiallyValid() const {
    // Once the text is full length, the date itself must hold. Before that a missing month counts
    // as 0 and passes, while "13" is refused at once.
    if (isValidLength()) return isValidDate();
    return month() <= 12 && year_.size() <= 4;
}

vplatform::SystemTimePoint DVTCardExpiry::expiryDate() const {
    // The first day of the month after, less one day, normalised by mktime like a calendar would.
    std::tm tm{};
    tm.tm_year = static_cast<int>(year()) - 1900;
    tm.tm_mon = static_cast<int>(month());  // zero-based, so this is the following month
    tm.tm_mday = 0;                         // the day before its first: the last of the expiry month
    tm.tm_hour = 23;
    tm.tm_min = 59;
    // Lets mktime work out whether daylight saving time applies on that day.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

DVTCardCVV::DVTCardCVV(std::optional<std::string_view> text) : digits_(digitsOf(text)) {}

bool DVTCardCVV::isValidWithBrand(std::int64_t brand) const {
    return digits_.size() == (brand == DVTCardBrandAmericanExpress ? 4u : 3u);
}

// An empty code passes, since this only asks whether the text is not yet too long.
bool DVTCardCVV::isPartiallyValidWithBrand(std::int64_t brand) const {
    return digits_.size() <= (brand == DVTCardBrandAmericanExpress ? 4u : 3u);
}

DVTCardZip::DVTCardZip(std::optional<std::string_view> text) {
    if (text) zip_ = std::string(*text);
}

// A missing code is not valid, but it counts as partially valid below, because typing may still
// complete it.
bool DVTCardZip::isValid() const { return zip_ && characterCount(*zip_) >= 5; }

bool DVTCardZip::isPartiallyValid() const { return !zip_ || characterCount(*zip_) <= 10; }

}  // namespace draviton
