#pragma once

// Turns the Draviton server's JSON replies into the framework's values. No reader fails loudly: a
// missing key, a null or a value of another type gives the documented default. Pure functions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_transaction_parameters.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace draviton {

// Server-side state of a version-2 transaction.
enum DVTApiTransactionState : std::int64_t {
    DVTApiTransactionStateUnknown = 0,
    DVTApiTransactionStatePendingPreApproved = 1,
    DVTApiTransactionStatePreApproved = 2,
    DVTApiTransactionStatePendingApproved = 3,
    DVTApiTransactionStateApproved = 4,
    DVTApiTransactionStatePendingVoid = 5,
    DVTApiTransactionStateVoided = 6,
    DVTApiTransactionStateDeclined = 7,
    DVTApiTransactionStateSettled = 8,
};

// A copy of a dictionary without JSON nulls, in nested dictionaries too; arrays are copied unchanged.
// Anything but an object comes back as it is.
DRAVITON_EXPORT vplatform::Value dictionaryFilteringNSNullValues(const vplatform::Value& dictionary);

class DRAVITON_EXPORT DVTFactory {
  public:
    using Value = vplatform::Value;

    // At most the four merchant-data entries, each only when of the right type.
    static Value dictionaryFromRefreshCredentialsResponse(const Value& response);
    static bool successFromVoidTransactionResponse(const Value& response);
    static std::optional<DVTAmount> amountFromCaptureTransactionResponse(const Value& response);

    // ---- V1 charges and authorisations -------------------------------------------------------
    static std::int64_t resultFromChargeResponse(const Value& response);
    static std::optional<std::string> declineMessageFromResponse(const Value& response);
    static std::optional<std::string> chargeIdFromResponse(const Value& response);
    static std::optional<vplatform::SystemTimePoint> transactedAtFromResponse(const Value& response);
    static std::optional<DVTAmount> amountFromResponse(const Value& response);
    static std::int64_t cvmFromResponse(const Value& response);
    static std::optional<std::string> responseTlvFromResponse(const Value& response);
    // Whatever "reference_id" holds, or null.
    static Value referenceIdFromResponse(const Value& response);

    // ---- V2 transactions ---------------------------------------------------------------------
    static std::int64_t stateFromTransactionResponse(const Value& response);
    static std::int64_t resultFromTransactionResponse(const Value& response);
    // Refund when "amount" reads as a negative number; otherwise the state's type (also without an
    // amount).
    static std::int64_t typeFromTransactionResponse(const Value& response);
    static std::shared_ptr<DVTCardReaderInfo> readerFromTransactionResponse(const Value& response);

    // ---- Tokenisation ------------------------------------------------------------------------
    static std::int64_t tokenizeStatusFromKey(const std::optional<std::string>& state);
    static std::int64_t resultFromTokenizeResponse(const Value& response);
    static std::optional<std::string> tokenFromTokenizeResponse(const Value& response);

    // ---- Refunds -----------------------------------------------------------------------------
    static std::shared_ptr<DVTCardInfo> cardInfoFromRefundResponse(const Value& response);
    static std::optional<vplatform::Error> errorFromRefundResponse(const Value& response);

    // "yyyy-MM-dd'T'HH:mm:ss.SSS<zone>", "yyyy-MM-dd HH:mm:ss <zone>" or "yyyy-MM-dd'T'HH:mm:ss<zone>",
    // the zone "Z" or "+hh:mm"; the first form that takes the whole text wins.
    static std::optional<vplatform::SystemTimePoint> dateFromApiTimestamp(std::string_view text);

    static std::shared_ptr<DVTTransactionParameters> transactionParametersWithAmountCredentialsResponse(
        const std::optional<DVTAmount>& amount, const std::shared_ptr<DVTCredentials>& credentials,
        const Value& response);
};

}  // namespace draviton
