#include "tillora/config/pin_pad_utils.h"

#include <gtest/gtest.h>

using namespace vendamo;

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
