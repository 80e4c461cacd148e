/*
 * Checks how a card's brand is recognised, from its first six digits or from a written name, and
 * how a digit string passes the Luhn check. The brand tests are tables of input and expected
 * brand, with the input printed on failure because the rows share one assertion. Absent or
 * unrecognised input has to come back as the unknown brand.
 */
#include <gtest/gtest.h>

#include <string>

#include "draviton/common/dvt_card_brand.h"

namespace draviton {
namespace {

TEST(CardBrand, FirstSixPicksTheFirstMatchingBrand) {
    struct Case {
        std::optional<std::string_view> firstSix;
        DVTCardBrand brand;
    };
    // Order decides between overlapping patterns, so some rows sit at the edge of a range: 622126
    // and 622925 are Discover, 622926 is not. Exactly six digits are required, so 41111 and
    // 4111111 are unknown although 411111 is Visa.
    const Case cases[] = {
        {"411111", DVTCardBrandVisa},
        {"371449", DVTCardBrandAmericanExpress},
        {"341111", DVTCardBrandAmericanExpress},
        {"3|1111", DVTCardBrandAmericanExpress},  // the bar belongs to the class "[4|7]"
        {"620000", DVTCardBrandChinaUnionPay},
        {"625000", DVTCardBrandChinaUnionPay},
        {"300000", DVTCardBrandDinersClubCarteBlanche},
        {"309000", DVTCardBrandDinersClubInternational},
        {"381234", DVTCardBrandDinersClubInternational},
        {"601100", DVTCardBrandDiscover},
        {"622126", DVTCardBrandDiscover},
        {"622925", DVTCardBrandDiscover},
        {"622926", DVTCardBrandMaestro},  // beyond Discover's part of 622, 62 falls to Maestro
        {"650000", DVTCardBrandDiscover},
        {"636000", DVTCardBrandInterPayment},
        {"644000", DVTCardBrandInstaPayment},
        {"352800", DVTCardBrandJCB},
        {"560000", DVTCardBrandMaestro},  // MasterCard's pattern covers 56 too, Maestro comes first
        {"501900", DVTCardBrandDankort},
        {"510000", DVTCardBrandMasterCard},
        {"222100", DVTCardBrandMasterCard},
        {"272099", DVTCardBrandMasterCard},
        {"539100", DVTCardBrandMasterCard},
        {"539200", DVTCardBrandCardGuard},  // MasterCard's 539[013-9] leaves out 5392
        {"100000", DVTCardBrandUniversalAirTravelPlan},
        {"650002", DVTCardBrandVerve},
        {"506099", DVTCardBrandVerve},
        {"900000", DVTCardBrandUnknown},
        {"000000", DVTCardBrandUnknown},
        {"41111", DVTCardBrandUnknown},
        {"4111111", DVTCardBrandUnknown},
        {std::nullopt, DVTCardBrandUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DVTCardBrandIdentifier::identifyFirstSix(c.firstSix), c.brand)
            << (c.firstSix ? std::string(*c.firstSix) : std::string("(none)"));
    }
}

TEST(CardBrand, NamesMatchAliasesInAnyCase) {
    struct Case {
        std::optional<std::string_view> name;
        DVTCardBrand brand;
    };
    // Case is ignored but spacing is not: MASTER CARD matches, while visa with a trailing blank
    // does not. Verve stays unknown because that brand has no names to match, as the check after
    // the loop shows.
    const Case cases[] = {
        {"Master Card", DVTCardBrandMasterCard},
        {"MASTER CARD", DVTCardBrandMasterCard},
        {"mC", DVTCardBrandMasterCard},
        {"diners", DVTCardBrandDinersClubInternational},
        {"Diners Club Carte Blanche", DVTCardBrandDinersClubCarteBlanche},
        {"AMEX", DVTCardBrandAmericanExpress},
        {"UnionPay", DVTCardBrandChinaUnionPay},
        {"uatp", DVTCardBrandUniversalAirTravelPlan},
        {"card_guard", DVTCardBrandCardGuard},
        {"verve", DVTCardBrandUnknown},
        {"visa ", DVTCardBrandUnknown},
        {std::nullopt, DVTCardBrandUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DVTCardBrandIdentifier::identifyName(c.name), c.brand)
            << (c.name ? std::string(*c.name) : std::string("(none)"));
    }
    EXPECT_TRUE(DVTCardBrandIdentifier::hasNames(DVTCardBrandVerve).empty());
    // Brand values end at 15, so 16 is a number without a brand and gets an empty list.
    EXPECT_TRUE(DVTCardBrandIdentifier::hasNames(16).empty());
    EXPECT_EQ(DVTCardBrandIdentifier::hasNames(DVTCardBrandVisa), std::vector<std::string_view>{"visa"});
}

TEST(CardBrand, PatternMustMatchTheWholeText) {
    EXPECT_TRUE(DVTCardBrandIdentifier::firstSixMatchesPattern("411111", R"(4\d*)"));
    // A search would find the 4 after the x; only a match anchored at both ends refuses this text
    // and the next.
    EXPECT_FALSE(DVTCardBrandIdentifier::firstSixMatchesPattern("x411111", R"(4\d*)"));
    EXPECT_FALSE(DVTCardBrandIdentifier::firstSixMatchesPattern("41111a", R"(4\d*)"));
}

TEST(Luhn, ChecksDigitStrings) {
    const std::string valid = "4111111111111111";
    EXPECT_TRUE(DVTLuhnValidator::isValid(valid));
    // Luhn counts from the right, so leading zeros add nothing to the sum and leave the doubling
    // of the other digits unchanged.
    EXPECT_TRUE(DVTLuhnValidator::isValid("00" + valid));
    EXPECT_TRUE(DVTLuhnValidator::isValid("378282246310005"));
    // Empty text passes while absent text fails, so a caller that needs a number has to check the
    // length itself.
    EXPECT_TRUE(DVTLuhnValidator::isValid(""));
    EXPECT_FALSE(DVTLuhnValidator::isValid(std::nullopt));
    EXPECT_FALSE(DVTLuhnValidator::isValid("4111 1111 1111 1111"));
    EXPECT_FALSE(DVTLuhnValidator::isValid("41111111111111x1"));
    // Any single changed digit breaks the check.
    for (std::size_t i = 0; i < valid.size(); ++i) {
        std::string changed = valid;
        // A 9 wraps to 0 so that the character stays a digit and the rejection comes from the sum,
        // not the format. For i = 0 the text becomes 5111111111111111.
        changed[i] = changed[i] == '9' ? '0' : static_cast<char>(changed[i] + 1);
        EXPECT_FALSE(DVTLuhnValidator::isValid(changed)) << changed;
    }
}

}  // namespace
}  // namespace draviton
