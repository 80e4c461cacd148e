#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/scoped_test_paths.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_properties_impl.h"

namespace vendamo::testing {

using Row = std::vector<std::optional<std::string>>;

// A connection of the test's own, outside the store, to build fixtures and to look at files.
class RawDatabase {
  public:
    explicit RawDatabase(const std::filesystem::path& path,
                         const std::optional<std::string>& key = std::nullopt);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Runs every statement of the text; false with the message kept when one fails.
    bool exec(const std::string& sql);
    // Rows of one query; nullopt when it cannot run (for example, a wrong key).
    std::optional<std::vector<Row>> query(const std::string& sql);
    std::string lastError() const { return lastError_; }

  private:
    Database* db_ = nullptr;
    std::string lastError_;
};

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

// Each test starts with fresh folders, no open store and no installed services.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the database with the password and loads the configuration.
    void openStore(const std::string& password = "correct horse");
    void closeStore();
    std::filesystem::path encryptedPath() const;

    std::unique_ptr<vplatform::ScopedTestPaths> paths_;
};

}  // namespace vendamo::testing
