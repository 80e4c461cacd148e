#include "tillora/services/receipts/additional_receipt_data.h"

#include <cctype>
#include <limits>

#include "tillora/services/xml_document_feed.h"

namespace vendamo {
namespace {

// The platform's text-to-integer rule: blanks, a sign, the leading digits; 0 without digits.
std::int64_t integerValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            return negative ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
        }
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

void AdditionalReceiptDataXmlParser::parse(std::size_t chunkSize) {
    parsingErrors_ = feedXmlDocument(xmlString_, *this, chunkSize);
    if (delegate_) delegate_->parserFinishedParsingSuccessfully(!parsingErrors_);
}

void AdditionalReceiptDataXmlParser::startElement(std::string_view,
                                                  const vplatform::XmlAttributes& attributes) {
    inRun_ = false;
    std::map<std::string, std::string> copy;
    for (const auto& a : attributes) copy.emplace(std::string(a.name), std::string(a.value));
    currentAttributes_ = std::move(copy);
}

void AdditionalReceiptDataXmlParser::characters(std::string_view text) {
    if (!inRun_ || !currentElementValue_) currentElementValue_.emplace();
    if (!inRun_) currentElementValue_->clear();
    currentElementValue_->append(text);
    inRun_ = true;
}

void AdditionalReceiptDataXmlParser::endElement(std::string_view name) {
    inRun_ = false;
    if (name == "item" && currentAttributes_) {
        const auto& attrs = *currentAttributes_;
        const auto find = [&](const char* key) -> OptionalText {
            const auto it = attrs.find(key);
            return it == attrs.end() ? OptionalText() : OptionalText(it->second);
        };
        const auto id = find("id");
        if (id && !id->empty()) {
            const auto pos = find("pos");
            const auto req = find("req");
            auto item = std::make_shared<AdditionalReceiptDataItem>(
                *id, currentElementValue_, find("label"), pos && !pos->empty() ? integerValue(*pos) : -1,
                req && !req->empty() ? integerValue(*req) : -1);
            if (delegate_) delegate_->parserFinishedParsingAdditionalReceiptDataItem(*this, std::move(item));
        }
    }
    currentAttributes_.reset();
}

}  // namespace vendamo
