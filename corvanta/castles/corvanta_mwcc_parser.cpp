/*
 * Turns a raw magnetic stripe swipe into card number, holder name, expiry and a card type code.
 * The swipe's length decides which separator is used to split it; the number then goes through
 * calCardType, which sends masked numbers to a four-digit prefix table and puts full ones through
 * a check-digit test before an eight-digit table. Positive codes name a type and negative ones a
 * failure, so the sign alone decides isValidCard. Expiry is judged separately, against the local
 * clock.
 */
#include "corvanta/castles/corvanta_mwcc_parser.h"

#include <array>
#include <ctime>
#include <vector>

#include "platform/runtime/clock.h"

namespace vendamo {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The fields are views into `text`, so they must not outlive it. Adjacent separators give an empty
// field, and text without a separator comes back as one field, which lets callers detect a
// malformed swipe by counting.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        if (at == std::string_view::npos) {
            fields.push_back(text.substr(from));
            return fields;
        }
        fields.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

// Stars are kept because they hold the place of masked digits, and the type lookup depends on the
// length.
std::string digitsAndStars(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (isDigit(c) || c == '*') out.push_back(c);
    }
    return out;
}

// The leading decimal digits of at most `count` characters.
long leadingNumber(std::string_view text, std::size_t count) {
    long value = 0;
    for (const char c : text.substr(0, count)) {
        // A star stops the count: "4***" yields 4, not 4000, and so falls in no masked range.
        if (!isDigit(c)) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Both ends are inclusive.
struct Range {
    long low;
    long high;
};
struct TypeRow {
    std::array<Range, 2> ranges;
    // Two alternatives, not a span: {13, 16} accepts 13 or 16 digits but not 14 or 15.
    std::array<std::size_t, 2> lengths;  // {0, 0} for any length
    std::int32_t code;
};
// Fills the unused second range; leadingNumber never returns a negative, so it cannot match.
constexpr Range kNoRange{-1, -1};

// Eight-digit prefixes of a full number.
constexpr std::array<TypeRow, 9> kFullRows{{
    {{{{20000000, 29999999}, kNoRange}}, {15, 15}, 20},
    {{{{40000000, 49999999}, kNoRange}}, {13, 16}, 2},
    {{{{51000000, 55999999}, kNoRange}}, {16, 16}, 1},
    {{{{36000000, 36999999}, kNoRange}}, {14, 14}, 1},
    {{{{37000000, 37999999}, {34000000, 34999999}}}, {15, 15}, 3},
    {{{{39300000, 39499999}, kNoRange}}, {14, 14}, 4},
    {{{{60110000, 60119999}, {64400000, 65999999}}}, {16, 16}, 10},
    {{{{30000000, 30599999}, {38000000, 38999999}}}, {14, 14}, 4},
    {{{{30830000, 33299999}, {35280000, 35899999}}}, {16, 16}, 28},
}};

// Four-digit prefixes of a masked number.
constexpr std::array<TypeRow, 9> kMaskedRows{{
    {{{{2000, 2999}, kNoRange}}, {15, 15}, 20},
    {{{{4000, 4999}, kNoRange}}, {13, 16}, 2},
    {{{{5100, 5599}, kNoRange}}, {16, 16}, 1},
    {{{{3600, 3699}, kNoRange}}, {14, 14}, 1},
    {{{{3700, 3799}, {3400, 3499}}}, {0, 0}, 3},
    {{{{3930, 3949}, kNoRange}}, {14, 14}, 4},
    {{{{6011, 6011}, {6440, 6599}}}, {16, 16}, 10},
    {{{{3000, 3059}, {3800, 3899}}}, {14, 14}, 4},
    {{{{3083, 3329}, {3528, 3589}}}, {16, 16}, 28},
}};

// Failure codes stay negative so that `cardType > 0` rejects them.
constexpr std::int32_t kBadLength = -12;
constexpr std::int32_t kBadCheckDigit = -13;
constexpr std::int32_t kNoRangeMatches = -14;
constexpr std::int32_t kFourteenDigitsFromFive = 33;

// Returns 0 when no row fits both prefix and length; no row may therefore use 0 as its code.
template <std::size_t N>
std::int32_t firstMatch(const std::array<TypeRow, N>& rows, long prefix, std::size_t length) {
    for (const auto& row : rows) {
        const bool inRange = (prefix >= row.ranges[0].low && prefix <= row.ranges[0].high) ||
                             (prefix >= row.ranges[1].low && prefix <= row.ranges[1].high);
        const bool anyLength = row.lengths[0] == 0;
        if (inRange && (anyLength || length == row.lengths[0] || length == row.lengths[1])) return row.code;
    }
    return 0;
}

// Returns -1 unless the text is exactly two digits, so "1/" is refused rather than read as 1.
int twoDigits(std::string_view text) {
    if (text.size() != 2 || !isDigit(text[0]) || !isDigit(text[1])) return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

}  // namespace

void CorvantaMWCCParser::clearCard() {
    creditCardNumber.clear();
    creditCardHolderName.clear();
    creditCardExpDate.clear();
}

// Needs at least four characters; a shorter field also wipes the number and name already stored,
// so no half-read card remains. "2512101" gives "1225".
bool CorvantaMWCCParser::takeExpiry(std::string_view field) {
    if (field.size() < 4) {
        clearCard();
        return false;
    }
    // YYMM on the stripe, MMYY for the gateway.
    creditCardExpDate = std::string(field.substr(2, 2)) + std::string(field.substr(0, 2));
    return true;
}

CorvantaMWCCParser CorvantaMWCCParser::initWithMagSwipe(std::string_view swipe) {
    CorvantaMWCCParser p;
    if (swipe.empty()) return p;
    p.isValidExp = false;
    p.isValidCard = false;
    p.cardType = 0;
    const std::size_t length = swipe.size();
    if (length > 40) {
        // Skips the leading '%' and the character after it, or just one character when there is no
        // '%'.
        const auto fields = split(swipe.substr(swipe.front() == '%' ? 2 : 1), '^');
        if (fields.size() < 3) {
            p.clearCard();
            return p;
        }
        p.creditCardNumber = digitsAndStars(fields[0]);
        p.creditCardHolderName = std::string(fields[1]);
        if (!p.takeExpiry(fields[2])) return p;
        p.isValidExp = p.verifyExpDate(p.creditCardExpDate);
    } else if (length > 20) {
        p.creditCardHolderName.clear();
        const auto fields = split(swipe.substr(1), '=');
        if (fields.size() < 2) {
            p.clearCard();
            return p;
        }
        p.creditCardNumber = digitsAndStars(fields[0]);
        if (!p.takeExpiry(fields[1])) return p;
    } else {
        p.clearCard();
        return p;
    }
    p.cardType = calCardType(p.creditCardNumber);
    p.isValidCard = p.cardType > 0;
    return p;
}

std::int32_t CorvantaMWCCParser::calCardType(std::string_view number) {
    const std::size_t length = number.size();
    if (length < 4) return kBadLength;
    // Masked numbers must leave here, since hidden digits make the check-digit sum meaningless. A
    // star in front or in seventh place marks one, as in "411111******1111".
    if (number.front() == '*' || (length > 7 && number[6] == '*')) return calMaskedCardType(number);
    std::string digits;
    for (const char c : number) {
        if (isDigit(c)) digits.push_back(c);
    }
    if (length < 13 || length > 16) return kBadLength;
    int sum = 0;
    bool doubled = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int product = (*it - '0') * (doubled ? 2 : 1);
        // Same as adding the two digits of the product: 8 doubled is 16, and 16 - 9 = 7 = 1 + 6.
        if (product > 9) product -= 9;
        sum += product;
        doubled = !doubled;
    }
    // A 14-digit number starting with 5 fits no table row, so it gets its own code whether or not
    // the check digit passes.
    const bool fourteenFromFive = length == 14 && !digits.empty() && digits.front() == '5';
    if (sum % 10 != 0) return fourteenFromFive ? kFourteenDigitsFromFive : kBadCheckDigit;
    if (const std::int32_t code = firstMatch(kFullRows, leadingNumber(digits, 8), length)) return code;
    return fourteenFromFive ? kFourteenDigitsFromFive : kNoRangeMatches;
}

std::int32_t CorvantaMWCCParser::calMaskedCardType(std::string_view masked) {
    // Only one leading star is dropped, before the length is measured; a second one would make the
    // prefix read as 0.
    if (!masked.empty() && masked.front() == '*') masked.remove_prefix(1);
    const std::string cleaned = digitsAndStars(masked);
    const std::size_t length = cleaned.size();
    if (length < 13 || length > 18) return kBadLength;
    if (const std::int32_t code = firstMatch(kMaskedRows, leadingNumber(cleaned, 4), length)) return code;
    return kNoRangeMatches;
}

// Accepts MMYY, or five characters with any separator in the middle, such as "12/25"; other
// lengths fail.
bool CorvantaMWCCParser::verifyExpDate(std::string_view expiry) const {
    std::string_view month;
    std::string_view year;
    if (expiry.size() == 4) {
        month = expiry.substr(0, 2);
        year = expiry.substr(2, 2);
    } else if (expiry.size() == 5) {
        month = expiry.substr(0, 2);
        year = expiry.substr(3, 2);
    } else {
        return false;
    }
    const int mm = twoDigits(month);
    const int yy = twoDigits(year);
    if (mm < 0 || yy < 0) return false;
    const std::time_t now = std::chrono::system_clock::to_time_t(vplatform::wallClockNow());
    std::tm local{};
    localtime_r(&now, &local);
    const int currentMonth = local.tm_mon + 1;
    const int currentYear = local.tm_year % 100;
    if (currentYear > yy) return false;
    // A card stays valid through its expiry month: in June 2025, "0625" passes and "0525" fails.
    if (currentYear == yy) return mm <= 12 && mm >= currentMonth;
    return mm <= 12;
}

}  // namespace vendamo
