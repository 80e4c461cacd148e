/*
 * Wraps an expat parser and turns its C callbacks into handler calls. The public methods lead to
 * Impl::run(), which passes the input to XML_Parse(); expat then calls the static on... functions,
 * and these reach the handler through deliver(). An error or exception raised in a callback is
 * stored in pending or exception, expat is told to stop, and run() reports it once XML_Parse() has
 * returned. After a finished or failed document the state blocks further input until reset()
 * builds a new expat parser.
 */
#include "platform/xml/xml_event_parser.h"

// The library is built with DTD support; this exposes its entity-expansion limits.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <climits>
#include <exception>
#include <new>
#include <utility>

namespace vplatform {
namespace {

// Separates namespace URI and local name in expat's namespace mode. XML text cannot hold this
// control character, so no URI contains it.
constexpr XML_Char kNamespaceSeparator = '\x1F';

// expat takes lengths as int; larger inputs go in pieces of this size.
constexpr std::size_t kMaxPiece = INT_MAX / 2;

}  // namespace

struct XmlEventParser::Impl {
    enum class State { Open, Finished, Failed };

    // create() reads options and names, so it runs in the body, after the members are initialised.
    Impl(XmlEventHandler& h, XmlParserOptions o) : handler(h), options(std::move(o)) { create(); }
    ~Impl() { destroy(); }

    XmlEventHandler& handler;
    const XmlParserOptions options;
    XML_Parser parser = nullptr;
    // run() leaves Open on the last piece or on a failure; only create() returns to it.
    State state = State::Open;
    // Refilled for each start tag, so its views hold only during that callback.
    XmlAttributes attributes;
    std::optional<Error> pending;  // an error decided by us or a handler, not by expat
    std::exception_ptr exception;  // thrown by a handler, rethrown to the caller
    // Names rebuilt as "{uri}local" in namespace mode: [0] the element, then one per attribute.
    std::vector<std::string> names;

    void create();
    void destroy() {
        if (parser) XML_ParserFree(parser);
        // Cleared so that a second destroy() does nothing, as when create() throws during reset()
        // and the destructor follows.
        parser = nullptr;
    }

    bool stopped() const { return pending || exception; }
    // XML_FALSE makes the stop final. XML_Parse() then fails with expat's own abort code, which
    // run() passes over in favour of pending or exception.
    void stop() { XML_StopParser(parser, XML_FALSE); }

    Error positioned(long code, std::string message) const {
        const long line = static_cast<long>(XML_GetCurrentLineNumber(parser));
        const long column = static_cast<long>(XML_GetCurrentColumnNumber(parser));
        Value info = {{kXmlErrorLineKey, line}, {kXmlErrorColumnKey, column}, {kXmlErrorMessageKey, message}};
        return Error(kXmlErrorDomain, code,
                     message + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")",
                     std::move(info));
    }

    void fail(long code, std::string message) {
        // The first error wins; a later one would only be a result of the stop.
        if (stopped()) return;
        pending = positioned(code, std::move(message));
        stop();
    }

    // Runs a handler callback; an exception stops the parse and waits to be rethrown.
    template <class F>
    void deliver(F&& f) {
        if (stopped()) return;
        try {
            f();
        } catch (...) {
            // The exception must not unwind through expat's C frames, so it is held here until
            // run() can rethrow it.
            exception = std::current_exception();
            stop();
        }
    }

    // Turns "urn:soap", separator, "Body" into "{urn:soap}Body". A name without a namespace has no
    // separator and is returned as it is. The view points into expat's memory or into names[slot],
    // so it lasts until that slot is used again; the slot must already exist.
    std::string_view nameOf(const XML_Char* raw, std::size_t slot) {
        if (!options.processNamespaces) return raw;
        const std::string_view text(raw);
        const auto sep = text.find(kNamespaceSeparator);
        if (sep == std::string_view::npos) return text;
        auto& out = names[slot];
        out.assign("{");
        out.append(text.substr(0, sep));
        out.push_back('}');
        out.append(text.substr(sep + 1));
        return out;
    }

