#pragma once

// What the server client reads of a transaction: a live one or a completed-transaction record.

#include <memory>
#include <optional>
#include <string>

#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_transaction_parameters.h"
#include "libinfo/draviton_export.h"

namespace draviton {

class DRAVITON_EXPORT DVTServerTransaction {
  public:
    virtual ~DVTServerTransaction() = default;
    virtual std::optional<std::string> chargeId() const = 0;
    virtual std::shared_ptr<DVTTransactionParameters> transactionParameters() const = 0;
    // Only a tokenization has them.
    virtual std::shared_ptr<DVTTokenizationParameters> tokenizationParameters() const { return nullptr; }
    virtual std::shared_ptr<DVTCardInfo> cardInfo() const = 0;
    // Canonical upper-case text (8-4-4-4-12 hexadecimal digits), or nothing.
    virtual std::optional<std::string> uuidString() const = 0;
    virtual std::int64_t transactionType() const = 0;
};

// A new random (version 4) UUID in canonical upper-case text, from the secure random source.
DRAVITON_EXPORT std::string newUuidString();

}  // namespace draviton
