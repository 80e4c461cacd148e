/*
 * Declares the in-memory form of the terminal configuration, the event-driven parser that fills it
 * and the callback interface between the two. The parser shares ownership of each finished
 * application with its delegate and refers to the delegate itself only weakly.
 * TerminalConfigurationImpl plays the delegate while it is being built, and afterwards answers
 * lookups through the TerminalConfiguration interface.
 */
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/config/store_services.h"

namespace vendamo {

// One application of the terminal-configuration document: an AID or a RID and its contact EMV tags,
// identifier, tag ids and values kept in lower case.
class TerminalConfigurationApplication {
  public:
    TerminalConfigurationApplication() = default;
    // Lowers the identifier but keeps the name as written.
    TerminalConfigurationApplication(std::string_view identifier, std::string name, bool isRid);

    void addTagWithValue(std::string_view tagId, std::string_view value);
    // Accepts the tag id in either case; empty when the application has no such tag.
    OptionalText getTagValForTagId(std::string_view tagId) const;

    bool isRID() const { return isRID_; }
    const std::string& name() const { return name_; }
    const std::string& identifier() const { return identifier_; }
    const std::map<std::string, std::string>& tags() const { return tags_; }
    // Replaces the whole map without changing case, so the keys must already be in lower case or
    // getTagValForTagId will not find them.
    void setTags(std::map<std::string, std::string> tags) { tags_ = std::move(tags); }

  private:
    bool isRID_ = false;
    std::string name_;
    std::string identifier_;
    std::map<std::string, std::string> tags_;
};

// Declared ahead because the delegate's callback takes the parser by reference, while the parser
// needs the delegate type for its own member.
class TerminalConfigurationXmlParser;

class TerminalConfigurationXmlParserDelegate {
  public:
    virtual ~TerminalConfigurationXmlParserDelegate() = default;
    // Called at each closing Application tag that has a usable application, before the outcome of
    // the parse is known. A document that fails later may therefore already have delivered some.
    virtual void parserFinishedParsingApplication(
        TerminalConfigurationXmlParser& parser,
        std::shared_ptr<TerminalConfigurationApplication> application) = 0;
    // Exactly once per parse.
    virtual void parserFinishedParsingSuccessfully(bool success) = 0;
};

// Reads the terminal-configuration document. A tag's value is the last run of character data before
// its end tag (coalesced across the reader's pieces).
class TerminalConfigurationXmlParser : private vplatform::XmlEventHandler {
  public:
    explicit TerminalConfigurationXmlParser(std::string xml) : xml_(std::move(xml)) {}
    // The caller must keep the delegate alive until parse returns; once it has expired,
    // notifications are silently skipped.
    void setDelegate(std::weak_ptr<TerminalConfigurationXmlParserDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    void parse(std::size_t chunkSize = 0);
    // Empty before parse as well as after a successful one, so it says something only once parse
    // has run.
    const std::optional<vplatform::Error>& parsingErrors() const { return parsingErrors_; }

  private:
    // The handler base is private, so these events can arrive only through the reference that
    // parse hands to the feed.
    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override;
    // Appends because one run of text may arrive in several pieces.
    void characters(std::string_view text) override { currentElementValue_.append(text); }
    void endElement(std::string_view name) override;

    std::weak_ptr<TerminalConfigurationXmlParserDelegate> delegate_;
    std::string currentElementValue_;
    // Null outside an Application element and inside one that lacks a name or identifier.
    std::shared_ptr<TerminalConfigurationApplication> currentApplication_;
    // Kept from the opening Config tag to its end, because each Tag inside is accepted or dropped
    // by these attributes.
    std::map<std::string, std::string> currentConfigAttributes_;
    std::map<std::string, std::string> currentTagAttributes_;
    std::string xml_;
    std::optional<vplatform::Error> parsingErrors_;
};

// The parsed terminal-configuration document; only read once built.
class TerminalConfigurationImpl : public TerminalConfiguration,
                                  public TerminalConfigurationXmlParserDelegate {
  public:
    // Parses on the caller's thread; null when the text does not parse.
    static std::shared_ptr<TerminalConfigurationImpl> buildInstance(const std::string& text,
                                                                    std::size_t chunkSize = 0);

    OptionalText getTagValueForIdentifierWithTagIdMatchRid(const OptionalText& identifier,
                                                           std::string_view tagId,
                                                           bool matchRid) const override;

    bool success() const { return success_; }
    const std::vector<std::shared_ptr<TerminalConfigurationApplication>>& applications() const {
        return applications_;
    }

    // Public for the parser's sake; a call after building would append behind the sorted entries
    // and break the lookup order.
    void parserFinishedParsingApplication(
        TerminalConfigurationXmlParser& parser,
        std::shared_ptr<TerminalConfigurationApplication> application) override;
    void parserFinishedParsingSuccessfully(bool success) override;

  private:
    // Starts false, so a parse that never reports back counts as failed.
    bool success_ = false;
    // In document order during the parse, longest identifier first after it.
    std::vector<std::shared_ptr<TerminalConfigurationApplication>> applications_;
};

}  // namespace vendamo
