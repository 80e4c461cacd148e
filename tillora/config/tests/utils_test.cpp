/*
 * Checks the text, card, date and currency helpers of Utils and the free CRC functions against
 * literal inputs and results. Yes-or-no checks run as tables of CheckCase through runChecks, while
 * validators that throw go through raisedReason, which turns the exception into text that can be
 * compared. The tests share no mutable state, so they can run in any order. Only the isToday
 * expectations read the real clock; the card-date test supplies its own day.
 */
#include "tillora/config/utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tillora/config/currency_impl.h"
#include "tillora/config/tillora_exception.h"

using namespace vendamo;
using namespace std::chrono;

namespace {

// One row for runChecks. The checks share one signature, so a single table can mix several
// functions, and the name tells them apart in a failure message.
struct CheckCase {
    const char* name;
    std::function<bool(Utils::Text)> check;
    std::optional<std::string> input;
    bool expected;
};

// Quotes present text so that an empty input prints as "" and stays distinct from an absent one.
std::string describeInput(const std::optional<std::string>& input) {
    return input ? "\"" + *input + "\"" : "(absent)";
}

void runChecks(const std::vector<CheckCase>& cases) {
    for (const auto& c : cases) {
        // Keeps absent and empty apart: nullopt stays absent, while "" arrives as present text of
        // length zero.
        const Utils::Text input = c.input ? Utils::Text(*c.input) : std::nullopt;
        EXPECT_EQ(c.check(input), c.expected) << c.name << " of " << describeInput(c.input);
    }
}

// Returns the reason of the exception the call throws, or a fixed marker when it returns normally,
// so one comparison covers both outcomes. An exception of another type is not caught here and
// fails the test.
std::string raisedReason(const std::function<void()>& call) {
    try {
        call();
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        return e.reason();
    }
    return "(nothing raised)";
}

}  // namespace

TEST(UtilsFormatChecks, PatternTable) {
    // The rows mark the edges of each pattern. An amount needs a digit before the point but none
    // after it, so "10." passes and ".5" fails; a phone number may have one leading plus but needs
    // digits after it; a terminal ID is exactly eight digits.
    runChecks({
        {"numeric", Utils::validateNumericRange, "0123", true},
        {"numeric", Utils::validateNumericRange, "", false},
        {"numeric", Utils::validateNumericRange, "12a", false},
        {"numeric", Utils::validateNumericRange, "1 2", false},
        {"numeric", Utils::validateNumericRange, std::nullopt, false},
        {"amounts", Utils::validateMinMaxAmounts, "10", true},
        {"amounts", Utils::validateMinMaxAmounts, "10.", true},
        {"amounts", Utils::validateMinMaxAmounts, "10.5", true},
        {"amounts", Utils::validateMinMaxAmounts, ".5", false},
        {"amounts", Utils::validateMinMaxAmounts, "10.5.5", false},
        {"amounts", Utils::validateMinMaxAmounts, "-1", false},
        {"lower", Utils::validateCharacterRange, "abc", true},
        {"lower", Utils::validateCharacterRange, "aBc", false},
        {"lower", Utils::validateCharacterRange, "", false},
        {"printable", Utils::validateAlphaRange, " ~Az09!", true},
        {"printable", Utils::validateAlphaRange, "tab\there", false},
        {"printable", Utils::validateAlphaRange, "caf\xC3\xA9", false},
        {"printable", Utils::validateAlphaRange, "", false},
        {"phone", Utils::isValidPhoneNumber, "+441234567890", true},
        {"phone", Utils::isValidPhoneNumber, "01234567", true},
        {"phone", Utils::isValidPhoneNumber, "\xD9\xA1\xD9\xA2",
         true},  // Arabic-Indic digits are decimal digits
        {"phone", Utils::isValidPhoneNumber, "++44123", false},
        {"phone", Utils::isValidPhoneNumber, "0123-456", false},
        {"phone", Utils::isValidPhoneNumber, "+", false},
        {"phone", Utils::isValidPhoneNumber, "", false},
        {"terminal", Utils::isValidTerminalID, "12345678", true},
        {"terminal", Utils::isValidTerminalID, "1234567", false},
        {"terminal", Utils::isValidTerminalID, "123456789", false},
        {"terminal", Utils::isValidTerminalID, "1234567a", false},
    });
}

