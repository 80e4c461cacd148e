#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libinfo/vendamo_export.h"
#include "platform/services/location_manager.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/store_services.h"

namespace vendamo {

class Signature;

// The full record of one finished transaction. Amounts are decimal texts of minor units sharing
// `currency`; the card number is only ever handed out masked. A builder fills the record on its own
// thread and then hands it over (through the configuration snapshot or a result); from then on it is
// only read, so it carries no lock.
class VENDAMO_EXPORT TransactionDetails {
  public:
    using IccTags = std::vector<std::shared_ptr<CEXIccTag>>;

    // result: 0 approved, 1 approved for part of the amount, 2 declined. state: 0 not completed,
    // 1 completed, 2 voided, 3 void not approved. processType: 0 chip, 1 magnetic stripe,
    // 2 contactless, 3 Visa contactless, 4 cash, 5 cheque, 6 not known. transactionType: 0 sale,
    // 1 refund. Each argument is kept as given.
    TransactionDetails(OptionalText amount, std::shared_ptr<CurrencyImpl> currency, OptionalText authCode,
                       OptionalText vureDuduReference, OptionalText iccPan, OptionalText iccIssueNumber,
                       OptionalText applicationPreferredName, OptionalText dateTime,
                       std::int64_t gratuityAmount, bool signatureVerified,
                       bool consumerDeviceVerificationCarriedOut,
                       std::optional<vplatform::location::Location> transactionLocation, std::int32_t result,
                       std::int32_t state, std::int32_t processType, std::int32_t transactionType,
                       OptionalText amountPartiallyAuthorised);

    // Keeps a copy; an empty text is kept as none, so that masking falls back to maskPan.
    const OptionalText& iccPan() const { return iccPan_; }
    void setIccPan(const OptionalText& pan);
    const OptionalText& maskPan() const { return maskPan_; }
    void setMaskPan(OptionalText v) { maskPan_ = std::move(v); }
    const OptionalText& authCode() const { return authCode_; }
    void setAuthCode(OptionalText v) { authCode_ = std::move(v); }
    const OptionalText& applicationIdentifier() const { return applicationIdentifier_; }
    void setApplicationIdentifier(OptionalText v) { applicationIdentifier_ = std::move(v); }
    const OptionalText& applicationPreferredName() const { return applicationPreferredName_; }
    void setApplicationPreferredName(OptionalText v) { applicationPreferredName_ = std::move(v); }
    std::int32_t result() const { return result_; }
    std::int32_t state() const { return state_; }
    void setState(std::int32_t v) { state_ = v; }
    std::int32_t processType() const { return processType_; }
    void setProcessType(std::int32_t v) { processType_ = v; }
    const OptionalText& iccIssueNumber() const { return iccIssueNumber_; }
    void setIccIssueNumber(OptionalText v) { iccIssueNumber_ = std::move(v); }
    const IccTags& iccTags() const { return iccTags_; }
    void setIccTags(IccTags v) { iccTags_ = std::move(v); }
    std::int32_t transactionType() const { return transactionType_; }
    const OptionalText& amount() const { return amount_; }
    const OptionalText& amountPartiallyAuthorised() const { return amountPartiallyAuthorised_; }
    const OptionalText& terminalIdentifier() const { return terminalIdentifier_; }
    void setTerminalIdentifier(OptionalText v) { terminalIdentifier_ = std::move(v); }
    std::int64_t gratuity() const { return gratuity_; }
    bool pinVerified() const { return pinVerified_; }
    void setPinVerified(bool v) { pinVerified_ = v; }
    bool signatureVerified() const { return signatureVerified_; }
    void setSignatureVerified(bool v) { signatureVerified_ = v; }
    bool signatureCompleted() const { return signatureCompleted_; }
    void setSignatureCompleted(bool v) { signatureCompleted_ = v; }
    bool consumerDeviceVerificationCarriedOut() const { return consumerDeviceVerificationCarriedOut_; }
    void setConsumerDeviceVerificationCarriedOut(bool v) { consumerDeviceVerificationCarriedOut_ = v; }
    const std::optional<vplatform::location::Location>& transactionLocation() const {
        return transactionLocation_;
    }
    void setTransactionLocation(std::optional<vplatform::location::Location> v) { transactionLocation_ = v; }
    const OptionalText& vureDuduReference() const { return vureDuduReference_; }
    void setVureDuduReference(OptionalText v) { vureDuduReference_ = std::move(v); }
    const std::shared_ptr<Signature>& signature() const { return signature_; }
    void setSignature(std::shared_ptr<Signature> v) { signature_ = std::move(v); }
    const OptionalText& dateTime() const { return dateTime_; }
    void setDateTime(OptionalText v) { dateTime_ = std::move(v); }
    const OptionalText& availableOfflineSpendingAmountMinor() const {
        return availableOfflineSpendingAmountMinor_;
    }
    void setAvailableOfflineSpendingAmountMinor(OptionalText v) {
        availableOfflineSpendingAmountMinor_ = std::move(v);
    }
    const std::shared_ptr<CurrencyImpl>& currency() const { return currency_; }
    bool isVoiceReferral() const { return isVoiceReferral_; }
    void setIsVoiceReferral(bool v) { isVoiceReferral_ = v; }
    bool isOffline() const { return isOffline_; }
    void setIsOffline(bool v) { isOffline_ = v; }
    bool isFallback() const { return isFallback_; }
    void setIsFallback(bool v) { isFallback_ = v; }
    const OptionalText& terminalActionCodeDefault() const { return terminalActionCodeDefault_; }
    void setTerminalActionCodeDefault(OptionalText v) { terminalActionCodeDefault_ = std::move(v); }
    const OptionalText& terminalActionCodeDenial() const { return terminalActionCodeDenial_; }
    void setTerminalActionCodeDenial(OptionalText v) { terminalActionCodeDenial_ = std::move(v); }
    const OptionalText& terminalActionCodeOnline() const { return terminalActionCodeOnline_; }
    void setTerminalActionCodeOnline(OptionalText v) { terminalActionCodeOnline_ = std::move(v); }
    const OptionalText& additionalReceiptDataXml() const { return additionalReceiptDataXml_; }
    void setAdditionalReceiptDataXml(OptionalText v) { additionalReceiptDataXml_ = std::move(v); }

