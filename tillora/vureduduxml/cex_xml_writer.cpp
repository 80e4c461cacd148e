/*
 * Builds an XML document in one string, with a stack of the element names still open. A start tag
 * stays unfinished until text, a child or a comment arrives, which is the only time attributes can
 * be added. Calls out of order raise InvalidFormat, and close gives the text back only once the
 * stack is empty.
 */
#include "tillora/vureduduxml/cex_xml_writer.h"

#include "platform/xml/xml_text.h"
#include "tillora/config/tillora_exception.h"

namespace vendamo {
namespace {

[[noreturn]] void raiseInvalidFormat(std::string reason) {
    throw TilloraException(std::string(InvalidFormatException), std::move(reason));
}

}  // namespace

void CEXXmlWriter::appendEscaped(std::string_view text) { vplatform::appendXmlEscaped(writer_, text); }

std::string CEXXmlWriter::xmlSpecialChars(std::string_view text) {
    CEXXmlWriter scratch;
    scratch.appendEscaped(text);
    return std::move(scratch.writer_);
}

void CEXXmlWriter::writeStartDocument(bool standalone) {
    writer_ += "<?xml version='1.0' encoding='";
    appendEscaped(codeText(XmlEncodingToString, encoding_));
    writer_ += '\'';
    if (standalone) writer_ += " standalone='yes'";
    writer_ += "?>";
}

void CEXXmlWriter::closeTag() {
    if (!isTagOpen_) return;
    writer_ += '>';
    isTagOpen_ = false;
}

void CEXXmlWriter::writeStartElement(std::string_view name) {
    closeTag();
    writer_ += '<';
    writer_ += name;
    tags_.emplace_back(name);
    isTagOpen_ = true;
    isNodeEmpty_ = true;
}

void CEXXmlWriter::writeAttributeValue(std::string_view name, std::string_view value) {
    if (!isTagOpen_) raiseInvalidFormat("No open tag");
    writer_ += ' ';
    writer_ += name;
    writer_ += "='";
    appendEscaped(value);
    writer_ += '\'';
}

void CEXXmlWriter::writeString(std::string_view text) {
    closeTag();
    appendEscaped(text);
    // Set even for empty text, so such an element gets a separate end tag instead of the
    // self-closed form.
    isNodeEmpty_ = false;
}

void CEXXmlWriter::writeElementText(std::string_view name, std::string_view text) {
    writeStartElement(name);
    writeString(text);
    writeEndElement();
}

void CEXXmlWriter::writeEndElement() {
    if (tags_.empty()) raiseInvalidFormat("No open element");
    // Still empty means the start tag is still unfinished, so the slash form completes it without
    // closeTag.
    if (isNodeEmpty_) {
        writer_ += "/>";
    } else {
        closeTag();
        writer_ += "</";
        writer_ += tags_.back();
        writer_ += '>';
    }
    tags_.pop_back();
    isTagOpen_ = false;
    // From here the flag speaks for the parent, which has just gained a child; left true, it would
    // make the parent end in the self-closed form after its content.
    isNodeEmpty_ = false;
}

void CEXXmlWriter::writeComment(std::string_view text) {
    closeTag();
    isNodeEmpty_ = false;
    writer_ += "<!--";
    writer_ += text;
    writer_ += "-->";
}

std::string CEXXmlWriter::close() {
    if (!tags_.empty()) raiseInvalidFormat("Open tags: " + std::to_string(tags_.size()));
    return writer_;
}

}  // namespace vendamo