TEST(UtilsEmail, AcceptsAndRefusesByTheRule) {
    // The part before the @ may have 64 characters but not 65. A domain name needs a dot, and its
    // labels may be neither empty nor begin or end with a hyphen; an IPv4 address passes bare or
    // in brackets. Quotes allow a space but not a line break.
    runChecks({
        {"email", Utils::isValidEmailAddress, "first.last@example.co.uk", true},
        {"email", Utils::isValidEmailAddress, "a!#$%&'*+/=?^_`{|}~-@example.com", true},
        {"email", Utils::isValidEmailAddress, "\"quoted part\".x@example.com", true},
        {"email", Utils::isValidEmailAddress, "user@192.168.0.1", true},
        {"email", Utils::isValidEmailAddress, "user@[10.0.0.255]", true},
        {"email", Utils::isValidEmailAddress, std::string(64, 'a') + "@example.com", true},
        {"email", Utils::isValidEmailAddress, std::string(65, 'a') + "@example.com", false},
        {"email", Utils::isValidEmailAddress, "user@localhost", false},
        {"email", Utils::isValidEmailAddress, "first..last@example.com", false},
        {"email", Utils::isValidEmailAddress, ".first@example.com", false},
        {"email", Utils::isValidEmailAddress, "user@example..com", false},
        {"email", Utils::isValidEmailAddress, "user@-example.com", false},
        {"email", Utils::isValidEmailAddress, "user@example-.com", false},
        {"email", Utils::isValidEmailAddress, "a@b@example.com", false},
        {"email", Utils::isValidEmailAddress, "user@", false},
        {"email", Utils::isValidEmailAddress, "\"line\r\nbreak\"@example.com", false},
        {"email", Utils::isValidEmailAddress, "", false},
        {"email", Utils::isValidEmailAddress, std::nullopt, false},
    });
}

TEST(UtilsPassword, NeedsLengthAndThreeClasses) {
    // The literal with the pound sign is split before "1" because a hex escape takes every hex
    // digit that follows, and \xA31 would be a different escape. The long rows have 255 + 2 = 257
    // characters, refused, and 253 + 2 = 255, accepted; both hold three classes.
    runChecks({
        {"password", Utils::isValidPassword, "aA1!xyz", false},   // seven characters, four classes
        {"password", Utils::isValidPassword, "abcdEFGH", false},  // two classes
        {"password", Utils::isValidPassword, "abcdEFGH1", true},  // digit added
        {"password", Utils::isValidPassword,
         "abcdefg\xC2\xA3"
         "1",
         true},                                                           // pound sign is special
        {"password", Utils::isValidPassword, "abcdefgh\xD9\xA1!", true},  // any decimal digit counts
        {"password", Utils::isValidPassword, std::string(255, 'a') + "B1", false},
        {"password", Utils::isValidPassword, std::string(253, 'a') + "B1", true},
        {"password", Utils::isValidPassword, std::nullopt, false},
    });
}

TEST(UtilsCardNumbers, LuhnAndTransactionKey) {
    // For 79927398713, doubling every second digit from the right and adding the digits gives 70,
    // a multiple of 10; ending in 0 instead gives 67. Empty text passes Luhn, so a caller that
    // needs a number must check for that itself. As a key, 1234567890123456 passes although its
    // Luhn sum is 64, but fifteen digits must pass Luhn and do not fall back to the rule for
    // printable text. The mixed key is 20 characters long, the one refused for length 21.
    runChecks({
        {"luhn", Utils::isValidLuhn, "4111111111111111", true},
        {"luhn", Utils::isValidLuhn, "4111111111111112", false},
        {"luhn", Utils::isValidLuhn, "79927398713", true},
        {"luhn", Utils::isValidLuhn, "79927398710", false},
        {"luhn", Utils::isValidLuhn, "", true},
        {"key", Utils::isValidTransactionKey, "1234567890123456", true},  // any 16 digits
        {"key", Utils::isValidTransactionKey, "378282246310005", true},   // 15 digits passing Luhn
        {"key", Utils::isValidTransactionKey, "378282246310006", false},
        {"key", Utils::isValidTransactionKey, "Abc-123 xyz/ZZZ~9999", true},
        {"key", Utils::isValidTransactionKey, std::string(21, 'A'), false},
        {"key", Utils::isValidTransactionKey, "", false},
        {"key", Utils::isValidTransactionKey, "key\x01", false},
    });
}

