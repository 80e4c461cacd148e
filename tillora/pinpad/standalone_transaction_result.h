#pragma once

#include <cstdint>
#include <memory>

#include "tillora/common/transaction_result.h"

namespace vendamo {

// The gateway's hash of a card; declared with the gateway's answers.
class CCCardHash;

// The result of a card transaction run on the PIN pad, as the driver builds it at the end. Every
// object field may be absent (an offline decline has no reference, card hash or card reference).
class StandaloneTransactionResult : public TransactionResult {
  public:
    // transactionType: 0 sale, 1 refund.
    StandaloneTransactionResult(std::int32_t transactionResult, std::int32_t state, OptionalText authCode,
                                std::int32_t transactionType, OptionalText vureDuduReference,
                                OptionalText maskPan, OptionalText amount,
                                OptionalText amountAuthorisedOnline, OptionalText dateTime,
                                OptionalText dateTimeUTC, std::shared_ptr<ReceiptData> receiptData,
                                std::shared_ptr<const CCCardHash> cardHash, OptionalText cardReference,
                                std::shared_ptr<Currency> currency)
        : TransactionResult(transactionResult, std::move(vureDuduReference), std::move(amount),
                            std::move(dateTime), std::move(dateTimeUTC), std::move(receiptData),
                            std::move(currency)),
          state_(state),
          transactionType_(transactionType),
          authCode_(std::move(authCode)),
          maskPan_(std::move(maskPan)),
          amountAuthorisedOnline_(std::move(amountAuthorisedOnline)),
          cardHash_(std::move(cardHash)),
          cardReference_(std::move(cardReference)) {}

    std::int32_t state() const { return state_; }
    std::int32_t transactionType() const { return transactionType_; }
    const OptionalText& authCode() const { return authCode_; }
    const OptionalText& maskPan() const { return maskPan_; }
    const OptionalText& amountAuthorisedOnline() const { return amountAuthorisedOnline_; }
    const std::shared_ptr<const CCCardHash>& cardHash() const { return cardHash_; }
    const OptionalText& cardReference() const { return cardReference_; }
    // The name of the request the transaction left stored for the gateway (an approval made without
    // it, forwarded later; OfflineUtils::storedTransactionReference), when it left one. Set by the
    // driver before it hands the result over.
    const OptionalText& storedReference() const { return storedReference_; }
    void setStoredReference(OptionalText reference) { storedReference_ = std::move(reference); }

  private:
    const std::int32_t state_;
    const std::int32_t transactionType_;
    const OptionalText authCode_;
    const OptionalText maskPan_;
    const OptionalText amountAuthorisedOnline_;
    const std::shared_ptr<const CCCardHash> cardHash_;
    const OptionalText cardReference_;
    OptionalText storedReference_;
};

}  // namespace vendamo
