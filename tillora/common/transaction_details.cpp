/*
 * Derives amount texts, a masked card number and the merchant account from the raw fields of a
 * transaction record. Amounts held as text pass through numericValue to become minor units;
 * TransactionUtils then adds the gratuity and places the decimal point by the currency's exponent,
 * which is 0 when there is no currency. The account lookup joins the record's own fields with a
 * configuration snapshot fetched on each call, so its answer can change while the record does not.
 */
#include "tillora/common/transaction_details.h"

#include <cctype>
#include <limits>

#include "tillora/common/transaction_utils.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

namespace {

// The number a text begins with, as the record's readers take it: blanks, a sign and digits; 0 when
// it begins with none, saturated when it does not fit.
std::int64_t numericValue(const OptionalText& text) {
    if (!text) return 0;
    std::size_t i = 0;
    const std::string& t = *text;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    bool negative = false;
    // A single sign is taken, so "-5" gives -5, while "--5" stops at the second sign and gives 0.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::int64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Stops at the first character that is not a digit: "12x" gives 12.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        const int digit = t[i] - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580, a digit 7 still passes and gives exactly the maximum, while a digit
        // 8 saturates.
        if (value > (kMax - digit) / 10) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

// Fields without an argument, such as maskPan_ and applicationIdentifier_, start absent, so the
// masking fallback and the account lookup see them only after their setters have run.
TransactionDetails::TransactionDetails(OptionalText amount, std::shared_ptr<CurrencyImpl> currency,
                                       OptionalText authCode, OptionalText vureDuduReference,
                                       OptionalText iccPan, OptionalText iccIssueNumber,
                                       OptionalText applicationPreferredName, OptionalText dateTime,
                                       std::int64_t gratuityAmount, bool signatureVerified,
                                       bool consumerDeviceVerificationCarriedOut,
                                       std::optional<vplatform::location::Location> transactionLocation,
                                       std::int32_t result, std::int32_t state, std::int32_t processType,
                                       std::int32_t transactionType, OptionalText amountPartiallyAuthorised)
    : iccPan_(std::move(iccPan)),
      authCode_(std::move(authCode)),
      applicationPreferredName_(std::move(applicationPreferredName)),
      result_(result),
      state_(state),
      processType_(processType),
      iccIssueNumber_(std::move(iccIssueNumber)),
      transactionType_(transactionType),
      amount_(std::move(amount)),
      amountPartiallyAuthorised_(std::move(amountPartiallyAuthorised)),
      gratuity_(gratuityAmount),
      signatureVerified_(signatureVerified),
      consumerDeviceVerificationCarriedOut_(consumerDeviceVerificationCarriedOut),
      transactionLocation_(transactionLocation),
      vureDuduReference_(std::move(vureDuduReference)),
      dateTime_(std::move(dateTime)),
      currency_(std::move(currency)) {}

void TransactionDetails::setIccPan(const OptionalText& pan) {
    // The masking code tests only whether iccPan_ is present, so an empty text stored here would
    // hide maskPan_.
    if (pan && pan->empty()) {
        iccPan_.reset();
    } else {
        iccPan_ = pan;
    }
}

std::string TransactionDetails::getAmountMajorExponent(std::int64_t amount, std::uint64_t exponent) {
    // A gratuity of 0 lets single amounts share the formatting of totals, so both show the same
    // number of decimals.
    return TransactionUtils::getTotalAmountMajorGratuityExponent(amount, 0, exponent);
}

std::string TransactionDetails::getGratuityAmountMajor() const {
    return getAmountMajorExponent(gratuity_, exponent());
}

std::string TransactionDetails::getTotalAmountMajor() const {
    // An absent amount counts as 0, leaving the gratuity alone. Amount "1000" with gratuity 150
    // and exponent 2 gives "11.50".
    return TransactionUtils::getTotalAmountMajorGratuityExponent(numericValue(amount_), gratuity_,
                                                                 exponent());
}

std::string TransactionDetails::getTotalAmountMinor() const {
    return TransactionUtils::getTotalAmountMinorGratuity(numericValue(amount_), gratuity_);
}

std::string TransactionDetails::getAmountPartiallyAuthorisedMajor() const {
    // An absent amount reads the same as zero here; a caller that must tell them apart has to look
    // at amountPartiallyAuthorised().
    return getAmountMajorExponent(numericValue(amountPartiallyAuthorised_), exponent());
}

std::string TransactionDetails::getAvailableOfflineSpendingAmountMajor() const {
    return getAmountMajorExponent(numericValue(availableOfflineSpendingAmountMinor_), exponent());
}

OptionalText TransactionDetails::getMaskPanStartingDigitsNotMask(std::size_t n) const {
    const OptionalText& source = iccPan_ ? iccPan_ : maskPan_;
    if (!source) return std::nullopt;
    return TransactionUtils::getMaskedPanBeginningIndex(source, n);
}

std::optional<TmsMerchantAccounts::Account> TransactionDetails::getMerchantAccount() const {
    const auto accounts = TilloraPropertiesImpl::init()->merchantAccounts();
    if (!accounts) return std::nullopt;
    // Cash and cheque have their own payment methods; all other process types, including 6 (not
    // known), are looked up as card.
    const std::string_view method = processType_ == 4   ? kTLRPaymentMethodCash
                                    : processType_ == 5 ? kTLRPaymentMethodCheque
                                                        : kTLRPaymentMethodCard;
    // The lookup receives the number with only its first six and last four characters readable,
    // never the stored iccPan_ itself.
    return accounts->findMerchantAccountByPaymentMethodCurrencyAidPan(
        method, currency_, applicationIdentifier_, getFullMaskPan());
}

OptionalText TransactionDetails::getMerchantIdentifier() const {
    // Absent both when no account matches and when the matching account has no identifier.
    const auto account = getMerchantAccount();
    return account ? account->merchantIdentifier : std::nullopt;
}

}  // namespace vendamo
