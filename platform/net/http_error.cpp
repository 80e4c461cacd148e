/*
 * Turns libcurl results into errors of the URL-loading domain, and sorts such errors into the
 * broad classes that callers act on. A failed transfer enters through transportError, which has
 * codeFor pick the code from the curl result, the socket's errno and libcurl's error text, then
 * has urlError build the error. Failures found without libcurl can go to urlError directly with a
 * code already chosen. Both paths put the URL through redactedUrl before it is stored. The
 * functions share no state, so they need no particular order of calls.
 */
#include "platform/net/http_error.h"

#include <curl/curl.h>

#include <cerrno>
#include <optional>

namespace vplatform {
namespace {

// Takes a long rather than the enum because urlError accepts any number. A code without a case
// gets the general text, so the result is never null, and as a string literal it needs no freeing.
const char* textFor(long code) {
    switch (code) {
        case NSURLErrorCancelled:
            return "The request was cancelled.";
        case NSURLErrorBadURL:
            return "The URL is malformed.";
        case NSURLErrorTimedOut:
            return "The request timed out.";
        case NSURLErrorUnsupportedURL:
            return "The URL's scheme is not supported.";
        case NSURLErrorCannotFindHost:
            return "A server with the specified host name could not be found.";
        case NSURLErrorCannotConnectToHost:
            return "Could not connect to the server.";
        case NSURLErrorNetworkConnectionLost:
            return "The network connection was lost.";
        case NSURLErrorNotConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case NSURLErrorBadServerResponse:
            return "The server sent a reply that is not HTTP.";
        case NSURLErrorCannotDecodeContentData:
            return "The reply's body could not be decoded.";
        case NSURLErrorCannotParseResponse:
            return "The reply could not be parsed.";
        case NSURLErrorDataLengthExceedsMaximum:
            return "The reply is larger than the client accepts.";
        case NSURLErrorAppTransportSecurityRequiresSecureConnection:
            return "Plain http is not allowed; use https.";
        case NSURLErrorSecureConnectionFailed:
            return "A TLS error occurred and a secure connection to the server cannot be made.";
        case NSURLErrorServerCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case NSURLErrorClientCertificateRequired:
            return "The server requires a client certificate.";
        default:
            return "An unknown transport error occurred.";
    }
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A TLS alert the server sent, as libcurl quotes it from OpenSSL ("... alert unknown ca"). Alerts
// about certificates that a server sends concern the certificate the client presented.
std::optional<long> fromAlert(std::string_view detail) {
    // The phrases below count only in a text that mentions an alert. Otherwise the empty result
    // leaves the choice to codeFor, whose two groups of curl results fall back to different codes.
    if (!contains(detail, "alert")) return std::nullopt;
    // With this alert the server complains that no certificate came at all, so it is kept apart
    // from the refusals of a certificate that was sent.
    if (contains(detail, "certificate required")) return NSURLErrorClientCertificateRequired;
    for (const char* about : {"unknown ca", "bad certificate", "certificate unknown", "certificate expired",
                              "certificate revoked", "unsupported certificate", "access denied"}) {
        if (contains(detail, about)) return NSURLErrorClientCertificateRejected;
    }
    // Some other alert, such as a handshake failure, is still a TLS problem. For the send and
    // receive errors in codeFor this matters: without it they would be reported as a lost
    // connection.
    return NSURLErrorSecureConnectionFailed;
}

// The curl result decides alone in most cases. osErrno is read only for a failed connect, and
// detail only for the two groups that ask fromAlert.
long codeFor(int curlCode, int osErrno, std::string_view detail) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_URL_MALFORMAT:
            return NSURLErrorBadURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return NSURLErrorUnsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return NSURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            // libcurl reports one result for every failed connect, so errno has to tell a missing
            // route from a host that did not accept. ENETUNREACH gives -1009, while ECONNREFUSED
            // gives -1004; httpFailureOf counts both as Offline.
            if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH || osErrno == ENETDOWN) {
                return NSURLErrorNotConnectedToInternet;
            }
            return NSURLErrorCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return NSURLErrorTimedOut;
        // libcurl ends a transfer with this result when one of the client's callbacks asks it to
        // stop, which makes it a cancellation and not a fault of the network.
        case CURLE_ABORTED_BY_CALLBACK:
            return NSURLErrorCancelled;
        case CURLE_PEER_FAILED_VERIFICATION:
            return NSURLErrorServerCertificateUntrusted;
        // This result concerns the client's own certificate, unlike the one above, which concerns
        // the server's.
        case CURLE_SSL_CERTPROBLEM:
            return NSURLErrorClientCertificateRequired;
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            // TLS 1.2 servers refuse a client certificate during the handshake.
            return fromAlert(detail).value_or(NSURLErrorSecureConnectionFailed);
        // A receive error whose text holds "alert unknown ca" becomes -1205, while one that only
        // says the connection was reset becomes -1005.
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            // TLS 1.3 servers refuse a client certificate after the client's side of the handshake
            // is done: the refusal shows up as a failed read, or, when the server closed first, as
            // a failed write that carries no alert and so reads as a lost connection.
            return fromAlert(detail).value_or(NSURLErrorNetworkConnectionLost);
        case CURLE_WEIRD_SERVER_REPLY:
            return NSURLErrorBadServerResponse;
        case CURLE_BAD_CONTENT_ENCODING:
            return NSURLErrorCannotDecodeContentData;
        // CURLE_OK lands here too, so call this only for a transfer that has failed.
        default:
            return NSURLErrorUnknown;
    }
}

}  // namespace

