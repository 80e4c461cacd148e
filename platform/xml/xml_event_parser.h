#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// Errors of the XML parser carry this domain. Syntax errors keep expat's own code (1 to 99) and
// message; the codes below are ours.
inline constexpr const char* kXmlErrorDomain = "vplatform.xml";

enum XmlErrorCode : long {
    kXmlErrorExternalEntity = 1001,   // a reference to an external entity: never loaded
    kXmlErrorUndefinedEntity = 1002,  // an entity the document does not define: nothing to expand
    kXmlErrorEntityExpansion = 1003,  // entities expand beyond the configured bound
    kXmlErrorAborted = 1004,          // a handler called abort() without an error of its own
    kXmlErrorFinished = 1005,         // input fed after the document was finished or failed
};

// userInfo keys of a parse error: the position of the fault (1-based line, 0-based column as expat
// counts) and expat's message.
inline constexpr const char* kXmlErrorLineKey = "line";
inline constexpr const char* kXmlErrorColumnKey = "column";
inline constexpr const char* kXmlErrorMessageKey = "message";

struct VPLATFORM_EXPORT XmlAttribute {
    std::string_view name;
    std::string_view value;
};

// The attributes of one start tag, in document order. Views are valid only during the callback.
class VPLATFORM_EXPORT XmlAttributes {
  public:
    using const_iterator = std::vector<XmlAttribute>::const_iterator;

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const XmlAttribute& operator[](std::size_t i) const { return items_[i]; }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // The value of the attribute with this exact name, or nothing when the tag lacks it.
    std::optional<std::string_view> value(std::string_view name) const {
        for (const auto& a : items_) {
            if (a.name == name) return a.value;
        }
        return std::nullopt;
    }

  private:
    friend class XmlEventParser;
    std::vector<XmlAttribute> items_;
};

// Receives the events of one document. Every callback is optional. Character data of one element may
// arrive in several pieces (at entity references, line ends, CDATA sections and chunk borders);
// collect it until the end tag.
class VPLATFORM_EXPORT XmlEventHandler {
  public:
    virtual ~XmlEventHandler() = default;
    virtual void startElement(std::string_view name, const XmlAttributes& attributes) {}
    virtual void characters(std::string_view text) {}
    virtual void endElement(std::string_view name) {}
    // The error that ended the parse, also returned by parse()/feed()/finish().
    virtual void parseError(const Error& error) {}
};

// A handler built from functions, for callers that need only a few events.
struct XmlCallbacks : XmlEventHandler {
    std::function<void(std::string_view, const XmlAttributes&)> onStart;
    std::function<void(std::string_view)> onCharacters;
    std::function<void(std::string_view)> onEnd;
    std::function<void(const Error&)> onError;

    void startElement(std::string_view name, const XmlAttributes& attributes) override {
        if (onStart) onStart(name, attributes);
    }
    void characters(std::string_view text) override {
        if (onCharacters) onCharacters(text);
    }
    void endElement(std::string_view name) override {
        if (onEnd) onEnd(name);
    }
    void parseError(const Error& error) override {
        if (onError) onError(error);
    }
};

struct VPLATFORM_EXPORT XmlParserOptions {
    // Off: names as written ("soap:Body"). On: prefixes resolved, names given as "{uri}local" and
    // unprefixed names without a default namespace as "local"; xmlns attributes are not reported.
    bool processNamespaces = false;
    // Forces the input encoding ("UTF-8", "UTF-16", "ISO-8859-1", "US-ASCII"); empty follows the
    // document's declaration, UTF-8 without one. Names and text reach the handler as UTF-8.
    std::string encoding;
    // Entity expansion bound: a document fails once its entities have expanded to more than
    // maxAmplification times its own size, checked after expansionThreshold bytes of output.
    float maxAmplification = 100.0f;
    unsigned long long expansionThreshold = 64 * 1024;
};

// Streams the events of an XML document to a handler, on expat. Entities declared in the document
// expand within the bound above; external entities and DTDs are never loaded. One parser serves one
// document at a time on one thread; reset() readies it for the next.
//
// A document that is not well formed ends the parse with an Error (never an exception). An exception
// thrown by a handler stops the parse and is rethrown to the caller of parse()/feed()/finish().
class VPLATFORM_EXPORT XmlEventParser {
  public:
    explicit XmlEventParser(XmlEventHandler& handler, XmlParserOptions options = {});
    ~XmlEventParser();
    XmlEventParser(const XmlEventParser&) = delete;
    XmlEventParser& operator=(const XmlEventParser&) = delete;

    // The whole document at once. Returns the error that ended it, nothing when it parsed.
    std::optional<Error> parse(std::string_view document);

    // The document in pieces: feed() every chunk in order, then finish(). A chunk may end anywhere,
    // even inside a tag or a multi-byte character.
    std::optional<Error> feed(std::string_view chunk);
    std::optional<Error> finish();

    // From a handler: ends the parse with this error (or kXmlErrorAborted when none is given).
    void abort(std::optional<Error> error = std::nullopt);

    // Drops any document in progress so that the parser can take a new one.
    void reset();

    // Position of the event being delivered (for handlers) or of the fault after an error.
    long line() const;
    long column() const;

    // Convenience: parse a whole document with a handler.
    static std::optional<Error> parse(std::string_view document, XmlEventHandler& handler,
                                      XmlParserOptions options = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vplatform
