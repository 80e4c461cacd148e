/*
 * Checks the card entry fields (number, expiry, CVV and ZIP) and their base class by the text they
 * keep, the way they show it and two verdicts. Full validity means a finished, acceptable entry;
 * partial validity means that further typing may still complete it, so a short entry can pass the
 * second and fail the first. The expiry tests that depend on the current time install a virtual
 * clock for the length of a scope.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "draviton/core/dvt_card_component.h"
#include "platform/core/error.h"
#include "platform/runtime/clock.h"

namespace draviton {
namespace {

// Reads its arguments as local wall time. The tm fields count years from 1900 and months from
// zero, so 2027 and 3 become 127 and 2; tm_isdst of -1 lets mktime work out whether summer time
// applies.
vplatform::SystemTimePoint localTime(int year, int month, int day, int hour = 12, int minute = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(CardComponent, BaseOperationsMustBeOverridden) {
    const DVTCardComponent base("x");
    try {
        (void)base.string();
        FAIL() << "no exception";
    } catch (const vplatform::ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "You must override string in a subclass");
    }
    EXPECT_THROW((void)base.isValid(), vplatform::ProgrammingError);
    EXPECT_THROW((void)base.isPartiallyValid(), vplatform::ProgrammingError);
    EXPECT_THROW((void)base.formattedString(), vplatform::ProgrammingError);
    // The code judges only against a brand.
    EXPECT_THROW((void)DVTCardCVV("123").isValid(), vplatform::ProgrammingError);
}

TEST(CardNumber, KeepsDigitsAndJudgesLengthAndLuhn) {
    const auto visa = DVTCardNumber::cardNumberWithString("4111-1111 1111-1111");
    EXPECT_EQ(visa.string(), "4111111111111111");
    EXPECT_EQ(visa.brand(), DVTCardBrandVisa);
    EXPECT_TRUE(visa.isValid());
    EXPECT_EQ(visa.first6(), "411111");
    EXPECT_EQ(visa.last4(), "1111");

    // One digit off the number above: the Luhn sum goes from 30 to 31, no longer a multiple of
    // ten, while the length still fits.
    const DVTCardNumber wrongDigit("4111111111111112");
    EXPECT_TRUE(wrongDigit.isValidLength());
    EXPECT_FALSE(wrongDigit.isValidLuhn());
    EXPECT_FALSE(wrongDigit.isValid());
    EXPECT_FALSE(DVTCardNumber("41111111111111111").isPartiallyValid());

    // Diners numbers end at 14 digits, so a fifteenth already rules the entry out, although other
    // brands take more.
    const DVTCardNumber diners("30569309025904");
    EXPECT_EQ(diners.lengthForCardType(), 14u);
    EXPECT_TRUE(diners.isValid());
    EXPECT_FALSE(DVTCardNumber("305693090259041").isPartiallyValid());

    // Four digits settle no brand yet, and the expected length falls back to 16. first6 and last4
    // give nothing rather than a shorter piece.
    const DVTCardNumber early("4111");
    EXPECT_EQ(early.brand(), DVTCardBrandUnknown);
    EXPECT_EQ(early.lengthForCardType(), 16u);
    EXPECT_FALSE(early.first6());
    EXPECT_FALSE(DVTCardNumber("411").last4());
    EXPECT_FALSE(DVTCardNumber(std::nullopt).isValid());
}

TEST(CardNumber, GroupsDigitsAndTrailsCompletedGroups) {
    // The trail is a blank after a group just filled, left off once the number is complete.
    // lastGroup takes as many digits from the end as the brand's last group holds, whatever the
    // grouping so far: 37828224631 shows as 3782 822463 1 but gives 24631.
    struct Case {
        const char* digits;
        const char* formatted;
        const char* trailed;
        const char* lastGroup;
    };
    const Case cases[] = {
        {"378282246310005", "3782 822463 10005", "3782 822463 10005", "10005"},
        {"3782822463", "3782 822463", "3782 822463 ", "22463"},
        {"37828224631", "3782 822463 1", "3782 822463 1", "24631"},
        {"3782", "3782", "3782 ", "3782"},  // brand unknown until six digits: groups of four
        {"4111111111111111", "4111 1111 1111 1111", "4111 1111 1111 1111", "1111"},
        {"41111111", "4111 1111", "4111 1111 ", "1111"},
        {"411111111", "4111 1111 1", "4111 1111 1", "1111"},
        {"4111", "4111", "4111 ", "4111"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        const DVTCardNumber number(c.digits);
        EXPECT_EQ(number.formattedString(), c.formatted) << c.digits;
        EXPECT_EQ(number.formattedStringWithTrail(), c.trailed) << c.digits;
        EXPECT_EQ(number.lastGroup().value_or(""), c.lastGroup) << c.digits;
    }
}

TEST(CardExpiry, ParsesFormatsAndJudgesAgainstTheClock) {
    // Fixes what counts as past. The scope has to outlive the loop, since verdicts and two-digit
    // years depend on this clock.
    const auto clock = std::make_shared<vplatform::VirtualClock>(localTime(2027, 3, 15));
    const vplatform::ClockScope scope(clock);
    struct Case {
        const char* text;
        const char* formatted;
        const char* trailed;
        std::uint64_t month;
        std::uint64_t year;
        bool partially;
        bool valid;
    };
    // A lone 5 can only be May and gets its zero, while 1 may still become 10 to 12 and stays
    // bare. The slash trails once two month digits stand. A single year digit is kept as 2, and
    // two digits get the century.
    const Case cases[] = {
        {"5", "05", "05/", 5, 0, true, false},
        {"1", "1", "1", 1, 0, true, false},
        {"13", "13", "13/", 13, 0, false, false},
        {"12", "12", "12/", 12, 0, true, false},
        {"12/2", "12/2", "12/2", 12, 2, true, false},
        {"1225", "12/25", "12/25", 12, 2025, false, false},  // complete but past
        {"03/27", "03/27", "03/27", 3, 2027, true, true},    // the current month is still valid
        {"02/27", "02/27", "02/27", 2, 2027, false, false},
        {"4 / 2031", "04/2031", "04/2031", 4, 2031, true, true},
        {"00/30", "00/30", "00/30", 0, 2030, false, false},
        {"ab", "", "", 0, 0, true, false},
    };
    for (const auto& c : cases) {
        const auto expiry = DVTCardExpiry::cardExpiryWithString(c.text);
        EXPECT_EQ(expiry.formattedString(), c.formatted) << c.text;
        EXPECT_EQ(expiry.formattedStringWithTrail(), c.trailed) << c.text;
        EXPECT_EQ(expiry.month(), c.month) << c.text;
        EXPECT_EQ(expiry.year(), c.year) << c.text;
        EXPECT_EQ(expiry.isPartiallyValid(), c.partially) << c.text;
        EXPECT_EQ(expiry.isValid(), c.valid) << c.text;
    }
    EXPECT_EQ(DVTCardExpiry(std::nullopt).formattedString(), "");
}

TEST(CardExpiry, TwoDigitYearsFollowTheClocksCentury) {
    // Under a clock in 2101 the year 05 becomes 2105, so the century is not a fixed 2000.
    const auto clock = std::make_shared<vplatform::VirtualClock>(localTime(2101, 1, 1));
    const vplatform::ClockScope scope(clock);
    EXPECT_EQ(DVTCardExpiry("01/05").year(), 2105u);
}

TEST(CardExpiry, ValidThroughTheLastMinuteOfItsMonth) {
    // 2028 is a leap year, so the month ends on the 29th; midnight of 1 March is already too late.
    const DVTCardExpiry expiry("02", "2028");
    EXPECT_TRUE(expiry.isValidWithDate(localTime(2028, 2, 29, 23, 59)));
    EXPECT_FALSE(expiry.isValidWithDate(localTime(2028, 3, 1, 0, 0)));
    EXPECT_EQ(expiry.expiryDate(), localTime(2028, 2, 29, 23, 59));
    EXPECT_EQ(DVTCardExpiry("12", "2030").expiryDate(), localTime(2030, 12, 31, 23, 59));
}

TEST(CardCVV, LengthDependsOnTheBrand) {
    const DVTCardCVV three("1 2 3");
    EXPECT_EQ(three.string(), "123");
    EXPECT_TRUE(three.isValidWithBrand(DVTCardBrandVisa));
    EXPECT_FALSE(three.isValidWithBrand(DVTCardBrandAmericanExpress));
    // Three digits fall short of the four American Express needs, but a fourth can still follow.
    EXPECT_TRUE(three.isPartiallyValidWithBrand(DVTCardBrandAmericanExpress));
    EXPECT_TRUE(DVTCardCVV("1234").isValidWithBrand(DVTCardBrandAmericanExpress));
    EXPECT_FALSE(DVTCardCVV("1234").isPartiallyValidWithBrand(DVTCardBrandVisa));
    EXPECT_FALSE(DVTCardCVV("12345").isPartiallyValidWithBrand(DVTCardBrandAmericanExpress));
    EXPECT_EQ(DVTCardCVV(std::nullopt).string(), "");
}

TEST(CardZip, JudgedByCharacterCountAsTyped) {
    // Four characters are too few and eleven too many. Blanks, letters and hyphens count and are
    // kept, unlike in the number and the CVV.
    EXPECT_FALSE(DVTCardZip("1234").isValid());
    EXPECT_TRUE(DVTCardZip("1234").isPartiallyValid());
    EXPECT_TRUE(DVTCardZip("K1A 0B1").isValid());
    EXPECT_EQ(DVTCardZip("K1A 0B1").string(), "K1A 0B1");
    EXPECT_TRUE(DVTCardZip("12345-6789").isPartiallyValid());
    EXPECT_FALSE(DVTCardZip("12345-67890").isPartiallyValid());
    // Characters count, not bytes: ten characters in eleven bytes.
    EXPECT_TRUE(DVTCardZip("\xC3\x9C"
                           "123456789")
                    .isPartiallyValid());
    EXPECT_FALSE(DVTCardZip(std::nullopt).isValid());
    EXPECT_TRUE(DVTCardZip(std::nullopt).isPartiallyValid());
}

}  // namespace
}  // namespace draviton
