#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "libinfo/vendamo_export.h"
#include "tillora/config/currency.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

// The receipt of a transaction; its fields and builders live with terminal management.
class ReceiptData;

// Outcome codes of a transaction result (and of TransactionDetails::result).
inline constexpr std::int32_t kTransactionResultApproved = 0;
inline constexpr std::int32_t kTransactionResultPartiallyApproved = 1;
inline constexpr std::int32_t kTransactionResultDeclined = 2;

// Commit states of a card transaction at the gateway (and of TransactionDetails::state).
inline constexpr std::int32_t kTransactionStateUncommitted = 0;
inline constexpr std::int32_t kTransactionStateCommitted = 1;
inline constexpr std::int32_t kTransactionStateVoid = 2;
inline constexpr std::int32_t kTransactionStateUncommittedVoid = 3;

// What the host receives when a transaction ends. Built on one thread and then handed over; only the
// card scheme and the acquirer's response code are set after construction, and those two are guarded.
class VENDAMO_EXPORT TransactionResult {
  public:
    TransactionResult(std::int32_t transactionResult, OptionalText vureDuduReference, OptionalText amount,
                      OptionalText dateTime, OptionalText dateTimeUTC,
                      std::shared_ptr<ReceiptData> receiptData, std::shared_ptr<Currency> currency)
        : transactionResult_(transactionResult),
          transactionCurrency_(std::move(currency)),
          vureDuduReference_(std::move(vureDuduReference)),
          amount_(std::move(amount)),
          dateTime_(std::move(dateTime)),
          dateTimeUTC_(std::move(dateTimeUTC)),
          receiptData_(std::move(receiptData)) {}
    virtual ~TransactionResult() = default;
    TransactionResult(const TransactionResult&) = delete;
    TransactionResult& operator=(const TransactionResult&) = delete;

    std::int32_t transactionResult() const { return transactionResult_; }
    const std::shared_ptr<Currency>& transactionCurrency() const { return transactionCurrency_; }
    const OptionalText& vureDuduReference() const { return vureDuduReference_; }
    const OptionalText& amount() const { return amount_; }
    const OptionalText& dateTime() const { return dateTime_; }
    const OptionalText& dateTimeUTC() const { return dateTimeUTC_; }
    const std::shared_ptr<ReceiptData>& receiptData() const { return receiptData_; }

    // A scheme identifier of CCCardSchemeIdEnum; 0 when not set.
    std::uint64_t cardSchemeId() const { return cardSchemeId_.load(); }
    void setCardSchemeId(std::uint64_t id) { cardSchemeId_.store(id); }
    OptionalText acquirerResponseCode() const {
        std::lock_guard lock(mutex_);
        return acquirerResponseCode_;
    }
    void setAcquirerResponseCode(OptionalText code) {
        std::lock_guard lock(mutex_);
        acquirerResponseCode_ = std::move(code);
    }

  private:
    const std::int32_t transactionResult_;
    const std::shared_ptr<Currency> transactionCurrency_;
    const OptionalText vureDuduReference_;
    const OptionalText amount_;
    const OptionalText dateTime_;
    const OptionalText dateTimeUTC_;
    const std::shared_ptr<ReceiptData> receiptData_;
    std::atomic<std::uint64_t> cardSchemeId_{0};
    mutable std::mutex mutex_;
    OptionalText acquirerResponseCode_;
};

}  // namespace vendamo
