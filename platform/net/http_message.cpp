/*
 * Reads and edits HTTP header fields and percent-encodes text for URLs and form bodies. While a
 * reply arrives, addReplyHeaderLine builds up the field list line by line, and the order of the
 * lines matters, as a line may extend the field before it or discard all earlier ones. Lookups
 * then scan that list without regard to case.
 */
#include "platform/net/http_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"

namespace vplatform {
namespace {

// The parameter is unsigned because std::isalnum is undefined for negative values, which a plain
// char above 127 can have.
bool isTokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A field value without the blanks around it; a CR or NUL inside it cannot be passed on as it is,
// and each becomes a space.
std::string fieldValue(std::string_view text) {
    std::string value(text);
    // Replacing comes before trimming, so the line break at the end turns into blanks and is cut
    // off with them: " a\r\n" becomes "a".
    for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    const auto first = value.find_first_not_of(" \t");
    // A value of blanks only ends here; substr would throw if given npos as its start.
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// all_of is true for an empty range, hence the separate test for empty text.
bool isHttpToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTokenChar); }

void addReplyHeaderLine(HttpHeaders& headers, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return;
    }
    if (!line.empty() && isBlank(line.front())) {
        const std::string more = fieldValue(line);
        if (headers.empty() || more.empty()) return;
        std::string& value = headers.back().second;
        if (!value.empty()) value.push_back(' ');
        value.append(more);
        return;
    }
    const auto colon = line.find(':');
    // The empty line that closes a header also leaves here.
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    if (!isHttpToken(name)) return;
    headers.emplace_back(std::string(name), fieldValue(line.substr(colon + 1)));
}

std::optional<std::uint64_t> announcedContentLength(const HttpHeaders& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (!asciiEqualsIgnoringCase(name, "Content-Length")) continue;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be digits that fit 64 bits: "12x" stops early, "-1" does not parse
        // and a longer number overflows. Each gives no length, even if an earlier field was good.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        if (length && *length != n) return std::nullopt;
        length = n;
    }
    return length;
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (asciiEqualsIgnoringCase(n, name)) return v;
    }
    return std::nullopt;
}

void HttpRequest::setHeader(std::string name, std::string value) {
    HttpHeaders kept;
    kept.reserve(headers.size() + 1);
    bool replaced = false;
    // The first match keeps its place and spelling and takes the new value; later matches are
    // dropped. The name is compared on each pass, so it may be moved only after the loop.
    for (auto& h : headers) {
        if (!asciiEqualsIgnoringCase(h.first, name)) {
            kept.push_back(std::move(h));
        } else if (!replaced) {
            kept.emplace_back(std::move(h.first), value);
            replaced = true;
        }
    }
    if (!replaced) kept.emplace_back(std::move(name), std::move(value));
    headers = std::move(kept);
}

namespace {

std::string percentEncode(std::string_view text, bool blankAsPlus) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUrlUnreserved(byte)) {
            out.push_back(c);
        } else if (blankAsPlus && c == ' ') {
            out.push_back('+');
        } else {
            // A literal "+" is encoded as "%2B", so in form values a bare "+" can only stand for a
            // blank. "a b+" becomes "a%20b%2B" or, for a form, "a+b%2B".
            out.push_back('%');
            hex::appendByte(out, byte);
        }
    }
    return out;
}

}  // namespace

std::string percentEncodeComponent(std::string_view text) { return percentEncode(text, false); }

std::string percentEncodeFormValue(std::string_view text) { return percentEncode(text, true); }

}  // namespace vplatform
