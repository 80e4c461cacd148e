#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// Transport failures of HttpClient use the URL-loading error domain and its codes, so that callers
// written against the platform's URL errors map them unchanged. An HTTP reply of any status is a
// reply, never one of these.
inline constexpr const char* kNSURLErrorDomain = "NSURLErrorDomain";

enum NSURLErrorCode : long {
    NSURLErrorUnknown = -1,                     // anything not listed below
    NSURLErrorCancelled = -999,                 // HttpTask::cancel or client shut down
    NSURLErrorBadURL = -1000,                   // the URL does not parse
    NSURLErrorTimedOut = -1001,                 // the request's time-out passed
    NSURLErrorUnsupportedURL = -1002,           // a scheme other than https (or http when allowed)
    NSURLErrorCannotFindHost = -1003,           // DNS failure                     (offline)
    NSURLErrorCannotConnectToHost = -1004,      // connection refused              (offline)
    NSURLErrorNetworkConnectionLost = -1005,    // the peer closed or reset mid-exchange
    NSURLErrorNotConnectedToInternet = -1009,   // no route, network or host unreachable (offline)
    NSURLErrorBadServerResponse = -1011,        // not an HTTP reply
    NSURLErrorCannotDecodeContentData = -1015,  // a compressed body that does not inflate
    NSURLErrorCannotParseResponse = -1017,      // a reply the caller cannot take apart
    NSURLErrorAppTransportSecurityRequiresSecureConnection = -1022,  // plain http not allowed
    NSURLErrorDataLengthExceedsMaximum = -1103,    // the reply's body is larger than the client accepts
    NSURLErrorSecureConnectionFailed = -1200,      // TLS handshake failed, or the CA setting unusable
    NSURLErrorServerCertificateUntrusted = -1202,  // chain not signed by a trusted CA, or wrong host
    NSURLErrorClientCertificateRejected = -1205,   // the server refused the client certificate we sent
    NSURLErrorClientCertificateRequired = -1206,   // the server wants a client certificate we lack,
                                                   // or the configured PKCS#12 cannot be opened
};

// How a transport failure should be treated by callers that only care about the broad class.
enum class HttpFailure {
    Offline,  // no route / host unreachable / connection refused / DNS failure
    TimedOut,
    Cancelled,
    BadRequest,  // malformed URL, scheme, method or header: retrying will not help
    Tls,         // certificate, host name or client-certificate problems
    Other,
};

VPLATFORM_EXPORT HttpFailure httpFailureOf(const Error& error);
inline bool isOffline(const Error& error) { return httpFailureOf(error) == HttpFailure::Offline; }

// An error of the domain above with the standard text for its code; `detail` (the transport's own
// message) and `url` go into userInfo.
VPLATFORM_EXPORT Error urlError(long code, std::string_view detail = {}, std::string_view url = {});

// Maps a libcurl result (CURLcode) and the socket's errno to an error of the domain above. `detail`
// is libcurl's error text, which tells a missing client certificate from other handshake failures.
VPLATFORM_EXPORT Error transportError(int curlCode, int osErrno, std::string_view detail,
                                      std::string_view url);

// The URL as it may appear in an error or a log: user name, password and query removed.
VPLATFORM_EXPORT std::string redactedUrl(std::string_view url);

}  // namespace vplatform
