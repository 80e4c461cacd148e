#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tillora/vureduduxml/cex_code_tables.h"

namespace vendamo {

// A one-line streaming XML writer: single-quoted attributes, escaped text and attribute values, no
// white space anywhere. A start tag stays open until text, a child or its end arrives, so an element
// with neither ends as "<name .../>". Misuse raises TilloraException("InvalidFormat", ...).
class CEXXmlWriter {
  public:
    CEXXmlWriter() : CEXXmlWriter(CEXXmlEncodingUsAscii) {}
    explicit CEXXmlWriter(CEXXmlEncoding encoding) : encoding_(encoding) {}

    CEXXmlEncoding encoding() const { return encoding_; }
    void setEncoding(CEXXmlEncoding encoding) { encoding_ = encoding; }

    void writeStartDocument(bool standalone);
    void writeStartElement(std::string_view name);
    // Only while a start tag is open: "No open tag" otherwise.
    void writeAttributeValue(std::string_view name, std::string_view value);
    void writeString(std::string_view text);
    void writeElementText(std::string_view name, std::string_view text);
    // "No open element" when none is open.
    void writeEndElement();
    void writeEndDocument() {}
    void writeComment(std::string_view text);
    // The document; "Open tags: <n>" while elements are still open.
    std::string close();

    // & < > " ' as entities, ampersand first.
    static std::string xmlSpecialChars(std::string_view text);

    bool isTagOpen() const { return isTagOpen_; }
    bool isNodeEmpty() const { return isNodeEmpty_; }

  private:
    void closeTag();
    void appendEscaped(std::string_view text);

    CEXXmlEncoding encoding_;
    bool isTagOpen_ = false;
    bool isNodeEmpty_ = false;
    std::vector<std::string> tags_;
    std::string writer_;
};

}  // namespace vendamo
