/*
 * Feeds short inline documents to the expat-based parser and compares what reaches a recording
 * handler with literal event lists. Recorder turns the callbacks into text lines, and eventsOf()
 * returns those lines for documents that should parse. The tests of errors, chunks and handler
 * control use their own recorder and inspect the returned error too. A parser takes one document
 * before it needs reset(), so the loops use a new parser for each case.
 */
#include "platform/xml/xml_event_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace vplatform;

namespace {

// Writes every event as one line; adjacent character data is joined, since its splitting is free.
struct Recorder : XmlEventHandler {
    std::vector<std::string> events;
    std::vector<Error> errors;
    std::string text;

    // Runs before a start or end line is written, so the collected text lands ahead of the tag
    // that ended it. Empty text adds no line: <b/> gives only "start b" and "end b".
    void flushText() {
        if (!text.empty()) events.push_back("text " + text);
        text.clear();
    }
    void startElement(std::string_view name, const XmlAttributes& attributes) override {
        flushText();
        std::string line = "start " + std::string(name);
        // The views die with the callback, so name and value are copied into the line.
        for (const auto& a : attributes) line += " " + std::string(a.name) + "=" + std::string(a.value);
        events.push_back(line);
    }
    void characters(std::string_view t) override { text += t; }
    void endElement(std::string_view name) override {
        flushText();
        events.push_back("end " + std::string(name));
    }
    void parseError(const Error& error) override { errors.push_back(error); }
};

// The EXPECT is not fatal: after an error the events so far are still returned, and the caller's
// comparison shows how far the parse got. Text is flushed by the root's end tag, so a complete
// document leaves none behind.
std::vector<std::string> eventsOf(std::string_view document, XmlParserOptions options = {}) {
    Recorder r;
    const auto error = XmlEventParser::parse(document, r, options);
    EXPECT_FALSE(error) << (error ? error->description() : "");
    return r.events;
}

using Events = std::vector<std::string>;

}  // namespace

TEST(XmlEventParser, ReportsElementsAttributesInOrderAndText) {
    const struct {
        const char* document;
        Events expected;
    } cases[] = {
        {R"(<Response type="gw" version="2.1"><Result duplicate="N" z="1" a="2">OK</Result></Response>)",
         {"start Response type=gw version=2.1", "start Result duplicate=N z=1 a=2", "text OK", "end Result",
          "end Response"}},
        {"<?xml version=\"1.0\"?>\n<a>\n <b/>x&amp;y&#65;&lt;<c k='v &quot;q&quot;'>\xC3\xA9</c></a>",
         {"start a", "text \n ", "start b", "end b", "text x&yA<", "start c k=v \"q\"", "text \xC3\xA9",
          "end c", "end a"}},
        {"<a><![CDATA[<b>&amp; ]]>tail</a>", {"start a", "text <b>&amp; tail", "end a"}},
        {"<!DOCTYPE a [<!ENTITY co \"Vendamo\">]><a>&co; SDK</a>", {"start a", "text Vendamo SDK", "end a"}},
    };
    // White space before the root element is not reported, but inside it is: the second case
    // starts its text with "\n ". References and literal characters merge, so x&amp;y&#65;&lt;
    // becomes "x&yA<".
    for (const auto& c : cases) {
        EXPECT_EQ(eventsOf(c.document), c.expected) << c.document;
    }
}

TEST(XmlEventParser, ChunksSplitAnywhereGiveTheSameEvents) {
    // Split points fall inside tags, attribute values, entity references, CDATA markers and a
    // two-byte UTF-8 character.
    const std::string document =
        "<Response><Card id=\"7\">caf\xC3\xA9 &amp; "
        "cr\xC3\xA8me</Card><Note><![CDATA[a]]b]]></Note></Response>";
    const Events whole = eventsOf(document);
    // The one-piece result is checked against literals first; otherwise the loop could only show
    // that all runs share the same mistake.
    ASSERT_EQ(whole, (Events{"start Response", "start Card id=7", "text caf\xC3\xA9 & cr\xC3\xA8me",
                             "end Card", "start Note", "text a]]b", "end Note", "end Response"}));
    // Step 1 cuts between all neighbouring bytes; the larger steps vary how much is pending at a
    // cut. substr() shortens the last chunk when the size is no multiple of the step.
    for (std::size_t step = 1; step <= 7; ++step) {
        Recorder r;
        XmlEventParser parser(r);
        for (std::size_t at = 0; at < document.size(); at += step) {
            ASSERT_FALSE(parser.feed(std::string_view(document).substr(at, step))) << "step " << step;
        }
        // Only finish() tells expat that the input is complete, so an unclosed element would go
        // unnoticed without it.
        ASSERT_FALSE(parser.finish());
        EXPECT_EQ(r.events, whole) << "step " << step;
    }
}

