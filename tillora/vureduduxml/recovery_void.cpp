/*
 * Turns a request document into the void that cancels it by editing its text, without parsing and
 * rewriting it, so the parts not edited go out byte for byte. build locates the transaction
 * details, sets the gateway reference inside them, then locates them again and sets the message
 * type. The lookups return offsets, which hold only until the next edit of the same string.
 */
#include "tillora/vureduduxml/recovery_void.h"

#include <cctype>

#include "platform/core/ascii_case.h"
#include "tillora/vureduduxml/cex_xml_writer.h"

namespace vendamo {

namespace {

bool endsName(char c) { return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)); }

// The ">" that closes the tag opened at `at`, stepping over quoted attribute values.
std::size_t tagClose(std::string_view xml, std::size_t at) {
    char quote = 0;
    for (std::size_t i = at; i < xml.size(); ++i) {
        const char c = xml[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<XmlElementSpan> RecoveryVoidBuilder::findElement(std::string_view xml, std::string_view name,
                                                               std::size_t from, std::size_t to) {
    const std::string open = "<" + std::string(name);
    // Only the start tag must lie before `to`; the end tag is sought in the whole document.
    const std::string_view scope = xml.substr(0, to);  // `to` may lie past the end
    for (std::size_t at = vplatform::asciiFindIgnoringCase(scope, open, from); at != std::string_view::npos;
         at = vplatform::asciiFindIgnoringCase(scope, open, at + 1)) {
        const std::size_t afterName = at + open.size();
        // Without this check a search for Amount would stop at an element named AmountType; the
        // loop goes on from the next character instead.
        if (afterName >= xml.size() || !endsName(xml[afterName])) continue;  // a longer name
        const std::size_t close = tagClose(xml, afterName);
        if (close == std::string_view::npos) return std::nullopt;
        XmlElementSpan span;
        span.start = at;
        span.contentStart = close + 1;
        // A self-closed element has no end tag to look for, so its last three offsets coincide.
        // build recognises this form by contentStart being equal to end, which an empty pair of
        // start and end tags never gives.
        if (xml[close - 1] == '/') {
            span.contentEnd = span.contentStart;
            span.end = span.contentStart;
            return span;
        }
        const std::string endTag = "</" + std::string(name);
        for (std::size_t e = vplatform::asciiFindIgnoringCase(xml, endTag, span.contentStart);
             e != std::string_view::npos; e = vplatform::asciiFindIgnoringCase(xml, endTag, e + 1)) {
            std::size_t i = e + endTag.size();
            while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
            // Accepts white space before the bracket and passes over end tags of longer names. The
            // first match wins; nesting of equal names isn't counted.
            if (i < xml.size() && xml[i] == '>') {
                span.contentEnd = e;
                span.end = i + 1;
                return span;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> RecoveryVoidBuilder::rangeOfTagValue(
    std::string_view tag, std::string_view xml) {
    // With a one-letter tag at the start of the text and the content 12, the start tag takes 3
    // characters and the result is (3, 2).
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t at = vplatform::asciiFindIgnoringCase(xml, open);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + open.size();
    const std::size_t end = vplatform::asciiFindIgnoringCase(xml, close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::make_pair(start, end - start);
}

std::optional<RecoveryVoidInfo> RecoveryVoidBuilder::build(std::string_view document,
                                                           std::string_view operationReference) {
    const auto details = findElement(document, "TransactionDetails");
    // Self-closed details have no inside to edit, so they count as missing; an empty pair of tags
    // is accepted.
    if (!details || details->contentStart == details->end) return std::nullopt;
    std::string voidRequest(document);
    // The reference comes from the gateway's headers: it goes into the document as text, escaped.
    const std::string reference = CEXXmlWriter::xmlSpecialChars(operationReference);

    OptionalText carried;
    if (const auto ref =
            findElement(voidRequest, "VureDuduReference", details->contentStart, details->contentEnd)) {
        if (ref->contentStart == ref->end) {
            voidRequest.replace(ref->start, ref->end - ref->start,
                                "<VureDuduReference>" + reference + "</VureDuduReference>");
            // Present but blank: the caller gets an empty text, which differs from the absent
            // value left when there was no such element.
            carried = std::string();
        } else {
            // Must be read before the replacement overwrites it. This is raw document text, with
            // entities still encoded.
            carried = voidRequest.substr(ref->contentStart, ref->contentEnd - ref->contentStart);
            voidRequest.replace(ref->contentStart, ref->contentEnd - ref->contentStart, reference);
        }
    } else {
        voidRequest.insert(details->contentStart, "<VureDuduReference>" + reference + "</VureDuduReference>");
    }

    // The edit above moved what follows it: find the details again in the edited text.
    const auto edited = findElement(voidRequest, "TransactionDetails");
    constexpr std::string_view kVoidType = "<MessageType>Void</MessageType>";
    if (const auto type = findElement(voidRequest, "MessageType", edited->contentStart, edited->contentEnd)) {
        voidRequest.replace(type->start, type->end - type->start, kVoidType);
    } else {
        voidRequest.insert(edited->contentStart, kVoidType);
    }
    return RecoveryVoidInfo(std::move(voidRequest), std::move(carried));
}

}  // namespace vendamo
