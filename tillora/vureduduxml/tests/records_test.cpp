/*
 * Pins how the small value records behave on their own: when an address or name counts as empty,
 * how a record prints itself as colon-joined text, when two extended properties are equal, how a
 * short currency number is padded, how a point of interaction survives an archive, and which
 * timeouts a server URL refuses. The tests build records through constructors or factory functions
 * and read them back through getters. No test shares state with another, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "tillora/config/tillora_exception.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/cex_server_url.h"

using namespace vendamo;

TEST(CEXAddressRecord, EmptinessAndLists) {
    auto noRecipient = CEXAddress::initWithRecipient(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt);
    EXPECT_FALSE(noRecipient->recipients());
    EXPECT_TRUE(noRecipient->isEmpty());
    noRecipient->setCity("");
    EXPECT_FALSE(noRecipient->isEmpty());  // an empty text is present

    // A list without entries does not count as present, unlike the empty city text above, so this
    // address is still empty.
    auto emptyLists = CEXAddress::initWithRecipients(std::vector<std::string>{}, std::vector<std::string>{},
                                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(emptyLists->isEmpty());

    auto full = CEXAddress::initWithRecipient("Ms A", "1 High St", "Leeds", "Yorks", "LS1", "GB");
    EXPECT_EQ(full->recipients(), std::vector<std::string>{"Ms A"});
    EXPECT_EQ(full->description(), "Ms A:1 High St:Leeds:Yorks:LS1:GB");
    // A missing part keeps its place as (null), so the six positions of the dump stay fixed.
    full->setState(std::nullopt);
    EXPECT_EQ(full->description(), "Ms A:1 High St:Leeds:(null):LS1:GB");
}

TEST(CEXRecordDumps, TextsAndCodes) {
    EXPECT_TRUE(CEXName().isEmpty());
    EXPECT_FALSE(CEXName(std::nullopt, "", std::nullopt, std::nullopt).isEmpty());
    EXPECT_EQ(CEXName("Dr", "Ann", "B", "Cole").description(), "Dr:Ann:B:Cole");
    EXPECT_EQ(CEXEmailAddress("a@b.com", CEXEmailAddressTypeWork).description(), "a@b.com:Work");
    EXPECT_EQ(CEXPhoneNumber("0113", CEXPhoneNumberTypeMobile).description(), "0113:Mobile");
    EXPECT_EQ(CEXError(CEXErrorCodeCode1005, "Bad").description(), "1005:Bad");
    EXPECT_EQ(CEXExtendedProperty("n", "v").description(), "n:v");
    // A product prints only its description text, the sixth argument; the amount "1" and the low
    // risk do not show.
    EXPECT_EQ(CEXProduct("1", CEXAmountUnitMajor, {}, {}, {}, "Blue mug", {}, {}, CEXProductRiskLow, {})
                  .description(),
              "Blue mug");
}

TEST(CEXExtendedPropertyRecord, EqualityAndHash) {
    const CEXExtendedProperty a("k", "v"), b("k", "v"), c("k", "w");
    EXPECT_TRUE(a.isEqual(&b));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.isEqual(&c));
    EXPECT_FALSE(a.isEqual(nullptr));
    // Without a name, two records are unequal even when their values match; such a record equals
    // only itself.
    const CEXExtendedProperty unnamed1(std::nullopt, "v"), unnamed2(std::nullopt, "v");
    EXPECT_FALSE(unnamed1.isEqual(&unnamed2));
    EXPECT_TRUE(unnamed1.isEqual(&unnamed1));
}

TEST(CEXCurrencyDataRecord, NumericCodeIsPaddedWhenShort) {
    // Short codes are padded to three digits, so 36 becomes 036, and the non-numeric ab ends as
    // 000. Codes of three or more characters and an absent code are kept as given.
    const struct {
        OptionalText given, stored;
    } cases[] = {{"978", "978"},  {"36", "036"}, {"8", "008"}, {"ab", "000"}, {std::nullopt, std::nullopt},
                 {"0826", "0826"}};
    for (const auto& c : cases) {
        EXPECT_EQ(CEXCurrencyData(c.given, "$", "AUD", 2).numericCode(), c.stored)
            << c.given.value_or("(absent)");
    }
    EXPECT_EQ(CEXCurrencyData("36", "$", "AUD", 2).description(), "036:$:AUD:2");
}

TEST(CEXPointOfInteractionRecord, ArchiveRoundTrip) {
    const CEXPointOfInteraction poi("Orvik", "PP1", "fw", "2.1", "SN42");
    vplatform::Value archive = vplatform::Value::object();
    poi.encodeWithCoder(archive);
    const auto back = CEXPointOfInteraction::initWithCoder(archive);
    EXPECT_EQ(back.make(), "Orvik");
    EXPECT_EQ(back.model(), "PP1");
    EXPECT_EQ(back.firmwareName(), "fw");
    EXPECT_EQ(back.firmwareVersion(), "2.1");
    EXPECT_EQ(back.serialNumber(), "SN42");

    // A key missing from the archive gives an absent field, not a failed read.
    archive.erase("POISerialNumber");
    EXPECT_FALSE(CEXPointOfInteraction::initWithCoder(archive).serialNumber());
    EXPECT_FALSE(CEXPointOfInteraction().make());
}

TEST(CEXServerUrlRecord, TimeoutNeverBelowThirtySeconds) {
    EXPECT_EQ(CEXServerUrl().timeout(), 45000);
    // The limit is in milliseconds and inclusive: 30000 is accepted, 29999 raises.
    EXPECT_EQ(CEXServerUrl("https://gw.example/x", 30000).timeout(), 30000);
    try {
        CEXServerUrl("https://gw.example/x", 29999);
        FAIL() << "no failure raised";
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.name(), "InvalidArgument");
        EXPECT_EQ(e.reason(), "Timeout cannot be less than 30 seconds:29999");
    }
    auto url = CEXServerUrl::serverUrlWithUrlTimeout("https://gw.example/x", 60000);
    try {
        // The setter enforces the same limit, but its message has a space after the colon that the
        // constructor's lacks. A refused value leaves the stored 60000 in place.
        url->setTimeout(1000);
        FAIL() << "no failure raised";
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.reason(), "Timeout cannot be less than 30 seconds: 1000");
    }
    EXPECT_EQ(url->timeout(), 60000);
    EXPECT_EQ(url->description(), "https://gw.example/x 60000");
}
