/*
 * Reads a terminal-configuration XML text into a list of applications and answers tag lookups on
 * it. The parser gathers one application at a time from the element events and hands it to its
 * delegate at the closing tag. The configuration object is that delegate: it collects the
 * applications, sorts them once the parse ends and then serves lookups by identifier prefix.
 * Lookups rely on that sort, so they belong after the parse.
 */
#include "tillora/services/terminal_configuration_impl.h"

#include <algorithm>

#include "tillora/services/xml_document_feed.h"

namespace vendamo {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> entryOf(const std::map<std::string, std::string>& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

TerminalConfigurationApplication::TerminalConfigurationApplication(std::string_view identifier,
                                                                   std::string name, bool isRid)
    : isRID_(isRid), name_(std::move(name)), identifier_(lower(identifier)) {}

// A repeated tag id overwrites the earlier value, also when the two differ only in case.
void TerminalConfigurationApplication::addTagWithValue(std::string_view tagId, std::string_view value) {
    tags_[lower(tagId)] = lower(value);
}

OptionalText TerminalConfigurationApplication::getTagValForTagId(std::string_view tagId) const {
    const auto it = tags_.find(lower(tagId));
    if (it == tags_.end()) return std::nullopt;
    return it->second;
}

// The error is stored before the delegate is told, so parsingErrors() is already valid inside the
// callback.
void TerminalConfigurationXmlParser::parse(std::size_t chunkSize) {
    parsingErrors_ = feedXmlDocument(xml_, *this, chunkSize);
    if (const auto delegate = delegate_.lock()) delegate->parserFinishedParsingSuccessfully(!parsingErrors_);
}

void TerminalConfigurationXmlParser::startElement(std::string_view name,
                                                  const vplatform::XmlAttributes& attributes) {
    // Text before a nested element is dropped: in a Tag holding "08", a child element and then
    // "26", the value becomes "26".
    currentElementValue_.clear();
    std::map<std::string, std::string> attrs;
    for (const auto& a : attributes) attrs.emplace(std::string(a.name), std::string(a.value));
    if (name == "Config") {
        currentConfigAttributes_ = std::move(attrs);
    } else if (name == "Application") {
        const auto aid = entryOf(attrs, "aid");
        const auto rid = entryOf(attrs, "rid");
        const auto appName = entryOf(attrs, "name");
        // An aid wins when both attributes are present, and the application counts as a RID only
        // when it has no aid. Without a name or either identifier no application is started, and
        // its tags are ignored.
        const auto& identifier = aid ? aid : rid;
        if (identifier && appName) {
            currentApplication_ =
                std::make_shared<TerminalConfigurationApplication>(*identifier, *appName, !aid);
        }
    } else if (name == "Tag") {
        currentTagAttributes_ = std::move(attrs);
    }
}

void TerminalConfigurationXmlParser::endElement(std::string_view name) {
    if (name == "Config") {
        currentConfigAttributes_.clear();
    } else if (name == "Application") {
        if (currentApplication_) {
            if (const auto delegate = delegate_.lock()) {
                delegate->parserFinishedParsingApplication(*this, currentApplication_);
            }
        }
        // Cleared even when no delegate took it, so that a following application without an
        // identifier cannot add its tags to this one.
        currentApplication_.reset();
    } else if (name == "Tag") {
        // A missing attribute compares unequal to the text, so a Config lacking type or interface
        // contributes no tags. Its applications are still reported.
        const bool contactEmv = entryOf(currentConfigAttributes_, "type") == "EMV" &&
                                entryOf(currentConfigAttributes_, "interface") == "contact";
        const auto id = entryOf(currentTagAttributes_, "id");
        if (contactEmv && currentApplication_ && id)
            currentApplication_->addTagWithValue(*id, currentElementValue_);
        currentTagAttributes_.clear();
    }
    currentElementValue_.clear();
}

std::shared_ptr<TerminalConfigurationImpl> TerminalConfigurationImpl::buildInstance(const std::string& text,
                                                                                    std::size_t chunkSize) {
    // Parsed on the caller's thread: the caller may itself run on the fixed-size global queue.
    auto configuration = std::make_shared<TerminalConfigurationImpl>();
    // The parser holds its delegate weakly; the local shared pointer keeps the configuration alive
    // through the parse.
    TerminalConfigurationXmlParser parser(text);
    parser.setDelegate(configuration);
    parser.parse(chunkSize);
    return configuration->success_ ? configuration : nullptr;
}

void TerminalConfigurationImpl::parserFinishedParsingApplication(
    TerminalConfigurationXmlParser&, std::shared_ptr<TerminalConfigurationApplication> application) {
    applications_.push_back(std::move(application));
}

void TerminalConfigurationImpl::parserFinishedParsingSuccessfully(bool success) {
    // Longest identifier first, so that the lookup meets the most specific prefix before a shorter
    // one. The stable sort keeps document order among identifiers of equal length.
    std::stable_sort(applications_.begin(), applications_.end(), [](const auto& a, const auto& b) {
        return a->identifier().size() > b->identifier().size();
    });
    success_ = success;
}

OptionalText TerminalConfigurationImpl::getTagValueForIdentifierWithTagIdMatchRid(
    const OptionalText& identifier, std::string_view tagId, bool matchRid) const {
    if (!identifier) return std::nullopt;
    const std::string wanted = lower(*identifier);
    for (const auto& application : applications_) {
        // The stored identifier must be a prefix of the wanted one: "a0000000031010" matches
        // "a000000003101001", and "a000000003" would match it too but comes later in the list.
        if (wanted.rfind(application->identifier(), 0) != 0) continue;
        if (application->isRID() && !matchRid) continue;
        // The first match decides. If it lacks the tag the answer is empty, and shorter
        // identifiers are not tried.
        return application->getTagValForTagId(tagId);
    }
    return std::nullopt;
}

}  // namespace vendamo
