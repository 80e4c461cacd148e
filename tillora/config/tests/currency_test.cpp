/*
 * Checks how currencies are built from codes and attributes, and the defaults, tipping modes and
 * shared instance of the local properties.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tillora/config/currency_impl.h"
#include "tillora/config/tillora_local_properties.h"

using namespace vendamo;

TEST(CurrencyImpl, PadsShortNumericCodes) {
    // Short numeric codes gain leading zeros up to three digits: "8" becomes "008", while the
    // longer "0826" is not cut and "A" and the empty code stay as they are.
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {{"8", "008"}, {"36", "036"}, {"978", "978"}, {"0826", "0826"}, {"A", "A"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(CurrencyImpl(c.given, "XXX", 2, "$").numericCode(), c.stored) << c.given;
}

TEST(CurrencyImpl, FromMerchantAccountAttributes) {
    const auto euro = CurrencyImpl::initWithAttributes(
        {{"numeric-code", "978"}, {"char-code", "EUR"}, {"exponent", "2"}, {"symbol", "\xE2\x82\xAC"}});
    EXPECT_EQ(euro.numericCode(), "978");
    EXPECT_EQ(euro.charCode(), "EUR");
    EXPECT_EQ(euro.exponent(), 2u);
    EXPECT_EQ(euro.symbol(), "\xE2\x82\xAC");

    // A missing exponent counts as 0, and so does "-3", which must not wrap round to a huge
    // unsigned value.
    const auto yen = CurrencyImpl::initWithAttributes({{"numeric-code", "392"}, {"char-code", "JPY"}});
    EXPECT_EQ(yen.exponent(), 0u);
    EXPECT_EQ(CurrencyImpl::initWithAttributes({{"exponent", "-3"}}).exponent(), 0u);
}

TEST(TilloraLocalProperties, TippingModesAndSingleInstance) {
    // The defaults checked below would fail on values left by another test.
    TilloraLocalProperties::resetForTesting();
    auto& props = TilloraLocalProperties::sharedInstance();
    EXPECT_EQ(props.tippingEnabled(), 0);
    EXPECT_FALSE(props.contactlessDevice());
    EXPECT_TRUE(props.pinPadCheckRequired());

    // Mode 3 is modes 1 and 2 together.
    const struct {
        int mode;
        bool onDevice, endOfDay;
    } modes[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    for (const auto& m : modes) {
        props.setTippingEnabled(m.mode);
        EXPECT_EQ(props.onDeviceTippingEnabled(), m.onDevice) << m.mode;
        EXPECT_EQ(props.endOfDayTippingEnabled(), m.endOfDay) << m.mode;
    }

    // Sized up front because each thread holds a reference to its slot, which growing the vector
    // would invalidate.
    std::vector<TilloraLocalProperties*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &TilloraLocalProperties::sharedInstance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, &props);
    TilloraLocalProperties::resetForTesting();
}