TEST(UtilsAuthCode, AlphanumericClassAndRaisedReasons) {
    // The class check accepts empty text and letters beyond ASCII, so validateAuthCode has to
    // refuse the empty code separately.
    runChecks({
        {"authcode", Utils::isValidAuthCode, "AB12cd", true},
        {"authcode", Utils::isValidAuthCode, "", true},
        {"authcode", Utils::isValidAuthCode, "\xC3\xA9t\xC3\xA9", true},
        {"authcode", Utils::isValidAuthCode, "AB 12", false},
        {"authcode", Utils::isValidAuthCode, "AB-12", false},
    });
    const std::string prefix = "Tillora::voiceReferral approved voice referral authCode ";
    EXPECT_EQ(raisedReason([] { Utils::validateAuthCode("A1b2C3"); }), "(nothing raised)");
    EXPECT_EQ(raisedReason([] { Utils::validateAuthCode(std::nullopt); }), prefix + "cannot be nil.");
    EXPECT_EQ(raisedReason([] { Utils::validateAuthCode(""); }), prefix + "cannot be empty.");
    EXPECT_EQ(raisedReason([] { Utils::validateAuthCode("1234567"); }),
              prefix + "cannot be longer than 6 characters.");
    // Five characters pass the length limit, so the space alone causes this reason.
    EXPECT_EQ(raisedReason([] { Utils::validateAuthCode("12 34"); }),
              prefix + "contains illegal characters.");
}

TEST(UtilsOperatorPin, FirstFailingMessageWithMethodName) {
    EXPECT_EQ(raisedReason([] { Utils::validateOperatorPinMethodName("1234", "refund"); }),
              "(nothing raised)");
    EXPECT_EQ(raisedReason([] { Utils::validateOperatorPinMethodName(std::nullopt, "refund"); }),
              "Tillora::refund operator PIN cannot be nil.");
    // Empty text also breaks the four-character rule, so this row fixes the order: the empty check
    // comes before the length check.
    EXPECT_EQ(raisedReason([] { Utils::validateOperatorPinMethodName("", "refund"); }),
              "Tillora::refund operator PIN cannot be empty.");
    EXPECT_EQ(raisedReason([] { Utils::validateOperatorPinMethodName("12345", "confirm"); }),
              "Tillora::confirm operator PIN must be 4 characters long.");
    // Exactly four characters long, so the length check passes and the letter is what is reported.
    EXPECT_EQ(raisedReason([] { Utils::validateOperatorPinMethodName("12a4", "confirm"); }),
              "Tillora::confirm operator PIN contains illegal characters.");
}

TEST(UtilsReference, FiftyCharactersAtMost) {
    const std::string fifty(50, 'r');
    // No message means the reference is acceptable. The same limit is exposed three ways, as an
    // optional message, a bool and an exception, and 50 and 51 characters must give matching
    // answers in each.
    EXPECT_FALSE(Utils::getErrorReferenceChecks(fifty));
    EXPECT_TRUE(Utils::isValidReference(fifty));
    EXPECT_TRUE(Utils::isValidReference(std::nullopt));
    EXPECT_EQ(Utils::getErrorReferenceChecks(fifty + "r"), "Reference may have a maximum of 50 characters.");
    EXPECT_EQ(raisedReason([&] { Utils::performReferenceChecks(fifty + "r"); }),
              "Reference may have a maximum of 50 characters.");
    EXPECT_EQ(raisedReason([&] { Utils::performReferenceChecks(fifty); }), "(nothing raised)");
}

