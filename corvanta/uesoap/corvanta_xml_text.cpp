#include "corvanta/uesoap/corvanta_xml_text.h"

#include <limits>
#include <vector>

#include "platform/xml/xml_event_parser.h"

namespace vendamo {

std::string corvantaXmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

namespace {

std::string_view localName(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Collects the text of the first element of each name; nested first elements collect together.
class FirstTexts : public vplatform::XmlEventHandler {
  public:
    explicit FirstTexts(std::unordered_map<std::string, std::string>& done) : done_(done) {}

    void startElement(std::string_view name, const vplatform::XmlAttributes&) override {
        Open open;
        const std::string_view local = localName(name);
        const std::string_view keys[] = {name, local};
        for (std::size_t k = 0; k < (local == name ? 1u : 2u); ++k) {
            if (done_.count(std::string(keys[k])) == 0 && !collecting(keys[k]))
                open.keys.emplace_back(keys[k]);
        }
        stack_.push_back(std::move(open));
    }
    void characters(std::string_view text) override {
        for (auto& open : stack_) {
            if (!open.keys.empty()) open.text.append(text);
        }
    }
    void endElement(std::string_view) override {
        if (stack_.empty()) return;
        Open open = std::move(stack_.back());
        stack_.pop_back();
        for (auto& key : open.keys) done_.emplace(std::move(key), open.text);
    }

  private:
    struct Open {
        std::vector<std::string> keys;
        std::string text;
    };
    bool collecting(std::string_view key) const {
        for (const auto& open : stack_) {
            for (const auto& k : open.keys) {
                if (k == key) return true;
            }
        }
        return false;
    }
    std::unordered_map<std::string, std::string>& done_;
    std::vector<Open> stack_;
};

const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

}  // namespace

CorvantaSoapTags::CorvantaSoapTags(std::string_view xml) {
    FirstTexts handler(texts_);
    wellFormed_ = !vplatform::XmlEventParser::parse(xml, handler).has_value();
}

const std::string& CorvantaSoapTags::text(std::string_view name) const {
    const auto it = texts_.find(std::string(name));
    return it == texts_.end() ? emptyText() : it->second;
}

bool CorvantaSoapTags::has(std::string_view name) const { return texts_.count(std::string(name)) > 0; }

std::int32_t corvantaIntegerValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > (1LL << 32)) value = 1LL << 32;  // far enough past the range to clamp either sign
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace vendamo
