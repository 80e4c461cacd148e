#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"
#include "platform/net/http_cookie_store.h"
#include "platform/net/http_error.h"
#include "platform/net/http_message.h"

namespace vplatform {

// Trust and identity of one client. Certificate and host-name checks are always on; these only say
// which authorities to trust and which identity to present.
struct VPLATFORM_EXPORT HttpClientConfig {
    // PEM text of the trusted authorities; when empty, `caFile` is read; when both are empty the
    // system's store is used.
    std::string caPem;
    std::string caFile;
    // A client identity as a PKCS#12 file or its bytes (the bytes win when both are set), opened
    // with the passphrase. The passphrase is never logged or put into an error.
    std::string clientPkcs12File;
    Bytes clientPkcs12;
    std::string clientPkcs12Passphrase;
    // Plain http is refused unless allowed, so that nothing leaves the process unencrypted by mistake.
    bool allowPlainHttp = false;
    // The largest reply body taken, after decoding: a longer one ends the exchange with
    // NSURLErrorDataLengthExceedsMaximum (refused at once when its Content-Length says so), so that
    // a peer cannot make the process hold whatever it sends.
    std::size_t maxReplyBytes = kDefaultMaxReplyBytes;
    // Cookies of the replies are kept here and sent back with later requests; none are kept when
    // null.
    std::shared_ptr<HttpCookieStore> cookieStore;

    static constexpr std::size_t kDefaultMaxReplyBytes = 16 * 1024 * 1024;
};

class HttpTask;
namespace detail {
struct HttpTaskState;
// How long a request waits for the connection of another request to the same server still in flight
// (200 ms). Tests on a loaded machine, where a handshake alone can take longer, lengthen it; returns
// the value before.
VPLATFORM_EXPORT std::chrono::milliseconds setConnectionShareWaitForTesting(std::chrono::milliseconds wait);
}  // namespace detail

// HTTPS requests on libcurl. Asynchronous requests share one multi handle driven by one worker
// thread (started on the first request) and complete on the executor the caller names; `exchange`
// runs one request on the calling thread. All members may be called from any thread.
//
// Destroying the client cancels what is still in flight: each pending completion still runs once,
// with NSURLErrorCancelled. A client must outlive the blocking exchanges running on it.
class VPLATFORM_EXPORT HttpClient {
  public:
    using Completion = std::function<void(HttpResult)>;

    explicit HttpClient(HttpClientConfig config = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Set when the CA or the client identity could not be loaded; every request then fails with it.
    const std::optional<Error>& configurationError() const;

    // Starts the request; `completion` runs exactly once, on `executor`. A null executor is a
    // programming error.
    HttpTask send(HttpRequest request, std::shared_ptr<Executor> executor, Completion completion);

    // Runs the request on the calling thread and returns when the reply has arrived or it failed.
    HttpResult exchange(const HttpRequest& request);

  private:
    friend struct detail::HttpTaskState;
    struct Engine;
    std::shared_ptr<Engine> engine_;
};

// Asynchronous requests of every client in the process that are still on the wire (not yet answered,
// failed or cancelled); their completions may still be on the way to their executors. For a host that
// must not exit while a request it started has not reached its server.
VPLATFORM_EXPORT std::size_t httpRequestsInFlight();

// The handle of one asynchronous request. Cancelling a request whose completion has not yet started
// makes it complete with NSURLErrorCancelled; cancelling later, or twice, does nothing.
class VPLATFORM_EXPORT HttpTask {
  public:
    HttpTask() = default;
    void cancel();

  private:
    friend class HttpClient;
    explicit HttpTask(std::weak_ptr<detail::HttpTaskState> state) : state_(std::move(state)) {}
    std::weak_ptr<detail::HttpTaskState> state_;
};

}  // namespace vplatform