TEST(UtilsTrack2, ExpiryDateAndChipTest) {
    // The expiry is the four digits after the separator, year then month, so 2512 is December
    // 2025. The separator may be =, D or d, and a leading ; does no harm; with no separator, or
    // only three digits after it, there is no result.
    EXPECT_EQ(Utils::expiryDateFromTrack2(";4111111111111111=25121010000000000000?"), "2512");
    EXPECT_EQ(Utils::expiryDateFromTrack2("4111111111111111D25121010000000000000"), "2512");
    EXPECT_EQ(Utils::expiryDateFromTrack2("4111111111111111d2512"), "2512");
    EXPECT_FALSE(Utils::expiryDateFromTrack2("4111111111111111"));
    EXPECT_FALSE(Utils::expiryDateFromTrack2("4111111111111111=251"));

    // After =, four digits of expiry come before the service code: 2512201 is expiry 2512 and code
    // 201. A code starting with 2 or 6 denotes a chip card, so the answer is false; 101 gives
    // true.
    EXPECT_FALSE(Utils::isMagstripeCard("4111111111111111=2512201"));
    EXPECT_FALSE(Utils::isMagstripeCard("4111111111111111=2512601"));
    EXPECT_TRUE(Utils::isMagstripeCard("4111111111111111=2512101"));
    EXPECT_TRUE(Utils::isMagstripeCard("4111111111111111D2512201"));  // only "=" marks the service code
    // Without a service code nothing shows a chip, so the card counts as magstripe; the same holds
    // for empty text.
    EXPECT_TRUE(Utils::isMagstripeCard("4111111111111111=2512"));
    EXPECT_TRUE(Utils::isMagstripeCard(""));
}

TEST(UtilsCardDate, AgainstTheCurrentMonth) {
    // A fixed day, handed to each call, keeps the table valid whatever the real date is.
    const year_month_day today{2026y, June, 15d};
    struct Case {
        std::optional<std::string> expiry, start;
        bool inDate;
        long code;
    } cases[] = {
        {"2606", std::nullopt, true, 0},      // expires this month: still in date
        {"260601", std::nullopt, true, 0},    // first day of this month
        {"2605", std::nullopt, false, 5019},  // last month
        {"260531", std::nullopt, false, 5019},
        {"3012", std::nullopt, true, 0},
        {"13XX", std::nullopt, false, 5020},
        {"2613", std::nullopt, false, 5020},  // no month 13
        {"260631", std::nullopt, false, 5020},
        {"26061", std::nullopt, false, 5020},
        {std::nullopt, std::nullopt, false, 5020},
        {"2812", "260601", true, 0},
        {"2812", "250101", true, 0},
        {"2812", "260620", false, 5035},  // starts later this month
        {"2812", "2606", false, 5036},
        {"2812", "26AB01", false, 5036},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that an error from one row cannot satisfy the next.
        std::optional<vplatform::Error> error;
        const Utils::Text start = c.start ? Utils::Text(*c.start) : std::nullopt;
        const Utils::Text expiry = c.expiry ? Utils::Text(*c.expiry) : std::nullopt;
        EXPECT_EQ(Utils::cardInDateStartDateError(expiry, start, &error, today), c.inDate)
            << c.expiry.value_or("-") << " / " << c.start.value_or("-");
        if (c.inDate) {
            EXPECT_FALSE(error);
        } else {
            // Asserts rather than expects, because the following lines dereference the error.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, "Tillora");
            EXPECT_EQ(error->code, c.code) << c.expiry.value_or("-") << " / " << c.start.value_or("-");
        }
    }
}

TEST(UtilsConversions, MinorAmountsAndTimeSpans) {
    // Missing decimals are filled with zeros, so 12.5 becomes 1250, and surplus ones are cut off
    // without rounding: 12.349 gives 1234. A value too large for 64 bits stops at INT64_MAX.
    EXPECT_EQ(Utils::stringToMinorAmountExponent("12.34", 2), 1234);
    EXPECT_EQ(Utils::stringToMinorAmountExponent("12.5", 2), 1250);
    EXPECT_EQ(Utils::stringToMinorAmountExponent("12.345", 0), 12);
    EXPECT_EQ(Utils::stringToMinorAmountExponent("12.349", 2), 1234);
    EXPECT_EQ(Utils::stringToMinorAmountExponent("10.", 3), 10000);
    EXPECT_EQ(Utils::stringToMinorAmountExponent("-1", 2), -100);
    EXPECT_EQ(Utils::stringToMinorAmountExponent("99999999999999999999", 2), INT64_MAX);

    // The last character takes the unit's place whatever it is, so "120" gives 12. Units ignore
    // case, and spaces around the number are allowed. -1 reports unreadable text, yet a negative
    // span such as -1h comes back as -3600, so a negative result alone does not mean failure. The
    // last row is refused although its 5,999,999,999,940 seconds would fit in 64 bits.
    const std::pair<const char*, std::int64_t> spans[] = {
        {"2m", 120},    {"2H", 7200}, {"2d", 172800}, {"30s", 30}, {"120", 12},          {" 5 m", 300},
        {"-1h", -3600}, {"m", -1},    {"", -1},       {"x5m", -1}, {"99999999999m", -1},
    };
    for (const auto& [text, seconds] : spans) EXPECT_EQ(Utils::timeSpanToSeconds(text), seconds) << text;
}

