/*
 * Writes the request texts for the transaction-history service. Each public method names a remote
 * class, a method and its arguments, and envelope wraps them in the one SOAP call, CallNameValue,
 * that carries them all. Nothing is kept between calls, and dates must already be in the service's
 * form, as they are passed through unconverted.
 */
#include "tillora/services/soap/soap_messages.h"

#include <initializer_list>
#include <utility>

#include "tillora/vureduduxml/cex_xml_writer.h"

namespace vendamo {

namespace {

using Pairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The count inside arrayType is copied as given, not derived from arguments. Class, method and
// type names go in unescaped, so they must be texts that hold no XML special characters.
std::string envelope(std::string_view className, std::string_view methodName, std::string_view arrayType,
                     Pairs arguments) {
    std::string m =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:soap1=\"";
    m += SOAPMessages::kServiceNamespace;
    m += "\" xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"><soap:Body><soap1:CallNameValue>";
    m += "<className>" + std::string(className) + "</className>";
    m += "<methodName>" + std::string(methodName) + "</methodName>";
    // An empty type means a call without arguments: args is sent as nil and the pairs are not
    // looked at.
    if (arrayType.empty()) {
        m += "<args xsi:nil=\"true\"/>";
    } else {
        m += "<args soapenc:arrayType=\"" + std::string(arrayType) + "\">";
        for (const auto& [name, value] : arguments) {
            // Each pair becomes an inner array of two strings, the name and then the value, so
            // FromUtc is followed by its date.
            m += "<item xsi:type=\"soapenc:Array\" soapenc:arrayType=\"xsd:string[2]\"><item>";
            m += CEXXmlWriter::xmlSpecialChars(name);
            m += "</item><item>";
            m += CEXXmlWriter::xmlSpecialChars(value);
            m += "</item></item>";
        }
        m += "</args>";
    }
    m += "</soap1:CallNameValue></soap:Body></soap:Envelope>";
    return m;
}

}  // namespace

std::string SOAPMessages::getLogonMessageWithWebmisUsernameAndWebmisPassword(std::string_view username,
                                                                             std::string_view password) {
    return envelope("WebServiceUser", "LogOn", "soap1:ArrayOfString[2]",
                    {{"EmailAddress", username}, {"Password", password}});
}

std::string SOAPMessages::getIsLoggedOnMessage() { return envelope("WebServiceUser", "IsLoggedOn", "", {}); }

// NewSearch is fixed, so the two dates are all that a caller can vary.
std::string SOAPMessages::getGetTransactionsMessageWithFromDateToDate(std::string_view from,
                                                                      std::string_view to) {
    return envelope("WebServiceMerchantDashboard", "GetTransactions", "soap1:ArrayOfString[3]",
                    {{"FromUtc", from}, {"ToUtc", to}, {"NewSearch", "true"}});
}

std::string SOAPMessages::getGetTransactionStatisticsMessageWithFromDateToDate(std::string_view from,
                                                                               std::string_view to) {
    // Declared as three although two pairs follow: the service is sent it so.
    return envelope("WebServiceMerchantDashboard", "GetTransactionsStats", "soap1:ArrayOfString[3]",
                    {{"FromUtc", from}, {"ToUtc", to}});
}

std::string SOAPMessages::getGetTransactionMessageWithDateGuid(std::string_view date, std::string_view guid) {
    return envelope("WebServiceMerchantDashboard", "GetTransaction", "soap1:ArrayOfString[3]",
                    {{"DateTimeUtc", date}, {"Guid", guid}});
}

}  // namespace vendamo
