/*
 * Puts the settings store on top of the real document parsers and scheduling state, with an
 * encrypted database file beneath, and follows a value from its setter through saving to a later
 * read. The fixture installs the services, opens the store and then initialises the scheduling
 * state, whose table lies in the same file. One test offers good and bad documents and rebuilds
 * them from a new snapshot. The other saves a changed terminal identifier and follows the mark
 * this leaves, first in memory and then in the raw table.
 */
#include "tillora/services/terminal_management_services.h"

#include <gtest/gtest.h>

#include "../../settings/tests/store_test_support.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

using testing::RawDatabase;

// The two accounts differ in scheme and currency, so a lookup can tell them apart: a GBP card must
// find M-1, and USD from M-2 must be the one currency under PaymentMethod.Cash.
const char* const kAccounts =
    "<MerchantAccounts><MerchantAccount><Merchant number='M-1' category-code='5411'>Shop</Merchant>"
    "<Acquirer id='acq-1'>A</Acquirer><CardScheme id='1'/><Currency char-code='GBP' exponent='2'/>"
    "</MerchantAccount><MerchantAccount><Merchant number='M-2'>Cash</Merchant><CardScheme id='9401'/>"
    "<Currency char-code='USD' exponent='2'/></MerchantAccount></MerchantAccounts>";
// The tag and its value are in capitals here, while the lookup below asks for 0x9f33 and expects
// e0f8c8, which shows that case is folded on both sides.
const char* const kTerminal =
    "<T><Config type='EMV' interface='contact'><Application name='v' aid='A0000000031010'>"
    "<Tag id='0x9F33'>E0F8C8</Tag></Application></Config></T>";
const char* const kP2PE =
    "<C><PciP2PEConfig device='Orvik' model='M010'><SerialNumber>SN</SerialNumber>"
    "</PciP2PEConfig></C>";

// The configuration store on the real terminal-management classes, over a real SQLCipher file.
class StoreOnRealServicesTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        installTerminalManagementServices();
        openStore();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(TmsUpdateProperty::initialise(&error));
    }
    // Undoes SetUp in reverse: the scheduling state is disposed of before the base class tears
    // down the store beneath it.
    void TearDown() override {
        TmsUpdateProperty::dispose();
        StoreTest::TearDown();
    }
};

TEST_F(StoreOnRealServicesTest, DocumentsParseAndBadTextKeepsThePreviousOne) {
    auto props = TilloraPropertiesImpl::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(props->setMerchantAccountsConfigurationError(std::string(kAccounts), &error));
    ASSERT_TRUE(props->setTerminalConfigurationConfigurationError(std::string(kTerminal), &error));
    ASSERT_TRUE(props->setPciP2PEConfigConfigurationError(std::string(kP2PE), &error));

    struct Bad {
        const char* what;
        bool (TilloraPropertiesImpl::*set)(const OptionalText&, TilloraPropertiesImpl::Error*);
        long code;
    };
    // All three setters get the same unclosed text, so the code alone tells which document was
    // refused.
    for (const Bad& b :
         {Bad{"accounts", &TilloraPropertiesImpl::setMerchantAccountsConfigurationError, 6092},
          Bad{"terminal", &TilloraPropertiesImpl::setTerminalConfigurationConfigurationError, 6095},
          Bad{"p2pe", &TilloraPropertiesImpl::setPciP2PEConfigConfigurationError, 6112}}) {
        SCOPED_TRACE(b.what);
        // Without the reset, an error from the previous round would satisfy the check that this
        // setter reported one.
        error.reset();
        EXPECT_FALSE(((*props).*b.set)(std::string("<unclosed>"), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, b.code);
    }
    // The refused texts came last, so what is saved here and read back below proves that a failed
    // parse leaves the earlier document in place.
    ASSERT_TRUE(props->saveInternalPropertiesSavePublic(&error, true)) << (error ? error->code : 0);

    // A fresh snapshot of the saved store rebuilds each document from its stored text.
    const auto fresh = TilloraPropertiesImpl::init();
    const auto accounts = fresh->merchantAccounts();
    ASSERT_TRUE(accounts);
    const auto gbp = std::make_shared<CurrencyImpl>("826", "GBP", 2, "L");
    const auto card = accounts->findMerchantAccountByPaymentMethodCurrencyAidPan(
        kTLRPaymentMethodCard, gbp, std::string("A0000000031010"), {});
    ASSERT_TRUE(card);
    EXPECT_EQ(card->merchantIdentifier, "M-1");
    EXPECT_EQ(card->acquirerGuid, "acq-1");
    const auto currencies = fresh->availableCurrencies();
    ASSERT_TRUE(currencies);
    ASSERT_EQ(currencies->at("PaymentMethod.Cash").size(), 1u);
    EXPECT_EQ(currencies->at("PaymentMethod.Cash")[0]->charCode(), "USD");
    ASSERT_TRUE(fresh->terminalConfiguration());
    EXPECT_EQ(fresh->terminalConfiguration()->getTagValueForIdentifierWithTagIdMatchRid(
                  std::string("A0000000031010"), "0x9f33", false),
              "e0f8c8");
    ASSERT_TRUE(fresh->pciP2PEConfig());
    EXPECT_EQ(fresh->pciP2PEConfig()->getDeviceWhitelistModel("Orvik", "M010"),
              std::optional<std::vector<std::string>>({"SN"}));
}

TEST_F(StoreOnRealServicesTest, SavingAChangedTerminalIdMarksAFullUpdateInTheSchedulingState) {
    // With no state stored the terminal counts as disabled, so the later true must come from the
    // saved 1|1|1.
    EXPECT_FALSE(TilloraPropertiesImpl::init()->isTerminalEnabled());
    auto state = TmsUpdateProperty::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(state.setTerminalStateConfigurationError(std::string("1|1|1"), &error));
    ASSERT_TRUE(state.setApplicationStateConfigurationError(std::string("0"), &error));
    ASSERT_TRUE(state.save(&error));
    EXPECT_TRUE(TilloraPropertiesImpl::init()->isTerminalEnabled());
    EXPECT_TRUE(TilloraPropertiesImpl::init()->isApplicationUpdateRequired());

    // Saving the states has not set the mark, so the true below can be put down to the changed
    // identifier.
    EXPECT_FALSE(TmsUpdateProperty::init().isFullConfigUpdateRequired());
    auto props = TilloraPropertiesImpl::init();
    ASSERT_TRUE(props->setLiveVureDuduTerminalIdConfigurationError(std::string("12345678"), &error));
    ASSERT_TRUE(props->saveInternalPropertiesSavePublic(&error, true)) << (error ? error->code : 0);
    EXPECT_TRUE(TmsUpdateProperty::init().isFullConfigUpdateRequired());
    // The mark reached the file, not only the class-wide instance.
    closeStore();
    RawDatabase db(encryptedPath(), "correct horse");
    const auto rows = db.query("SELECT value FROM tms_properties WHERE name='requireFullConfigUpdate';");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0], "1");
}

}  // namespace
}  // namespace vendamo
