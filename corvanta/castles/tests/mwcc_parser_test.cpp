/*
 * Runs card swipes, card numbers and expiry dates through the parser and compares the results with
 * tables. A swipe is split into number, holder and expiry, and the same pass sets the validity
 * flags and the card type; the type and expiry checks are also called directly. Expiry depends on
 * the current date, so the fixture puts a virtual clock at June 2024 in place for each test.
 * Negative types stand for rejected numbers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "corvanta/castles/corvanta_mwcc_parser.h"
#include "platform/runtime/clock.h"

namespace vendamo {
namespace {

// Noon on 15 June 2024, local time: far from any month or year edge in every time zone.
vplatform::SystemTimePoint midJune2024() {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 5 mean June 2024.
    t.tm_year = 124;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 12;
    // A negative value lets mktime work out whether summer time applies; 0 would move noon by an
    // hour where it does.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

class MwccParserTest : public ::testing::Test {
  protected:
    // Lasts as long as the fixture object. On the real clock, "1225" would stop being valid once
    // December 2025 is over.
    vplatform::ClockScope clock_{std::make_shared<vplatform::VirtualClock>(midJune2024())};
};

TEST_F(MwccParserTest, SwipesOfBothTracksGiveTheCardFields) {
    struct Case {
        const char* name;
        std::string swipe;
        std::string number;
        std::string holder;
        std::string expiry;
        bool validExp;
        bool validCard;
        std::int32_t type;
    };
    // The fields are split at ^, and the last one starts with year then month: 2512 comes out as
    // "1225".
    const std::string track1 = "%B4111111111111111^DOE/JOHN^25121010000000000000?";
    // A swipe that cannot be split leaves every field empty and the type 0. The two flags are
    // independent: an expired card can still be a valid card, and a wrong check digit leaves
    // number, holder and expiry filled in.
    const Case cases[] = {
        {"track 1", track1, "4111111111111111", "DOE/JOHN", "1225", true, true, 2},
        {"track 1 without the leading %", track1.substr(1), "4111111111111111", "DOE/JOHN", "1225", true,
         true, 2},
        {"track 2", ";4111111111111111=25121010000000000?", "4111111111111111", "", "1225", false, true, 2},
        {"track 1 with two fields", "%B4111111111111111^DOE/JOHN AND A LONG NAME HERE?", "", "", "", false,
         false, 0},
        {"track 1 with a short expiry field", "%B4111111111111111^DOE/JOHN AND A LONG NAME^251", "", "", "",
         false, false, 0},
        {"track 2 without a separator", ";41111111111111112512101000?", "", "", "", false, false, 0},
        {"too short for a track", ";4111111111111111=25?", "", "", "", false, false, 0},
        {"expired track 1", "%B4111111111111111^DOE/JOHN^23121010000000000000?", "4111111111111111",
         "DOE/JOHN", "1223", false, true, 2},
        {"track 1 with a wrong check digit", "%B4111111111111112^DOE/JOHN^25121010000000000000?",
         "4111111111111112", "DOE/JOHN", "1225", true, false, -13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = CorvantaMWCCParser::initWithMagSwipe(c.swipe);
        EXPECT_EQ(p.creditCardNumber, c.number);
        EXPECT_EQ(p.creditCardHolderName, c.holder);
        EXPECT_EQ(p.creditCardExpDate, c.expiry);
        EXPECT_EQ(p.isValidExp, c.validExp);
        EXPECT_EQ(p.isValidCard, c.validCard);
        EXPECT_EQ(p.cardType, c.type);
    }
}

TEST_F(MwccParserTest, CardTypesFollowRangesLengthsAndTheCheckDigit) {
    struct Case {
        const char* number;
        std::int32_t type;
    };
    // The order of the checks shows in the codes: length first (-12), then the check digit (-13),
    // then the ranges (-14 if none fits). For 4111111111111111 the doubled digits give 8 + 14 and
    // the others 8, in all 30, a multiple of ten; ending in 2 it is 31 and fails. Fourteen digits
    // from 5 give 33 with either check digit.
    const Case cases[] = {
        {"4111111111111111", 2},    // Visa
        {"4222222222222", 2},       // thirteen-digit Visa
        {"5555555555554444", 1},    // Master Card
        {"378282246310005", 3},     // American Express
        {"6011111111111117", 10},   // Discover
        {"30569309025904", 4},      // Diners
        {"3530111333300000", 28},   // JCB
        {"36000000000008", 1},      // fourteen digits in the 36 range
        {"4111111111111112", -13},  // check digit wrong
        {"50000000000001", 33},     // fourteen digits from 5, check digit wrong
        {"50000000000009", 33},     // fourteen digits from 5, check digit right, no range
        {"9111111111111111", -13},  // no check digit: wrong before the ranges
        {"9000000000000001", -14},  // right check digit, no range
        {"411", -12},
        {"411111111111", -12},       // twelve digits
        {"41111111111111111", -12},  // seventeen digits
        {"411111******1111", 2},     // the seventh character starts the masked reading
        {"*1111", -12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(CorvantaMWCCParser::calCardType(c.number), c.type);
    }
}

TEST_F(MwccParserTest, MaskedNumbersAreTypedByTheirFirstFourDigits) {
    struct Case {
        const char* number;
        std::int32_t type;
    };
    // The first four characters decide, so "*4111******1111" is read as "*411" and fits no range.
    // The number of stars does not matter: both 3782 entries give 3. No check digit can be
    // computed over stars, and no entry expects -13.
    const Case cases[] = {
        {"411111******1111", 2},  {"*4111******1111", -14},  {"5500********0004", 1},
        {"3782********0005", 3},  {"3782*********0005", 3},  {"6011********1117", 10},
        {"3530********0000", 28}, {"9999********0000", -14}, {"41*1", -12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(CorvantaMWCCParser::calMaskedCardType(c.number), c.type);
    }
}

TEST_F(MwccParserTest, AnExpiryIsCheckedAgainstTodaysMonthAndYear) {
    struct Case {
        const char* expiry;
        bool valid;
    };
    // With the clock in June 2024 the current month still counts as valid and May does not. The
    // year weighs more than the month: 0125 passes although January comes before June, and 1223
    // fails although December comes after it. A slash between month and year is accepted.
    const Case cases[] =
        {
            {"0624", true},  {"0524", false}, {"1224", true},  {"0125", true},
            {"1325", false}, {"1223", false}, {"12/25", true}, {"12/23", false},
            {"125", false},  {"1a25", false}, {"0025", true},  // a month of 0 passes
        };
    const CorvantaMWCCParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiry);
        EXPECT_EQ(parser.verifyExpDate(c.expiry), c.valid);
    }
}

}  // namespace
}  // namespace vendamo
