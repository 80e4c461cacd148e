/*
 * Drives the HTTP helpers directly with literal inputs, so no socket is opened and no server is
 * needed. The error tests push a curl code, an errno and a detail text through transportError,
 * then hand the resulting Error to httpFailureOf and isOffline, so mapping and classification are
 * checked as one chain. The remaining tests cover URL redaction, header lookup and replacement,
 * parsing of reply header lines, the announced body length and percent-encoding. Most are tables
 * walked by a loop, with the failing row named in the output, and the tests share no state.
 */
#include "platform/net/http_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/http_message.h"

namespace vplatform {
namespace {

// Transport failures that loopback tests cannot provoke (no route, DNS) are checked here, together
// with the classes callers branch on.
TEST(HttpError, TransportFailuresMapToUrlErrorsAndTheirClass) {
    // The first three members are what goes into transportError; code and failure are what must
    // come out. Keeping both outputs in one row ties each error code to the class that callers see
    // for it.
    struct Case {
        CURLcode curl;
        int osErrno;
        const char* detail;
        long code;
        HttpFailure failure;
    };
    // The curl code alone does not decide the result. CURLE_COULDNT_CONNECT splits on errno:
    // ECONNREFUSED gives CannotConnectToHost, while ENETUNREACH, EHOSTUNREACH and ENETDOWN give
    // NotConnectedToInternet. CURLE_SSL_CONNECT_ERROR splits on the detail text, where
    // "certificate required" selects ClientCertificateRequired. The same text turns
    // CURLE_RECV_ERROR into a Tls failure, although a plain connection reset under that code stays
    // Other.
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host", NSURLErrorCannotFindHost,
         HttpFailure::Offline},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, "", NSURLErrorCannotConnectToHost, HttpFailure::Offline},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, "", NSURLErrorNotConnectedToInternet, HttpFailure::Offline},
        {CURLE_COULDNT_CONNECT, EHOSTUNREACH, "", NSURLErrorNotConnectedToInternet, HttpFailure::Offline},
        {CURLE_COULDNT_CONNECT, ENETDOWN, "", NSURLErrorNotConnectedToInternet, HttpFailure::Offline},
        {CURLE_OPERATION_TIMEDOUT, 0, "", NSURLErrorTimedOut, HttpFailure::TimedOut},
        {CURLE_ABORTED_BY_CALLBACK, 0, "", NSURLErrorCancelled, HttpFailure::Cancelled},
        {CURLE_URL_MALFORMAT, 0, "", NSURLErrorBadURL, HttpFailure::BadRequest},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, "", NSURLErrorUnsupportedURL, HttpFailure::BadRequest},
        {CURLE_PEER_FAILED_VERIFICATION, 0, "", NSURLErrorServerCertificateUntrusted, HttpFailure::Tls},
        {CURLE_SSL_CONNECT_ERROR, 0, "sslv3 alert handshake failure", NSURLErrorSecureConnectionFailed,
         HttpFailure::Tls},
        {CURLE_SSL_CONNECT_ERROR, 0, "alert certificate required", NSURLErrorClientCertificateRequired,
         HttpFailure::Tls},
        {CURLE_RECV_ERROR, 0, "tlsv13 alert certificate required", NSURLErrorClientCertificateRequired,
         HttpFailure::Tls},
        {CURLE_RECV_ERROR, ECONNRESET, "Connection reset by peer", NSURLErrorNetworkConnectionLost,
         HttpFailure::Other},
        {CURLE_GOT_NOTHING, 0, "", NSURLErrorNetworkConnectionLost, HttpFailure::Other},
        {CURLE_BAD_CONTENT_ENCODING, 0, "", NSURLErrorCannotDecodeContentData, HttpFailure::Other},
        {CURLE_OUT_OF_MEMORY, 0, "", NSURLErrorUnknown, HttpFailure::Other},
    };
    for (const auto& c : cases) {
        // Several rows share a curl code, so the detail text is added to tell them apart when one
        // fails.
        SCOPED_TRACE(std::string(curl_easy_strerror(c.curl)) + " / " + c.detail);
        // The URL carries credentials, a port and a query on purpose: the error's user info may
        // keep only scheme, host, port and path.
        const Error e =
            transportError(c.curl, c.osErrno, c.detail, "https://user:pw@host:8443/path?pan=4111");
        EXPECT_EQ(e.domain, "NSURLErrorDomain");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(httpFailureOf(e), c.failure);
        // isOffline has to agree with the class in both directions, so rows that are not Offline
        // also prove that it returns false.
        EXPECT_EQ(isOffline(e), c.failure == HttpFailure::Offline);
        EXPECT_FALSE(e.localizedDescription.empty());
        EXPECT_EQ(e.userInfo["NSErrorFailingURLStringKey"], "https://host:8443/path");
    }
    // Errors of other domains are never taken for transport classes.
    EXPECT_EQ(httpFailureOf(Error("OtherDomain", NSURLErrorCannotConnectToHost)), HttpFailure::Other);
}

TEST(HttpError, RedactedUrlDropsCredentialsQueryAndFragment) {
    // Credentials end at the last "@" before the path: "a@b@h/p@q" loses "a@b@" but keeps the "@"
    // in "/p@q". A query or fragment is cut even when no path precedes it, and text without a
    // scheme still loses its query.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/p", "https://h/p"},
        {"https://user:secret@h:1/p?token=1#frag", "https://h:1/p"},
        {"https://h?x=1", "https://h"},
        {"https://h#f", "https://h"},
        {"https://a@b@h/p@q", "https://h/p@q"},
        {"no scheme at all?x", "no scheme at all"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redactedUrl(in), out) << in;
}

