#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/services/location_manager.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_xml_writer.h"

namespace vendamo {

class TilloraPropertiesImpl;

// E-mail and SMS receipts sent by the terminal-management service on the terminal's behalf. Each
// send takes a fresh snapshot, posts one "1.0.0" document synchronously and answers whether the
// service took it (HTTP 200). Only a transport failure sets the error, with the transport's own
// error unchanged. Arguments are checked by the caller.
class TmsUpdate {
  public:
    using Error = std::optional<vplatform::Error>;
    using Location = vplatform::location::Location;

    bool sendSmsDataBodyFromNameTransactionReferenceApplicationIdentifierError(
        const std::string& phoneNumber, const std::string& body, const std::string& fromName,
        const OptionalText& transactionReference, const OptionalText& applicationIdentifier, Error* error);
    bool
    sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceApplicationIdentifierLocationError(
        const std::string& subject, const std::string& text, const std::string& toEmailAddress,
        const std::string& fromEmailAddress, const std::string& fromName,
        const OptionalText& transactionReference, const OptionalText& applicationIdentifier,
        const std::optional<Location>& location, Error* error);

    static std::string generateSmsRequestXml(CEXXmlWriter& writer, const TilloraPropertiesImpl& properties,
                                             const std::string& phoneNumber, const std::string& body,
                                             const std::string& fromName,
                                             const OptionalText& transactionReference,
                                             const OptionalText& applicationIdentifier);
    static std::string generateEmailRequestXml(CEXXmlWriter& writer, const TilloraPropertiesImpl& properties,
                                               const std::string& toEmailAddress, const std::string& subject,
                                               const std::string& body, const std::string& fromEmailAddress,
                                               const std::string& fromName,
                                               const OptionalText& transactionReference,
                                               const OptionalText& applicationIdentifier,
                                               const std::optional<Location>& location);

    // A number in international form ("+" and the country code), by the first rule that applies:
    // "+..." unchanged; "00..." the zeros become "+"; a national number loses the trunk prefix and
    // gains "+" and the calling code; with no trunk prefix every number gains them; else "+" alone.
    static std::string internationalPhoneNumber(const std::string& number, const OptionalText& trunkPrefix,
                                                const OptionalText& callingCode);

  private:
    bool post(const TilloraPropertiesImpl& properties, const std::string& document, Error* error);
};

}  // namespace vendamo