HttpFailure httpFailureOf(const Error& error) {
    // Codes are plain numbers that another domain may use with other meanings, so the domain is
    // compared before the code is looked at.
    if (error.domain != kNSURLErrorDomain) return HttpFailure::Other;
    switch (error.code) {
        case NSURLErrorCannotFindHost:
        case NSURLErrorCannotConnectToHost:
        case NSURLErrorNotConnectedToInternet:
            return HttpFailure::Offline;
        case NSURLErrorTimedOut:
            return HttpFailure::TimedOut;
        case NSURLErrorCancelled:
            return HttpFailure::Cancelled;
        case NSURLErrorBadURL:
        case NSURLErrorUnsupportedURL:
        case NSURLErrorAppTransportSecurityRequiresSecureConnection:
            return HttpFailure::BadRequest;
        case NSURLErrorSecureConnectionFailed:
        case NSURLErrorServerCertificateUntrusted:
        case NSURLErrorClientCertificateRejected:
        case NSURLErrorClientCertificateRequired:
            return HttpFailure::Tls;
        // A connection lost midway, -1005, also ends here, so isOffline is false for it: the
        // server had been reached.
        default:
            return HttpFailure::Other;
    }
}

Error urlError(long code, std::string_view detail, std::string_view url) {
    Value info = Value::object();
    // Each key is present only when there is something to tell, so readers of userInfo must expect
    // either to be absent.
    if (!url.empty()) info["NSErrorFailingURLStringKey"] = redactedUrl(url);
    if (!detail.empty()) info["NSDebugDescription"] = std::string(detail);
    return Error(kNSURLErrorDomain, code, textFor(code), std::move(info));
}

Error transportError(int curlCode, int osErrno, std::string_view detail, std::string_view url) {
    Error e = urlError(codeFor(curlCode, osErrno, detail), detail, url);
    // Several curl results share one code, so the original number is kept for diagnosis. Both
    // resolve failures, for example, become -1003 but differ here.
    e.userInfo["transportCode"] = curlCode;
    return e;
}

std::string redactedUrl(std::string_view url) {
    std::string_view rest = url;
    std::string out;
    // A URL without a scheme is accepted as well; its authority is then taken to start at the
    // first character.
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        out.append(rest.substr(0, scheme + 3));
        rest.remove_prefix(scheme + 3);
    }
    // The authority has to be cut off first, so that an "@" in the path or query is not taken for
    // the end of the user name and password.
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    // The last "@" counts, since a password may itself hold one: "u:p@q@host/a?k=1#t" has the
    // authority "u:p@q@host" and comes out as "host/a".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.append(authority.substr(at + 1));
    } else {
        out.append(authority);
    }
    if (authorityEnd == std::string_view::npos) return out;
    rest.remove_prefix(authorityEnd);
    // The path ends at the first "?" or "#", so the fragment goes along with the query. With
    // neither, the search gives npos and the whole path is kept.
    out.append(rest.substr(0, rest.find_first_of("?#")));
    return out;
}

}  // namespace vplatform
