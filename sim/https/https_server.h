#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/net/http_message.h"
#include "sim/https/certificate_authority.h"

namespace sim {

// One request as the emulator received it.
struct RecordedRequest {
    std::string method;
    std::string path;    // decoded, without the query
    std::string query;   // raw text after '?', empty when none
    std::string target;  // the request target as sent, percent-encoding kept
    vplatform::HttpHeaders headers;
    std::string body;
    // Common name of the client certificate presented on the connection; empty when none.
    std::string clientCertificateSubject;
    // The client's port: requests that share it came over one connection.
    int clientPort = 0;
    // When its headers and body had arrived.
    std::chrono::steady_clock::time_point receivedAt;

    std::optional<std::string> header(std::string_view name) const {
        return vplatform::findHeader(headers, name);
    }
};

// What the emulator answers. A "Content-Type" header sets the body's type (text/plain otherwise).
struct Reply {
    int status = 200;
    vplatform::HttpHeaders headers;
    std::string body;
    // Held back this long before answering; cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // When not 0: the body goes in chunks of this many bytes, with no Content-Length, so the client
    // learns its size only as it reads.
    std::size_t chunkBytes = 0;

    static Reply text(int status, std::string body) { return Reply{status, {}, std::move(body), {}}; }
    static Reply json(int status, std::string body) {
        return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
    }
};

struct HttpsServerOptions {
    // Refuse connections that present no certificate signed by this server's authority.
    bool requireClientCertificate = false;
    // Names the server certificate is valid for.
    std::vector<std::string> serverHosts{"127.0.0.1", "localhost"};
    // Connections served at once; more wait until one closes.
    std::size_t threads = 64;
    // How long an idle connection is kept open for the next request: as long as common web servers
    // keep one, so that a client's kept connection lasts a whole sale with pauses in it. Stopping
    // closes idle connections at once.
    std::chrono::seconds idleTimeout{75};
    // Requests served on one connection before the server closes it: as many as a production web
    // server takes; 1 makes every request come on a connection of its own.
    std::size_t requestsPerConnection = 100;
    // The loopback port to listen on; 0 for a free one.
    std::uint16_t port = 0;
};

// An HTTPS peer on 127.0.0.1 and a free port (or the one its options name), with its own certificate
// authority made at start. Replies are scripted per method and path; every request is recorded. Thread-safe:
// scripts may be changed and records read while it serves.
//
// Which reply a request gets, first match wins: a one-shot reply queued for its route (in queue
// order), the route's handler or standing reply, the fallback handler, else 404.
class HttpsServer {
  public:
    using Handler = std::function<Reply(const RecordedRequest&)>;
    // The moments a test can act at: a request has arrived (before its reply is chosen), or its reply
    // has been written to the connection.
    enum class Stage { Received, Answered };
    using Watcher = std::function<void(Stage, const RecordedRequest&)>;

    explicit HttpsServer(HttpsServerOptions options = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Binds a free port and starts serving; false when that fails or the server was stopped (a
    // stopped server does not start again).
    bool start();
    // Stops serving; delayed replies are cut short. Safe to call twice.
    void stop();

    int port() const;
    std::string baseUrl() const;                   // "https://127.0.0.1:<port>"
    std::string url(std::string_view path) const;  // baseUrl() + path

    CertificateAuthority& authority() { return *authority_; }
    const std::string& caPem() const { return authority_->certificatePem(); }
    // The CA as a file, for clients that need a path; removed when the server goes away.
    std::string caFile();
    // A client identity signed by this server's CA, as a PKCS#12 file protected by the passphrase;
    // removed when the server goes away.
    std::string clientPkcs12File(const std::string& commonName, const std::string& passphrase);

    void setReply(const std::string& method, const std::string& path, Reply reply);
    void setHandler(const std::string& method, const std::string& path, Handler handler);
    void pushReply(const std::string& method, const std::string& path, Reply reply);
    void setFallback(Handler handler);
    // Called on the serving thread at each stage of each request (none: no watcher).
    void setWatcher(Watcher watcher);
    void clearScripts();
    // Only the one-shot replies still queued.
    void clearPushedReplies();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least `count` requests have arrived; false when the time-out passed first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();
    // TLS handshakes completed since the server started (a resumed session counts too): one per
    // connection a client opened.
    std::size_t handshakeCount() const;

  private:
    struct Impl;
    std::unique_ptr<CertificateAuthority> authority_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
