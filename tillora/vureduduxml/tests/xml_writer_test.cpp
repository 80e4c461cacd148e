/*
 * Pins down the exact text the XML writer returns and the reasons it gives when misused. Each
 * well-formed case builds a document through start, attribute, text and end calls and compares
 * what close() returns. The misuse cases run inside a helper that turns the raised exception into
 * its reason text, so one string comparison covers both the raise and its cause.
 */
#include <gtest/gtest.h>

#include "tillora/config/tillora_exception.h"
#include "tillora/vureduduxml/cex_xml_writer.h"

using namespace vendamo;

namespace {

// Checks the exception name without stopping, then hands back the reason. An exception of another
// type is not caught here and fails the calling test.
std::string writerRaisedReason(const std::function<void()>& call) {
    try {
        call();
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.name(), "InvalidFormat");
        return e.reason();
    }
    // Matches no expected reason, so a call that raises nothing fails its comparison.
    return "(nothing raised)";
}

}  // namespace

TEST(CEXXmlWriter, EmptyAndFilledElements) {
    CEXXmlWriter w(CEXXmlEncodingUtf8);
    w.writeStartDocument(false);
    w.writeStartElement("Root");
    w.writeAttributeValue("a", "1");
    w.writeStartElement("Empty");
    w.writeAttributeValue("b", "x");
    w.writeEndElement();
    // Empty text still gives a separate end tag, unlike the element above, which is closed with no
    // content and collapses to the short form.
    w.writeElementText("Blank", "");
    w.writeStartElement("Parent");
    w.writeElementText("Child", "t");
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    EXPECT_EQ(w.close(),
              "<?xml version='1.0' encoding='UTF-8'?><Root a='1'><Empty b='x'/><Blank></Blank>"
              "<Parent><Child>t</Child></Parent></Root>");
}

TEST(CEXXmlWriter, EscapesTextAndAttributesOnce) {
    EXPECT_EQ(CEXXmlWriter::xmlSpecialChars("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    // Input is taken as plain text, so an ampersand that already begins an entity is escaped
    // again.
    EXPECT_EQ(CEXXmlWriter::xmlSpecialChars("&amp;"), "&amp;amp;");
    EXPECT_EQ(CEXXmlWriter::xmlSpecialChars("tab\there\x01"), "tab\there\x01");

    CEXXmlWriter w;
    w.writeStartElement("E");
    w.writeAttributeValue("v", "it's <5>");
    w.writeString("Tom & \"Jerry\"");
    w.writeEndElement();
    EXPECT_EQ(w.close(), "<E v='it&apos;s &lt;5&gt;'>Tom &amp; &quot;Jerry&quot;</E>");
}

TEST(CEXXmlWriter, DeclarationNamesTheEncoding) {
    CEXXmlWriter ascii;
    ascii.writeStartDocument(true);
    EXPECT_EQ(ascii.close(), "<?xml version='1.0' encoding='US-ASCII' standalone='yes'?>");
    CEXXmlWriter utf16(CEXXmlEncodingUtf16);
    utf16.writeStartDocument(false);
    EXPECT_EQ(utf16.close(), "<?xml version='1.0' encoding='UTF-16'?>");
}

TEST(CEXXmlWriter, MisuseRaisesInvalidFormat) {
    EXPECT_EQ(writerRaisedReason([] { CEXXmlWriter().writeEndElement(); }), "No open element");
    EXPECT_EQ(writerRaisedReason([] {
                  CEXXmlWriter w;
                  w.writeStartElement("A");
                  w.close();
              }),
              "Open tags: 1");
    EXPECT_EQ(writerRaisedReason([] {
                  CEXXmlWriter w;
                  w.writeStartElement("A");
                  // Text ends the start tag, after which an attribute has nowhere to go.
                  w.writeString("x");
                  w.writeAttributeValue("late", "1");
              }),
              "No open tag");
    EXPECT_EQ(writerRaisedReason([] {
                  CEXXmlWriter w;
                  w.writeStartElement("A");
                  w.writeStartElement("B");
                  // Closing B leaves A open as an element, but A's start tag was already finished
                  // when B began.
                  w.writeEndElement();
                  w.writeAttributeValue("late", "1");
              }),
              "No open tag");
}