TEST(XmlEventParser, MalformedDocumentsGiveAnErrorWithPosition) {
    const struct {
        const char* document;
        long line;
        long column;
        const char* message;
    } cases[] = {
        {"<a>\n<b>\n</a>", 3, 2, "mismatched tag"},
        {"<a>\n  <b x=\"1\" x=\"2\"/></a>", 2, 11, "duplicate attribute"},
        {"<a><b></b>", 1, 10, "no element found"},
        {"", 1, 0, "no element found"},
        {"<a>\n\n text & more</a>", 3, 7, "not well-formed (invalid token)"},
        {"<a/><b/>", 1, 4, "junk after document element"},
    };
    for (const auto& c : cases) {
        Recorder r;
        const auto error = XmlEventParser::parse(c.document, r);
        ASSERT_TRUE(error) << c.document;
        EXPECT_EQ(error->domain, kXmlErrorDomain);
        // Expat's own codes stay below 1000 and the parser's start at 1001, so this range shows
        // that expat found the fault.
        EXPECT_GT(error->code, 0);
        EXPECT_LT(error->code, 1000);
        EXPECT_EQ(error->userInfo[kXmlErrorLineKey], c.line) << c.document;
        EXPECT_EQ(error->userInfo[kXmlErrorColumnKey], c.column) << c.document;
        EXPECT_EQ(error->userInfo[kXmlErrorMessageKey], c.message) << c.document;
        EXPECT_NE(error->localizedDescription.find("line " + std::to_string(c.line)), std::string::npos);
        // The handler hears of the failure exactly once, with the same text that the caller gets.
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].localizedDescription, error->localizedDescription);
    }
}

