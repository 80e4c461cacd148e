/*
 * Holds one merchant account as delivered by a terminal-management document: who the merchant,
 * acquirer and provider are, and which card schemes, transaction types and currencies the account
 * has. The small classes read their fields from an element's text and attributes when constructed
 * and offer no setters. TmsMerchantAccount gathers them and answers card-scheme questions from its
 * own list. Its success flag is the one value with a setter.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

// The attributes of one start tag of a terminal-management document, by name.
using XmlAttributeMap = std::map<std::string, std::string>;

// The merchant's name and identifiers. The name is always a string, possibly empty; the other
// fields are absent when their attribute was.
class MerchantDetails {
  public:
    // `name` is the element's text. The attributes read are "id", "ref", "number",
    // "alternative-number" and "category-code"; others are ignored.
    MerchantDetails(std::string name, const XmlAttributeMap& attributes);
    const OptionalText& merchantGuid() const { return merchantGuid_; }
    const std::string& merchantName() const { return merchantName_; }
    const OptionalText& merchantReferrance() const { return merchantReferrance_; }
    const OptionalText& merchantIdentifier() const { return merchantIdentifier_; }
    const OptionalText& merchantIdentifierAlt() const { return merchantIdentifierAlt_; }
    const OptionalText& merchantCategoryCode() const { return merchantCategoryCode_; }

  private:
    OptionalText merchantGuid_;
    std::string merchantName_;
    OptionalText merchantReferrance_;
    OptionalText merchantIdentifier_;
    OptionalText merchantIdentifierAlt_;
    OptionalText merchantCategoryCode_;
};

// The acquirer's name, with "id" and "code" from the attributes, each absent when not given.
class AcquirerDetails {
  public:
    AcquirerDetails(std::string name, const XmlAttributeMap& attributes);
    const OptionalText& acquirerGuid() const { return acquirerGuid_; }
    const std::string& acquirerName() const { return acquirerName_; }
    const OptionalText& acquirerCode() const { return acquirerCode_; }

  private:
    OptionalText acquirerGuid_;
    std::string acquirerName_;
    OptionalText acquirerCode_;
};

// The provider's name from the element's text and its "id" attribute.
class ProviderDetails {
  public:
    ProviderDetails(std::string name, const XmlAttributeMap& attributes);
    const std::string& providerName() const { return providerName_; }
    const OptionalText& providerGuid() const { return providerGuid_; }

  private:
    std::string providerName_;
    OptionalText providerGuid_;
};

// One card scheme the account lists. The document's number is resolved to a shared scheme pointer
// at construction and is not kept, so an unknown number cannot be read back later.
class MerchantCardScheme {
  public:
    MerchantCardScheme(std::string label, const XmlAttributeMap& attributes);
    // Null when no scheme of the table has the document's number.
    const CCCardSchemeID::Ptr& cardSchemeId() const { return cardSchemeId_; }
    // The "type" attribute as a number; 0 stands both for a written 0 and for an absent or
    // unreadable value.
    std::int32_t type() const { return type_; }
    const std::string& label() const { return label_; }

  private:
    CCCardSchemeID::Ptr cardSchemeId_;
    std::int32_t type_ = 0;
    std::string label_;
};

// One transaction type the account lists, known by its number and its label.
class MerchantTransactionType {
  public:
    MerchantTransactionType(std::string label, const XmlAttributeMap& attributes);
    // Limited to the 32-bit range, and 0 when the attribute is absent or not a number.
    std::int32_t transactionTypeId() const { return transactionTypeId_; }
    const std::string& label() const { return label_; }

  private:
    std::int32_t transactionTypeId_ = 0;
    std::string label_;
};

// One merchant account of the merchant-accounts document.
class TmsMerchantAccount {
  public:
    using Currencies = std::vector<std::shared_ptr<CurrencyImpl>>;

    // An account with null details and empty lists, so every scheme question gets a negative
    // answer.
    TmsMerchantAccount() = default;
    TmsMerchantAccount(std::shared_ptr<const MerchantDetails> merchant,
                       std::shared_ptr<const AcquirerDetails> acquirer,
                       std::shared_ptr<const ProviderDetails> provider,
                       std::vector<MerchantCardScheme> schemes,
                       std::vector<MerchantTransactionType> transactionTypes, Currencies currencies);

    // Resolves the AID to a scheme first; false when that gives none, even if the account has
    // entries with an unknown scheme.
    bool hasCardSchemeForAID(const OptionalText& aid) const;
    // Null when the IIN resolves to no scheme or the account does not list it. The result points
    // into this account's own list, so it must not be used after the account is destroyed or
    // assigned to.
    const MerchantCardScheme* getCardSchemeForIin(const OptionalText& iin) const;
    bool hasCardSchemeForIin(const OptionalText& iin) const { return getCardSchemeForIin(iin) != nullptr; }
    bool hasCardScheme(const CCCardSchemeID::Ptr& scheme) const;

    // False until setSuccess() is called: neither constructor sets it, so an account just passed
    // to the parser's delegate still reads false.
    bool success() const { return success_; }
    void setSuccess(bool success) { success_ = success; }
    // May be null, as may the acquirer and provider, so callers test before dereferencing.
    const std::shared_ptr<const MerchantDetails>& merchantDetails() const { return merchantDetails_; }
    const std::shared_ptr<const AcquirerDetails>& acquirerDetails() const { return acquirerDetails_; }
    const std::shared_ptr<const ProviderDetails>& providerDetails() const { return providerDetails_; }
    const std::vector<MerchantCardScheme>& merchantCardSchemes() const { return merchantCardSchemes_; }
    const std::vector<MerchantTransactionType>& merchantTransactionTypes() const {
        return merchantTransactionTypes_;
    }
    const Currencies& merchantCurrencies() const { return merchantCurrencies_; }

  private:
    bool success_ = false;
    // Copies of an account share these const detail objects, while the scheme and transaction type
    // entries below are copied with it.
    std::shared_ptr<const MerchantDetails> merchantDetails_;
    std::shared_ptr<const AcquirerDetails> acquirerDetails_;
    std::shared_ptr<const ProviderDetails> providerDetails_;
    // In document order with duplicates kept, since the parser appends each entry as its element
    // closes.
    std::vector<MerchantCardScheme> merchantCardSchemes_;
    std::vector<MerchantTransactionType> merchantTransactionTypes_;
    // The vector is copied with the account, but the currency objects behind its pointers are
    // shared and not const.
    Currencies merchantCurrencies_;
};

}  // namespace vendamo
