#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facade/vendamo_errors.h"
#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http_message.h"

namespace vendamo {

// Receives the outcome of one HTTPSControl request, on the main queue: the reply text (nothing when
// it is not UTF-8) and no error, or no text and the transport error. A reply nested deeper than the
// SDK accepts (vplatform::kMaxJsonDepth) counts as one the transport cannot parse.
class VENDAMO_EXPORT HTTPSDelgate {
  public:
    virtual ~HTTPSDelgate() = default;
    virtual void HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                                const std::optional<vplatform::Error>& error) = 0;
};

// One HTTPS request to the maker's server with the merchant token in "X-Authorization". The
// instance keeps itself and its delegate alive until the reply has been delivered; it is not reused.
class VENDAMO_EXPORT HTTPSControl : public std::enable_shared_from_this<HTTPSControl> {
  public:
    static constexpr int kTimeoutSeconds = 50;

    // Nothing for an empty token. An empty server means the built-in address of each operation.
    static std::shared_ptr<HTTPSControl> initwithToServerAtAuthorizeAndDelegate(
        std::string body, std::string server, std::string token, std::shared_ptr<HTTPSDelgate> delegate);

    // GET server + "/v2/gateways" (the built-in one when the server is empty).
    void GETREquest();
    // GET of a full address.
    void GETMethod(const std::string& url);
    // POST of the body to the server as a full address (the built-in store address when empty).
    void postrequest(const std::string& body);
    // POST to a full address; an empty body sends no body and no Content-Length.
    void postrequestWithServer(const std::string& body, const std::string& url);

    // A header of its own to send with the request, set before the request starts (X-Authorization aside).
    void setHeader(std::string name, std::string value) {
        headers_.emplace_back(std::move(name), std::move(value));
    }

    // Told the reply's HTTP status (0 when no reply came) on the main queue just before the delegate,
    // for a caller that tells a refusal from a failure worth trying again.
    void setStatusObserver(std::function<void(long status)> observer) {
        statusObserver_ = std::move(observer);
    }

    // "data=<json>&gateway=<tag>&signature=<signature>", each value form-encoded; nothing when the
    // record cannot be signed.
    static std::optional<std::string> genRSASignrequestForGateWay(const std::string& json,
                                                                  const std::string& gateway);
    // Opens PKCS#12 bytes with the configured passphrase: 0 and the identity, or a non-zero status.
    static long extractIdentityToIdentity(const vplatform::Bytes& p12,
                                          vplatform::crypto::Pkcs12Identity* identity);

    // What a request's result becomes for the delegate, logged on the way: the reply text (nothing
    // when it is not UTF-8), or the error. A reply nested past vplatform::kMaxJsonDepth is refused
    // unlogged, as one the transport cannot parse.
    struct ReplyOutcome {
        std::optional<std::string> body;
        std::optional<vplatform::Error> error;
    };
    static ReplyOutcome replyOutcome(const vplatform::HttpResult& result);
    // The error a transport failure is reported with: its domain and user info, -9002 when the
    // device is offline, else -9001.
    static vplatform::Error completionError(const vplatform::Error& transport);
    // One path segment: every byte outside the unreserved set percent-encoded ("/" too), and the dots
    // of a segment that is only "." or "..".
    static std::string encodePathSegment(std::string_view text);
    // A form field value, application/x-www-form-urlencoded.
    static std::string encodeFormValue(std::string_view text);

    const std::string& mrequestBody() const { return mrequestBody_; }
    const std::string& mapiToken() const { return mapiToken_; }
    const std::string& mapiServer() const { return mapiServer_; }

  private:
    HTTPSControl() = default;
    void send(vplatform::HttpRequest request);
    void complete(const vplatform::HttpResult& result);

    std::string mrequestBody_;
    std::string mapiToken_;
    std::string mapiServer_;
    std::shared_ptr<HTTPSDelgate> mDelgate_;
    std::function<void(long)> statusObserver_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::shared_ptr<HTTPSControl> s_;  // self until the request is sent; its completion holds it then
};

}  // namespace vendamo
