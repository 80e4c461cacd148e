#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_code_tables.h"
#include "tillora/vureduduxml/cex_records.h"

namespace vendamo {

// The gateway's answer to one request: the answer's fields plus its error items, ICC tags and
// extended properties, read from the Response document. Paths the parser does not know are walked
// over and ignored. Filled and read on one thread; takes no lock.
class CEXResponse : private vplatform::XmlEventHandler {
  public:
    CEXResponse() = default;

    // Parses `responseXml` into this record. On failure returns false and sets `error` to the
    // client's error 2 "XML Parsing Error" (domain VureDuduXmlErrorDomain): for a document that is
    // not well formed or cannot be encoded (the XML parser's report under
    // VureDuduXmlUnderlyingErrorKey), and for one that carries a code the tables do not know, an
    // error item without a code, or an end tag that closes the wrong element. Never raises. Fields
    // read before the failure stay filled.
    bool parseResponseXmlError(std::string_view responseXml, std::optional<vplatform::Error>* error);

    // True when the document's root element is "Response": anything else (an HTML page) is no answer.
    bool hasResponseRoot() const { return responseRoot_; }

    CEXXmlEncoding encoding() const { return encoding_; }
    void setEncoding(CEXXmlEncoding encoding) { encoding_ = encoding; }

    bool duplicate() const { return duplicate_; }
    bool originatingIPAddressIsBlackListed() const { return originatingIPAddressIsBlackListed_; }
    bool originatingIPAddressIsKnownProxy() const { return originatingIPAddressIsKnownProxy_; }
    CEXVerificationResult addressResult() const { return addressResult_; }
    CEXAuthorisationEntity authorisationEntity() const { return authorisationEntity_; }
    CEXVerificationResult cscResult() const { return cscResult_; }
    CEXResultCode resultCode() const { return resultCode_; }
    CEXVerificationResult zipCodeResult() const { return zipCodeResult_; }
    const OptionalText& addressResponseData() const { return addressResponseData_; }
    const OptionalText& amountOnlineApproved() const { return amountOnlineApproved_; }
    const OptionalText& acquirerResponseCode() const { return acquirerResponseCode_; }
    const OptionalText& authCode() const { return authCode_; }
    const OptionalText& vureDuduReference() const { return vureDuduReference_; }
    const OptionalText& cardHash() const { return cardHash_; }
    const OptionalText& cardReference() const { return cardReference_; }
    const OptionalText& cardScheme() const { return cardScheme_; }
    const OptionalText& cardSchemeId() const { return cardSchemeId_; }
    const OptionalText& cscResponseData() const { return cscResponseData_; }
    const OptionalText& expiryDate() const { return expiryDate_; }
    const OptionalText& expiryDateFormat() const { return expiryDateFormat_; }
    const OptionalText& iccType() const { return iccType_; }
    const OptionalText& issueNumber() const { return issueNumber_; }
    const OptionalText& localDateTime() const { return localDateTime_; }
    const OptionalText& localDateTimeFormat() const { return localDateTimeFormat_; }
    const OptionalText& originatingIPAddressCity() const { return originatingIPAddressCity_; }
    const OptionalText& originatingIPAddressContinent() const { return originatingIPAddressContinent_; }
    const OptionalText& originatingIPAddressContinentAlpha2() const {
        return originatingIPAddressContinentAlpha2_;
    }
    const OptionalText& originatingIPAddressCountry() const { return originatingIPAddressCountry_; }
    const OptionalText& originatingIPAddressCountryAlpha2() const {
        return originatingIPAddressCountryAlpha2_;
    }
    const OptionalText& originatingIPAddressCountryCode() const { return originatingIPAddressCountryCode_; }
    const OptionalText& originatingIPAddressRegion() const { return originatingIPAddressRegion_; }
    const OptionalText& originatingIPAddressRegionCode() const { return originatingIPAddressRegionCode_; }
    const OptionalText& originatingIPAddressZipCode() const { return originatingIPAddressZipCode_; }
    const OptionalText& pan() const { return pan_; }
    const OptionalText& serverName() const { return serverName_; }
    const OptionalText& serverVersion() const { return serverVersion_; }
    const OptionalText& startDate() const { return startDate_; }
    const OptionalText& startDateFormat() const { return startDateFormat_; }
    const OptionalText& userReference() const { return userReference_; }
    const OptionalText& utc() const { return utc_; }
    const OptionalText& utcFormat() const { return utcFormat_; }
    const OptionalText& voiceReferralTelephoneNumber() const { return voiceReferralTelephoneNumber_; }
    const OptionalText& zipCodeResponseData() const { return zipCodeResponseData_; }
    const OptionalText& paymentProviderErrorCode() const { return paymentProviderErrorCode_; }
    const OptionalText& paymentProviderErrorDescription() const { return paymentProviderErrorDescription_; }
    const std::shared_ptr<CEXCurrencyData>& currencyData() const { return currencyData_; }
    std::vector<std::shared_ptr<CEXError>> errors() const { return errors_; }
    std::vector<std::shared_ptr<CEXExtendedProperty>> extendedProperties() const {
        return extendedProperties_;
    }
    std::vector<std::shared_ptr<CEXIccTag>> iccTags() const { return iccTags_; }

