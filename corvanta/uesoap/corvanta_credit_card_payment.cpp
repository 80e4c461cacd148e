/*
 * Reads a card number, holder name and expiry out of magnetic stripe text, checks them, sorts card
 * numbers into integer type codes and starts a sale. Parsing stores its results in the object's
 * public fields and then runs both checks, which leave their verdicts as message strings. The sale
 * does not read those parsed fields: it sends the held transaction dictionary, to which it adds
 * the stripe or chip data and the software name. The gateway client gets this object as its
 * delegate, and the answer is passed on to the object's own weakly held delegate.
 */
#include "corvanta/uesoap/corvanta_credit_card_payment.h"

#include <ctime>
#include <vector>

#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/uesoap/corvanta_uesoap_records.h"
#include "platform/runtime/clock.h"
#include "platform/store/paths.h"

namespace vendamo {

namespace {

// Empty pieces are kept, so n separators give n + 1 parts: "a^^b" gives "a", "" and "b". The
// stripe parser reads parts by position, so an empty holder name must not shift the expiry
// forward.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Stars survive because a masked number carries them in place of hidden digits; spaces and letters
// are dropped.
std::string digitsAndStars(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if ((c >= '0' && c <= '9') || c == '*') out.push_back(c);
    }
    return out;
}

// The leading decimal integer; reading stops at the first non-digit, no digits give 0.
long long leadingInteger(std::string_view text) {
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Swaps the stripe's year-first order: "2712101" becomes "1227". The text needs at least two
// characters or substr throws, so callers check for four first.
std::string yymmToMmyy(const std::string& piece) { return piece.substr(2, 2) + piece.substr(0, 2); }

// Luhn over the digits; fewer than 12 digits is no card number.
bool luhn(std::string_view digits) {
    if (digits.size() < 12) return false;
    int total = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int d = *it - '0';
        if (twice) {
            d *= 2;
            // Subtracting 9 equals adding the two digits of the doubled value: 8 doubles to 16,
            // and 16 - 9 = 7 = 1 + 6.
            if (d >= 10) d -= 9;
        }
        total += d;
        twice = !twice;
    }
    return total % 10 == 0;
}

// One row of a card table: a prefix from `from` to `to`, both inclusive, with a fitting length
// yields `code`. The two lengths are alternatives, not bounds, so 13 and 16 do not admit 14. Only
// the masked lookup honours 0 as any length.
struct Range {
    std::int32_t code;
    long long from;
    long long to;
    int lengthA;  // 0: any length
    int lengthB;
};

std::string infoText(std::string_view key) {
    const auto v = vplatform::Paths::objectForInfoDictionaryKey(key);
    return v && v->is_string() ? v->get<std::string>() : std::string("(null)");
}

}  // namespace

// shared_from_this() in processCCPayment works only on an object owned by a shared_ptr, which this
// provides.
std::shared_ptr<CorvantaCreditCardPayment> CorvantaCreditCardPayment::init() {
    return std::make_shared<CorvantaCreditCardPayment>();
}

CorvantaCreditCardPayment::CorvantaCreditCardPayment()
    : conSharedManager(CorvantaMiddlewareSettings::getInstance()), holdTransInfoDict(nullptr) {}

// Sets empty strings rather than disengaged optionals; the security code and address fields are
// left alone.
void CorvantaCreditCardPayment::clearCardFields() {
    creditCardNumber = "";
    creditCardHolderName = "";
    creditCardExpDate = "";
}

