/*
 * Checks and converts the text that payment calls receive: amounts, card data, contact details,
 * PINs, codes and time spans. Most validators only answer true or false, and absent text usually
 * fails; performReferenceChecks, validateOperatorPinMethodName and validateAuthCode raise a
 * TilloraException instead, while the card date check reports a code through its error argument.
 * Lengths of free text are counted with utf8Length rather than in bytes. The functions keep no
 * state between calls, though the date functions read the system clock and local time zone.
 */
#include "tillora/config/utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/core/crc32.h"
#include "platform/core/unicode_class.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/tillora_exception.h"

namespace vendamo {
namespace {

// Direct comparisons keep these two tests independent of the locale, and a byte above 0x7F matches
// neither.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUnicodeDecimalDigit(char32_t cp) { return vplatform::unicode::isDecimalDigit(cp); }

// Empty text is refused explicitly, because all_of alone would accept it.
bool allAsciiDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// Empty pieces are kept, so "a..b" gives "a", "" and "b", and the address checks can refuse
// doubled, leading or trailing dots. The result always has at least one piece. The pieces are
// views, valid only while the original text lives.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// One number of a dotted IPv4 address: 0 to 255 in at most three digits, leading zeros allowed.
bool isIpv4Octet(std::string_view part) {
    // The three-character limit also keeps the sum below at 999 or less, so it cannot overflow.
    if (part.empty() || part.size() > 3 || !allAsciiDigits(part)) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    return value <= 255;
}

bool isDottedIpv4(std::string_view text) {
    const auto parts = split(text, '.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), isIpv4Octet);
}

bool isEmailAtomChar(char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+/=?^_`{|}~-";
    return isAsciiLetter(c) || isAsciiDigit(c) || kSpecials.find(c) != std::string_view::npos;
}

bool isEmailLocalPiece(std::string_view piece) {
    if (piece.empty()) return false;
    if (piece.front() == '"') {
        // A quoted piece: anything but a quote inside, though never a control character (an address
        // ends up in mail headers).
        if (piece.size() < 3 || piece.back() != '"') return false;
        const auto inner = piece.substr(1, piece.size() - 2);
        return std::none_of(inner.begin(), inner.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return c == '"' || u < 0x20 || u == 0x7F;
        });
    }
    return std::all_of(piece.begin(), piece.end(), isEmailAtomChar);
}

// Labels have 1 to 63 ASCII letters, digits or hyphens, and a hyphen may not come first or last.
bool isDomainLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    const auto alnum = [](char c) { return isAsciiLetter(c) || isAsciiDigit(c); };
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Works on code points, not bytes, because the list holds characters such as U+00A3 that take two
// bytes in UTF-8.
bool isPasswordSpecial(char32_t cp) {
    static constexpr std::u32string_view kSpecials = U"-!$\u00A3%^&*()_+| ~=`{}:\";'<>?,./\\\u00C2#";
    return kSpecials.find(cp) != std::u32string_view::npos;
}

// A date text of exactly `digits` ASCII digits as yyMM or yyMMdd; the two-digit year lies in the
// current century. A four-digit date stands for the first day of its month.
std::optional<std::chrono::year_month_day> readCardDate(std::string_view text, std::size_t digits,
                                                        std::chrono::year century) {
    // This test must come first: the code below indexes the text and subtracts '0' without further
    // checks.
    if (text.size() != digits || !allAsciiDigits(text)) return std::nullopt;
    const auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    // With century 2000, "2602" becomes 1 February 2026 and "260215" becomes 15 February 2026.
    // Positions 4 and 5 are read only for six digits.
    const std::chrono::year_month_day date{
        century + std::chrono::years(two(0)), std::chrono::month(static_cast<unsigned>(two(2))),
        std::chrono::day(digits == 6 ? static_cast<unsigned>(two(4)) : 1u)};
    // Refuses dates that do not exist, such as month 13 or 30 February.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Takes the date in the local time zone, so the day changes at local midnight. The tm fields count
// years from 1900 and months from 0, hence the two corrections.
std::chrono::year_month_day localToday() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return std::chrono::year_month_day{std::chrono::year(parts.tm_year + 1900),
                                       std::chrono::month(static_cast<unsigned>(parts.tm_mon + 1)),
                                       std::chrono::day(static_cast<unsigned>(parts.tm_mday))};
}

void raiseInvalidArgument(std::string reason) {
    throw TilloraException(std::string(NSInvalidArgumentException), std::move(reason));
}

}  // namespace

bool Utils::validateNumericRange(Text text) { return text && allAsciiDigits(*text); }

// Needs at least one digit before an optional point. "12", "12." and "12.50" pass, while ".5",
// "-1" and "1.2.3" fail. The digits after the point may be absent, since all_of accepts an empty
// range.
bool Utils::validateMinMaxAmounts(Text text) {
    if (!text) return false;
    const std::string_view t = *text;
    std::size_t i = 0;
    while (i < t.size() && isAsciiDigit(t[i])) ++i;
    if (i == 0) return false;
    if (i == t.size()) return true;
    if (t[i] != '.') return false;
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i) + 1, t.end(), isAsciiDigit);
}

