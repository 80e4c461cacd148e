/*
 * Checks how a PIN pad's name decides its family, first with literal names and then by walking the
 * kPinPadFamilies table itself. The literal cases pin down the accepted spellings, while the table
 * walk covers each row and prefix, including rows added later. Both compare the separate family
 * questions with predicateForPinpadNames, so the answers cannot drift apart unnoticed.
 */
#include "tillora/config/pin_pad_utils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace vendamo;

// Matching is case-sensitive and only at the start of the name: "orvik-123" and "My Orvik" are
// refused. "WorldPay-" alone is not enough either, since "WorldPay-A0042" matches and "WorldPay-B"
// does not.
TEST(PinPadUtils, ModelFromNamePrefix) {
    const struct {
        std::optional<std::string> name;
        bool orvik, thyron, bluepad;
    } cases[] = {
        {"Orvik-123", true, false, false},      {"WorldPay-A0042", true, false, false},
        {"orvik-123", false, false, false},     {"My Orvik", false, false, false},
        {"PayCell_MPT200", false, true, false}, {"Thyron-MPT 7", false, true, false},
        {"PosMate21x", false, true, false},     {"DBP0-5", false, false, true},
        {"DBP1", false, false, false},          {"", false, false, false},
        {std::nullopt, false, false, false},    {"WorldPay-B", false, false, false},
    };
    for (const auto& c : cases) {
        const auto label = c.name.value_or("(absent)");
        EXPECT_EQ(PinPadUtils::isOrvikPinPad(c.name), c.orvik) << label;
        EXPECT_EQ(PinPadUtils::isThyronPinPad(c.name), c.thyron) << label;
        EXPECT_EQ(PinPadUtils::isBluepad50PinPad(c.name), c.bluepad) << label;
        // The predicate must accept exactly the names that one of the three families claims. It
        // takes plain text, so an absent name is passed as "".
        EXPECT_EQ(PinPadUtils::predicateForPinpadNames()(c.name.value_or("")),
                  c.orvik || c.thyron || c.bluepad)
            << label;
    }
}

TEST(PinPadUtils, PrefixInList) {
    const std::vector<std::string> prefixes{"Orvik", "DBP0"};
    EXPECT_TRUE(PinPadUtils::stringHasPrefixInArray("DBP0-1", prefixes));
    EXPECT_FALSE(PinPadUtils::stringHasPrefixInArray("xDBP0", prefixes));
    EXPECT_FALSE(PinPadUtils::stringHasPrefixInArray("Orvik", std::vector<std::string>{}));
}

// Each family's row answers for its own prefixes and names one of the five type texts, so that a row
// added to the table is recognised everywhere that asks it.
TEST(PinPadFamilyTable, EachRowAnswersForItsPrefixesWithItsTypeTexts) {
    const std::set<std::string_view> types{PinPadTypeOrvikM010, PinPadTypeOrvikM007, PinPadTypeThyron,
                                           PinPadTypeDatecsCtls, PinPadTypeDatecs};
    for (const PinPadFamilyRow& row : kPinPadFamilies) {
        SCOPED_TRACE(std::string(row.name));
        // Compares addresses, so the lookup must return this very row; a second row for the same
        // family would fail here.
        EXPECT_EQ(&pinPadFamilyRow(row.family), &row);
        EXPECT_TRUE(types.count(row.typeText));
        // The other type text counts only for a row that chooses between two types.
        if (row.typeChoice != PinPadTypeChoice::One) EXPECT_TRUE(types.count(row.otherTypeText));
        for (const std::string_view prefix : row.prefixes) {
            const std::string name = std::string(prefix) + "-0042";
            SCOPED_TRACE(name);
            // Fails if another row claims a name built from this prefix.
            EXPECT_EQ(PinPadUtils::familyOf(std::optional<std::string>(name)), &row);
            EXPECT_TRUE(PinPadUtils::predicateForPinpadNames()(name));
            EXPECT_EQ(PinPadUtils::isOrvikPinPad(std::optional<std::string>(name)),
                      row.family == PinPadFamily::Orvik);
            EXPECT_EQ(PinPadUtils::isThyronPinPad(std::optional<std::string>(name)),
                      row.family == PinPadFamily::PosMate);
            EXPECT_EQ(PinPadUtils::isBluepad50PinPad(std::optional<std::string>(name)),
                      row.family == PinPadFamily::Bluepad50);
        }
    }
    // Unknown and absent names both give a null row, which callers have to test before using it.
    EXPECT_EQ(PinPadUtils::familyOf(std::optional<std::string>("Unknown-1")), nullptr);
    EXPECT_EQ(PinPadUtils::familyOf(std::optional<std::string>()), nullptr);
}