TEST(HttpMessage, HeadersAreFoundAndReplacedIgnoringCase) {
    HttpRequest r;
    // The same name appears twice in different case, with another field between, so that lookup
    // order and the removal of duplicates both become visible.
    r.headers = {{"X-Authorization", "a"}, {"Accept", "*/*"}, {"x-authorization", "b"}};
    EXPECT_EQ(findHeader(r.headers, "X-AUTHORIZATION"), "a");
    EXPECT_EQ(findHeader(r.headers, "Missing"), std::nullopt);
    // Replacing writes the new value into the first match, keeps that entry's spelling and
    // position, and removes later matches. Three entries therefore become two, with
    // "X-Authorization" still in front of "Accept".
    r.setHeader("x-Authorization", "c");
    EXPECT_EQ(r.headers, (HttpHeaders{{"X-Authorization", "c"}, {"Accept", "*/*"}}));
    // A name not yet present is appended at the end, leaving the order of the existing fields
    // alone.
    r.setHeader("Content-Type", "text/xml");
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"Content-Type", "text/xml"}));
}

// Lines as the transport hands them over, one reply after another; each case gives what stays.
TEST(HttpMessage, ReplyHeaderLinesBecomeFields) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        HttpHeaders fields;
    };
    // A new status line discards the fields gathered so far, which is how an interim 100 reply
    // loses X-A. A line starting with a blank or tab continues the previous value, joined by one
    // space, and is ignored if there is no field yet. The CR and NUL row passes its length of 12
    // explicitly, because a string built from the bare literal would stop at the NUL.
    const Case cases[] = {
        {"plain fields",
         {"HTTP/1.1 200 OK\r\n", "Content-Type:  text/xml \r\n", "X-Empty:\r\n", "\r\n"},
         {{"Content-Type", "text/xml"}, {"X-Empty", ""}}},
        {"a colon inside the value", {"Location: https://h:8443/p\r\n"}, {{"Location", "https://h:8443/p"}}},
        {"interim reply dropped",
         {"HTTP/1.1 100 Continue\r\n", "X-A: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X-B: 2\r\n"},
         {{"X-B", "2"}}},
        {"folded value joined",
         {"X-Long: one\r\n", " two\r\n", "\tthree \r\n"},
         {{"X-Long", "one two three"}}},
        {"folding before any field", {" stray: x\r\n", "X-A: 1\r\n"}, {{"X-A", "1"}}},
        {"no colon", {"garbage line\r\n"}, {}},
        {"CR and NUL inside a value", {std::string("X-A: a\rb\0c\r\n", 12)}, {{"X-A", "a b c"}}},
        {"name that is no token",
         {"Bad Name: x\r\n", ": empty\r\n", "X\x01: y\r\n", "X-Ok: z\n"},
         {{"X-Ok", "z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh list: addReplyHeaderLine builds on the fields left by earlier
        // lines, so leftovers would leak into the next case.
        HttpHeaders fields;
        for (const auto& line : c.lines) addReplyHeaderLine(fields, line);
        EXPECT_EQ(fields, c.fields);
    }
}

TEST(HttpMessage, AnnouncedLengthIsOneDecimalNumber) {
    // The largest 64-bit value, 18446744073709551615, is accepted and one more yields no length
    // rather than a wrapped one. Repeated fields count only if they agree, so 12 and 12 give 12
    // while 12 and 13 give nothing. Signs, inner blanks and an empty value are refused too.
    const std::pair<HttpHeaders, std::optional<std::uint64_t>> cases[] = {
        {{}, std::nullopt},
        {{{"Content-Length", "0"}}, 0},
        {{{"content-length", "16777217"}}, 16777217},
        {{{"Content-Length", "18446744073709551615"}}, 18446744073709551615ULL},
        {{{"Content-Length", "18446744073709551616"}}, std::nullopt},  // does not fit
        {{{"Content-Length", "12"}, {"Content-Length", "12"}}, 12},
        {{{"Content-Length", "12"}, {"Content-Length", "13"}}, std::nullopt},
        {{{"Content-Length", "-1"}}, std::nullopt},
        {{{"Content-Length", "+5"}}, std::nullopt},
        {{{"Content-Length", "5 5"}}, std::nullopt},
        {{{"Content-Length", ""}}, std::nullopt},
    };
    for (const auto& [fields, length] : cases) {
        // The empty list is tested first because calling back() on an empty vector is undefined.
        SCOPED_TRACE(fields.empty() ? std::string("none") : fields.back().second);
        EXPECT_EQ(announcedContentLength(fields), length);
    }
}

TEST(PercentEncodeComponent, KeepsOnlyUnreservedCharactersBare) {
    // Encoding works on bytes, so the two UTF-8 bytes of one accented letter become two escapes. A
    // slash is escaped as well, which keeps "../void" inside a single path segment, and "%"
    // becomes "%25", so text that is already encoded would be encoded again.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ch_12AB-x.y_z~", "ch_12AB-x.y_z~"},
        {"a/b", "a%2Fb"},
        {"../void?x=1&y#z", "..%2Fvoid%3Fx%3D1%26y%23z"},
        {"50% off +1", "50%25%20off%20%2B1"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(percentEncodeComponent(in), out);
    }
}

// A form value differs only in the blank, which is "+" there (and a "+" of the text is escaped).
TEST(PercentEncodeFormValue, WritesABlankAsPlus) {
    // In "a b&c=d+e%" the blank becomes "+" while the literal plus becomes "%2B", so a decoder can
    // tell the two apart.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a b&c=d+e%", "a+b%26c%3Dd%2Be%25"},
        {"ch_12AB-x.y_z~", "ch_12AB-x.y_z~"},
        {"\xC3\xA9 /", "%C3%A9+%2F"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(percentEncodeFormValue(in), out);
    }
}

}  // namespace
}  // namespace vplatform
