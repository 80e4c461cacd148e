#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/services/soap/soap_records.h"

namespace vendamo {

// Reads the service's result texts. A list is records cut at "|", fields cut at ","; one transaction
// is the first row of a CSV text. A result whose records lack fields or carry dates not in the SOAP
// form is unreadable: nothing comes out, which the client reports as 170007.
class SOAPParser {
  public:
    static std::optional<std::vector<SOAPTransaction>> transactionsFromSoapResponse(
        const std::optional<std::string>& text);
    static std::optional<std::vector<SOAPTransactionStatistics>> transactionStatisticsFromSoapResponse(
        const std::optional<std::string>& text);
    static std::optional<SOAPExtendedTransaction> transactionFromSoapResponse(
        const std::optional<std::string>& text);

    static std::vector<std::vector<std::string>> parseOutTransactionsAndTransactionStatistics(
        std::string_view text);
    static std::vector<std::string> parseOutTransaction(std::string_view text);
};

}  // namespace vendamo
