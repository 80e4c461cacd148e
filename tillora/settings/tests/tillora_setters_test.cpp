/*
 * Checks how the configuration setters of TilloraPropertiesImpl turn a text into stored fields, a
 * true or false result and an error code. Table rows and the timeout loop run setters on
 * default-made snapshots with no store opened, then read fields back through getters. The tests
 * built on StoreTest open the store first and cover outcomes that involve saved snapshots, service
 * hooks or the shared TilloraLocalProperties. That shared instance outlives a snapshot, so the
 * table fixture and the timeout test reset it before calling setters. In the store tests the order
 * of steps counts, since later expectations build on values left by earlier calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "tillora/config/initialisation_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/settings/tests/store_test_support.h"

using namespace vendamo;
using namespace vendamo::testing;

namespace {

using Impl = TilloraPropertiesImpl;
using Err = std::optional<vplatform::Error>;
using Setter = bool (Impl::*)(const OptionalText&, Err*);
using Probe = std::function<std::string(const Impl&)>;

// Keeps an absent text apart from an empty one, which the setters may treat differently: the SOAP
// user name is accepted as "" but refused with 6077 when absent.
std::string text(const OptionalText& t) { return t ? *t : "(absent)"; }
// Flattens the list in its stored order, so a changed order fails the comparison too. A missing
// list gives "(no list)" while a list with no entries gives "", so the two can't be confused.
std::string pairs(const std::optional<std::vector<ValuePair>>& list) {
    if (!list) return "(no list)";
    std::string out;
    for (const auto& p : *list) out += "[" + p.aid() + "=" + p.value() + "]";
    return out;
}

// One row of the table: a setter, the text handed to it and the outcome. A refused row may carry a
// probe as well, which then pins down what the failed call left in the snapshot.
struct Case {
    // Becomes part of the GoogleTest name through the generator at the end of the table, so it
    // must be unique among the rows and hold nothing but letters, digits and underscores.
    const char* name;
    Setter setter;
    // std::nullopt stands for a setting that is absent, which is a different input from "".
    std::optional<std::string> input;
    long code;    // 0: accepted
    Probe probe;  // what the snapshot holds afterwards
    // Compared with the probe's text, and not looked at when the probe is null; such rows leave it
    // "".
    std::string expected;
};

// Test names already carry the case's name; printing the case itself would dump its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Wraps a text getter as a probe. The rows using it show that texts are kept as typed ("12." stays
// "12."), that an empty maximum amount reads back as "-1", and that a refusal doesn't always mean
// nothing was written: "en,en" fails with 6068 yet leaves "en" as the language.
Probe str(const OptionalText& (Impl::*getter)() const) {
    return [getter](const Impl& p) { return text((p.*getter)()); };
}
// Probe for signed numbers, printed in decimal. For the request queue interval that is seconds:
// "5m" gives 5 * 60 = 300 and "2h" gives 2 * 3600 = 7200, while the refused "xm" leaves -1.
Probe num(const std::int64_t& (Impl::*getter)() const) {
    return [getter](const Impl& p) { return std::to_string((p.*getter)()); };
}
// Separate from num because a member pointer must match the getter's exact return type, here
// unsigned. The printed number is the sum of the bits, the first field being the lowest: "1,0,1,1"
// gives 1 + 4 + 8 = 13. The refused "1,0,1" leaves 3 rather than 1 + 4 = 5, so its bits were not
// stored.
Probe mask(const std::uint64_t& (Impl::*getter)() const) {
    return [getter](const Impl& p) { return std::to_string((p.*getter)()); };
}
// Shows the default limit and the per-AID list together, because one setter call fills both. This
// makes a partial write visible: "5000|A0000000031010" is refused with 6039 for its pair without a
// value, yet the 5000 before the bar is already stored.
Probe floorLimit() {
    return [](const Impl& p) { return text(p.defaultFloorLimit()) + " " + pairs(p.floorLimitSet()); };
}

// Flags of Impl are returned by const reference; adapt them to the plain form the probe takes.
#define FLAG(getter) [](const Impl& p) { return p.getter() ? std::string("YES") : std::string("NO"); }

// Setters work on a snapshot alone; a default-made one holds every default, so no store is needed.
class SetterTable : public ::testing::TestWithParam<Case> {
  protected:
    // Runs before each row, so a local property changed by an earlier test can't sway this one.
    void SetUp() override { TilloraLocalProperties::resetForTesting(); }
};

}  // namespace

// Runs a row's setter once and checks the result and the error together: success must leave the
// error unset, and a refusal must fill it with the domain and the row's code.
TEST_P(SetterTable, AcceptsOrRefusesWithItsCode) {
    const auto& c = GetParam();
    // Made anew for each row, so what one setter writes can't reach the next row and the rows may
    // run in any order.
    const auto snapshot = std::make_shared<Impl>();
    Err error;
    // The parentheses around the member access are needed, because a function call binds tighter
    // than the .* operator.
    const bool ok = ((*snapshot).*c.setter)(c.input, &error);
    if (c.code == 0) {
        EXPECT_TRUE(ok);
        EXPECT_FALSE(error);
    } else {
        EXPECT_FALSE(ok);
        // ASSERT rather than EXPECT, since the lines below dereference the error and must not run
        // when it is unset.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "Tillora");
        EXPECT_EQ(error->code, c.code);
        EXPECT_TRUE(error->userInfo.empty());
    }
    // Deliberately outside both branches, so refused rows are probed too. For example, "120,X"
    // fails with 6096 but the timeout must already read 120, whereas "82" as a country code fails
    // with 6002 and must leave the field absent.
    if (c.probe) {
        EXPECT_EQ(c.probe(*snapshot), c.expected);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Setters, SetterTable, ::testing::Values(
    Case{"cashY", &Impl::setCashSupportedConfigurationError, "Y", 0, FLAG(areCashTransactionsSupported), "YES"},
    Case{"cashN", &Impl::setCashSupportedConfigurationError, "N", 0, FLAG(areCashTransactionsSupported), "NO"},
    Case{"cashEmpty", &Impl::setCashSupportedConfigurationError, "", 0, FLAG(areCashTransactionsSupported), "NO"},
    Case{"cashLower", &Impl::setCashSupportedConfigurationError, "y", 6075, nullptr, ""},
    Case{"cashYES", &Impl::setCashSupportedConfigurationError, "YES", 6075, nullptr, ""},
    Case{"cash1", &Impl::setCashSupportedConfigurationError, "1", 6075, nullptr, ""},
    Case{"sigCheckEmpty", &Impl::setSignatureCheckRequiredConfigurationError, "", 0, FLAG(signatureCheckRequired), "YES"},
    Case{"offlineAuthsEmpty", &Impl::setOfflineAuthsSupportedConfigurationError, "", 0, FLAG(offlineAuthsSupported), "YES"},
    Case{"mobilePosEmpty", &Impl::setMobilePosConfigurationError, "", 0, FLAG(isMobilePos), "YES"},
    Case{"sigCaptureEmpty", &Impl::setSignatureCaptureSupportedConfigurationError, "", 0, FLAG(signatureCaptureSupported), "NO"},
    Case{"standaloneEmptyKeepsLinked", &Impl::setStandaloneRefundsSupportedConfigurationError, "", 0,
         [](const Impl& p) { return std::string(p.areStandaloneRefundsSupported() ? "S" : "-") + (p.areLinkedRefundsSupported() ? "L" : "-"); }, "--"},
    Case{"partialCompletion3", &Impl::setPartialApprovalsCompletionSupportConfigurationError, "3", 6091, nullptr, ""},
    Case{"partialCompletion2", &Impl::setPartialApprovalsCompletionSupportConfigurationError, "2", 0, FLAG(partialApprovalsAutoconfirmSupported), "YES"},
    Case{"deferredYanything", &Impl::setDeferredAuthsSupportedConfigurationError, "Y,anything", 0, FLAG(deferredAuthsSupported), "YES"},
    Case{"deferredYN", &Impl::setDeferredAuthsSupportedConfigurationError, "YN", 6101, nullptr, ""},
    Case{"floorLimitList", &Impl::setFloorLimitConfigurationError, "5000|A0000000031010,0|A0000000041010,2500", 0, floorLimit(),
         "5000 [A0000000031010=0][A0000000041010=2500]"},
    Case{"floorLimitDefaultOnly", &Impl::setFloorLimitConfigurationError, "5000", 0, floorLimit(), "5000 (no list)"},
    Case{"floorLimitPairWithoutValue", &Impl::setFloorLimitConfigurationError, "5000|A0000000031010", 6039, floorLimit(), "5000 (no list)"},
    Case{"floorLimitEmpty", &Impl::setFloorLimitConfigurationError, "", 6039, floorLimit(), "(absent) (no list)"},
    Case{"floorLimit13Digits", &Impl::setFloorLimitConfigurationError, "1234567890123", 6039, nullptr, ""},
    Case{"forceOnlineEmpty", &Impl::setForceOnlineConfigurationError, "", 0,
         [](const Impl& p) { return text(p.defaultForceOnline()) + " " + pairs(p.forceOnlineSet()); }, " (no list)"},
    Case{"forceOnline2", &Impl::setForceOnlineConfigurationError, "2", 6035, nullptr, ""},
    Case{"riskData18Hex", &Impl::setTerminalRiskManagementDataConfigurationError, "0123456789ABCDEF01", 6001, nullptr, ""},
    Case{"riskDataLowerHex", &Impl::setTerminalRiskManagementDataConfigurationError, "abcd", 6001, nullptr, ""},
    Case{"tacFourFields", &Impl::setICCTacSetConfigurationError, "A0000000031010,0096,DC4000A800,0010000000", 6029, nullptr, ""},
    Case{"tacOddAid", &Impl::setICCTacSetConfigurationError, "A000000003101,0096,DC4000A800,0010000000,DC4004F800", 6030, nullptr, ""},
    Case{"tacLowerDenial", &Impl::setICCTacSetConfigurationError, "A0000000031010,0096,DC4000A800,00100000ab,DC4004F800", 6033, nullptr, ""},
    Case{"tacEmpty", &Impl::setICCTacSetConfigurationError, "", 6029, nullptr, ""},
    Case{"languageEnEng", &Impl::setTerminalLanguageConfigurationError, "en,eng", 0, str(&Impl::terminalLanguage), "en"},
    Case{"languageEn", &Impl::setTerminalLanguageConfigurationError, "en", 6068, nullptr, ""},
    Case{"languageUpper", &Impl::setTerminalLanguageConfigurationError, "EN,eng", 6068, str(&Impl::terminalLanguage), "(absent)"},
    Case{"languageEnEn", &Impl::setTerminalLanguageConfigurationError, "en,en", 6068, str(&Impl::terminalLanguage), "en"},
    Case{"dialling353", &Impl::setInternationalDiallingCodeConfigurationError, "353,0", 0,
         [](const Impl& p) { return text(p.phoneNumberInternationalCallingCode()) + "/" + text(p.phoneNumberTrunkPrefix()); }, "353/0"},
    Case{"diallingEmptyPrefix", &Impl::setInternationalDiallingCodeConfigurationError, "1,", 0,
         [](const Impl& p) { return text(p.phoneNumberInternationalCallingCode()) + "/" + text(p.phoneNumberTrunkPrefix()); }, "1/"},
    Case{"diallingNoPrefix", &Impl::setInternationalDiallingCodeConfigurationError, "1", 6069, nullptr, ""},
    Case{"dialling8Digits", &Impl::setInternationalDiallingCodeConfigurationError, "12345678,0", 6069, nullptr, ""},
    Case{"smsSource0", &Impl::setReceiptSourceSmsConfigurationError, "0", 0, num(&Impl::receiptSourceSms), "0"},
    Case{"smsSourceEmpty", &Impl::setReceiptSourceSmsConfigurationError, "", 0, num(&Impl::receiptSourceSms), "1"},
    Case{"smsSource4", &Impl::setReceiptSourceSmsConfigurationError, "4", 6065, nullptr, ""},
    Case{"smsSource12", &Impl::setReceiptSourceSmsConfigurationError, "12", 6065, nullptr, ""},
    Case{"offline1", &Impl::setOfflineSupportConfigurationError, "1", 6079, nullptr, ""},
    Case{"offline2", &Impl::setOfflineSupportConfigurationError, "2", 0, FLAG(isOfflineProcessingSupported), "YES"},
    Case{"inputCapability", &Impl::setCardDataInputCapabilityConfigurationError, "1,0,1,1", 0, mask(&Impl::cardDataInputCapability), "13"},
    Case{"inputCapabilityThree", &Impl::setCardDataInputCapabilityConfigurationError, "1,0,1", 6088, mask(&Impl::cardDataInputCapability), "3"},
    Case{"inputCapabilityFive", &Impl::setCardDataInputCapabilityConfigurationError, "1,0,0,0,9", 0, mask(&Impl::cardDataInputCapability), "1"},
    Case{"inputCapabilityLetter", &Impl::setCardDataInputCapabilityConfigurationError, "1,x,0,0", 6088, nullptr, ""},
    Case{"floorLimitsZeros", &Impl::setFloorLimitsConfigurationError, "0,0,0,0", 0, num(&Impl::emvFloorLimit), "0"},
    Case{"floorLimitsMinusOne", &Impl::setFloorLimitsConfigurationError, "-1,5,6,7", 0,
         [](const Impl& p) { return std::to_string(p.emvFloorLimit()) + "," + std::to_string(p.magstripeFloorLimit()) + "," +
                                    std::to_string(p.contactlessEmvFloorLimit()) + "," + std::to_string(p.contactlessMagstripeFloorLimit()); },
         "-1,5,6,7"},
    Case{"floorLimitsThree", &Impl::setFloorLimitsConfigurationError, "0,0,0", 6080, nullptr, ""},
    Case{"floorLimitsFive", &Impl::setFloorLimitsConfigurationError, "0,0,0,0,0", 6080, nullptr, ""},
    Case{"floorLimitsBeyond32Bits", &Impl::setFloorLimitsConfigurationError, "0,0,0,99999999999", 6080, nullptr, ""},
    Case{"queueMin5m", &Impl::setRequestQueueMinimumTimeIntervalConfigurationError, "5m", 0, num(&Impl::requestQueueMinimumTimeInterval), "300"},
    Case{"queueMin2h", &Impl::setRequestQueueMinimumTimeIntervalConfigurationError, "2h", 0, num(&Impl::requestQueueMinimumTimeInterval), "7200"},
    Case{"queueMin1D", &Impl::setRequestQueueMinimumTimeIntervalConfigurationError, "1D", 0, num(&Impl::requestQueueMinimumTimeInterval), "86400"},
    Case{"queueMinEmpty", &Impl::setRequestQueueMinimumTimeIntervalConfigurationError, "", 0, num(&Impl::requestQueueMinimumTimeInterval), "60"},
    Case{"queueMinIgnored", &Impl::setRequestQueueMinimumTimeIntervalConfigurationError, "5m,ignored", 0, num(&Impl::requestQueueMinimumTimeInterval), "300"},
    Case{"queueMinBad", &Impl::setRequestQueueMinimumTimeIntervalConfigurationError, "xm", 6107, num(&Impl::requestQueueMinimumTimeInterval), "-1"},
    Case{"idle120N", &Impl::setPinPadConnectionTimeoutConfigurationError, "120,N", 0,
         [](const Impl& p) { return std::to_string(p.pinPadConnectionTimeOut()) + (p.pinPadConnectionTimeoutEnabled() ? "on" : "off"); }, "120off"},
    Case{"idle120", &Impl::setPinPadConnectionTimeoutConfigurationError, "120", 0,
         [](const Impl& p) { return std::to_string(p.pinPadConnectionTimeOut()) + (p.pinPadConnectionTimeoutEnabled() ? "on" : "off"); }, "120on"},
    Case{"idle120no", &Impl::setPinPadConnectionTimeoutConfigurationError, "120,no", 0,
         [](const Impl& p) { return std::to_string(p.pinPadConnectionTimeOut()) + (p.pinPadConnectionTimeoutEnabled() ? "on" : "off"); }, "120on"},
    Case{"idle120X", &Impl::setPinPadConnectionTimeoutConfigurationError, "120,X", 6096, num(&Impl::pinPadConnectionTimeOut), "120"},
    Case{"deferredPeriod0", &Impl::setDeferredAuthRequestPeriodConfigurationError, "0", 6102, nullptr, ""},
    Case{"deferredPeriodEmpty", &Impl::setDeferredAuthRequestPeriodConfigurationError, "", 0, num(&Impl::deferredAuthRequestPeriod), "86400"},
    Case{"opPinY5", &Impl::setOperatorPinRequiredForVerificationConfigurationError, "Y,5", 0,
         [](const Impl& p) { return std::string(p.isOperatorPinRequiredForVerification() ? "Y" : "N") + std::to_string(p.getOperatorPinForVerificationNumberOfRetries()); }, "Y5"},
    Case{"opPinN9", &Impl::setOperatorPinRequiredForVerificationConfigurationError, "N,9", 0,
         [](const Impl& p) { return std::string(p.isOperatorPinRequiredForVerification() ? "Y" : "N") + std::to_string(p.getOperatorPinForVerificationNumberOfRetries()); }, "N3"},
    Case{"opPinY", &Impl::setOperatorPinRequiredForVerificationConfigurationError, "Y", 6073, nullptr, ""},
    Case{"maxAmount1250", &Impl::setMaximumAmountConfigurationError, "12.50", 0, str(&Impl::maximumAmountText), "12.50"},
    Case{"maxAmount12dot", &Impl::setMaximumAmountConfigurationError, "12.", 0, str(&Impl::maximumAmountText), "12."},
    Case{"maxAmount12", &Impl::setMaximumAmountConfigurationError, "12", 0, str(&Impl::maximumAmountText), "12"},
    Case{"maxAmountDot5", &Impl::setMaximumAmountConfigurationError, ".5", 6086, nullptr, ""},
    Case{"maxAmountNegative", &Impl::setMaximumAmountConfigurationError, "-5", 6086, nullptr, ""},
    Case{"maxAmountComma", &Impl::setMaximumAmountConfigurationError, "1,5", 6086, nullptr, ""},
    Case{"maxAmountEmpty", &Impl::setMaximumAmountConfigurationError, "", 0, str(&Impl::maximumAmountText), "-1"},
    Case{"soapUserEmpty", &Impl::setSOAPUsernameConfigurationError, "", 0,
         [](const Impl& p) { return text(p.soapUsername()) + (p.transactionHistoryResetRequired() ? " reset" : ""); }, " reset"},
    Case{"soapUserAbsent", &Impl::setSOAPUsernameConfigurationError, std::nullopt, 6077, nullptr, ""},
    Case{"testTidSeven", &Impl::setTestVureDuduTerminalIdConfigurationError, "1234567", 7001, nullptr, ""},
    Case{"testTidInLiveMode", &Impl::setTestVureDuduTerminalIdConfigurationError, "12345678", 0,
         [](const Impl& p) { return text(p.testVureDuduTerminalId()) + (p.tmsUpdateRequired() ? " tms" : ""); }, "12345678"},
    Case{"countryCode", &Impl::setCountryCodeConfigurationError, "826", 0, str(&Impl::countryCode), "826"},
    Case{"countryCodeShort", &Impl::setCountryCodeConfigurationError, "82", 6002, str(&Impl::countryCode), "(absent)"},
    Case{"capabilitiesLower", &Impl::setTerminalCapabilitiesConfigurationError, "e0f8c8", 6011, nullptr, ""},
    Case{"capabilities", &Impl::setTerminalCapabilitiesConfigurationError, "E0F8C8", 0, str(&Impl::terminalCapabilities), "E0F8C8"},
    Case{"operatorPinEmpty", &Impl::setOperatorPinConfigurationError, "", 0, str(&Impl::operatorPin), ""},
    Case{"operatorPinAbsent", &Impl::setOperatorPinConfigurationError, std::nullopt, 0, str(&Impl::operatorPin), "(absent)"},
    Case{"serverTimeoutSign", &Impl::setServerTimeoutConfigurationError, "+30", 6008, num(&Impl::serverTimeout), "45"},
    Case{"usDebitMode", &Impl::setUSCommonDebitSelectionModeConfigurationError, "x", Impl::kErrorUSCommonDebitSelectionMode, nullptr, ""},
    Case{"p2peSupported", &Impl::setPciP2PESupportedConfigurationError, "Q", Impl::kErrorPciP2PESupported, nullptr, ""},
    Case{"p2peConfigEmpty", &Impl::setPciP2PEConfigConfigurationError, "", 0, str(&Impl::pciP2PEConfigurationString), ""}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });
// clang-format on

// TimeOut1 to TimeOut3 take one to four digits and store the text as given (an empty text too); each
// reports its own code and writes its own field only.
TEST(TimeOutSetters, OneToFourDigitsEachWithItsOwnCode) {
    using Getter = const OptionalText& (Impl::*)() const;
    // Ties a setter to the getter of the same field and to the code it reports, so that a setter
    // wired to the wrong field or code shows up.
    struct Field {
        const char* name;
        Setter set;
        Getter get;
        long code;
    };
    // The loops below use this array twice: to pick the setter under test, and to go through the
    // other fields that it must leave alone.
    const Field fields[] = {
        {"TimeOut1", &Impl::setTimeOut1ConfigurationError, &Impl::timeOut1, 6014},
        {"TimeOut2", &Impl::setTimeOut2ConfigurationError, &Impl::timeOut2, 6015},
        {"TimeOut3", &Impl::setTimeOut3ConfigurationError, &Impl::timeOut3, 6016},
    };
    // A text and whether it should be accepted; the verdict is the same for the three fields.
    struct Input {
        std::optional<std::string> text;
        bool accepted;
    };
    // The limit is on the number of digits and not on the value: "0030" passes with its leading
    // zeros, while "00000" is refused although it is only zero. Signs, spaces and a decimal point
    // are refused even when the length fits, and so is the last entry, whose two bytes lie outside
    // ASCII. An absent text counts as accepted.
    const Input inputs[] = {
        {"0", true},          {"7", true},      {"0030", true},   {"9999", true}, {"", true},
        {std::nullopt, true}, {"10000", false}, {"00000", false}, {"12a", false}, {"-1", false},
        {"+12", false},       {" 12", false},   {"12 ", false},   {"1.5", false}, {"\xD9\xA1", false},
    };
    // Once is enough here, since the expectations below read nothing but the snapshot and the
    // error.
    TilloraLocalProperties::resetForTesting();
    for (const auto& f : fields) {
        for (const auto& in : inputs) {
            // Adds the field and the input to any failure message, as the loops share the same
            // assertion lines. The angle brackets make leading and trailing spaces visible.
            SCOPED_TRACE(std::string(f.name) + " <" + text(in.text) + ">");
            // Must be created inside the inner loop. With a reused snapshot, a text accepted
            // earlier would still be stored, and the check that a refused text is not stored would
            // fail.
            const auto snapshot = std::make_shared<Impl>();
            Err error;
            const bool ok = ((*snapshot).*f.set)(in.text, &error);
            EXPECT_EQ(ok, in.accepted);
            if (in.accepted) {
                EXPECT_FALSE(error);
                // Compares optional with optional, so an absent input must read back as absent and
                // "" as a present, empty text.
                EXPECT_EQ(((*snapshot).*f.get)(), in.text);
            } else {
                ASSERT_TRUE(error);
                EXPECT_EQ(error->domain, "Tillora");
                EXPECT_EQ(error->code, f.code);
                EXPECT_FALSE(((*snapshot).*f.get)()) << "a refused text is not stored";
            }
            // Needed because the setters are so alike: one that also wrote a neighbour's field
            // would still pass the checks above.
            for (const auto& other : fields) {
                // Comparing addresses works because both loops take references into the same
                // array; copying the elements would break it.
                if (&other != &f) {
                    EXPECT_FALSE(((*snapshot).*other.get)()) << other.name << " written";
                }
            }
        }
    }
}

using SetterRules = StoreTest;

// Two credentials, two flags. A test terminal ID asks for a TMS update when the snapshot is in
// test mode, and a live password asks for a history reset in live mode. The table's
// testTidInLiveMode row holds the opposite case, where the ID is stored but no update is asked
// for.
TEST_F(SetterRules, CredentialChangeFlagsFollowTheActiveMode) {
    openStore();
    Err error;
    const auto test = Impl::init();
    test->setLiveMode(false);
    const auto fresh = Impl::init();
    fresh->setLiveMode(false);
    // The mode has to be saved, because the next snapshot from init() gets it from the store and
    // not from this object.
    ASSERT_TRUE(fresh->save(&error));
    const auto inTestMode = Impl::init();
    ASSERT_TRUE(inTestMode->setTestVureDuduTerminalIdConfigurationError(std::string("12345678"), &error));
    EXPECT_TRUE(inTestMode->tmsUpdateRequired());

    const auto live = Impl::init();
    live->setLiveMode(true);
    ASSERT_TRUE(live->setLiveWebMISPasswordConfigurationError(std::string("Passw0rd!"), &error));
    // Stores live mode and the password, which gives the next snapshot something to load.
    ASSERT_TRUE(live->save(&error));
    const auto again = Impl::init();
    ASSERT_TRUE(again->liveMode());
    // Establishes that the flag starts out false in the new snapshot, so the true below can come
    // only from the setter call between them.
    EXPECT_FALSE(again->transactionHistoryResetRequired());
    // The same password as the one saved above, and the flag is still raised: setting it is
    // enough, the value need not differ. The PIN pad name in the next test behaves differently.
    ASSERT_TRUE(again->setLiveWebMISPasswordConfigurationError(std::string("Passw0rd!"), &error));
    EXPECT_TRUE(again->transactionHistoryResetRequired());
}

// Follows the name through its outcomes in order: an exception before this test installs its hook,
// a refusal for a name not connected, a change with its side effects, and finally the stored name
// given again.
TEST_F(SetterRules, PinPadNameMustBeConnected) {
    openStore();
    const auto p = Impl::init();
    Err error;
    // At this point the setter throws instead of returning false, so a caller has to handle both
    // ways of failing.
    EXPECT_THROW(p->setPinpadNameConfigurationError(std::string("Orvik-1"), &error), InitialisationException);

    StoreServiceHooks hooks;
    // From here on exactly one PIN pad counts as connected, and the checks below rest on that
    // list.
    hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{"Orvik-1"}; };
    StoreServices::setHooks(hooks);
    EXPECT_FALSE(p->setPinpadNameConfigurationError(std::string("Orvik-2"), &error));
    EXPECT_EQ(error->code, 4006);
    // An empty name is no way to clear the setting; it is refused like an unknown one.
    EXPECT_FALSE(p->setPinpadNameConfigurationError(std::string(""), &error));

    // This and the next line put both values in the state opposite to the one expected later.
    // Without them the checks on the kernel version and on the PIN pad check could pass even if
    // the setter did nothing.
    p->setKernelVersionOnPinPad(std::string("1.0"));
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    ASSERT_TRUE(p->setPinpadNameConfigurationError(std::string("Orvik-1"), &error));
    EXPECT_TRUE(p->tmsUpdateRequired());
    // The version belonged to the previous PIN pad, so a new name drops it.
    EXPECT_FALSE(p->kernelVersionOnPinPad());
    // Written straight to the shared instance, before the snapshot is saved.
    EXPECT_TRUE(TilloraLocalProperties::sharedInstance().pinPadCheckRequired());

    // The stored name again changes nothing.
    ASSERT_TRUE(p->save(&error));
    // Loaded after the save, so the name is already stored when it is set again. The kernel
    // version is given a value first to show that it survives.
    const auto same = Impl::init();
    same->setKernelVersionOnPinPad(std::string("2.0"));
    ASSERT_TRUE(same->setPinpadNameConfigurationError(std::string("Orvik-1"), &error));
    EXPECT_FALSE(same->tmsUpdateRequired());
    EXPECT_EQ(same->kernelVersionOnPinPad(), "2.0");
}

// The two fields act as bits of one mode, the first worth 1 and the second worth 2: "1,0" gives 1,
// "0,1" gives 2 and "1,1" gives 1 + 2 = 3.
TEST_F(SetterRules, TippingSetsTheLocalMode) {
    openStore();
    const auto p = Impl::init();
    Err error;
    const struct {
        const char* text;
        int mode;
    } cases[] = {{"1,0", 1}, {"1,1", 3}, {"0,0", 0}, {"0,1", 2}};
    // The order matters at the end: "0,1" comes last and leaves mode 2, which the check after the
    // refused text relies on. The snapshot is reused, so "0,0" also proves that both bits are
    // cleared again after "1,1".
    for (const auto& c : cases) {
        ASSERT_TRUE(p->setTippingSupportedConfigurationError(std::string(c.text), &error)) << c.text;
        // Read from the shared instance without any save, so the setter takes effect there at
        // once.
        EXPECT_EQ(TilloraLocalProperties::sharedInstance().tippingEnabled(), c.mode) << c.text;
        EXPECT_EQ(p->isGratuitySupportAvailable(), c.mode) << c.text;
    }
    // Both fields are required. A lone "1" is refused and must leave the mode at 2, the value from
    // the loop's last case; had it been applied, the mode would be 1.
    EXPECT_FALSE(p->setTippingSupportedConfigurationError(std::string("1"), &error));
    EXPECT_EQ(error->code, 6094);
    EXPECT_EQ(TilloraLocalProperties::sharedInstance().tippingEnabled(), 2);
}

// Covers getters whose answer is worked out from the stored text or from other settings, so it can
// differ from what the setter accepted. One snapshot serves the whole test, and settings made
// early stay in force further down.
TEST_F(SetterRules, ComputedAnswersAndReceiptAddresses) {
    openStore();
    const auto p = Impl::init();
    Err error;
    // Splitting at the commas keeps the empty piece in the middle, so two addresses with a double
    // comma give three entries. Code that uses the list has to expect empty ones.
    p->setReceiptCopyToEmailAddresses(std::string("a@example.com,,b@example.com"));
    EXPECT_EQ(p->receiptCopyToEmailAddresses(),
              (std::vector<std::string>{"a@example.com", "", "b@example.com"}));
    p->setReceiptCopyToEmailAddresses(std::string(""));
    // An empty text gives no list at all, not a list with one empty entry.
    EXPECT_FALSE(p->receiptCopyToEmailAddresses());
    ASSERT_TRUE(p->setIsQuickRefundsSupportedConfigurationError(std::string("Y"), &error));
    // The setter accepts "Y", but that alone does not turn the answer to true.
    EXPECT_FALSE(p->isQuickRefundsSupported());
    ASSERT_TRUE(p->setUSCommonDebitSelectionModeConfigurationError(std::string("5"), &error));
    // "5" is accepted by the setter, yet the mode is reported as 0.
    EXPECT_EQ(p->USCommonDebitMode(), 0);
    // Empty credentials are accepted, which separates the two answers below: history counts as
    // supported, but not as set up.
    ASSERT_TRUE(p->setSOAPUsernameConfigurationError(std::string(""), &error));
    ASSERT_TRUE(p->setSOAPPasswordConfigurationError(std::string(""), &error));
    EXPECT_TRUE(p->isTransactionHistorySupported());
    EXPECT_FALSE(p->isTransactionHistorySetUp());
    // Unlike many settings in the table, this one has no default for an empty text and refuses it
    // with 6100.
    EXPECT_FALSE(p->setRkiKeyAvailableError(std::string(""), &error));
    EXPECT_EQ(error->code, 6100);
    // The part after the comma does not lead to a refusal. "Y" is stored as 1 and "N" as 2, so "N"
    // must not be tested for as zero.
    ASSERT_TRUE(p->setRkiKeyAvailableError(std::string("Y,x"), &error));
    EXPECT_EQ(p->getRkiKeyAvailable(), 1u);
    ASSERT_TRUE(p->setRkiKeyAvailableError(std::string("N"), &error));
    EXPECT_EQ(p->getRkiKeyAvailable(), 2u);
    // Additional constraint checks follow on-device tipping and no-CVM refunds.
    TilloraLocalProperties::sharedInstance().setTippingEnabled(1);
    // The ICC and swipe texts are joined so that one comparison covers both.
    EXPECT_EQ(p->additionalConstraintChecksIcc() + p->additionalConstraintChecksSwipe(), "31");
    // Turning no-CVM refunds off changes the joined text from "31" to "21" while tipping stays at
    // 1.
    ASSERT_TRUE(p->setNoCvmRefundsSupportedConfigurationError(std::string("N"), &error));
    EXPECT_EQ(p->additionalConstraintChecksIcc() + p->additionalConstraintChecksSwipe(), "21");
    TilloraLocalProperties::sharedInstance().setTippingEnabled(0);
    // No-CVM refunds are still "N" from the step above, so the change from "21" to "00" comes from
    // tipping alone.
    EXPECT_EQ(p->additionalConstraintChecksIcc() + p->additionalConstraintChecksSwipe(), "00");
}
