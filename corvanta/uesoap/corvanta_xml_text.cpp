/*
 * Reads element texts and integers out of SOAP replies and escapes text for requests.
 * CorvantaSoapTags parses the whole reply once in its constructor, where FirstTexts turns parser
 * events into a map from element name to text; text() and has() then only look names up.
 * FirstTexts keeps a stack of open elements and hands an element's text to the map when that
 * element ends.
 */
#include "corvanta/uesoap/corvanta_xml_text.h"

#include <limits>
#include <unordered_set>
#include <vector>

#include "platform/xml/xml_event_parser.h"
#include "platform/xml/xml_text.h"

namespace vendamo {

std::string corvantaXmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    vplatform::appendXmlEscaped(out, text);
    return out;
}

namespace {

std::string_view localName(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Collects the text of the first element of each name; nested first elements collect together. At
// most kMaxCollecting elements collect at once, so that a deeply nested reply costs linear time.
class FirstTexts : public vplatform::XmlEventHandler {
  public:
    static constexpr std::size_t kMaxCollecting = 64;

    // Holds a reference to the caller's map, which must outlive the handler.
    explicit FirstTexts(std::unordered_map<std::string, std::string>& done) : done_(done) {}

    void startElement(std::string_view name, const vplatform::XmlAttributes&) override {
        Open open;
        const std::string_view local = localName(name);
        const std::string_view keys[] = {name, local};
        // Without a prefix both keys are equal, so one pass is enough.
        for (std::size_t k = 0; k < (local == name ? 1u : 2u); ++k) {
            std::string key(keys[k]);
            // A name already finished or still open further out is not the first. A name passed
            // over at the limit is not recorded, so a later element can still claim it.
            if (collecting_.size() >= kMaxCollecting || done_.count(key) > 0 || collecting_.count(key) > 0)
                continue;
            collecting_.insert(key);
            open.keys.push_back(std::move(key));
        }
        // Taken before the push, so that the size is the position this element is about to get.
        if (!open.keys.empty()) active_.push_back(stack_.size());
        // Pushed even without keys, so that each end event pops its own element.
        stack_.push_back(std::move(open));
    }
    void characters(std::string_view text) override {
        // Text goes to every collecting ancestor: in <a>x<b>y</b></a>, b gets "y" and a gets "xy".
        for (const std::size_t i : active_) stack_[i].text.append(text);
    }
    void endElement(std::string_view) override {
        if (stack_.empty()) return;
        Open open = std::move(stack_.back());
        stack_.pop_back();
        // Elements close innermost first, so the last active position is this element's.
        if (!open.keys.empty()) active_.pop_back();
        for (auto& key : open.keys) {
            collecting_.erase(key);
            // The text is copied because the full name and the local name may both need it.
            done_.emplace(std::move(key), open.text);
        }
    }

  private:
    struct Open {
        std::vector<std::string> keys;
        std::string text;
    };
    std::unordered_map<std::string, std::string>& done_;
    std::unordered_set<std::string> collecting_;
    std::vector<Open> stack_;
    std::vector<std::size_t> active_;  // stack positions of the collecting elements
};

const std::string& emptyText() {
    // Never destroyed, so that references handed out by text() stay valid while the process exits.
    static const auto* empty = new std::string;
    return *empty;
}

}  // namespace

CorvantaSoapTags::CorvantaSoapTags(std::string_view xml) {
    FirstTexts handler(texts_);
    // The parser returns an error if it found one. Elements still open at that point never reach
    // the map.
    wellFormed_ = !vplatform::XmlEventParser::parse(xml, handler).has_value();
}

// The reference lives as long as this object. An empty element and an absent one both give empty
// text; has() tells them apart.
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
        // Capping in the loop keeps a long run of digits from overflowing: the next step reaches
        // at most ten times 2^32 plus 9, which fits in 64 bits.
        if (value > (1LL << 32)) value = 1LL << 32;  // far enough past the range to clamp either sign
    }
    // Negated while still 64 bits wide, so "-2147483648" comes through exactly.
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace vendamo