    // A multi-line dump for logs, headed "RESPONSE". The card number is masked.
    std::string description() const;

  private:
    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override;
    void characters(std::string_view text) override;
    void endElement(std::string_view name) override;
    void handleStart(const vplatform::XmlAttributes& attributes);
    void handleEnd();
    void pushTag(std::string_view name);
    void popTag();

    CEXXmlEncoding encoding_ = CEXXmlEncodingUtf8;
    bool duplicate_ = false;
    bool originatingIPAddressIsBlackListed_ = false;
    bool originatingIPAddressIsKnownProxy_ = false;
    CEXVerificationResult addressResult_ = static_cast<CEXVerificationResult>(0);
    CEXAuthorisationEntity authorisationEntity_ = static_cast<CEXAuthorisationEntity>(0);
    CEXVerificationResult cscResult_ = static_cast<CEXVerificationResult>(0);
    CEXResultCode resultCode_ = static_cast<CEXResultCode>(0);
    CEXVerificationResult zipCodeResult_ = static_cast<CEXVerificationResult>(0);
    OptionalText addressResponseData_;
    OptionalText amountOnlineApproved_;
    OptionalText acquirerResponseCode_;
    OptionalText authCode_;
    OptionalText vureDuduReference_;
    OptionalText cardHash_;
    OptionalText cardReference_;
    OptionalText cardScheme_;
    OptionalText cardSchemeId_;
    OptionalText cscResponseData_;
    OptionalText expiryDate_;
    OptionalText expiryDateFormat_;
    OptionalText iccType_;
    OptionalText issueNumber_;
    OptionalText localDateTime_;
    OptionalText localDateTimeFormat_;
    OptionalText originatingIPAddressCity_;
    OptionalText originatingIPAddressContinent_;
    OptionalText originatingIPAddressContinentAlpha2_;
    OptionalText originatingIPAddressCountry_;
    OptionalText originatingIPAddressCountryAlpha2_;
    OptionalText originatingIPAddressCountryCode_;
    OptionalText originatingIPAddressRegion_;
    OptionalText originatingIPAddressRegionCode_;
    OptionalText originatingIPAddressZipCode_;
    OptionalText pan_;
    OptionalText serverName_;
    OptionalText serverVersion_;
    OptionalText startDate_;
    OptionalText startDateFormat_;
    OptionalText userReference_;
    OptionalText utc_;
    OptionalText utcFormat_;
    OptionalText voiceReferralTelephoneNumber_;
    OptionalText zipCodeResponseData_;
    OptionalText paymentProviderErrorCode_;
    OptionalText paymentProviderErrorDescription_;
    std::shared_ptr<CEXCurrencyData> currencyData_;
    std::vector<std::shared_ptr<CEXError>> errors_;
    std::vector<std::shared_ptr<CEXExtendedProperty>> extendedProperties_;
    std::vector<std::shared_ptr<CEXIccTag>> iccTags_;

    // Parsing state: the open tags as one path ("/Response/Result") with the length of each
    // prefix, and the character data read since the last start tag.
    std::string tagPath_;
    std::vector<std::size_t> tagStarts_;
    std::string tagContent_;
    vplatform::XmlEventParser* parser_ = nullptr;
    bool failed_ = false;  // events that follow a refused one are ignored
    bool responseRoot_ = false;
    void fail(std::string_view reason);
};

}  // namespace vendamo