    std::optional<Error> run(std::string_view data, bool isFinal);

    static void onStart(void* self, const XML_Char* name, const XML_Char** atts);
    static void onEnd(void* self, const XML_Char* name);
    static void onCharacters(void* self, const XML_Char* text, int length);
    static void onSkippedEntity(void* self, const XML_Char* name, int isParameterEntity);
    static int onExternalEntity(XML_Parser self, const XML_Char*, const XML_Char*, const XML_Char* systemId,
                                const XML_Char*);
};

void XmlEventParser::Impl::create() {
    const XML_Char* encoding = options.encoding.empty() ? nullptr : options.encoding.c_str();
    parser = options.processNamespaces ? XML_ParserCreateNS(encoding, kNamespaceSeparator)
                                       : XML_ParserCreate(encoding);
    if (!parser) throw std::bad_alloc();
    // Expat keeps this address for the callbacks, so the Impl must not move; it lives on the heap
    // behind impl_.
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Impl::onStart, &Impl::onEnd);
    XML_SetCharacterDataHandler(parser, &Impl::onCharacters);
    XML_SetSkippedEntityHandler(parser, &Impl::onSkippedEntity);
    XML_SetExternalEntityRefHandler(parser, &Impl::onExternalEntity);
    // With this argument set, expat passes it to the external entity handler in place of the
    // parser, which is why onExternalEntity() casts its first parameter to Impl.
    XML_SetExternalEntityRefHandlerArg(parser, this);
    // Never read an external DTD subset or parameter entity.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Expat rejects factors below 1 and would keep its default, so a smaller setting such as 0.5
    // is raised to 1.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(
        parser, options.maxAmplification < 1.0f ? 1.0f : options.maxAmplification);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, options.expansionThreshold);
    if (options.processNamespaces && names.empty()) names.resize(1);
    state = State::Open;
    pending.reset();
    exception = nullptr;
}

void XmlEventParser::Impl::onStart(void* self, const XML_Char* name, const XML_Char** atts) {
    auto& impl = *static_cast<Impl*>(self);
    if (impl.stopped()) return;
    auto& items = impl.attributes.items_;
    items.clear();
    if (impl.options.processNamespaces) {
        // Sized before any view is taken: growing later would move the strings under the views.
        std::size_t count = 1;
        // atts alternates names and values and ends with a null name. Two attributes give a count
        // of 3: slot 0 for the element, slots 1 and 2 for them.
        for (const XML_Char** a = atts; a && a[0]; a += 2) ++count;
        if (impl.names.size() < count) impl.names.resize(count);
    }
    std::size_t slot = 1;
    for (const XML_Char** a = atts; a && a[0]; a += 2, ++slot) {
        items.push_back({impl.nameOf(a[0], slot), a[1]});
    }
    const auto element = impl.nameOf(name, 0);
    impl.deliver([&] { impl.handler.startElement(element, impl.attributes); });
}

void XmlEventParser::Impl::onEnd(void* self, const XML_Char* name) {
    auto& impl = *static_cast<Impl*>(self);
    // Expat may still report the end of an empty element whose start callback stopped the parse,
    // so that event is dropped here.
    if (impl.stopped()) return;
    const auto element = impl.nameOf(name, 0);
    impl.deliver([&] { impl.handler.endElement(element); });
}

void XmlEventParser::Impl::onCharacters(void* self, const XML_Char* text, int length) {
    auto& impl = *static_cast<Impl*>(self);
    // Expat's text has no terminating zero; only length tells where it ends.
    impl.deliver([&] { impl.handler.characters(std::string_view(text, static_cast<std::size_t>(length))); });
}

void XmlEventParser::Impl::onSkippedEntity(void* self, const XML_Char* name, int isParameterEntity) {
    // A parameter entity in an unread DTD changes nothing we report; a general one would silently
    // drop text from the content.
    if (isParameterEntity) return;
    auto& impl = *static_cast<Impl*>(self);
    impl.fail(kXmlErrorUndefinedEntity, std::string("undefined entity '") + name + "'");
}

