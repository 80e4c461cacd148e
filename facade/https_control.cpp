/*
 * Carries one request to the maker's server and brings its result back to a delegate. The GET and
 * POST methods choose an address and fill in the request; send adds the caller's headers, the
 * token and the timeout, and gives the client a completion for the main queue. There complete
 * turns the result into text or an error through replyOutcome, tells the status observer, then the
 * delegate. Headers and the observer have to be set before the request starts. The encoding,
 * signing and PKCS#12 routines are static and need no control.
 */
#include "facade/https_control.h"

#include "facade/global.h"
#include "facade/maker_server_settings.h"
#include "platform/core/bounded_json.h"
#include "platform/core/hex.h"
#include "platform/net/http_client.h"
#include "platform/net/http_error.h"
#include "platform/net/http_message.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {

using vplatform::Error;

namespace {

constexpr const char* kGatewaysPath = "/v2/gateways";
constexpr const char* kStorePath = "/v2/transactions/store";

// A UTF-8 text, or nothing.
std::optional<std::string> utf8Text(const vplatform::Bytes& body) {
    std::string text = vplatform::stringOf(body);
    try {
        (void)vplatform::Value(text).dump();  // throws on bytes that are not UTF-8
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::shared_ptr<HTTPSControl> HTTPSControl::initwithToServerAtAuthorizeAndDelegate(
    std::string body, std::string server, std::string token, std::shared_ptr<HTTPSDelgate> delegate) {
    if (token.empty()) return nullptr;
    std::shared_ptr<HTTPSControl> control(new HTTPSControl());
    // Kept only for mrequestBody(): the post methods send the text passed to them, not this one.
    control->mrequestBody_ = std::move(body);
    control->mapiServer_ = std::move(server);
    control->mapiToken_ = std::move(token);
    control->mDelgate_ = std::move(delegate);
    // The control owns itself from here, so the caller may drop its pointer before the reply; send
    // moves this reference into the completion.
    control->s_ = control;
    return control;
}

void HTTPSControl::GETREquest() {
    if (mapiServer_.empty()) {
        // The full address is stored, so mapiServer() ends in "/v2/gateways" after this call,
        // while a server given by the caller stays as it was.
        mapiServer_ = MakerServerSettings::current().baseUrl + kGatewaysPath;
        GETMethod(mapiServer_);
        return;
    }
    GETMethod(mapiServer_ + kGatewaysPath);
}

void HTTPSControl::GETMethod(const std::string& url) {
    vplatform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    send(std::move(request));
}

void HTTPSControl::postrequest(const std::string& body) {
    // Unlike in GETREquest, a given server is used as it stands, with no path added.
    const std::string url =
        mapiServer_.empty() ? MakerServerSettings::current().baseUrl + kStorePath : mapiServer_;
    vplatform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setHeader("Content-Length", std::to_string(body.size()));
    request.body = vplatform::bytesOf(body);
    send(std::move(request));
}

void HTTPSControl::postrequestWithServer(const std::string& body, const std::string& url) {
    vplatform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    if (!body.empty()) {
        request.setHeader("Content-Length", std::to_string(body.size()));
        request.body = vplatform::bytesOf(body);
    }
    send(std::move(request));
}

void HTTPSControl::send(vplatform::HttpRequest request) {
    for (const auto& [name, value] : headers_) request.setHeader(name, value);
    request.setHeader("X-Authorization", mapiToken_);
    request.timeout = std::chrono::seconds(kTimeoutSeconds);
    // From here the completion alone holds this control: one dropped unrun (its queue stopped, the
    // request still in flight at exit) frees the control and its delegate instead of leaving them
    // holding each other.
    auto self = s_ ? std::move(s_) : shared_from_this();
    // s_ is empty once a request has been sent, hence the second choice; shared_from_this works
    // because the factory put the control in a shared_ptr.
    auto client = makerServerClient();
    // The completion holds the client too: dropping a client cancels its requests.
    client->send(std::move(request), vplatform::MainQueue::shared(),
                 [self, client](vplatform::HttpResult result) { self->complete(result); });
}

void HTTPSControl::complete(const vplatform::HttpResult& result) {
    // Released before the delegate runs, so nothing here outlives the delivery.
    auto delegate = std::move(mDelgate_);
    auto keepAlive = std::move(s_);
    const auto observer = std::move(statusObserver_);
    // Worked out before either callback, so the reply's log line precedes whatever they do.
    const ReplyOutcome outcome = replyOutcome(result);
    if (observer) observer(result.ok() && result.response ? result.response->status : 0);
    if (delegate) delegate->HttpOpteraionCompleteWithError(outcome.body, outcome.error);
}

// The HTTP status is not looked at: a successful result with status 500 still gives its text and
// no error, and only the observer can tell. A body that is not UTF-8 gives neither text nor error.
HTTPSControl::ReplyOutcome HTTPSControl::replyOutcome(const vplatform::HttpResult& result) {
    if (!result.ok()) return {std::nullopt, completionError(*result.error)};
    auto text = utf8Text(result.response->body);
    if (text && vplatform::jsonNestingDepth(*text) > vplatform::kMaxJsonDepth) {
        // Refused before anything walks it; its content stays out of the log.
        const std::string why =
            "reply nested deeper than " + std::to_string(vplatform::kMaxJsonDepth) + " levels";
        consolePrint(why + " (" + std::to_string(text->size()) + " bytes); refused");
        return {std::nullopt,
                completionError(vplatform::urlError(vplatform::NSURLErrorCannotParseResponse, why))};
    }
    consolePrint(text ? Global::maskedForLog(*text) : std::string("(null)"));
    return {std::move(text), std::nullopt};
}

Error HTTPSControl::completionError(const Error& transport) {
    const long code = transport.code == vplatform::NSURLErrorNotConnectedToInternet
                          ? kMakerServerOffline
                          : kMakerServerTransportError;
    // The transport's domain stays beside the facade's own code, so callers compare the code with
    // the kMakerServer constants, not with NSURLError values. A reply refused for its depth gets
    // kMakerServerTransportError.
    return Error(transport.domain, code, transport.localizedDescription, transport.userInfo);
}

std::string HTTPSControl::encodePathSegment(std::string_view text) {
    // "." and ".." alone are dot segments, which the transport resolves away: they leave the path.
    if (text == ".") return "%2E";
    // Only a whole segment counts: "a..b" goes on to the encoder, which leaves dots alone because
    // they are unreserved.
    if (text == "..") return "%2E%2E";
    return vplatform::percentEncodeComponent(text);
}

std::string HTTPSControl::encodeFormValue(std::string_view text) {
    return vplatform::percentEncodeFormValue(text);
}

std::optional<std::string> HTTPSControl::genRSASignrequestForGateWay(const std::string& json,
                                                                     const std::string& gateway) {
    const auto signature = Global::genSignature(json);
    if (!signature) return std::nullopt;
    // The signature covers the JSON before encoding, the text the server has after decoding the
    // field. Being Base64, it may hold "+", which a form decoder would read as a space if it were
    // not encoded.
    return "data=" + encodeFormValue(json) + "&gateway=" + encodeFormValue(gateway) +
           "&signature=" + encodeFormValue(*signature);
}

long HTTPSControl::extractIdentityToIdentity(const vplatform::Bytes& p12,
                                             vplatform::crypto::Pkcs12Identity* identity) {
    auto opened =
        vplatform::crypto::loadPkcs12(p12, MakerServerSettings::current().clientCertificatePassphrase);
    if (!opened.ok()) {
        Global::sharedGlobal().LibLog("clinet.p12 error!");
        return opened.error().code;
    }
    // With a null identity the call only tests that the bytes open with the passphrase; on failure
    // the caller's identity is left untouched.
    if (identity) *identity = std::move(opened).value();
    return 0;
}

}  // namespace vendamo
