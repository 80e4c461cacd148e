/*
 * Turns an XML reply into a dictionary by listening to parser events: a stack of open element
 * names tells which elements sit directly under `response`, and their text is stored as each one
 * closes.
 */
#include "lumeko/mpi_xml_parser_util.h"

#include <string>
#include <vector>

#include "platform/xml/xml_event_parser.h"

namespace draviton {
namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

class ResponseCollector : public vplatform::XmlEventHandler {
  public:
    void startElement(std::string_view name, const vplatform::XmlAttributes&) override {
        path_.emplace_back(name);
        // The new name is already on the stack, so its parent is second from the end.
        if (path_.size() >= 2 && path_[path_.size() - 2] == "response") text_.clear();
    }
    void characters(std::string_view text) override { text_.append(text); }
    void endElement(std::string_view name) override {
        const bool childOfResponse = path_.size() >= 2 && path_[path_.size() - 2] == "response";
        // Closing a nested element empties the buffer, so `<a>x<b>y</b>z</a>` under `response`
        // stores "z" for a.
        if (childOfResponse && name != "err_code" && name != "err_str")
            values[std::string(name)] = trimmed(text_);
        if (!path_.empty()) path_.pop_back();
        text_.clear();
    }

    vplatform::Value values = vplatform::Value::object();

  private:
    std::vector<std::string> path_;
    std::string text_;
};

}  // namespace

std::optional<vplatform::Value> MPIXMLParserUtil::parseXMLString(std::string_view xml) {
    ResponseCollector collector;
    // A truthy result signals failure, and values collected so far are dropped.
    if (vplatform::XmlEventParser::parse(xml, collector)) return std::nullopt;
    return vplatform::Value::array({collector.values});
}

}  // namespace draviton
