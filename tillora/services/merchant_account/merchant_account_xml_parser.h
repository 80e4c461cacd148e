#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/services/merchant_account/tms_merchant_account.h"

namespace vendamo {

class MerchantAccountXmlParser;

class MerchantAccountXmlParserDelegate {
  public:
    virtual ~MerchantAccountXmlParserDelegate() = default;
    virtual void parserFinishedParsingAccount(MerchantAccountXmlParser& parser,
                                              std::shared_ptr<TmsMerchantAccount> account) = 0;
    // Exactly once per parse: true at the end of a well-formed document, false at the first fault.
    virtual void parserFiniedParsingSuccessfully(bool success) = 0;
};

// Reads a merchant-accounts document and hands each finished account to its delegate. The text of
// an element is all character data since the previous end tag, unchanged and untrimmed, whatever the
// pieces the XML reader delivers it in.
class MerchantAccountXmlParser : private vplatform::XmlEventHandler {
  public:
    explicit MerchantAccountXmlParser(std::string xml) : xmlString_(std::move(xml)) {}

    void setDelegate(std::weak_ptr<MerchantAccountXmlParserDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    // Parses on the calling thread; `chunkSize` feeds the text in pieces of that size (0: whole).
    void parse(std::size_t chunkSize = 0);
    const std::optional<vplatform::Error>& parsingErrors() const { return parsingErrors_; }

    void beginNewMerchant();
    void finishMerchantAccount();
    const std::shared_ptr<TmsMerchantAccount>& currentMerchantAccount() const {
        return currentMerchantAccount_;
    }

  private:
    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override;
    void characters(std::string_view text) override { currentElementValue_.append(text); }
    void endElement(std::string_view name) override;

    std::weak_ptr<MerchantAccountXmlParserDelegate> delegate_;
    std::shared_ptr<TmsMerchantAccount> currentMerchantAccount_;
    XmlAttributeMap currentAttributes_;
    std::string currentElementValue_;
    // Absent until the first account starts: entries before it have no list to join.
    std::optional<std::vector<MerchantCardScheme>> merchantCardSchemes_;
    std::optional<std::vector<MerchantTransactionType>> merchantTransactionTypes_;
    std::optional<TmsMerchantAccount::Currencies> merchantCurrencies_;
    std::shared_ptr<const MerchantDetails> currentMerchantDetails_;
    std::shared_ptr<const ProviderDetails> currentProviderDetails_;
    std::shared_ptr<const AcquirerDetails> currentAcquirerDetails_;
    std::string xmlString_;
    std::optional<vplatform::Error> parsingErrors_;
};

}  // namespace vendamo
