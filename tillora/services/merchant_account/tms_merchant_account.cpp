/*
 * Fills the account's value objects from element text and attributes, and answers whether an
 * account takes a given card scheme. A missing text attribute stays absent, while a missing number
 * becomes 0. The lookups first turn an AID or IIN into a scheme pointer through CCCardSchemeID,
 * then scan the account's entries for that same pointer.
 */
#include "tillora/services/merchant_account/tms_merchant_account.h"

#include <cctype>
#include <limits>
#include <utility>

namespace vendamo {
namespace {

// Keeps an absent attribute (nullopt) distinct from one that is present but empty.
OptionalText attribute(const XmlAttributeMap& attributes, const char* name) {
    const auto it = attributes.find(name);
    if (it == attributes.end()) return std::nullopt;
    return it->second;
}

// An attribute's integer value as the documents are read: leading blanks and a sign, then the
// leading run of digits, saturating at the 32-bit range; 0 when absent or not a number.
std::int32_t intAttribute(const XmlAttributeMap& attributes, const char* name) {
    const auto text = attribute(attributes, name);
    if (!text) return 0;
    // The cast is needed because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    std::size_t i = 0;
    while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
    bool negative = false;
    // Takes one sign at most: " -12x" gives -12, while "+-5" gives 0 because no digit follows the
    // first sign.
    if (i < text->size() && ((*text)[i] == '-' || (*text)[i] == '+')) negative = (*text)[i++] == '-';
    long long v = 0;
    for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
        v = v * 10 + ((*text)[i] - '0');
        // Tested after each digit, so v is at most 2147483647 before the next step and the long
        // long cannot overflow. For "-2147483648" the last digit passes the limit and the minimum
        // is returned, which is the exact value.
        if (v > std::numeric_limits<std::int32_t>::max()) {
            return negative ? std::numeric_limits<std::int32_t>::min()
                            : std::numeric_limits<std::int32_t>::max();
        }
    }
    return static_cast<std::int32_t>(negative ? -v : v);
}

}  // namespace

// The name is the element's text; the other fields are attributes kept as text, so leading zeros
// in a number survive.
MerchantDetails::MerchantDetails(std::string name, const XmlAttributeMap& attributes)
    : merchantGuid_(attribute(attributes, "id")),
      merchantName_(std::move(name)),
      merchantReferrance_(attribute(attributes, "ref")),
      merchantIdentifier_(attribute(attributes, "number")),
      merchantIdentifierAlt_(attribute(attributes, "alternative-number")),
      merchantCategoryCode_(attribute(attributes, "category-code")) {}

AcquirerDetails::AcquirerDetails(std::string name, const XmlAttributeMap& attributes)
    : acquirerGuid_(attribute(attributes, "id")),
      acquirerName_(std::move(name)),
      acquirerCode_(attribute(attributes, "code")) {}

ProviderDetails::ProviderDetails(std::string name, const XmlAttributeMap& attributes)
    : providerName_(std::move(name)), providerGuid_(attribute(attributes, "id")) {}

// An absent or unreadable id is looked up as 0, like a written "0".
MerchantCardScheme::MerchantCardScheme(std::string label, const XmlAttributeMap& attributes)
    : cardSchemeId_(CCCardSchemeID::cardSchemeIdForInt(intAttribute(attributes, "id"))),
      type_(intAttribute(attributes, "type")),
      label_(std::move(label)) {}

MerchantTransactionType::MerchantTransactionType(std::string label, const XmlAttributeMap& attributes)
    : transactionTypeId_(intAttribute(attributes, "id")), label_(std::move(label)) {}

// Any of the three detail pointers may be null, when the document's account lacked that element.
TmsMerchantAccount::TmsMerchantAccount(std::shared_ptr<const MerchantDetails> merchant,
                                       std::shared_ptr<const AcquirerDetails> acquirer,
                                       std::shared_ptr<const ProviderDetails> provider,
                                       std::vector<MerchantCardScheme> schemes,
                                       std::vector<MerchantTransactionType> transactionTypes,
                                       Currencies currencies)
    : merchantDetails_(std::move(merchant)),
      acquirerDetails_(std::move(acquirer)),
      providerDetails_(std::move(provider)),
      merchantCardSchemes_(std::move(schemes)),
      merchantTransactionTypes_(std::move(transactionTypes)),
      merchantCurrencies_(std::move(currencies)) {}

bool TmsMerchantAccount::hasCardScheme(const CCCardSchemeID::Ptr& scheme) const {
    // Entries with an unknown scheme number hold a null pointer, so without this test a null
    // argument would match them.
    if (!scheme) return false;
    for (const auto& s : merchantCardSchemes_) {
        if (s.cardSchemeId() == scheme) return true;
    }
    // Compares pointers, not the schemes they point to.
    return false;
}

bool TmsMerchantAccount::hasCardSchemeForAID(const OptionalText& aid) const {
    return hasCardScheme(CCCardSchemeID::cardSchemeIdForAid(aid));
}

const MerchantCardScheme* TmsMerchantAccount::getCardSchemeForIin(const OptionalText& iin) const {
    const auto scheme = CCCardSchemeID::cardSchemeIdForIin(iin);
    // As in hasCardScheme(), null must stop here, or an unknown IIN would return the first entry
    // whose own scheme is unknown.
    if (!scheme) return nullptr;
    for (const auto& s : merchantCardSchemes_) {
        // The first match wins if the document lists a scheme twice.
        if (s.cardSchemeId() == scheme) return &s;
    }
    return nullptr;
}

}  // namespace vendamo
