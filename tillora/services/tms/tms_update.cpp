/*
 * Builds the XML requests for sending an SMS or an email through terminal management and posts
 * them over HTTP. Each send method loads the properties, creates a writer, has a generator fill it
 * and hands the finished text to the shared post step. Both generators put their own part between
 * the same head and closing, so the order of writer calls is the order of the document. Success
 * means an HTTP 200 status; the reply body is not looked at.
 */
#include "tillora/services/tms/tms_update.h"

#include <charconv>

#include "tillora/config/pin_pad_utils.h"
#include "tillora/services/tms/terminal_management_clients.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/services/tms/tms_request.h"
#include "tillora/services/tms/tms_time.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

namespace {

// Unset and empty text both count as missing.
bool hasText(const OptionalText& text) { return text && !text->empty(); }

// Fixed decimals with a full stop, whatever the process locale says.
std::string fixed(double value, int decimals) {
    // A value too long for the buffer yields an empty text, not a cut one; with six decimals that
    // takes more than fifty digits before the point. 51.5 with six decimals becomes 51.500000.
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

// Leaves Request and its parent open: the caller adds its own element next and closeDocument ends
// both. Within an element, attributes come before content, since a start tag cannot take more once
// its content begins.
void writeHead(CEXXmlWriter& writer, const TilloraPropertiesImpl& properties, std::string_view type,
               const OptionalText& transactionReference, const OptionalText& applicationIdentifier) {
    writer.writeStartDocument(false);
    writer.writeStartElement("VureDuduTms");
    writer.writeAttributeValue("version", "1.0.0");
    writer.writeStartElement("Request");
    writer.writeAttributeValue("type", type);
    writeTmsClientElements(writer, properties, applicationIdentifier);
    writer.writeStartElement("PinPad");
    writer.writeAttributeValue("version", properties.lastTmsKernelVersion().value_or(""));
    // familyOf may find no row, and then the stored name goes out unchanged; only the
    // BluePad50Text family has its name rewritten. Without a name the element carries just its
    // version.
    if (const auto& name = properties.pinpadName(); hasText(name)) {
        const PinPadFamilyRow* family = PinPadUtils::familyOf(name);
        writer.writeString(family && family->tmsUpdateName == PinPadTmsName::BluePad50Text
                               ? bluePad50PinPadText(*name)
                               : *name);
    }
    writer.writeEndElement();
    writer.writeStartElement("Response");
    writer.writeAttributeValue("type", "");
    writer.writeEndElement();
    if (hasText(transactionReference)) writer.writeElementText("VureDuduReference", *transactionReference);
}

// Call it once, after closing what the generator itself opened; the two end calls then match the
// two elements writeHead left open.
std::string closeDocument(CEXXmlWriter& writer) {
    writer.writeEndElement();  // Request
    writer.writeEndElement();  // VureDuduTms
    return writer.close();
}

}  // namespace

// Tries the rules in order and the first match wins. With trunk prefix 0 and calling code 49,
// +49301234 stays as it is, while 0049301234 and 0301234 both become +49301234.
std::string TmsUpdate::internationalPhoneNumber(const std::string& number, const OptionalText& trunkPrefix,
                                                const OptionalText& callingCode) {
    const std::string code = callingCode.value_or("");
    if (number.starts_with("+")) return number;
    // Must come before the trunk prefix test: with prefix 0, 0049301234 would match there and turn
    // into +49049301234.
    if (number.starts_with("00")) return "+" + number.substr(2);
    if (hasText(trunkPrefix) && number.starts_with(*trunkPrefix))
        return "+" + code + number.substr(trunkPrefix->size());
    // With no trunk prefix configured the number is taken as national and gets the code: 301234
    // becomes +49301234.
    if (!hasText(trunkPrefix)) return "+" + code + number;
    // A prefix is configured but the number lacks it, so it is taken to start with a calling code
    // already: 49301234 becomes +49301234.
    return "+" + number;
}

std::string TmsUpdate::generateSmsRequestXml(CEXXmlWriter& writer, const TilloraPropertiesImpl& properties,
                                             const std::string& phoneNumber, const std::string& body,
                                             const std::string& fromName,
                                             const OptionalText& transactionReference,
                                             const OptionalText& applicationIdentifier) {
    writeHead(writer, properties, "sms", transactionReference, applicationIdentifier);
    writer.writeStartElement("Sms");
    writer.writeElementText("Body", body);
    writer.writeElementText("From", fromName);
    writer.writeStartElement("PhoneNumbers");
    writer.writeElementText("PhoneNumber",
                            internationalPhoneNumber(phoneNumber, properties.phoneNumberTrunkPrefix(),
                                                     properties.phoneNumberInternationalCallingCode()));
    // Ends PhoneNumbers, and the next call ends Sms, so that just the head's elements are still
    // open for closeDocument.
    writer.writeEndElement();
    writer.writeEndElement();
    return closeDocument(writer);
}

std::string TmsUpdate::generateEmailRequestXml(CEXXmlWriter& writer, const TilloraPropertiesImpl& properties,
                                               const std::string& toEmailAddress, const std::string& subject,
                                               const std::string& body, const std::string& fromEmailAddress,
                                               const std::string& fromName,
                                               const OptionalText& transactionReference,
                                               const OptionalText& applicationIdentifier,
                                               const std::optional<Location>& location) {
    writeHead(writer, properties, "email", transactionReference, applicationIdentifier);
    writer.writeStartElement("Email");
    writer.writeStartElement("Body");
    writer.writeAttributeValue("format", "text/plain,text/html,application/pdf");
    writer.writeString(body);
    writer.writeEndElement();
    writer.writeStartElement("From");
    writer.writeElementText("Name", fromName);
    writer.writeElementText("Address", fromEmailAddress);
    writer.writeEndElement();
    writer.writeElementText("Subject", subject);
    writer.writeStartElement("Tos");
    writer.writeElementText("To", toEmailAddress);
    writer.writeEndElement();
    // BCCs is left out altogether when no copy address is set, so no empty list is sent.
    if (const auto& copies = properties.receiptCopyToEmailAddresses(); copies && !copies->empty()) {
        writer.writeStartElement("BCCs");
        for (const auto& address : *copies) writer.writeElementText("BCC", address);
        writer.writeEndElement();
    }
    if (location) {
        writer.writeStartElement("Location");
        writer.writeStartElement("FixUtc");
        writer.writeAttributeValue("format", "yyyyMMddHHmmss");
        // The digits follow the layout named in the format attribute and are UTC, whatever the
        // device's time zone.
        writer.writeString(TmsTime::compactUtc(location->timestamp));
        writer.writeEndElement();
        writer.writeElementText("Format", "DDD.DDDDDD");
        // Six decimals agree with the Format text above; -0.1278 goes out as -0.127800.
        writer.writeElementText("Latitude", fixed(location->latitude, 6));
        writer.writeElementText("Longitude", fixed(location->longitude, 6));
        writer.writeElementText("Altitude", fixed(location->altitude, 1));
        writer.writeElementText("HDOP", fixed(location->horizontalAccuracy, 1));
        writer.writeElementText("VDOP", fixed(location->verticalAccuracy, 1));
        writer.writeElementText("Source", "Unknown");
        writer.writeEndElement();
    }
    writer.writeEndElement();
    return closeDocument(writer);
}

// False has two meanings: a failed exchange sets the error, while a reply with a status other than
// 200 leaves the error as the caller passed it.
bool TmsUpdate::post(const TilloraPropertiesImpl& properties, const std::string& document, Error* error) {
    const auto result = terminalManagementHttpClient()->exchange(
        TmsManager::postOf(TmsManager::endpointFor(properties), document, "text/xml; charset=utf-8"));
    if (!result.ok()) {
        vplatform::setError(error, *result.error);
        return false;
    }
    return result.response->status == 200;
}

bool TmsUpdate::sendSmsDataBodyFromNameTransactionReferenceApplicationIdentifierError(
    const std::string& phoneNumber, const std::string& body, const std::string& fromName,
    const OptionalText& transactionReference, const OptionalText& applicationIdentifier, Error* error) {
    const auto properties = TilloraPropertiesImpl::init();
    // A started library is required, as for every use of the scheduling state; nothing of it is read.
    [[maybe_unused]] const auto tmsUpdateProperty = TmsUpdateProperty::init();
    CEXXmlWriter writer(CEXXmlEncodingUtf8);
    return post(*properties,
                generateSmsRequestXml(writer, *properties, phoneNumber, body, fromName, transactionReference,
                                      applicationIdentifier),
                error);
}

bool TmsUpdate::
    sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceApplicationIdentifierLocationError(
        const std::string& subject, const std::string& text, const std::string& toEmailAddress,
        const std::string& fromEmailAddress, const std::string& fromName,
        const OptionalText& transactionReference, const OptionalText& applicationIdentifier,
        const std::optional<Location>& location, Error* error) {
    const auto properties = TilloraPropertiesImpl::init();
    [[maybe_unused]] const auto tmsUpdateProperty = TmsUpdateProperty::init();
    CEXXmlWriter writer(CEXXmlEncodingUtf8);
    // The generator takes the address before subject and text, unlike this method; all are
    // strings, so the compiler would not notice a swap.
    return post(*properties,
                generateEmailRequestXml(writer, *properties, toEmailAddress, subject, text, fromEmailAddress,
                                        fromName, transactionReference, applicationIdentifier, location),
                error);
}

}  // namespace vendamo
