/*
 * Supplies tests with merchant accounts built from a one-line text and with a fixture that ties
 * the configuration to the store's life. The configuration is loaded after the store opens and
 * disposed before it closes.
 */
#include "tillora/settings/tests/store_test_support.h"

namespace vendamo::testing {

// "CARD=GBP,EUR;CASH=USD" gives GBP and EUR under the card key and USD under the cash key; a name
// other than CARD or CASH lands under cheque. One method without "=" makes the whole text fail
// with null.
std::shared_ptr<TmsMerchantAccounts> FakeMerchantAccounts::parse(const std::string& text) {
    if (text.find('=') == std::string::npos) return nullptr;
    auto accounts = std::make_shared<FakeMerchantAccounts>();
    for (const auto& method : SQLiteHelper::createStringArrayFromStringSeparator(text, ";")) {
        const auto eq = method.find('=');
        if (eq == std::string::npos) return nullptr;
        const std::string name = method.substr(0, eq);
        const std::string key = name == "CARD"   ? "PaymentMethod.Card"
                                : name == "CASH" ? "PaymentMethod.Cash"
                                                 : "PaymentMethod.Cheque";
        for (const auto& code :
             SQLiteHelper::createStringArrayFromStringSeparator(method.substr(eq + 1), ","))
            accounts->currencies_[key].push_back(std::make_shared<CurrencyImpl>("999", code, 2, code));
    }
    return accounts;
}

// The method argument is ignored. GBP with AID "A1" and no PAN gives "MID-GBP-A1-nopan".
std::optional<TmsMerchantAccounts::Account>
FakeMerchantAccounts::findMerchantAccountByPaymentMethodCurrencyAidPan(
    std::string_view, const std::shared_ptr<CurrencyImpl>& currency, const OptionalText& aid,
    const OptionalText& pan) const {
    // One account per currency; the identifiers say which inputs reached the lookup.
    Account account;
    account.merchantIdentifier = "MID-" + (currency ? currency->charCode() : std::string("none")) + "-" +
                                 aid.value_or("noaid") + "-" + pan.value_or("nopan");
    account.merchantCategoryCode = "5999";
    account.acquirerGuid = "ACQ-" + (currency ? currency->charCode() : std::string("none"));
    return account;
}

void StoreTest::SetUp() {
    StoreFileTest::SetUp();
    // The stored requests' live mode is the configuration's, read through the source it installs.
    SQLiteHelper::setLiveModeSource({});
}

void StoreTest::TearDown() {
    TilloraPropertiesImpl::dispose();
    StoreFileTest::TearDown();
}

void StoreTest::openStore(const std::string& password) {
    StoreFileTest::openStore(password);
    // A fatal assertion in the base method leaves just that method, so without this check the
    // configuration would be loaded from a store that did not open.
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(TilloraPropertiesImpl::initialise(&error)) << (error ? error->code : 0);
}

void StoreTest::closeStore() {
    TilloraPropertiesImpl::dispose();
    StoreFileTest::closeStore();
}

}  // namespace vendamo::testing
