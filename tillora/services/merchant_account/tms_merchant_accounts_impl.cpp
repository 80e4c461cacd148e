#include "tillora/services/merchant_account/tms_merchant_accounts_impl.h"

#include "tillora/config/utils.h"

namespace vendamo {
namespace {

struct SchemeCount {
    bool cash = false;
    bool cheque = false;
    std::size_t entries = 0;
    std::size_t pseudoEntries = 0;  // Cash and Cheque entries, each counted
    std::size_t pseudoKinds() const { return (cash ? 1 : 0) + (cheque ? 1 : 0); }
    bool takesCards() const { return entries > pseudoKinds(); }
};

SchemeCount countSchemes(const TmsMerchantAccount& account) {
    SchemeCount c;
    const auto cash = CCCardSchemeID::Cash();
    const auto cheque = CCCardSchemeID::Cheque();
    for (const auto& s : account.merchantCardSchemes()) {
        ++c.entries;
        if (s.cardSchemeId() == cash) {
            c.cash = true;
            ++c.pseudoEntries;
        } else if (s.cardSchemeId() == cheque) {
            c.cheque = true;
            ++c.pseudoEntries;
        }
    }
    return c;
}

}  // namespace

std::shared_ptr<TmsMerchantAccountsImpl> TmsMerchantAccountsImpl::buildInstance(const std::string& text,
                                                                                std::size_t chunkSize) {
    // Parsed on the caller's thread: the caller may itself run on the fixed-size global queue.
    auto accounts = std::make_shared<TmsMerchantAccountsImpl>();
    MerchantAccountXmlParser parser(text);
    parser.setDelegate(accounts);
    parser.parse(chunkSize);
    return accounts->success_ ? accounts : nullptr;
}

void TmsMerchantAccountsImpl::parserFinishedParsingAccount(MerchantAccountXmlParser&, AccountPtr account) {
    merchantAccounts_.push_back(std::move(account));
}

bool TmsMerchantAccountsImpl::isMerchantAccountValidForPaymentMethodMerchantAccount(
    std::string_view paymentMethod, const TmsMerchantAccount* account) {
    if (!account || account->merchantCardSchemes().empty()) return false;
    const auto count = countSchemes(*account);
    if (paymentMethod == kTLRPaymentMethodCash) return count.cash;
    if (paymentMethod == kTLRPaymentMethodCheque) return count.cheque;
    if (paymentMethod == kTLRPaymentMethodCard) return count.takesCards();
    return false;
}

std::map<std::string, TmsMerchantAccounts::CurrencyList> TmsMerchantAccountsImpl::availableCurrencies()
    const {
    std::map<std::string, std::shared_ptr<CurrencyImpl>> card, cash, cheque;
    const auto put = [](auto& into, const TmsMerchantAccount& account) {
        for (const auto& currency : account.merchantCurrencies()) {
            if (currency && !currency->charCode().empty()) into[currency->charCode()] = currency;
        }
    };
    for (const auto& account : merchantAccounts_) {
        if (account->merchantCardSchemes().empty() || account->merchantCurrencies().empty()) continue;
        const auto count = countSchemes(*account);
        if (count.cash) put(cash, *account);
        if (count.cheque) put(cheque, *account);
        if (count.takesCards()) put(card, *account);
    }
    const auto values = [](const auto& map) {
        CurrencyList list;
        for (const auto& [code, currency] : map) list.push_back(currency);
        return list;
    };
    return {{std::string(kTLRPaymentMethodCard), values(card)},
            {std::string(kTLRPaymentMethodCash), values(cash)},
            {std::string(kTLRPaymentMethodCheque), values(cheque)}};
}

TmsMerchantAccountsImpl::AccountPtr TmsMerchantAccountsImpl::findMerchantAccountByPaymentMethod(
    std::string_view paymentMethod, const std::shared_ptr<CurrencyImpl>& currency, const OptionalText& aid,
    const OptionalText& pan) const {
    if (merchantAccounts_.size() == 1) return merchantAccounts_.front();
    const bool card = paymentMethod == kTLRPaymentMethodCard;
    const bool cashOrCheque =
        paymentMethod == kTLRPaymentMethodCash || paymentMethod == kTLRPaymentMethodCheque;
    for (const auto& account : merchantAccounts_) {
        if (!isMerchantAccountValidForPaymentMethodMerchantAccount(paymentMethod, account.get())) continue;
        bool candidate = cashOrCheque;
        if (card) {
            if (aid && !aid->empty() && account->hasCardSchemeForAID(aid)) {
                candidate = true;
            } else if (pan && pan->size() >= 7 && pan->rfind("******", 0) != 0 &&
                       account->hasCardSchemeForIin(pan->substr(0, 6))) {
                candidate = true;
            }
        }
        if (!candidate || !currency) continue;
        if (Utils::findCurrencyCurrencies(std::string_view(currency->charCode()),
                                          account->merchantCurrencies())) {
            return account;
        }
    }
    return findFirstMatchMerchantAccountForPaymentMethod(paymentMethod);
}

TmsMerchantAccountsImpl::AccountPtr TmsMerchantAccountsImpl::findFirstMatchMerchantAccountForPaymentMethod(
    std::string_view paymentMethod) const {
    if (merchantAccounts_.empty()) return nullptr;
    AccountPtr preferred;
    if (paymentMethod == kTLRPaymentMethodCard) {
        preferred = findBestMatchMerchantAccountForCardPaymentMethod();
    } else if (paymentMethod == kTLRPaymentMethodCash) {
        preferred = findMerchantAccountForCardScheme(CCCardSchemeID::Cash());
    } else if (paymentMethod == kTLRPaymentMethodCheque) {
        preferred = findMerchantAccountForCardScheme(CCCardSchemeID::Cheque());
    }
    return preferred ? preferred : merchantAccounts_.front();
}

TmsMerchantAccountsImpl::AccountPtr TmsMerchantAccountsImpl::findMerchantAccountForCardScheme(
    const CCCardSchemeID::Ptr& scheme) const {
    for (const auto& account : merchantAccounts_) {
        if (account->hasCardScheme(scheme)) return account;
    }
    return nullptr;
}

TmsMerchantAccountsImpl::AccountPtr
TmsMerchantAccountsImpl::findBestMatchMerchantAccountForCardPaymentMethod() const {
    for (const auto& account : merchantAccounts_) {
        if (account->hasCardScheme(CCCardSchemeID::MasterCard()) ||
            account->hasCardScheme(CCCardSchemeID::Visa())) {
            return account;
        }
    }
    for (const auto& account : merchantAccounts_) {
        const auto count = countSchemes(*account);
        if (count.entries > count.pseudoEntries) return account;
    }
    return nullptr;
}

std::optional<TmsMerchantAccounts::Account>
TmsMerchantAccountsImpl::findMerchantAccountByPaymentMethodCurrencyAidPan(
    std::string_view paymentMethod, const std::shared_ptr<CurrencyImpl>& currency, const OptionalText& aid,
    const OptionalText& pan) const {
    const auto found = findMerchantAccountByPaymentMethod(paymentMethod, currency, aid, pan);
    if (!found) return std::nullopt;
    Account account;
    if (const auto& m = found->merchantDetails()) {
        account.merchantIdentifier = m->merchantIdentifier();
        account.merchantCategoryCode = m->merchantCategoryCode();
    }
    if (const auto& a = found->acquirerDetails()) account.acquirerGuid = a->acquirerGuid();
    return account;
}

}  // namespace vendamo
