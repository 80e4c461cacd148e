#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

// One item of the gateway's additional receipt data.
class VENDAMO_EXPORT AdditionalReceiptDataItem {
  public:
    AdditionalReceiptDataItem(std::string itemId, OptionalText value, OptionalText label,
                              std::int64_t position, std::int64_t req)
        : itemId_(std::move(itemId)),
          value_(std::move(value)),
          label_(std::move(label)),
          position_(position),
          req_(req) {}
    const std::string& itemId() const { return itemId_; }
    const OptionalText& value() const { return value_; }
    const OptionalText& label() const { return label_; }
    std::int64_t position() const { return position_; }  // -1 when absent or empty
    std::int64_t req() const { return req_; }            // -1 when absent or empty

  private:
    std::string itemId_;
    OptionalText value_;
    OptionalText label_;
    std::int64_t position_;
    std::int64_t req_;
};

class AdditionalReceiptDataXmlParser;

class VENDAMO_EXPORT AdditionalReceiptDataXmlParserDelegate {
  public:
    virtual ~AdditionalReceiptDataXmlParserDelegate() = default;
    virtual void parserFinishedParsingAdditionalReceiptDataItem(
        AdditionalReceiptDataXmlParser& parser, std::shared_ptr<AdditionalReceiptDataItem> item) = 0;
    virtual void parserFinishedParsingSuccessfully(bool success) = 0;
};

// Reads the "item" elements of the additional receipt data. An item's value is the last run of
// character data before its end tag; a run is not cleared by a start tag, so an empty item takes
// the run before it.
class VENDAMO_EXPORT AdditionalReceiptDataXmlParser : private vplatform::XmlEventHandler {
  public:
    explicit AdditionalReceiptDataXmlParser(std::string xml) : xmlString_(std::move(xml)) {}
    // The delegate must outlive the parse (the receipt under construction parses with itself).
    void setDelegate(AdditionalReceiptDataXmlParserDelegate* delegate) { delegate_ = delegate; }
    void parse(std::size_t chunkSize = 0);
    const std::optional<vplatform::Error>& parsingErrors() const { return parsingErrors_; }

  private:
    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override;
    void characters(std::string_view text) override;
    void endElement(std::string_view name) override;

    AdditionalReceiptDataXmlParserDelegate* delegate_ = nullptr;
    std::optional<std::map<std::string, std::string>> currentAttributes_;
    OptionalText currentElementValue_;
    bool inRun_ = false;
    std::string xmlString_;
    std::optional<vplatform::Error> parsingErrors_;
};

}  // namespace vendamo