TEST(UtilsText, UnescapeStripAndP2PENames) {
    EXPECT_EQ(Utils::unescapeXml("a&amp;b"), "a&b");
    // Shows that &amp; is resolved before the other entities: the text becomes &quot; and then a
    // quotation mark.
    EXPECT_EQ(Utils::unescapeXml("&amp;quot;"), "\"");
    EXPECT_EQ(Utils::unescapeXml("&amp;lt;&apos;&gt;"), "<'>");
    // An unknown entity, or one without its semicolon, stays as it is.
    EXPECT_EQ(Utils::unescapeXml("&unknown; &lt"), "&unknown; &lt");
    EXPECT_EQ(Utils::getStringWithSpacesStripped(" Orvik  PP 1 "), "OrvikPP1");

    EXPECT_EQ(Utils::P2PEErrorCodeToString(10001), "P2PEFailedToReadRKIFiles");
    EXPECT_EQ(Utils::P2PEErrorCodeToString(10018), "P2PEImportFailedToValidateHSMcrt");
    EXPECT_EQ(Utils::P2PEErrorCodeToString(10023), "P2PEImportInternalError");
    // 10000 and 10024 lie just outside the named range 10001 to 10023 and must get the fallback
    // text.
    EXPECT_EQ(Utils::P2PEErrorCodeToString(10000), "Unknown P2PE Error");
    EXPECT_EQ(Utils::P2PEErrorCodeToString(10024), "Unknown P2PE Error");

    EXPECT_TRUE(Utils::isToday(system_clock::now()));
    // Three days back is another calendar date in any time zone and at any hour.
    EXPECT_FALSE(Utils::isToday(system_clock::now() - hours(24 * 3)));
}

TEST(Crc32, StandardCheckValueAndRunningUpdate) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // 0xCBF43926 is the published CRC-32 check value for the text "123456789"; both entry points
    // must give it.
    EXPECT_EQ(Utils::calculateCRC32({bytes, text.size()}), 0xCBF43926u);
    EXPECT_EQ(crc(bytes, text.size()), 0xCBF43926u);
    // With no bytes the register keeps its starting value of all ones, and the final XOR with all
    // ones makes it 0.
    EXPECT_EQ(crc(bytes, 0), 0u);
    // Carrying the running value across two pieces gives the same checksum as one pass.
    const std::uint32_t running = update_crc(update_crc(0xFFFFFFFFu, bytes, 4), bytes + 4, text.size() - 4);
    // update_crc works on the raw register, so its caller supplies the starting all ones and
    // applies the final XOR.
    EXPECT_EQ(running ^ 0xFFFFFFFFu, 0xCBF43926u);
}

TEST(FindCurrency, FirstMatchOrNothing) {
    // The two euro entries share code and name but are separate objects. Shared pointers compare
    // by address, so the test can tell that the earlier one in the list was returned.
    auto first = std::make_shared<CurrencyImpl>("978", "EUR", 2, "\xE2\x82\xAC");
    auto second = std::make_shared<CurrencyImpl>("978", "EUR", 2, "EUR");
    auto pound = std::make_shared<CurrencyImpl>("826", "GBP", 2, "\xC2\xA3");
    const std::vector<std::shared_ptr<CurrencyImpl>> list{pound, first, second};
    EXPECT_EQ(Utils::findCurrencyCurrencies("EUR", list), first);
    EXPECT_EQ(Utils::findCurrencyCurrencies("USD", list), nullptr);
    EXPECT_EQ(Utils::findCurrencyCurrencies("", list), nullptr);
    EXPECT_EQ(Utils::findCurrencyCurrencies(std::nullopt, list), nullptr);
    EXPECT_EQ(Utils::findCurrencyCurrencies("EUR", std::vector<std::shared_ptr<CurrencyImpl>>{}), nullptr);
}