// The track length picks the layout: 21 to 40 characters are read as "=" separated, longer ones as
// "^" separated. For example ";4111111111111111=2712101" gives number "4111111111111111" and
// expiry "1227". A missing part or an expiry under four characters clears all three card fields
// and skips the checks.
void CorvantaCreditCardPayment::parseMagswipeData(const std::optional<std::string>& track) {
    if (!track || track->empty()) {
        clearCardFields();
        return;
    }
    const std::string& t = *track;
    if (t.size() < 21) return;
    if (t.size() <= 40) {
        // This layout has no holder name, so one left from an earlier swipe must go.
        creditCardHolderName = "";
        const auto parts = split(std::string_view(t).substr(1), '=');
        if (parts.size() < 2) return clearCardFields();
        creditCardNumber = digitsAndStars(parts[0]);
        if (parts[1].size() < 4) return clearCardFields();
        creditCardExpDate = yymmToMmyy(parts[1]);
    } else {
        // A leading "%" is followed by one more character before the number, so two are skipped
        // instead of one.
        const auto parts = split(std::string_view(t).substr(t[0] == '%' ? 2 : 1), '^');
        if (parts.size() < 3) return clearCardFields();
        creditCardNumber = digitsAndStars(parts[0]);
        creditCardHolderName = parts[1];
        if (parts[2].size() < 4) return clearCardFields();
        creditCardExpDate = yymmToMmyy(parts[2]);
    }
    // Both branches have assigned number and expiry by now, so the dereferences hold. The returned
    // verdicts are dropped; the messages keep them.
    verifyExpDate(*creditCardExpDate);
    verifyCreditCard(*creditCardNumber);
}

// Only the leading run of digits is tested. "4111********1111" leaves four digits, below the Luhn
// minimum, and so counts as invalid.
bool CorvantaCreditCardPayment::verifyCreditCard(std::string_view number) {
    std::size_t n = 0;
    while (n < number.size() && number[n] >= '0' && number[n] <= '9') ++n;
    const bool ok = luhn(number.substr(0, n));
    getCCVerifyMsg = ok ? validCardMsg : invalidCardMsg;
    return ok;
}

// Takes "MMYY" or five characters with any separator in the middle. In June 2025, "0625" passes,
// "0525" fails on the month and "1224" fails on the year.
bool CorvantaCreditCardPayment::verifyExpDate(std::string_view expiry) {
    const std::time_t now = std::chrono::system_clock::to_time_t(vplatform::wallClockNow());
    std::tm local{};
    localtime_r(&now, &local);
    const int currentMonth = local.tm_mon + 1;
    // tm_year counts from 1900, so 2025 is 125 and leaves 25, comparable with a two-digit year.
    const int currentYear = local.tm_year % 100;
    std::string_view month;
    std::string_view year;
    if (expiry.size() == 5) {
        month = expiry.substr(0, 2);
        year = expiry.substr(3, 2);
    } else if (expiry.size() == 4) {
        month = expiry.substr(0, 2);
        year = expiry.substr(2, 2);
    } else {
        getExpDateVerifyMsg = invalidExpDate;
        return false;
    }
    const long long m = leadingInteger(month);
    const long long y = leadingInteger(year);
    bool ok;
    if (y < currentYear) {
        getExpDateVerifyMsg = invalidExpYear;
        return false;
    }
    ok = m <= 12 && (y > currentYear || m >= currentMonth);
    getExpDateVerifyMsg = ok ? validExpDate : invalidExpMonth;
    return ok;
}

// Returns a positive type code, or -12 for an unfit length, -13 for a failed Luhn check and -14
// when no range fits. 4111111111111111 passes Luhn, has prefix 41111111 and 16 digits, and gives
// 2.
std::int32_t CorvantaCreditCardPayment::calCardType(std::string_view number) {
    if (number.size() < 4) return -12;
    // Masked numbers cannot pass Luhn, so they take the lookup by four digits.
    if (number[0] == '*' || (number.size() > 7 && number[6] == '*')) return calMaskedCardType(number);
    std::string digits;
    for (const char c : number) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const int length = static_cast<int>(digits.size());
    if (length < 13 || length > 16) return -12;
    // Must stay ahead of the Luhn check: these numbers get their code without passing it.
    if (length == 14 && digits[0] == '5') return 33;
    if (!luhn(digits)) return -13;
    static constexpr Range kRanges[] = {
        {20, 20000000, 29999999, 15, 15}, {2, 40000000, 49999999, 13, 16},  {1, 51000000, 55999999, 16, 16},
        {1, 36000000, 36999999, 14, 14},  {3, 37000000, 37999999, 15, 15},  {3, 34000000, 34999999, 15, 15},
        {4, 39300000, 39499999, 14, 14},  {10, 60110000, 60119999, 16, 16}, {10, 64400000, 65999999, 16, 16},
        {4, 30000000, 30599999, 14, 14},  {4, 38000000, 38999999, 14, 14},  {28, 30830000, 33299999, 16, 16},
        {28, 35280000, 35899999, 16, 16},
    };
    const long long prefix = leadingInteger(std::string_view(digits).substr(0, 8));
    for (const auto& r : kRanges) {
        if (prefix >= r.from && prefix <= r.to && (length == r.lengthA || length == r.lengthB)) return r.code;
    }
    return -14;
}

