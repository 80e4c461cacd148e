#pragma once

// The archive of a deferred transaction, handed to the app, and its way back into a transaction.
//
// The archive is a draviton archive (draviton/common/ARCHIVE.md) of class "DVTDeferredTransaction"
// whose root holds the entries below; typed values are nested documents {"class", "root"}. Whoever
// stores it stores what it holds, so the parameters' credentials are written without API key and
// account token; resumption takes both from credentials the app has set up at that moment.

#include <memory>
#include <optional>

#include "draviton/transaction/dvt_transaction.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

inline constexpr const char* kDeferredStateKey = "DeferredStateKey";
inline constexpr const char* kDeferredUuidKey = "DeferredUuidKey";
inline constexpr const char* kDeferredCreatedAtKey = "DeferredCreatedAtKey";
inline constexpr const char* kDeferredTransactionTypeKey = "DeferredTransactionTypeKey";
inline constexpr const char* kDeferredTransactionParamsKey = "DeferredTransactionParamsKey";
inline constexpr const char* kDeferredPendingTransactionParamsKey = "DeferredPendingTransactionParamsKey";
inline constexpr const char* kDeferredCardInfoKey = "DeferredCardInfoKey";
inline constexpr const char* kDeferredPendingCardInfoKey = "DeferredPendingCardInfoKey";
inline constexpr const char* kDeferredAuditTrailKey = "DeferredAuditTrailKey";
inline constexpr const char* kDeferredErrorKey = "DeferredErrorKey";

inline constexpr const char* kDeferredArchiveClass = "DVTDeferredTransaction";

class DVTDeferredTransactionBuilder {
  public:
    static vplatform::Bytes deferredTransaction(const DVTTransaction& transaction);
};

class DVTTransactionFactory {
  public:
    // Nothing for no data, for data that is not a deferred-transaction archive, for an archive that
    // fails validateTransactionDictionary, and when no set-up credentials are given.
    static std::shared_ptr<DVTTransaction> transactionResumedFromDataDelegateCredentials(
        const std::optional<vplatform::Bytes>& data, std::weak_ptr<DVTTransactionDelegate> delegate,
        const std::shared_ptr<DVTCredentials>& credentials);
    // The archive's root: a state number, a creation date, transaction parameters (pending or in
    // force) and a card record (taken or pending).
    static bool validateTransactionDictionary(const vplatform::Value& dictionary);
};

}  // namespace draviton
