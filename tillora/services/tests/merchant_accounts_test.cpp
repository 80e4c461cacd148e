/*
 * Exercises parsing of a merchant-accounts XML document and the choice of one account for a
 * payment method, currency, application id (AID) and card number. The helpers write small
 * documents as text and hand them to buildInstance, so the selection and currency tests depend on
 * the same parser that the first tests check. Results are compared by merchant number, which the
 * helper also uses to form the account's other merchant fields. The order of accounts in a
 * document matters, because a fallback takes the first one that fits and a later currency can
 * replace an earlier one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tillora/services/merchant_account/tms_merchant_accounts_impl.h"

namespace vendamo {
namespace {

using Accounts = std::shared_ptr<TmsMerchantAccountsImpl>;

// The numeric code 999 and the symbol $ differ on purpose from the 1 and # that account() writes.
// A case that still finds its account by currency therefore shows that the character code decides
// the match.
std::shared_ptr<CurrencyImpl> currency(const std::string& code) {
    return std::make_shared<CurrencyImpl>("999", code, 2, "$");
}

// Builds one account element with a Merchant, then its schemes, then its currencies. Values go
// into the XML without escaping, so pass plain text only. The number 111, for example, gives the
// id g-111 and the name M111.
std::string account(const std::string& number, const std::vector<int>& schemes,
                    const std::vector<std::string>& currencies, const std::string& symbol = "#") {
    std::string xml = "<MerchantAccount><Merchant id=\"g-" + number + "\" number=\"" + number +
                      "\" category-code=\"5999\">M" + number + "</Merchant>";
    for (const int s : schemes)
        xml += "<CardScheme id=\"" + std::to_string(s) + "\" type=\"3\">s</CardScheme>";
    for (const auto& c : currencies) {
        xml +=
            "<Currency numeric-code=\"1\" char-code=\"" + c + "\" exponent=\"2\" symbol=\"" + symbol + "\"/>";
    }
    return xml + "</MerchantAccount>";
}

// Uses EXPECT, not ASSERT, because a function that returns a value can't contain a fatal gtest
// assertion. A failed parse therefore comes back as null, and a caller that dereferences the
// result should assert it first.
Accounts build(const std::vector<std::string>& accounts) {
    std::string xml = "<MerchantAccounts>";
    for (const auto& a : accounts) xml += a;
    auto built = TmsMerchantAccountsImpl::buildInstance(xml + "</MerchantAccounts>");
    EXPECT_TRUE(built);
    return built;
}

// Keeps two failures apart: "none" means that no account was chosen, "?" that the chosen one has
// no number. The details are read without a check, so use it just for accounts made by account(),
// which writes a Merchant element each time.
std::string numberOf(const TmsMerchantAccountsImpl::AccountPtr& a) {
    if (!a) return "none";
    return a->merchantDetails()->merchantIdentifier().value_or("?");
}

// An indented document: texts run from the previous end tag, so names keep the line break and
// indentation before their start tag; attributes are those of the last start tag.
const char* const kDocument = R"(<?xml version="1.0"?>
<MerchantAccounts>
  <CardScheme id="1">dropped before any account</CardScheme>
  <MerchantAccount>
    <Merchant id="m-1" ref="R1" number="1234567890" alternative-number="A1" category-code="5411">Shop &amp; Co</Merchant>
    <Acquirer id="acq-guid" code="AC">Big Acquirer</Acquirer>
    <Provider id="prov-guid">Provider One</Provider>
    <CardScheme id="1" type="7">Visa</CardScheme>
    <CardScheme id="77777" type="1">Unknown</CardScheme>
    <TransactionType id="12">Sale</TransactionType>
    <Currency numeric-code="826" char-code="GBP" exponent="2" symbol="&#163;"/>
  </MerchantAccount>
  <MerchantAccount>
    <Unknown/>
  </MerchantAccount>
</MerchantAccounts>)";

TEST(MerchantAccountsDocument, FieldsAndTextRulesAreTheSameWhateverTheChunkSize) {
    // Small chunks cut tags and the entities &amp; and &#163; in the middle, so text has to be
    // collected across chunk borders. With a size of 64 the document still needs several chunks.
    for (const std::size_t chunk : {0u, 1u, 2u, 5u, 13u, 64u}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const auto accounts = TmsMerchantAccountsImpl::buildInstance(kDocument, chunk);
        ASSERT_TRUE(accounts);
        EXPECT_TRUE(accounts->success());
        ASSERT_EQ(accounts->merchantAccounts().size(), 2u);
        const auto& a = *accounts->merchantAccounts()[0];
        // The document reports success while the account inside it reports false, even though its
        // parts were read. Don't take the account's flag as a sign that its details are present.
        EXPECT_FALSE(a.success());
        ASSERT_TRUE(a.merchantDetails());
        // The run since </CardScheme> spans the <MerchantAccount> start tag.
        EXPECT_EQ(a.merchantDetails()->merchantName(), "\n  \n    Shop & Co");
        EXPECT_EQ(a.merchantDetails()->merchantGuid(), "m-1");
        EXPECT_EQ(a.merchantDetails()->merchantReferrance(), "R1");
        EXPECT_EQ(a.merchantDetails()->merchantIdentifier(), "1234567890");
        EXPECT_EQ(a.merchantDetails()->merchantIdentifierAlt(), "A1");
        EXPECT_EQ(a.merchantDetails()->merchantCategoryCode(), "5411");
        ASSERT_TRUE(a.acquirerDetails());
        // The text run starts again at </Merchant>, so one line break and four spaces come before
        // this name. The merchant name above has two breaks because its run began before the
        // account's own start tag.
        EXPECT_EQ(a.acquirerDetails()->acquirerName(), "\n    Big Acquirer");
        EXPECT_EQ(a.acquirerDetails()->acquirerGuid(), "acq-guid");
        EXPECT_EQ(a.acquirerDetails()->acquirerCode(), "AC");
        ASSERT_TRUE(a.providerDetails());
        EXPECT_EQ(a.providerDetails()->providerGuid(), "prov-guid");
        // The scheme that stands before the first account is discarded. Had it been carried into
        // this account, the count would be three.
        ASSERT_EQ(a.merchantCardSchemes().size(), 2u);
        EXPECT_EQ(a.merchantCardSchemes()[0].cardSchemeId(), CCCardSchemeID::Visa());
        EXPECT_EQ(a.merchantCardSchemes()[0].type(), 7);
        EXPECT_EQ(a.merchantCardSchemes()[0].label(), "\n    Visa");
        // An id that isn't known, here 77777, keeps its entry but has a null scheme. Code that
        // walks the list must check for null, and the entry still adds to the number of schemes.
        EXPECT_EQ(a.merchantCardSchemes()[1].cardSchemeId(), nullptr);
        ASSERT_EQ(a.merchantTransactionTypes().size(), 1u);
        EXPECT_EQ(a.merchantTransactionTypes()[0].transactionTypeId(), 12);
        ASSERT_EQ(a.merchantCurrencies().size(), 1u);
        EXPECT_EQ(a.merchantCurrencies()[0]->charCode(), "GBP");
        // The character reference 163 is U+00A3, which takes the two bytes C2 A3 in UTF-8.
        EXPECT_EQ(a.merchantCurrencies()[0]->symbol(), "\xC2\xA3");
        // An account without parts is still listed, its details absent.
        const auto& empty = *accounts->merchantAccounts()[1];
        EXPECT_FALSE(empty.merchantDetails());
        EXPECT_FALSE(empty.acquirerDetails());
        EXPECT_TRUE(empty.merchantCardSchemes().empty());
    }
}

TEST(MerchantAccountsDocument, UnparsableTextGivesNothing) {
    // Three ways to fail: an end tag that doesn't match, text without an element, and an entity
    // that isn't defined. The result is a null pointer, not a list whose success flag is false.
    for (const char* text :
         {"<MerchantAccounts><MerchantAccount></MerchantAccounts>", "not xml", "<a>&bogus;</a>"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(TmsMerchantAccountsImpl::buildInstance(text));
    }
}

TEST(MerchantAccountsSelection, PreferredAccountThenTheFirstOfTheList) {
    // Schemes 1, 2 and 4 are card schemes, while 9401 and 9402 mark an account as taking cash and
    // cheque. Each account has one currency, so a case can make the scheme match, the currency
    // match, or both.
    const auto visaGbp = account("111", {1}, {"GBP"});
    const auto mcEur = account("222", {2}, {"EUR"});
    const auto cashCheque = account("333", {9401, 9402}, {"USD"});
    const auto amexUsd = account("444", {4}, {"USD"});
    struct Case {
        const char* what;
        std::vector<std::string> accounts;
        std::string method;
        std::string currency;  // empty: none
        OptionalText aid;
        OptionalText pan;
        std::string expected;
    };
    const std::string card(kTLRPaymentMethodCard), cash(kTLRPaymentMethodCash),
        cheque(kTLRPaymentMethodCheque);
    // An AID starting with A000000004 or a number starting with 5412 leads to scheme 2. With EUR
    // that gives 222. With USD no account has both, and the fallback gives 111 although the AID
    // names the other scheme. Ten characters, 5412340000, are enough for a prefix match, while the
    // six of 541234 are not. A single account is returned without testing the method, which is how
    // a card payment gets 333.
    const std::vector<Case> cases = {
        {"single account, whatever the method",
         {cashCheque},
         card,
         "GBP",
         "A0000000041010",
         std::nullopt,
         "333"},
        {"AID and currency", {visaGbp, mcEur}, card, "EUR", "A0000000041010", std::nullopt, "222"},
        {"AID, unmatched currency: first Visa/MasterCard account",
         {visaGbp, mcEur},
         card,
         "USD",
         "A0000000041010",
         std::nullopt,
         "111"},
        {"no currency takes the fallback", {visaGbp, mcEur}, card, "", "A0000000041010", std::nullopt, "111"},
        {"prefix of the card number", {visaGbp, mcEur}, card, "EUR", std::nullopt, "5412345678901234", "222"},
        {"AID of another scheme falls to the prefix",
         {visaGbp, mcEur},
         card,
         "EUR",
         "A000000003",
         "5412340000",
         "222"},
        {"masked prefix never matches",
         {visaGbp, mcEur},
         card,
         "EUR",
         std::nullopt,
         "******5678901234",
         "111"},
        {"six characters are too short", {visaGbp, mcEur}, card, "EUR", std::nullopt, "541234", "111"},
        {"cash", {visaGbp, cashCheque, mcEur}, cash, "USD", std::nullopt, std::nullopt, "333"},
        {"cash, unmatched currency: the first account with Cash",
         {visaGbp, cashCheque},
         cash,
         "EUR",
         std::nullopt,
         std::nullopt,
         "333"},
        {"cheque without a cheque account: the first account",
         {visaGbp, mcEur},
         cheque,
         "GBP",
         std::nullopt,
         std::nullopt,
         "111"},
        {"card fallback skips cash-only accounts",
         {cashCheque, amexUsd},
         card,
         "",
         std::nullopt,
         std::nullopt,
         "444"},
        {"cash-only account is not a card account",
         {cashCheque, amexUsd},
         card,
         "USD",
         "A000000025",
         std::nullopt,
         "444"},
        {"other method: first account",
         {visaGbp, mcEur},
         "PaymentMethod.Voucher",
         "GBP",
         std::nullopt,
         std::nullopt,
         "111"},
        {"no accounts", {}, card, "GBP", "A0000000041010", std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto accounts = build(c.accounts);
        ASSERT_TRUE(accounts);
        // An empty currency text becomes a null pointer, not a currency with an empty code, so
        // these cases cover a payment made without any currency.
        const auto found = accounts->findMerchantAccountByPaymentMethod(
            c.method, c.currency.empty() ? nullptr : currency(c.currency), c.aid, c.pan);
        EXPECT_EQ(numberOf(found), c.expected);
        // The summary lookup gets the same input and has to settle on the same account. A change
        // to the selection order must show in both lookups.
        const auto summary = accounts->findMerchantAccountByPaymentMethodCurrencyAidPan(
            c.method, c.currency.empty() ? nullptr : currency(c.currency), c.aid, c.pan);
        EXPECT_EQ(summary ? summary->merchantIdentifier.value_or("?") : "none", c.expected);
    }
}

TEST(MerchantAccountsSelection, ValidityOfAnAccountPerPaymentMethod) {
    // An account takes cards when it has more scheme entries than kinds of cash and cheque entry.
    // An account at index i in the list has the number i + 1.
    const auto accounts = build({account("1", {1, 9401, 9402}, {"GBP"}), account("2", {9401, 9402}, {"GBP"}),
                                 account("3", {9401, 9401}, {"GBP"}), account("4", {}, {"GBP"})});
    const auto& list = accounts->merchantAccounts();
    const auto valid = [](const std::string& method, const TmsMerchantAccountsImpl::AccountPtr& a) {
        return TmsMerchantAccountsImpl::isMerchantAccountValidForPaymentMethodMerchantAccount(method,
                                                                                              a.get());
    };
    const std::string card(kTLRPaymentMethodCard), cash(kTLRPaymentMethodCash),
        cheque(kTLRPaymentMethodCheque);
    EXPECT_TRUE(valid(card, list[0]));   // 3 entries > 2 kinds
    EXPECT_FALSE(valid(card, list[1]));  // 2 > 2 fails
    EXPECT_TRUE(valid(cash, list[1]));
    EXPECT_TRUE(valid(cheque, list[1]));
    EXPECT_TRUE(valid(card, list[2]));  // two Cash entries count one kind
    EXPECT_FALSE(valid(cheque, list[2]));
    EXPECT_FALSE(valid(cash, list[3]));  // no schemes at all
    // A method outside the three known ones is refused, even for an account that takes cards, cash
    // and cheques.
    EXPECT_FALSE(valid("PaymentMethod.Voucher", list[0]));
    EXPECT_FALSE(valid(card, nullptr));
    // The best card match counts each Cash entry, so the two-Cash account is no card account there.
    const auto onlyPseudo = build({account("5", {9401, 9401}, {"GBP"}), account("6", {4}, {"GBP"})});
    // Account 5 stands first and has the same schemes as list[2], which passed with 2 entries
    // against 1 kind. This search sets 2 entries against 2, so account 5 drops out and account 6
    // is found.
    EXPECT_EQ(numberOf(onlyPseudo->findBestMatchMerchantAccountForCardPaymentMethod()), "6");
}

TEST(MerchantAccountsCurrencies, CurrenciesPerPaymentMethod) {
    // Joins code and symbol so that the result shows which account a currency came from, for
    // example GBPL against GBPP. Sorting frees the comparison from the order of the list.
    const auto codes = [](const TmsMerchantAccounts::CurrencyList& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c->charCode() + c->symbol());
        std::sort(out.begin(), out.end());
        return out;
    };
    using Codes = std::vector<std::string>;
    {
        SCOPED_TRACE("cash and cheque account");
        // The first account has 2 schemes, which are both pseudo schemes, so its USD doesn't reach
        // the card list. Account 4 takes cards but has no currency and adds nothing.
        const auto map = build({account("1", {9401, 9402}, {"USD"}), account("2", {1}, {"GBP", ""}, "L"),
                                account("3", {2}, {"GBP"}, "P"), account("4", {1}, {})})
                             ->availableCurrencies();
        EXPECT_EQ(codes(map.at("PaymentMethod.Cash")), Codes{"USD#"});
        EXPECT_EQ(codes(map.at("PaymentMethod.Cheque")), Codes{"USD#"});
        // The later account's GBP replaces the earlier; a currency without a code is left out.
        EXPECT_EQ(codes(map.at("PaymentMethod.Card")), Codes{"GBPP"});
    }
    {
        SCOPED_TRACE("no accounts");
        const auto map = build({})->availableCurrencies();
        // The three methods keep their keys when there are no accounts, so a lookup with at()
        // finds an empty list and doesn't throw.
        ASSERT_EQ(map.size(), 3u);
        for (const auto& [method, list] : map) EXPECT_TRUE(list.empty()) << method;
    }
}

}  // namespace
}  // namespace vendamo