TEST(XmlEventParser, RefusesEntityAttacks) {
    std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lollollollollollollollollollol\">";
    // Each level refers ten times to the one before, so lol9 stands for 10^9 copies of lol0 while
    // the document itself stays tiny.
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><lolz>&lol9;</lolz>";

    // A code of -1 marks a document that must parse. In the last case the external subset is not
    // read, so expat skips the unknown entity instead of rejecting it, and the parser's own
    // handler has to raise the error.
    const struct {
        std::string document;
        long code;
    } cases[] = {
        {laughs, kXmlErrorEntityExpansion},
        {"<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", kXmlErrorExternalEntity},
        {"<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a/>", -1},
        {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&undeclared;</a>", kXmlErrorUndefinedEntity},
    };
    for (const auto& c : cases) {
        Recorder r;
        const auto error = XmlEventParser::parse(c.document, r);
        // A failed parse leaves text that no tag flushed, so the recorded lines and r.text are
        // both counted.
        std::size_t delivered = 0;
        for (const auto& e : r.events) delivered += e.size();
        // Some expanded text may arrive before the bound trips, never much more than the threshold.
        EXPECT_LT(delivered + r.text.size(), 2 * XmlParserOptions().expansionThreshold)
            << c.document.substr(0, 60);
        EXPECT_EQ(r.text.find("root:"), std::string::npos);
        if (c.code < 0) {
            // A parameter entity from outside is never read; the document itself is fine.
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error) << c.document.substr(0, 60);
        EXPECT_EQ(error->code, c.code) << error->description();
    }
}

// The default namespace applies to elements but not to attributes: Sale becomes {urn:gw}Sale,
// while plain keeps its bare name.
TEST(XmlEventParser, NamespacesAsWrittenOrResolved) {
    const char* document =
        R"(<s:Envelope xmlns:s="urn:soap" xmlns="urn:gw"><s:Body s:id="1" plain="2"><Sale/></s:Body></s:Envelope>)";
    EXPECT_EQ(eventsOf(document),
              (Events{"start s:Envelope xmlns:s=urn:soap xmlns=urn:gw", "start s:Body s:id=1 plain=2",
                      "start Sale", "end Sale", "end s:Body", "end s:Envelope"}));
    XmlParserOptions resolved;
    resolved.processNamespaces = true;
    EXPECT_EQ(
        eventsOf(document, resolved),
        (Events{"start {urn:soap}Envelope", "start {urn:soap}Body {urn:soap}id=1 plain=2",
                "start {urn:gw}Sale", "end {urn:gw}Sale", "end {urn:soap}Body", "end {urn:soap}Envelope"}));
}

TEST(XmlEventParser, ForcedEncodingDecodesToUtf8) {
    XmlParserOptions latin1;
    latin1.encoding = "ISO-8859-1";
    // The literals are split, or 5 is written as \x35, because a hex escape takes in all hex
    // digits that follow it. Byte E9 turns into C3 A9, and A3 into C2 A3.
    EXPECT_EQ(eventsOf("<a n=\"\xE9\">\xA3\x35</a>", latin1), (Events{"start a n=\xC3\xA9",
                                                                      "text \xC2\xA3"
                                                                      "5",
                                                                      "end a"}));
    // The same bytes are not UTF-8.
    Recorder r;
    // A3 can only continue a UTF-8 sequence, so it is invalid without a lead byte.
    EXPECT_TRUE(XmlEventParser::parse("<a>\xA3</a>", r));
}

TEST(XmlEventParser, HandlerCanStopTheParse) {
    struct Stopper : Recorder {
        XmlEventParser* parser = nullptr;
        bool throwInstead = false;
        void startElement(std::string_view name, const XmlAttributes& attributes) override {
            // Recording comes first, so "start bad" is in the list whichever way the parse is
            // stopped.
            Recorder::startElement(name, attributes);
            if (name != "bad") return;
            if (throwInstead) throw std::runtime_error("Unexpected tag: bad");
            parser->abort(Error("TLRRequestResponse", 9, "Unexpected tag: bad"));
        }
    };
    const char* document = "<a><b/>\n<bad/><c/></a>";

    Stopper aborting;
    XmlEventParser parser(aborting);
    // The parser needs the handler when it is built, so the pointer back can only be set
    // afterwards.
    aborting.parser = &parser;
    const auto error = parser.parse(document);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "TLRRequestResponse");
    EXPECT_EQ(error->code, 9);
    // Neither the end of <bad/> nor anything of <c/> may follow the stop.
    EXPECT_EQ(aborting.events, (Events{"start a", "start b", "end b", "text \n", "start bad"}));

    Stopper throwing;
    throwing.throwInstead = true;
    XmlEventParser second(throwing);
    EXPECT_THROW(second.parse(document), std::runtime_error);
    EXPECT_EQ(throwing.events.back(), "start bad");
    // A handler's exception goes to the caller alone; parseError() is not called for it.
    EXPECT_TRUE(throwing.errors.empty());
}

TEST(XmlEventParser, NeedsResetAfterADocument) {
    Recorder r;
    XmlEventParser parser(r);
    ASSERT_FALSE(parser.parse("<a/>"));
    // The refusal changes no state, so further input gets the same error, without reaching expat,
    // until reset().
    const auto again = parser.feed("<b/>");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, kXmlErrorFinished);

    ASSERT_TRUE(parser.parse("<a>"));  // fails: no end tag
    EXPECT_TRUE(parser.finish());      // still failed
    parser.reset();
    // reset() renews the parser but not the handler, which still holds the events of <a/>.
    r.events.clear();
    ASSERT_FALSE(parser.parse("<c>1</c>"));
    EXPECT_EQ(r.events, (Events{"start c", "text 1", "end c"}));
}