int XmlEventParser::Impl::onExternalEntity(XML_Parser self, const XML_Char*, const XML_Char*,
                                           const XML_Char* systemId, const XML_Char*) {
    auto& impl = *reinterpret_cast<Impl*>(self);
    impl.fail(kXmlErrorExternalEntity,
              std::string("external entity refused: ") + (systemId ? systemId : "(no system identifier)"));
    // The zero makes expat fail too, but run() prefers the pending error, which names the refused
    // identifier.
    return XML_STATUS_ERROR;
}

std::optional<Error> XmlEventParser::Impl::run(std::string_view data, bool isFinal) {
    if (state != State::Open) {
        return Error(kXmlErrorDomain, kXmlErrorFinished, "the XML parser needs reset() before new input");
    }
    XML_Status status = XML_STATUS_OK;
    // The body runs at least once, because finish() passes empty data and expat must still see the
    // final call.
    do {
        const std::size_t piece = data.size() < kMaxPiece ? data.size() : kMaxPiece;
        // Only the piece that reaches the end may be final. An input of 3,000,000,000 bytes goes
        // in as two pieces of 1,073,741,823 and one of 852,516,354, and only the third is marked
        // last.
        const bool last = isFinal && piece == data.size();
        status = XML_Parse(parser, data.data(), static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
        data.remove_prefix(piece);
    } while (status == XML_STATUS_OK && !data.empty());

    // Checked before any error, so a handler's exception reaches the caller without a parseError()
    // call. The state is set first because the rethrow leaves the function.
    if (exception) {
        state = State::Failed;
        std::rethrow_exception(std::exchange(exception, nullptr));
    }
    // A pending error counts even if expat reports success, so an abort() is not lost.
    if (status == XML_STATUS_OK && !pending) {
        if (isFinal) state = State::Finished;
        return std::nullopt;
    }
    state = State::Failed;
    Error error;
    if (pending) {
        // Comes first because expat's code after a stop says only that the parse was aborted.
        error = *pending;
    } else if (XML_GetErrorCode(parser) == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) {
        error = positioned(kXmlErrorEntityExpansion, XML_ErrorString(XML_ERROR_AMPLIFICATION_LIMIT_BREACH));
    } else {
        const XML_Error code = XML_GetErrorCode(parser);
        error = positioned(static_cast<long>(code), XML_ErrorString(code));
    }
    // The state is already Failed, so an abort() called from parseError() has no effect.
    handler.parseError(error);
    return error;
}

XmlEventParser::XmlEventParser(XmlEventHandler& handler, XmlParserOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

XmlEventParser::~XmlEventParser() = default;

std::optional<Error> XmlEventParser::parse(std::string_view document) { return impl_->run(document, true); }

std::optional<Error> XmlEventParser::feed(std::string_view chunk) { return impl_->run(chunk, false); }

std::optional<Error> XmlEventParser::finish() { return impl_->run({}, true); }

void XmlEventParser::abort(std::optional<Error> error) {
    // Keeps an earlier error or exception, and ignores calls once the document has ended.
    if (impl_->stopped() || impl_->state != Impl::State::Open) return;
    impl_->pending = error ? std::move(*error) : impl_->positioned(kXmlErrorAborted, "parse aborted");
    impl_->stop();
}

// Must not be called from a handler: expat would still be running inside the parser that is freed
// here. The options and the handler stay the same.
void XmlEventParser::reset() {
    impl_->destroy();
    impl_->create();
}

// The expat parser outlives a failed parse, so the position of the fault can be read until
// reset().
long XmlEventParser::line() const { return static_cast<long>(XML_GetCurrentLineNumber(impl_->parser)); }

long XmlEventParser::column() const { return static_cast<long>(XML_GetCurrentColumnNumber(impl_->parser)); }

std::optional<Error> XmlEventParser::parse(std::string_view document, XmlEventHandler& handler,
                                           XmlParserOptions options) {
    XmlEventParser parser(handler, std::move(options));
    return parser.parse(document);
}

}  // namespace vplatform
