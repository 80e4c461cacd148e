#pragma once

#include <string>
#include <string_view>

namespace vendamo {

// The SOAP 1.1 messages of the transaction-history service, each one line. Argument values are
// escaped for XML, so a password or GUID holding "<", "&" or quotes stays one well-formed value.
class SOAPMessages {
  public:
    // The namespace URI bound to the service's prefix.
    static constexpr std::string_view kServiceNamespace = "urn:vuredudu:webmis";

    static std::string getLogonMessageWithWebmisUsernameAndWebmisPassword(std::string_view username,
                                                                          std::string_view password);
    static std::string getIsLoggedOnMessage();
    static std::string getGetTransactionsMessageWithFromDateToDate(std::string_view from,
                                                                   std::string_view to);
    static std::string getGetTransactionStatisticsMessageWithFromDateToDate(std::string_view from,
                                                                            std::string_view to);
    static std::string getGetTransactionMessageWithDateGuid(std::string_view date, std::string_view guid);
};

}  // namespace vendamo
