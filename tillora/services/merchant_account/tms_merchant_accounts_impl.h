#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/config/store_services.h"
#include "tillora/services/merchant_account/merchant_account_xml_parser.h"
#include "tillora/services/merchant_account/tms_merchant_account.h"

namespace vendamo {

// The parsed merchant-accounts document: the currencies per payment method and the account of a
// transaction. Built once per document text and only read afterwards, from any thread.
class TmsMerchantAccountsImpl : public TmsMerchantAccounts,
                                public MerchantAccountXmlParserDelegate,
                                public std::enable_shared_from_this<TmsMerchantAccountsImpl> {
  public:
    using AccountPtr = std::shared_ptr<TmsMerchantAccount>;

    // Parses on the caller's thread; null when the text does not parse. `chunkSize` as the parser's.
    static std::shared_ptr<TmsMerchantAccountsImpl> buildInstance(const std::string& text,
                                                                  std::size_t chunkSize = 0);

    std::map<std::string, CurrencyList> availableCurrencies() const override;
    std::optional<Account> findMerchantAccountByPaymentMethodCurrencyAidPan(
        std::string_view paymentMethod, const std::shared_ptr<CurrencyImpl>& currency,
        const OptionalText& aid, const OptionalText& pan) const override;

    AccountPtr findMerchantAccountByPaymentMethod(std::string_view paymentMethod,
                                                  const std::shared_ptr<CurrencyImpl>& currency,
                                                  const OptionalText& aid, const OptionalText& pan) const;
    static bool isMerchantAccountValidForPaymentMethodMerchantAccount(std::string_view paymentMethod,
                                                                      const TmsMerchantAccount* account);
    AccountPtr findFirstMatchMerchantAccountForPaymentMethod(std::string_view paymentMethod) const;
    AccountPtr findMerchantAccountForCardScheme(const CCCardSchemeID::Ptr& scheme) const;
    AccountPtr findBestMatchMerchantAccountForCardPaymentMethod() const;

    bool success() const { return success_; }
    const std::vector<AccountPtr>& merchantAccounts() const { return merchantAccounts_; }

    void parserFinishedParsingAccount(MerchantAccountXmlParser& parser, AccountPtr account) override;
    void parserFiniedParsingSuccessfully(bool success) override { success_ = success; }

  private:
    bool success_ = false;
    std::vector<AccountPtr> merchantAccounts_;
};

}  // namespace vendamo