// Accepts only lower-case a to z; capitals, digits and spaces fail, as does empty text.
bool Utils::validateCharacterRange(Text text) {
    return text && !text->empty() &&
           std::all_of(text->begin(), text->end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Accepts printable ASCII from space to tilde, so digits and punctuation pass as well as letters.
// Control characters and non-ASCII bytes fail.
bool Utils::validateAlphaRange(Text text) {
    return text && !text->empty() &&
           std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Allows one leading plus sign, then requires at least one digit and nothing else, so spaces and
// dashes fail. Digits of other scripts count too, which is why the loop reads code points;
// nextCodePoint moves pos forward.
bool Utils::isValidPhoneNumber(Text text) {
    if (!text || text->empty()) return false;
    std::string_view t = *text;
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    for (std::size_t pos = 0; pos < t.size();) {
        if (!isUnicodeDecimalDigit(nextCodePoint(t, pos))) return false;
    }
    return true;
}

// Splits at the single '@' and checks both sides. The local part has 1 to 64 characters in
// dot-separated pieces. The domain has 1 to 255 and may be an IPv4 address, the same in square
// brackets, or at least two labels, so "user@localhost" fails.
bool Utils::isValidEmailAddress(Text text) {
    if (!text || text->empty()) return false;
    const std::string_view t = *text;
    const std::size_t at = t.find('@');
    if (at == std::string_view::npos || t.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view local = t.substr(0, at);
    const std::string_view domain = t.substr(at + 1);
    const std::size_t localLength = utf8Length(local);
    const std::size_t domainLength = utf8Length(domain);
    if (localLength < 1 || localLength > 64 || domainLength < 1 || domainLength > 255) return false;

    for (const auto piece : split(local, '.')) {
        if (!isEmailLocalPiece(piece)) return false;
    }
    if (isDottedIpv4(domain)) return true;
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']' &&
        isDottedIpv4(domain.substr(1, domain.size() - 2))) {
        return true;
    }
    const auto labels = split(domain, '.');
    if (labels.size() < 2) return false;
    return std::all_of(labels.begin(), labels.end(), isDomainLabel);
}

// Needs 8 to 255 characters from at least three of four groups: capitals, small letters, listed
// specials and digits. "Password1" has three and passes; "password1" has two and fails. Characters
// outside the groups are allowed but earn nothing.
bool Utils::isValidPassword(Text text) {
    if (!text) return false;
    const std::size_t length = utf8Length(*text);
    if (length < 8 || length > 255) return false;
    bool upper = false, lower = false, special = false, digit = false;
    for (std::size_t pos = 0; pos < text->size();) {
        const char32_t cp = nextCodePoint(*text, pos);
        upper |= cp >= U'A' && cp <= U'Z';
        lower |= cp >= U'a' && cp <= U'z';
        special |= isPasswordSpecial(cp);
        digit |= isUnicodeDecimalDigit(cp);
    }
    return int(upper) + int(lower) + int(special) + int(digit) >= 3;
}

bool Utils::isValidTerminalID(Text text) { return text && text->size() == 8 && validateNumericRange(text); }

// At most 20 characters. A key made only of digits passes outright at 16 digits and otherwise
// needs a valid Luhn sum; any other key must be printable ASCII.
bool Utils::isValidTransactionKey(Text text) {
    if (!text) return false;
    const std::size_t length = utf8Length(*text);
    if (length < 1 || length > 20) return false;
    if (allAsciiDigits(*text)) return text->size() == 16 || isValidLuhn(text);
    return validateAlphaRange(text);
}

// Doubles every second digit, starting with the one left of the last; parity finds these positions
// when reading from the left. For "18" the 1 is doubled, giving 2 + 8 = 10, which is valid.
// Non-digits count as 0 and empty text passes, so check the characters beforehand, as
// isValidTransactionKey does.
bool Utils::isValidLuhn(Text text) {
    if (!text) return false;
    const std::string_view t = *text;
    const std::size_t parity = t.size() % 2;
    int sum = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        int value = isAsciiDigit(t[i]) ? t[i] - '0' : 0;
        if (i % 2 == parity) {
            value *= 2;
            // Subtracting 9 equals adding the two digits of the product: 7 doubled is 14, and both
            // 1 + 4 and 14 - 9 give 5.
            if (value > 9) value -= 9;
        }
        sum += value;
    }
    return sum % 10 == 0;
}

// Empty text passes here, because the loop finds nothing to refuse; validateAuthCode rules it out
// before calling. Letters and digits of any script are accepted.
bool Utils::isValidAuthCode(Text text) {
    if (!text) return false;
    for (std::size_t pos = 0; pos < text->size();) {
        if (!vplatform::unicode::isAlphanumeric(nextCodePoint(*text, pos))) return false;
    }
    return true;
}

bool Utils::isValidReference(Text text) { return !getErrorReferenceChecks(text).has_value(); }

// Returns a message on failure and nullopt on success. Absent text is acceptable, and exactly 50
// characters still pass. Both isValidReference and performReferenceChecks rest on this one rule.
std::optional<std::string> Utils::getErrorReferenceChecks(Text text) {
    if (text && utf8Length(*text) > 50) return "Reference may have a maximum of 50 characters.";
    return std::nullopt;
}

void Utils::performReferenceChecks(Text text) {
    if (auto message = getErrorReferenceChecks(text)) raiseInvalidArgument(std::move(*message));
}

// The first failing test decides the message, and the null test must stay first because the others
// read the text. Length is counted in characters, so four non-ASCII digits pass that test and are
// then refused as illegal characters.
void Utils::validateOperatorPinMethodName(Text pin, std::string_view methodName) {
    const char* message = nullptr;
    if (!pin) {
        message = "operator PIN cannot be nil.";
    } else if (pin->empty()) {
        message = "operator PIN cannot be empty.";
    } else if (utf8Length(*pin) != 4) {
        message = "operator PIN must be 4 characters long.";
    } else if (!validateNumericRange(pin)) {
        message = "operator PIN contains illegal characters.";
    }
    if (message) raiseInvalidArgument("Tillora::" + std::string(methodName) + " " + message);
}

// Accepts 1 to 6 letters or digits. As with the PIN, the order of the tests picks the message, and
// null is ruled out before the text is read.
void Utils::validateAuthCode(Text authCode) {
    const char* problem = nullptr;
    if (!authCode) {
        problem = "cannot be nil.";
    } else if (authCode->empty()) {
        problem = "cannot be empty.";
    } else if (utf8Length(*authCode) > 6) {
        problem = "cannot be longer than 6 characters.";
    } else if (!isValidAuthCode(authCode)) {
        problem = "contains illegal characters.";
    }
    if (problem) {
        raiseInvalidArgument(std::string("Tillora::voiceReferral approved voice referral authCode ") +
                             problem);
    }
}

// Takes the four characters after the separator: "1234=25122010" gives "2512", the yyMM form that
// cardInDateStartDateError reads. A 'd' or 'D' is tried only when there is no '='. The characters
// are not checked to be digits.
std::optional<std::string> Utils::expiryDateFromTrack2(Text track2) {
    if (!track2) return std::nullopt;
    std::size_t separator = track2->find('=');
    if (separator == std::string_view::npos) separator = track2->find_first_of("dD");
    // Fewer than four characters after the separator is no date at all.
    if (separator == std::string_view::npos || track2->size() - separator - 1 < 4) return std::nullopt;
    return std::string(track2->substr(separator + 1, 4));
}

// Skips the four date characters after '=' to reach the first digit of the service code, where 2
// or 6 marks a chip card. In "1234=25122010" that digit is 2, so the result is false. Absent or
// too short data counts as magstripe.
bool Utils::isMagstripeCard(Text track2) {
    if (!track2) return true;
    const std::size_t separator = track2->find('=');
    if (separator == std::string_view::npos || separator + 5 >= track2->size()) return true;
    const char serviceCode = (*track2)[separator + 5];
    return serviceCode != '2' && serviceCode != '6';
}

bool Utils::cardInDateStartDateError(Text expiryDate, Text startDate,
                                     std::optional<vplatform::Error>* error) {
    return cardInDateStartDateError(expiryDate, startDate, error, localToday());
}

// The expiry is compared with the first day of the current month, so a yyMM card stays good
// through its whole last month. On 15 March 2026 the reference is 1 March: "2603" passes and
// "2602" has expired. Taking today as an argument lets a caller fix the date.
bool Utils::cardInDateStartDateError(Text expiryDate, Text startDate, std::optional<vplatform::Error>* error,
                                     std::chrono::year_month_day today) {
    using namespace std::chrono;
    const auto fail = [&](long code) {
        vplatform::setError(error, vplatform::Error(std::string(ErrorDomain), code));
        return false;
    };
    const year_month_day reference{today.year(), today.month(), day(1)};
    // Integer division drops the last two digits of the year: 2026 / 100 * 100 is 2000.
    const year century{static_cast<int>(today.year()) / 100 * 100};

    const std::string_view expiry = expiryDate.value_or(std::string_view());
    // Any length other than four is read as six digits, so readCardDate refuses odd sizes as well
    // as an absent expiry, which arrives here as empty text.
    const auto expires = readCardDate(expiry, expiry.size() == 4 ? 4 : 6, century);
    if (!expires) return fail(kErrorExpiryDateUnreadable);
    if (sys_days(*expires) < sys_days(reference)) return fail(kErrorCardExpired);
    if (!startDate) return true;

    // The start date is optional, but when given it must have six digits; the four-digit form is
    // accepted for the expiry only.
    const auto starts = readCardDate(*startDate, 6, century);
    if (!starts) return fail(kErrorStartDateUnreadable);
    if (sys_days(reference) < sys_days(*starts)) return fail(kErrorCardNotYetValid);
    return true;
}

// Works on digits rather than floating point, so no rounding creeps in. With exponent 2, "12.345"
// collects "12345" with two integer digits, keeps 2 + 2 = 4 of them and gives 1234; "5" is padded
// with zeros to 500. Reading stops at the first unexpected character, and text without digits
// gives 0.
std::int64_t Utils::stringToMinorAmountExponent(std::string_view amount, std::int64_t exponent) {
    std::size_t i = 0;
    bool negative = false;
    if (i < amount.size() && (amount[i] == '-' || amount[i] == '+')) negative = amount[i++] == '-';
    std::string digits;
    std::size_t integerDigits = 0;
    while (i < amount.size() && isAsciiDigit(amount[i])) {
        digits += amount[i++];
        ++integerDigits;
    }
    if (i < amount.size() && amount[i] == '.') {
        ++i;
        while (i < amount.size() && isAsciiDigit(amount[i])) digits += amount[i++];
    }
    if (digits.empty()) return 0;

    // Shift the decimal point by the exponent and drop what falls behind it.
    const std::int64_t kept = static_cast<std::int64_t>(integerDigits) + exponent;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (std::int64_t k = 0; k < kept; ++k) {
        const int digit =
            k < static_cast<std::int64_t>(digits.size()) ? digits[static_cast<std::size_t>(k)] - '0' : 0;
        // Tests before multiplying, since signed overflow is undefined. An amount too large is
        // held at the 64-bit maximum, or at the minimum when negative.
        if (value > (kMax - digit) / 10) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Reads a whole number followed by a one-character unit in either case, with blanks allowed around
// the number. "15m" gives 900, "2H" gives 7200 and "1d" gives 86400; another unit, as in "30s",
// leaves the number unscaled. Unreadable text gives -1.
std::int64_t Utils::timeSpanToSeconds(std::string_view span) {
    if (span.empty()) return -1;
    // The unit is the last character, which may be more than one byte long.
    std::size_t unitStart = span.size() - 1;
    while (unitStart > 0 && (static_cast<unsigned char>(span[unitStart]) & 0xC0) == 0x80) --unitStart;
    const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(span[unitStart])));
    std::string_view number = span.substr(0, unitStart);

    const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!number.empty() && isBlank(number.front())) number.remove_prefix(1);
    while (!number.empty() && isBlank(number.back())) number.remove_suffix(1);
    bool negative = false;
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    // Ten digits at most keep the sum below well inside 64 bits. A unit with no number fails here
    // too, because allAsciiDigits refuses empty text.
    if (!allAsciiDigits(number) || number.size() > 10) return -1;
    std::int64_t value = 0;
    for (char c : number) value = value * 10 + (c - '0');
    if (negative) value = -value;
    // Holding the number to the 32-bit range means that even the multiplication by 86400 cannot
    // overflow 64 bits.
    if (value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min()) {
        return -1;
    }
    switch (unit) {
        case 'm':
            return value * 60;
        case 'h':
            return value * 3600;
        case 'd':
            return value * 86400;
        default:
            return value;
    }
}

std::string Utils::unescapeXml(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEntities{
        {{"&amp;", "&"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}}};
    std::string result(text);
    // One full pass per entity, in this order, so that "&amp;lt;" ends as "<".
    for (const auto& [entity, replacement] : kEntities) {
        std::string next;
        next.reserve(result.size());
        std::size_t start = 0;
        // The search goes on behind the entity in the old text, so a replacement is not read again
        // in the same pass: "&amp;amp;" ends as "&amp;".
        for (std::size_t at; (at = result.find(entity, start)) != std::string::npos;
             start = at + entity.size()) {
            next.append(result, start, at - start).append(replacement);
        }
        next.append(result, start, std::string::npos);
        result = std::move(next);
    }
    return result;
}

std::string Utils::getStringWithSpacesStripped(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != ' ') result += c;
    }
    return result;
}

