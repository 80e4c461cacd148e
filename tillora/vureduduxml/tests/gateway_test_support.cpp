/*
 * Sets up and takes down a store that talks to a local gateway emulator, and gives tests helpers
 * to change its configuration, build a stored offline sale and switch on reliability mode. SetUp
 * starts the emulator first, because the settings need its address and certificate, then installs
 * the hooks, opens the store and saves a first configuration through configure. The gateway
 * settings, hooks and client options are set through static calls, not held by the fixture.
 */
#include "tillora/vureduduxml/tests/gateway_test_support.h"

#include "tillora/vureduduxml/cex_client.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo::testing {

void GatewayTest::SetUp() {
    StoreTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
    ASSERT_TRUE(gateway_.start());
    VureDuduGatewaySettings settings;
    settings.caPem = gateway_.caPem();
    settings.liveTestEndpoint = gateway_.requestUrl();
    // The same server under its own path, which keeps test-mode requests apart from live ones.
    settings.testTestEndpoint = gateway_.https().url("/test-mode/generic.cex");
    VureDuduGatewaySettings::set(settings);
    CEXClient::resetConfigOptionsForTesting();
    StoreServiceHooks hooks;
    hooks.buildMerchantAccounts = &FakeMerchantAccounts::parse;
    hooks.pairedAndConnectedPinPads = [] {
        return std::vector<std::string>{"Orvik-1", "Orvik-7", "Thyron-MPT 1"};
    };
    StoreServices::setHooks(hooks);
    openStore();
    configure([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setMerchantAccountsConfigurationError(std::string("CARD=GBP"), &error));
    });
}

void GatewayTest::TearDown() {
    // The client goes first: its closed connections let the emulator stop at once, where an idle
    // kept-alive one holds the stop for the server's whole keep-alive time-out.
    CEXClient::resetConfigOptionsForTesting();
    VureDuduGatewaySettings::resetForTesting();
    gateway_.stop();
    StoreTest::TearDown();
}

std::shared_ptr<TilloraPropertiesImpl> GatewayTest::configure(
    const std::function<void(TilloraPropertiesImpl&)>& change) const {
    // The change is applied after the defaults, so it can override the address, terminal id and
    // key set here. The currency comes after the change because it depends on whether merchant
    // accounts are then present; if they are, it replaces a currency the change has set.
    auto snapshot = TilloraPropertiesImpl::init();
    std::optional<vplatform::Error> error;
    snapshot->setServerUrl(gateway_.requestUrl());
    EXPECT_TRUE(snapshot->setLiveVureDuduTerminalIdConfigurationError(std::string("22000001"), &error));
    EXPECT_TRUE(snapshot->setLiveTransactionKeyConfigurationError(std::string("SecretKey"), &error));
    if (change) change(*snapshot);
    // The merchant accounts offer GBP, with the numeric code 999.
    if (snapshot->merchantAccountsString()) {
        EXPECT_TRUE(snapshot->setCurrencyConfigurationError(
            std::make_shared<CurrencyImpl>("999", "GBP", 2, "GBP"), &error));
    }
    EXPECT_TRUE(snapshot->saveInternalPropertiesSavePublic(&error, true)) << (error ? error->code : 0);
    // Read again after saving, so the caller sees what was stored and not the edited object.
    return TilloraPropertiesImpl::init();
}

std::string GatewayTest::offlineSaleDocument(const std::string& reference, const std::string& amount) {
    std::optional<vplatform::Error> error;
    // Built from the saved configuration, so a test that needs other settings must call configure
    // first. The long method name lists the arguments in order: here amount type 0, gratuity "0",
    // no masked track 2, offline code "12345" and interface type 2.
    const std::string xml =
        VureDuduXml(TilloraPropertiesImpl::init())
            .generateAuthRequestXMLWithRequestTypeAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
                CEXRequestTypeOffline, amount, 0, std::string("0"), reference,
                std::string(";4761730000000011=25122010000000000000?"), std::nullopt, std::string("12345"), 2,
                {}, {}, false, &error);
    EXPECT_FALSE(error) << (error ? error->code : 0);
    return xml;
}

void GatewayTest::reliabilityMode(bool polled) {
    // The setter's result is false on success. A failed ASSERT leaves only this helper, not the
    // calling test. Call it after SetUp, which resets these options; TearDown resets them again
    // for the next test.
    ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsReliablityMode, true));
    ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsTransferMode, polled));
    ASSERT_FALSE(
        CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsTransferModePullIntervalTimeout, 1000));
    ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationHeadTimeout, 1000));
    ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationPostTimeout, 1000));
}

}  // namespace vendamo::testing
