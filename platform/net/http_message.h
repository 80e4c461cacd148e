#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// Header fields in the order they were set or received; names keep their spelling, lookups ignore case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

VPLATFORM_EXPORT std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

// A header field name or method: one or more token characters (letters, digits and !#$%&'*+-.^_`|~).
VPLATFORM_EXPORT bool isHttpToken(std::string_view text);

// Adds one line of a reply's header, as the transport hands it over (line break included), to the
// fields read so far. A status line ("HTTP/...") starts over, so that only the final reply's fields
// stay after interim ones (100 Continue). A line that begins with a blank continues the field before
// it (obsolete folding, joined with one space). A line without ":", or whose name is not a token, is
// dropped. Names and values are trimmed of blanks and the line break; a CR or NUL inside a value
// becomes a space.
VPLATFORM_EXPORT void addReplyHeaderLine(HttpHeaders& headers, std::string_view line);

// The body length the fields announce: Content-Length when every such field holds the same decimal
// number; nothing when there is none, or one that is not a number or disagrees with another.
VPLATFORM_EXPORT std::optional<std::uint64_t> announcedContentLength(const HttpHeaders& headers);

// Whether a byte stands for itself in an encoded URL component: letters, digits and "-._~".
constexpr bool isUrlUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A URL path segment or query value with every byte but letters, digits and "-._~" written as "%"
// and two uppercase hexadecimal digits, so that an id holding "/", "?", "#" or "&" stays one part.
VPLATFORM_EXPORT std::string percentEncodeComponent(std::string_view text);
// The same for a value of an application/x-www-form-urlencoded body, where a blank is written "+".
VPLATFORM_EXPORT std::string percentEncodeFormValue(std::string_view text);

struct VPLATFORM_EXPORT HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    Bytes body;
    // The whole exchange, connection included, must finish within this; zero or less means the
    // default of 60 seconds.
    std::chrono::milliseconds timeout{60'000};

    // Fields the transport would add by itself (such as "Accept: */*") that must not be sent, for
    // peers that expect exactly the fields in `headers`. Host and Content-Length are always sent.
    std::vector<std::string> omittedHeaders;

    // Values that are secret wherever they stand in the request (a path segment, a query, a header, the
    // body): the client's log lines and errors show each as "****". Values of fields whose names mark a
    // secret need not be listed (HttpRequestSecrets).
    std::vector<std::string> secrets;

    // An "Accept-Encoding" header is honoured: the reply's body arrives decoded.
    void setHeader(std::string name, std::string value);
    void omitHeader(std::string name) { omittedHeaders.push_back(std::move(name)); }
};

struct VPLATFORM_EXPORT HttpResponse {
    long status = 0;
    HttpHeaders headers;
    Bytes body;

    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
    std::string text() const { return stringOf(body); }
};

// Exactly one of the two is set: a reply of any status, or a transport error.
struct VPLATFORM_EXPORT HttpResult {
    std::optional<HttpResponse> response;
    std::optional<Error> error;

    bool ok() const { return response.has_value(); }

    static HttpResult of(HttpResponse r) { return HttpResult{std::move(r), std::nullopt}; }
    static HttpResult failure(Error e) { return HttpResult{std::nullopt, std::move(e)}; }
};

}  // namespace vplatform
