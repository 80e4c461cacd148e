#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/decimal.h"

namespace vendamo {

// The records the transaction-history service gives the app. Dates are SDK-form texts
// ("dd/MM/yyyy HH:mm:ss"); numbers the service did not send readably are absent, identifiers 0.
using SOAPNumber = std::optional<vplatform::Decimal>;

struct SOAPTransaction {
    std::string guid;
    std::string dateAndTimeUtc;
    std::string currencyAlpha;
    SOAPNumber currencyCode;
    SOAPNumber amount;
    std::string cardDigits;
    std::string dateAndTimeLocal;
};

struct SOAPTransactionStatistics {
    std::int32_t resultID = 0;
    std::int32_t stateID = 0;
    std::int32_t transactionTypeID = 0;
    std::string currencyAlpha;
    SOAPNumber currencyCode;
    SOAPNumber volumeForGroup;
    SOAPNumber amountForGroup;
};

struct SOAPExtendedTransaction : SOAPTransaction {
    std::int32_t resultID = 0;
    std::int32_t stateID = 0;
    std::int32_t settlementStateID = 0;
    std::string userReference;
    std::int32_t cardSchemeID = 0;
    std::int32_t cardTypeID = 0;
    std::int32_t transactionTypeID = 0;
    SOAPNumber amountRefunded;
    std::string expiryDate;
    bool refundable = false;
    bool voidable = false;
};

}  // namespace vendamo
