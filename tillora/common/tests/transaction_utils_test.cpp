/*
 * Checks how amounts, dates, PANs, track 2 data and chip tags are turned into text, masks, card
 * schemes and yes-or-no answers. The plain tests call the static helpers directly, mostly from
 * tables of input and expected output. The store-backed tests first install hooks that build fake
 * configurations, open a store and load properties, because their answers depend on configured
 * data. Two rules recur: absent input gives an absent or negative answer, and a PAN too short to
 * mask is starred in full.
 */
#include "tillora/common/transaction_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>

#include "tillora/common/tillora_utils.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/utils.h"
#include "tillora/settings/tests/store_test_support.h"

namespace vendamo {
namespace {

using TU = TransactionUtils;
using Tags = TransactionUtils::IccTags;

// Keeps the order given, which matters because the scheme and capability lookups take the first
// AID in the list that matches.
Tags tags(std::initializer_list<std::pair<const char*, const char*>> list) {
    Tags out;
    for (const auto& [t, v] : list) out.push_back(CEXIccTag::iccTagWithTagValue(t, v));
    return out;
}

// Amount and gratuity are added first, then the exponent places the decimal point: 1200 + 100 with
// exponent 2 gives 13.00. Small values are padded with zeros (5 with exponent 3 is 0.005), and
// exponent 0 leaves the point out. The long case has the whole part 9007199254740993, which is
// 2^53 + 1, the first whole number a double cannot hold, so the conversion must not pass through
// floating point.
TEST(TransactionUtilsAmounts, MinorAndExactMajorForms) {
    EXPECT_EQ(TU::getAmountMinor(-42), "-42");
    EXPECT_EQ(TU::getTotalAmountMinorGratuity(1200, 100), "1300");
    const struct {
        std::int64_t amount, gratuity;
        std::uint64_t exponent;
        const char* major;
    } cases[] = {
        {1200, 100, 2, "13.00"},
        {1234, 0, 2, "12.34"},
        {1234, 0, 0, "1234"},
        {5, 0, 3, "0.005"},
        {-150, 0, 2, "-1.50"},
        {0, 0, 2, "0.00"},
        // Past what a double holds exactly: still every digit.
        {900719925474099301, 0, 2, "9007199254740993.01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major);
        EXPECT_EQ(TU::getTotalAmountMajorGratuityExponent(c.amount, c.gratuity, c.exponent), c.major);
    }
}

// Runs with the device's time zone set to one with an offset, then restores it.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        // Copied into a string at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again. The zone is process-wide, so the object must stay
        // alive across each local-time call it is meant to affect.
        tzset();
    }
    ~LocalZone() {
        // A variable that was unset is removed again, not left empty, since the two can select
        // different zones.
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// The gateway form is exactly 14 characters, cut by position into year, month, day, hour, minute
// and second. One character more or fewer gives nothing.
TEST(TransactionUtilsDates, GatewayFormsAndLocalFallback) {
    EXPECT_EQ(TU::formatVureDuduDateTime("20251231235958"), "31/12/2025 23:59:58");
    EXPECT_EQ(TU::formatVureDuduDateTime("2025123123595"), std::nullopt);
    EXPECT_EQ(TU::formatVureDuduDateTime("202512312359581"), std::nullopt);
    EXPECT_EQ(TU::formatVureDuduDateTime(std::nullopt), std::nullopt);
    EXPECT_EQ(TU::formatVureDuduDateTime("abcdefghijklmn"), "gh/ef/abcd ij:kl:mn")
        << "digits are not checked";

    // A POSIX zone string gives what is added to local time to reach UTC, so the minus sign means
    // east.
    const LocalZone zone("XST-2");  // two hours east of UTC
    using namespace std::chrono;
    // 23:04:05 UTC on 2 January is 01:04:05 on the 3rd in this zone, so the date has to move along
    // with the hour.
    const auto when = sys_days{2026y / January / 2} + 23h + 4min + 5s;
    EXPECT_EQ(TU::formatDate(when), "03/01/2026 01:04:05");

    // The date helpers accept this local type, so a response needs no common base class, just
    // these getters.
    struct Response {
        OptionalText dateTime() const { return local; }
        OptionalText dateTimeUTC() const { return utc; }
        OptionalText local, utc;
    };
    const auto good = std::make_shared<Response>(Response{"20250102030405", "20250102010405"});
    const auto shortText = std::make_shared<Response>(Response{"2025010203040", "2025"});
    const std::shared_ptr<Response> none;
    // The local form falls back to the given time, in the device's zone, when the response is null
    // or its text has the wrong length. The UTC form has no fallback and returns nothing in both
    // cases.
    EXPECT_EQ(TU::getDateTimeLocalDate(good, when), "02/01/2025 03:04:05");
    EXPECT_EQ(TU::getDateTimeLocalDate(shortText, when), "03/01/2026 01:04:05");
    EXPECT_EQ(TU::getDateTimeLocalDate(none, when), "03/01/2026 01:04:05");
    EXPECT_EQ(TU::getDateTimeUTC(good), "02/01/2025 01:04:05");
    EXPECT_EQ(TU::getDateTimeUTC(shortText), std::nullopt);
    EXPECT_EQ(TU::getDateTimeUTC(none), std::nullopt);
}

TEST(TransactionUtilsMasking, PanPaddingAndMasks) {
    // Trailing F characters go in either case, but a text of five characters or fewer is left
    // alone: 1234F stays as it is, and eight F come back as five.
    const struct {
        const char* in;
        const char* out;
    } strip[] = {{"4111111111111111FFF", "4111111111111111"},
                 {"12345FFF", "12345"},
                 {"1234F", "1234F"},
                 {"123456fF", "123456"},
                 {"", ""},
                 {"F", "F"},
                 {"FFFFFFFF", "FFFFF"}};
    for (const auto& c : strip) EXPECT_EQ(TU::stripFPaddingFromPan(c.in), c.out) << c.in;

    // Keeps the first n and the last four characters and stars the rest: 16 digits with n = 6
    // leave 16 - 6 - 4 = 6 stars. Padding is stripped first; otherwise the last four shown would
    // include F. An empty PAN gives nothing, not an empty mask.
    const struct {
        OptionalText pan;
        std::size_t n;
        OptionalText masked;
    } masks[] = {
        {"4111111111111111", 6, "411111******1111"},
        {"4111111111111111FFF", 6, "411111******1111"},
        {"4111111111111111", 0, "************1111"},
        {"1234567890", 6, "1234567890"},  // exactly n + 4: nothing left to hide
        {"123456789", 6, "*********"},    // shorter: masked entirely, never shown
        {"123", 0, "***"},
        {"", 6, std::nullopt},
        {std::nullopt, 6, std::nullopt},
    };
    for (const auto& c : masks) {
        SCOPED_TRACE(c.pan.value_or("(absent)"));
        EXPECT_EQ(TU::getMaskedPanBeginningIndex(c.pan, c.n), c.masked);
    }
}

TEST(TransactionUtilsMasking, Track2PanAndMaskedTrack) {
    // The PAN runs from after an optional leading semicolon up to "=" or a D in either case. With
    // no separator, or with nothing before it, there is no PAN.
    const struct {
        OptionalText track;
        OptionalText pan;
    } pans[] = {
        {";4111111111111111=25121010000000000?", "4111111111111111"},
        {"4111111111111111=2512", "4111111111111111"},
        {"4761739001010010D25122010000000000F", "4761739001010010"},
        {"4761739001010010d2512", "4761739001010010"},
        {";=2512", std::nullopt},
        {"D2512", std::nullopt},
        {"4111111111111111", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : pans) {
        SCOPED_TRACE(c.track.value_or("(absent)"));
        EXPECT_EQ(TU::getPanFromTrack2(c.track), c.pan);
    }
    EXPECT_EQ(TU::getMaskedPanFromTrack2BeginningIndex(";4111111111111111=2512", 6), "411111******1111");
    // The two F before the separator are stripped, which leaves 14 digits: four shown, six
    // starred, four shown.
    EXPECT_EQ(TU::getMaskedPanFromTrack2BeginningIndex("47617390010100FFD2512", 4), "4761******0100");
    EXPECT_EQ(TU::getMaskedPanFromTrack2BeginningIndex(";123456789=2512", 6), "*********");
    EXPECT_EQ(TU::getMaskedPanFromTrack2BeginningIndex(std::nullopt, 6), std::nullopt);

    // The PAN is masked as above and the four expiry digits after "=" stay readable. Seven or more
    // characters after "=" keep their length as stars, so 2512101 becomes 2512***, while with six
    // the last two are dropped. With fewer than four the "=" is starred as well: "=251" becomes
    // four stars. A track that is starred whole keeps its full length, semicolon included.
    const struct {
        OptionalText track;
        OptionalText masked;
    } tracks[] = {
        {";4111111111111111=25121010000000000?", "411111******1111=2512**************"},
        {";4111111111111111=2512101", "411111******1111=2512***"},
        {";4111111111111111=251210", "411111******1111=2512"},  // four to six after "=": only the expiry
        {";4111111111111111=2512", "411111******1111=2512"},
        {";4111111111111111=251", "411111******1111****"},  // fewer than four: all hidden
        {";4111111111111111=", "411111******1111*"},
        {";1234567890=2512", "****************"},   // "=" at index 11: nothing shown
        {";12345678901=2512", "123456*8901=2512"},  // at index 12: the masked form
        {"4111111111111111", "****************"},   // no "=" at all
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : tracks) {
        SCOPED_TRACE(c.track.value_or("(absent)"));
        EXPECT_EQ(TU::getMaskedTrack2Data(c.track), c.masked);
    }

    // Gives the position of the first character of the text that occurs in the search set, and -1
    // when none does or when either side is empty or absent.
    const struct {
        OptionalText text, chars;
        long index;
    } anyOf[] = {{"9abc", "0123456789", 0},
                 {"abc9", "0123456789", 3},
                 {"abc", "0123456789", -1},
                 {"", "1", -1},
                 {"1", "", -1},
                 {std::nullopt, "1", -1},
                 {"1", std::nullopt, -1}};
    for (const auto& c : anyOf) EXPECT_EQ(TU::indexOfAnySearchChars(c.text, c.chars), c.index);
}

TEST(TransactionUtilsTags, SchemeOfflineAmountAndFallForward) {
    // AID tags answer first, in list order; names and AID values in any case.
    EXPECT_EQ(
        TU::getCardSchemeFromTagDataWithTagForTrack2(tags({{"0x9F06", "a0000000041010"}}), std::nullopt),
        CCCardSchemeID::MasterCard());
    EXPECT_EQ(TU::getCardSchemeFromTagDataWithTagForTrack2(
                  tags({{"0x4f", "A0000000042203"}, {"0x84", "A0000000031010"}}), std::nullopt),
              CCCardSchemeID::Visa())
        << "an AID that names nothing lets the walk go on";
    // Track 2 is consulted only when the caller names its tag, and that name matches in any case.
    // Here the PAN masks to 541333******0012, whose first six digits lie in the MasterCard range.
    const auto track2Only = tags({{"0x9f39", "05"}, {"0x57", "5413330089010012D2512"}});
    EXPECT_EQ(TU::getCardSchemeFromTagDataWithTagForTrack2(track2Only, std::nullopt), nullptr);
    EXPECT_EQ(TU::getCardSchemeFromTagDataWithTagForTrack2(track2Only, std::string("0X57")),
              CCCardSchemeID::MasterCard());
    EXPECT_EQ(
        TU::getCardSchemeFromTagDataWithTagForTrack2(tags({{"0x57", "12345D2512"}}), std::string("0x57")),
        nullptr)
        << "a masked PAN of fewer than six characters is not looked up";
    // A null entry in the list is skipped, not dereferenced.
    EXPECT_EQ(TU::getCardSchemeFromTagDataWithTagForTrack2({nullptr}, std::nullopt), nullptr);

    // Both lists carry the same amount, so the card scheme alone decides: Visa returns it and
    // MasterCard returns nothing.
    const auto visa = tags({{"0x9f06", "A0000000031010"}, {"0x9F5D", "000000010000"}});
    const auto master = tags({{"0x9f06", "A0000000041010"}, {"0x9f5d", "000000010000"}});
    EXPECT_EQ(TU::getOfflineSpendingAmount(&visa), "000000010000");
    EXPECT_EQ(TU::getOfflineSpendingAmount(&master), std::nullopt);
    EXPECT_EQ(TU::getOfflineSpendingAmount(nullptr), std::nullopt);

    // The stripe answer depends on the entry mode alone: it is true for 91 or 81 at the start of
    // 0x9f39, with or without a scheme. Falling forward depends on the scheme too: MasterCard may
    // do so even from a contactless stripe, Maestro only when it is not one, and Visa or an
    // unknown scheme not at all. An entry mode too short to read counts as no stripe, so Maestro
    // may still fall forward.
    const struct {
        const char* what;
        Tags list;
        bool magstripe, fallForward;
    } cases[] = {
        {"MasterCard", tags({{"0x9f06", "A0000000041010"}, {"0x9f39", "91"}}), true, true},
        {"Maestro chip", tags({{"0x9f06", "A0000000043060"}, {"0x9f39", "07"}}), false, true},
        {"Maestro contactless stripe", tags({{"0x9f06", "A0000000043060"}, {"0x9F39", "91"}}), true, false},
        {"Maestro contactless stripe 81", tags({{"0x9f06", "A0000000043060"}, {"0x9f39", "8100"}}), true,
         false},
        {"Visa", tags({{"0x9f06", "A0000000031010"}}), false, false},
        {"no scheme", tags({{"0x9f39", "91"}}), true, false},
        {"unreadable entry mode", tags({{"0x9f06", "A0000000043060"}, {"0x9f39", "9"}}), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TU::isContactlessMagstripe(c.list), c.magstripe);
        EXPECT_EQ(TU::canFallForwardOnDecline(c.list), c.fallForward);
    }
}

// Applications configured by AID prefix, each with its terminal capabilities.
class FakeTerminalConfiguration : public TerminalConfiguration {
  public:
    OptionalText getTagValueForIdentifierWithTagIdMatchRid(const OptionalText& identifier,
                                                           std::string_view tagId,
                                                           bool matchRid) const override {
        // Answers just the one tag, and only without RID matching, so a helper that asks in
        // another way gets nothing and the test fails.
        if (!identifier || tagId != "0x9f33" || matchRid) return std::nullopt;
        // The configured AID must be a prefix of the card's: A000000003101001 is served by
        // A0000000031010. Neither key is a prefix of the other, so at most one entry fits.
        for (const auto& [prefix, caps] : apps)
            if (identifier->starts_with(prefix)) return caps;
        return std::nullopt;
    }
    std::map<std::string, std::string> apps{{"A0000000031010", "E0F8C8"}, {"A0000000041010", "E068C8"}};
};

class TransactionUtilsStoreTest : public testing::StoreTest {};

TEST_F(TransactionUtilsStoreTest, TerminalCapabilitiesOfTheCardsApplication) {
    StoreServiceHooks hooks;
    // Ignores the configuration text, so the content of the document passed in below does not
    // matter.
    hooks.buildTerminalConfiguration = [](const std::string&) {
        return std::make_shared<FakeTerminalConfiguration>();
    };
    StoreServices::setHooks(hooks);
    openStore();
    const auto bare = TilloraPropertiesImpl::init();
    // The first tag is no AID and the second names an application that is not configured, so the
    // answer has to come from the third, 0x4F.
    const auto card = tags({{"0x9f39", "05"}, {"0x84", "A0000000999999"}, {"0x4F", "A0000000041010"}});
    EXPECT_EQ(TU::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(card, bare), std::nullopt)
        << "no terminal configuration";

    std::optional<vplatform::Error> error;
    // From here on the same properties object has a terminal configuration, so the same card now
    // gets an answer.
    ASSERT_TRUE(bare->setTerminalConfigurationConfigurationError(std::string("<document/>"), &error));
    EXPECT_EQ(TU::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(card, bare), "E068C8");
    EXPECT_EQ(TU::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(
                  tags({{"0x9f06", "A000000003101001"}, {"0x4f", "A0000000041010"}}), bare),
              "E0F8C8")
        << "the first configured application in list order";
    EXPECT_EQ(
        TU::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(tags({{"0x9f06", "B0"}}), bare),
        std::nullopt);
    EXPECT_EQ(TU::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(card, nullptr),
              std::nullopt);
}

// The configuration's merchant lookup masks the PAN of track 2 with the same routine, and a PAN too
// short to keep six and four digits reaches it fully masked.
TEST_F(TransactionUtilsStoreTest, StoreMasksTrack2PanAsTheUtilitiesDo) {
    StoreServiceHooks hooks;
    hooks.buildMerchantAccounts = &testing::FakeMerchantAccounts::parse;
    StoreServices::setHooks(hooks);
    openStore();
    std::optional<vplatform::Error> error;
    const auto p = TilloraPropertiesImpl::init();
    ASSERT_TRUE(p->setMerchantAccountsConfigurationError(std::string("CARD=GBP"), &error));
    ASSERT_TRUE(p->tryToSetDefaultCurrency());
    // Covers both separators, F padding at the end of the track and inside the PAN, and two PANs
    // with fewer than the ten digits the mask needs.
    for (const char* track : {";4761739001010010=2512", ";123456789=2512", "5413330089010012D2512F",
                              ";4111111111111111FFF=2512", ";12345=2512"}) {
        SCOPED_TRACE(track);
        const auto masked = TU::getMaskedPanFromTrack2BeginningIndex(std::string(track), 6);
        ASSERT_TRUE(masked);
        // The identifier ends in the mask the configuration looked up with, so a masking routine
        // that differs from the utilities' shows up here.
        EXPECT_EQ(p->getMerchantIdentifierTrack2(std::string(track)), "MID-GBP-noaid-" + *masked);
        EXPECT_EQ(StoreServices::getMaskedPanFromTrack2BeginningIndex(std::string(track), 6), masked);
    }
    // A literal expectation, because the loop only compares the routines with each other and would
    // not notice if they changed together. Nine digits give nine stars.
    EXPECT_EQ(p->getMerchantIdentifierTrack2(std::string(";123456789=2512")), "MID-GBP-noaid-*********");
}

TEST_F(TransactionUtilsStoreTest, HostValidatorsAnswerAsTheConfigurationsChecks) {
    // Before the hooks are set and the store is opened, the validator throws and gives no answer,
    // so this line has to stay ahead of the setup.
    EXPECT_THROW(TilloraUtils::isValidAmount("100"), InitialisationException);
    StoreServiceHooks hooks;
    hooks.buildMerchantAccounts = &testing::FakeMerchantAccounts::parse;
    StoreServices::setHooks(hooks);
    openStore();
    const auto p = TilloraPropertiesImpl::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(p->setMerchantAccountsConfigurationError(std::string("CARD=GBP"), &error));
    ASSERT_TRUE(p->tryToSetDefaultCurrency());
    // 100.00 is 10000 in minor units, the form isValidAmount is given. The limit is inclusive:
    // 10000 passes and 10001 does not.
    ASSERT_TRUE(p->setMaximumAmountConfigurationError(std::string("100.00"), &error));
    // The static validators are not handed p, so its settings are saved before they are asked.
    ASSERT_TRUE(p->saveInternalPropertiesSavePublic(&error, true));

    // The checks are independent, so one text may pass several: 10000 is both a phone number and
    // an amount. Zero is refused as an amount but accepted as a phone number. Empty and absent
    // text fail all four.
    const struct {
        std::optional<std::string_view> text;
        bool email, phone, amount, terminal;
    } cases[] = {
        {"a.b@example.com", true, false, false, false},
        {"+441234567", false, true, false, false},
        {"10000", false, true, true, false},
        {"10001", false, true, false, false},
        {"12345678", false, true, false, true},
        {"0", false, true, false, false},
        {"4111111111111111", false, true, false, false},
        {"", false, false, false, false},
        {std::nullopt, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.value_or("(absent)")));
        EXPECT_EQ(TilloraUtils::isValidEmailAddress(c.text), c.email);
        EXPECT_EQ(TilloraUtils::isValidPhoneNumber(c.text), c.phone);
        EXPECT_EQ(TilloraUtils::isValidAmount(c.text), c.amount);
        EXPECT_EQ(TilloraUtils::isValidTerminalID(c.text), c.terminal);
        // These two are compared with the configuration's own checks, not with fixed answers, so
        // that both entry points stay in step.
        EXPECT_EQ(TilloraUtils::isValidReference(c.text), Utils::isValidReference(c.text));
        EXPECT_EQ(TilloraUtils::isValidTransactionKey(c.text), Utils::isValidTransactionKey(c.text));
    }
    // Fixed answers for the two delegated checks, since agreement alone would also hold if both
    // accepted everything. The refused key has 21 characters and the refused reference 51.
    EXPECT_TRUE(TilloraUtils::isValidTransactionKey("4111111111111111"));
    EXPECT_FALSE(TilloraUtils::isValidTransactionKey("123456789012345678901"));
    EXPECT_FALSE(TilloraUtils::isValidReference(std::string(51, 'r')));
}

}  // namespace
}  // namespace vendamo