    // Major units with `exponent` decimals, exactly (1234 with exponent 2 gives "12.34").
    static std::string getAmountMajorExponent(std::int64_t amount, std::uint64_t exponent);
    std::string getGratuityAmountMajor() const;
    std::string getTotalAmountMajor() const;
    std::string getTotalAmountMinor() const;
    std::string getAmountPartiallyAuthorisedMajor() const;
    std::string getAvailableOfflineSpendingAmountMajor() const;

    // iccPan, else maskPan, masked keeping the first n and the last four characters; absent when
    // there is neither.
    OptionalText getMaskPanStartingDigitsNotMask(std::size_t n) const;
    OptionalText getFullMaskPan() const { return getMaskPanStartingDigitsNotMask(6); }
    OptionalText getPan() const { return getMaskPanStartingDigitsNotMask(0); }
    bool signatureDeclined() const { return !signatureVerified_ && signatureCompleted_; }

    // The merchant account that processed the transaction, from a fresh configuration snapshot
    // (raises InitialisationException before start-up).
    std::optional<TmsMerchantAccounts::Account> getMerchantAccount() const;
    OptionalText getMerchantIdentifier() const;

  private:
    std::uint64_t exponent() const { return currency_ ? currency_->exponent() : 0; }

    OptionalText iccPan_;
    OptionalText maskPan_;
    OptionalText authCode_;
    OptionalText applicationIdentifier_;
    OptionalText applicationPreferredName_;
    std::int32_t result_;
    std::int32_t state_;
    std::int32_t processType_;
    OptionalText iccIssueNumber_;
    IccTags iccTags_;
    std::int32_t transactionType_;
    OptionalText amount_;
    OptionalText amountPartiallyAuthorised_;
    OptionalText terminalIdentifier_;
    std::int64_t gratuity_;
    bool pinVerified_ = false;
    bool signatureVerified_;
    bool signatureCompleted_ = false;
    bool consumerDeviceVerificationCarriedOut_;
    std::optional<vplatform::location::Location> transactionLocation_;
    OptionalText vureDuduReference_;
    std::shared_ptr<Signature> signature_;
    OptionalText dateTime_;
    OptionalText availableOfflineSpendingAmountMinor_;
    std::shared_ptr<CurrencyImpl> currency_;
    bool isVoiceReferral_ = false;
    bool isOffline_ = false;
    bool isFallback_ = false;
    OptionalText terminalActionCodeDefault_;
    OptionalText terminalActionCodeDenial_;
    OptionalText terminalActionCodeOnline_;
    OptionalText additionalReceiptDataXml_;
};

}  // namespace vendamo