// Needs the first four digits in clear: "*4111********1111" drops the outer star, keeps 16
// characters and gives 2. With "41**" the prefix reads as 41, which fits no range.
std::int32_t CorvantaCreditCardPayment::calMaskedCardType(std::string_view number) {
    if (!number.empty() && number[0] == '*') number.remove_prefix(1);
    const std::string kept = digitsAndStars(number);
    const int length = static_cast<int>(kept.size());
    if (length < 13 || length > 18) return -12;
    static constexpr Range kRanges[] = {
        {20, 2000, 2999, 15, 15}, {2, 4000, 4999, 13, 16}, {1, 5100, 5599, 16, 16}, {1, 3600, 3699, 14, 14},
        {3, 3700, 3799, 0, 0},    {3, 3400, 3499, 0, 0},   {4, 3930, 3949, 14, 14}, {10, 6011, 6011, 16, 16},
        {10, 6440, 6599, 16, 16}, {4, 3000, 3059, 14, 14}, {4, 3800, 3899, 14, 14}, {28, 3083, 3329, 16, 16},
        {28, 3528, 3589, 16, 16},
    };
    const long long prefix = leadingInteger(std::string_view(kept).substr(0, 4));
    for (const auto& r : kRanges) {
        const bool lengthFits = r.lengthA == 0 || length == r.lengthA || length == r.lengthB;
        if (prefix >= r.from && prefix <= r.to && lengthFits) return r.code;
    }
    return -14;
}

// Tests the same two ranges that calCardType maps to 28, but without Luhn and on the raw text, so
// separators count toward the 16 characters.
bool CorvantaCreditCardPayment::isJCBCard(std::string_view number) const {
    if (number.size() < 9) return false;
    const long long p = leadingInteger(number.substr(0, 8));
    const bool inRange = (p >= 30830000 && p <= 33299999) || (p >= 35280000 && p <= 35899999);
    return inRange && number.size() == 16;
}

// Writes into the held dictionary itself, so the added fields stay there after the call. A failure
// to start only sets getProcessCCFailMsg; the delegate is not called.
void CorvantaCreditCardPayment::processCCPayment() {
    try {
        if (!holdTransInfoDict || !holdTransInfoDict->is_object())
            throw std::invalid_argument("no transaction");
        auto client = CorvantaUesoapService::init();
        client->setTransInfoObjectDict(holdTransInfoDict);
        CorvantaUesoapTransactionRequestObject request;
        request.Software = infoText("CFBundleExecutable") + " iOS v" +
                           infoText("CFBundleShortVersionString") + "b" + infoText("CFBundleVersion") +
                           " Library Version: " + libraryString.value_or("(null)");
        vplatform::Value& d = *holdTransInfoDict;
        if (isCardSwipe) {
            // One field is filled and the other blanked, so a reused dictionary cannot send data
            // from both kinds of reading.
            if (holdTransCardPaymentType == kChipDataPaymentType) {
                d["iccdata"] = magStripData;
                d["magstripe"] = "";
            } else {
                d["iccdata"] = "";
                d["magstripe"] = "enc://" + magStripData;
            }
        }
        d["magsupport"] = "yes";
        d["software"] = *request.Software;
        client->runTransactionAsyncDelegate(holdTransInfoDict, shared_from_this());
    } catch (const std::exception&) {
        getProcessCCFailMsg = "Unexpected error..";
    }
}

// With the delegate gone the answer is dropped. A delegate that throws is called a second time
// with null, and an exception from that second call leaves this method.
void CorvantaCreditCardPayment::runTransactionComplete(
    std::shared_ptr<CorvantaTransactionResponse> response) {
    const auto target = delegate.lock();
    if (!target) return;
    try {
        target->finishProcessingPayment(std::move(response));
    } catch (const std::exception&) {
        target->finishProcessingPayment(nullptr);
    }
}

}  // namespace vendamo
