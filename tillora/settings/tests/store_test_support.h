#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tillora/config/store_services.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/tests/store_file_test_support.h"

namespace vendamo::testing {

// Merchant accounts whose "document" is "CARD=GBP,EUR;CASH=USD": a method, "=", its currencies.
class FakeMerchantAccounts : public TmsMerchantAccounts {
  public:
    static std::shared_ptr<TmsMerchantAccounts> parse(const std::string& text);
    std::map<std::string, CurrencyList> availableCurrencies() const override { return currencies_; }
    std::optional<Account> findMerchantAccountByPaymentMethodCurrencyAidPan(
        std::string_view method, const std::shared_ptr<CurrencyImpl>& currency, const OptionalText& aid,
        const OptionalText& pan) const override;

  private:
    std::map<std::string, CurrencyList> currencies_;
};

// The store opened with its configuration loaded, as every layer above the configuration meets it. Each
// test starts with fresh folders, no open store, no configuration and no installed services.
class StoreTest : public StoreFileTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the database with the password and loads the configuration.
    void openStore(const std::string& password = "correct horse");
    void closeStore();
};

}  // namespace vendamo::testing
