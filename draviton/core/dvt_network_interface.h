/*
 * Lets a charge record look up, void, capture or refund a charge without knowing what carries the
 * call. The operations return nothing at once: the outcome arrives through a std::function, next
 * to an optional error. Transactions come in as shared pointers to const, so an implementation can
 * keep one alive until its reply arrives but cannot change it through that pointer.
 */
#pragma once

// The server calls a completed-transaction record makes. DVTNetworkManager answers them against the
// Draviton server; a test or an app may hand a record another implementation.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "draviton/common/dvt_amount.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace draviton {

// Declarations are enough here because the signatures name these types only inside shared_ptr.
class DVTCredentials;
class DVTHistoricalTransaction;
class DVTServerTransaction;

class DRAVITON_EXPORT DVTNetworkInterface {
  public:
    using ReplyCompletion =
        std::function<void(vplatform::Value reply, std::optional<vplatform::Error> error)>;
    using FlagCompletion = std::function<void(bool success, std::optional<vplatform::Error> error)>;
    using AmountCompletion =
        std::function<void(std::optional<DVTAmount> amount, std::optional<vplatform::Error> error)>;
    using RecordCompletion = std::function<void(std::shared_ptr<DVTHistoricalTransaction> record,
                                                std::optional<vplatform::Error> error)>;

    virtual ~DVTNetworkInterface() = default;
    // A lookup starts from a bare id and credentials, so it needs no transaction object.
    virtual void transactionForChargeIdCredentialsWithCompletion(
        const std::optional<std::string>& chargeId, const std::shared_ptr<DVTCredentials>& credentials,
        ReplyCompletion completion) = 0;
    virtual void voidTransactionWithCompletion(std::shared_ptr<const DVTServerTransaction> transaction,
                                               FlagCompletion completion) = 0;
    virtual void captureAmountForTransactionWithCompletion(
        const std::optional<DVTAmount>& amount, std::shared_ptr<const DVTServerTransaction> transaction,
        AmountCompletion completion) = 0;
    // The result is a separate record for the refund, where a void gives a flag and a capture an
    // amount.
    virtual void refundAmountForTransactionWithCompletion(
        const std::optional<DVTAmount>& amount, std::shared_ptr<const DVTServerTransaction> transaction,
        RecordCompletion completion) = 0;
};

}  // namespace draviton