// For families flagged in the PIN pad table, spaces are removed from the accessory's name only, so
// the stored name must already be without them. Other names must match exactly.
bool Utils::isAccessoryNameEqualToStoredNameStoredDeviceName(std::string_view accessoryName,
                                                             std::string_view storedDeviceName) {
    if (const PinPadFamilyRow* family = PinPadUtils::familyOf(accessoryName);
        family && family->comparesNamesWithoutSpaces)
        return getStringWithSpacesStripped(accessoryName) == storedDeviceName;
    return accessoryName == storedDeviceName;
}

// Compares calendar days in local time, not a span of 24 hours: one minute before midnight is no
// longer today one minute after it.
bool Utils::isToday(std::chrono::system_clock::time_point date) {
    const std::time_t then = std::chrono::system_clock::to_time_t(date);
    const std::time_t now = std::time(nullptr);
    std::tm a{}, b{};
    localtime_r(&then, &a);
    localtime_r(&now, &b);
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

std::string Utils::P2PEErrorCodeToString(long code) {
    // The position in this table is the code minus the first P2PE code, so the names must stay in
    // the order of the codes, without gaps.
    static constexpr std::array<std::string_view, 23> kNames{
        "P2PEFailedToReadRKIFiles",
        "P2PEFailedToGetHSMFiles",
        "P2PEStatus",
        "P2PEStatusRootCertificate",
        "P2PEStatusProductCertificate",
        "P2PEStatusTerminalCertificate",
        "P2PEStatusKeySigningKey",
        "P2PEStatusInternalError",
        "P2PEInitialise",
        "P2PEInitialiseSystemFileOrCertificateMissing",
        "P2PEInitialiseFailedToGenerateRSAKey",
        "P2PEInitialiseFailedToLoadRSAKey",
        "P2PEInitialiseFailedToCreateRSACertificate",
        "P2PEInitialiseFailedToPrepareOutputFiles",
        "P2PEInitialiseInternalError",
        "P2PEImport",
        "P2PEImportHSMFileMissing",
        "P2PEImportFailedToValidateHSMcrt",
        "P2PEImportFailedToLoadRSAKey",
        "P2PEImportFailedToValidateTransportKey",
        "P2PEImportFailedToInstallDUKPTKey",
        "P2PEImportFailedToInstallDUKPTInitialKSN",
        "P2PEImportInternalError",
    };
    // Keeps the index inside the table. The last code may lie at most 22 above the first, since
    // there are 23 names.
    if (code < kErrorP2peFailedToReadRkiFiles || code > kErrorP2peImportInternalError)
        return "Unknown P2PE Error";
    return std::string(kNames[static_cast<std::size_t>(code - kErrorP2peFailedToReadRkiFiles)]);
}

std::uint32_t Utils::calculateCRC32(std::span<const std::uint8_t> bytes) {
    return crc(bytes.data(), bytes.size());
}

// The table is the platform's, built at compile time: nothing is left to fill.
void make_crc_table() {}

// Continues from a value the caller holds, so data can be processed in pieces. The value goes to
// the platform as given; for a whole buffer in one call use crc.
std::uint32_t update_crc(std::uint32_t value, const std::uint8_t* bytes, std::size_t length) {
    return vplatform::crc32::update(value, vplatform::ByteView(bytes, length));
}

std::uint32_t crc(const std::uint8_t* bytes, std::size_t length) {
    return vplatform::crc32::compute(vplatform::ByteView(bytes, length));
}

}  // namespace vendamo
