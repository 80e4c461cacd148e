/*
 * Serves scripted replies over TLS on the loopback address, using httplib for HTTP and OpenSSL for
 * certificates. A request is recorded, waiters are woken and the watcher is told; then a reply is
 * chosen, held back for its delay and written. One mutex guards scripts and records, and it is
 * released before handlers and watchers run, so they may call back into the server. A TLS callback
 * tracks open connections under a lock of its own, which lets stop break idle ones. Start must
 * succeed before the port and URLs mean anything, and a stopped server cannot be started again.
 */
#include "sim/https/https_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sim {
namespace {

using RouteKey = std::pair<std::string, std::string>;  // method, path

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The caller owns the result, which is null if the text does not parse. The BIO reads the string
// in place without copying it.
X509* readCertificate(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

EVP_PKEY* readKey(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

std::string peerCommonName(const SSL* ssl) {
    if (!ssl) return {};
    // This call adds a reference, which has to be released below. A client that showed no
    // certificate gives an empty name.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return {};
    char name[256] = {};
    // A name longer than 255 bytes is cut to fit, and a subject without a common name gives a
    // negative length, returned as an empty string.
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

bool sameName(std::string_view a, std::string_view b) {
    // The characters are taken as unsigned because tolower is undefined for negative values, which
    // plain char can hold.
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A private file in the temporary folder holding `data`; its path.
std::string writeTempFile(const std::string& suffix, const void* data, size_t size) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vsim-XXXXXX" + suffix)).string();
    // Replaces the six X's in the string itself, so afterwards it holds the real path. The suffix
    // length tells it where they end: 4 for ".pem".
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return {};
    const auto* p = static_cast<const char*>(data);
    size_t left = size;
    // A write may take less than it was offered: if 600 of 1000 bytes go out, the next pass offers
    // the other 400. On failure the partial file is removed and the path comes back empty.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            std::remove(pattern.c_str());
            return {};
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return pattern;
}

// Serves connections on threads made as they are needed and kept for the next one: an idle kept-alive
// connection holds its thread, so a fixed pool would leave a new connection waiting behind idle
// ones. The threads carry the emulator's name, so that a bench can tell their CPU time from the
// SDK's.
class GrowingPool : public httplib::TaskQueue {
  public:
    // At least one thread is allowed; with a limit of 0 no job would ever run.
    explicit GrowingPool(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
        // The new job is counted first. With no idle thread, 1 > 0 starts one; with one idle
        // thread, 1 > 1 is false and it is woken instead. A second job arriving before that thread
        // wakes makes 2 > 1 and starts another. At the limit the job waits until a busy thread
        // comes back for more.
        if (jobs_.size() > idle_ && threads_.size() < limit_) {
            threads_.emplace_back([this] { work(); });
        } else {
            ready_.notify_one();
        }
    }

    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            down_ = true;
            // The threads are moved out so that they can be joined without the lock, which they
            // need to finish. A second call, such as the destructor's, finds none left and returns
            // at once.
            threads = std::move(threads_);
        }
        ready_.notify_all();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

  private:
    void work() {
        pthread_setname_np(pthread_self(), "sim-https");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // Counted as idle only while holding or waiting on the lock, so enqueue sees an
                // exact number.
                ++idle_;
                ready_.wait(lock, [&] { return down_ || !jobs_.empty(); });
                --idle_;
                // The wait ends with an empty queue only when the pool is down, so jobs queued
                // before the shutdown are still run.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock: a connection can last long, and others must be queued and
            // served meanwhile.
            job();
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool down_ = false;
};

// The TLS connections a server has open, so that stopping can close idle kept-alive ones at once
// instead of waiting out their idle time, and the handshakes completed. Each connection's SSL object
// points at them from its first handshake message until the library frees it, which it does before
// closing the socket.
struct Connections {
    std::mutex mutex;
    std::map<SSL*, bool> open;  // whether its handshake was counted
    bool closing = false;
    std::atomic<std::size_t> handshakes{0};

    // Shuts every open connection's socket down, and any opened later: a read blocked on it returns
    // at once.
    void closeAll() {
        std::lock_guard lock(mutex);
        closing = true;
        // The sockets are shut down, not closed, because the library still owns the descriptors.
        // Each pointer here is live, since forgetConnection needs this same lock to remove it
        // before the object is freed.
        for (const auto& [ssl, counted] : open) ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    }
};

void forgetConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    // OpenSSL runs this for every SSL object in the process, including those of clients, which
    // never had the pointer set.
    if (!ptr) return;
    auto* connections = static_cast<Connections*>(ptr);
    std::lock_guard lock(connections->mutex);
    connections->open.erase(static_cast<SSL*>(parent));
}

int connectionIndex() {
    // The index is process-wide and is registered once, on first use; initialisation of a local
    // static is thread-safe.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &forgetConnection);
    return index;
}

int serverIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void onTlsEvent(const SSL* constSsl, int where, int) {
    auto* ssl = const_cast<SSL*>(constSsl);
    // The callback gets no user pointer, so the server's connection list is found through the
    // context that start prepared.
    auto* connections = static_cast<Connections*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), serverIndex()));
    if (!connections || !(where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE))) return;
    std::lock_guard lock(connections->mutex);
    // The stored pointer doubles as the mark that this connection is already listed, so only its
    // first event adds it.
    if (!SSL_get_ex_data(ssl, connectionIndex())) {
        SSL_set_ex_data(ssl, connectionIndex(), connections);
        connections->open.emplace(ssl, false);
        // This one was not in the list when closeAll went through it, so it is shut down on
        // arrival.
        if (connections->closing) ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    }
    // TLS 1.3 signals a done handshake again after each later handshake message (session tickets).
    bool& counted = connections->open[ssl];
    if ((where & SSL_CB_HANDSHAKE_DONE) && !counted) {
        counted = true;
        connections->handshakes.fetch_add(1);
    }
}

}  // namespace

struct HttpsServer::Impl {
    HttpsServerOptions options;
    IssuedCertificate serverCertificate;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    // Set by the listener thread as its last act. Both start and stop watch it, so neither waits
    // forever on a loop that has already ended.
    std::atomic<bool> listenerDone{false};
    int port = -1;
    Connections connections;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request arrived, or the server is stopping
    // Never set back to false, which is why start refuses to run after stop.
    bool stopping = false;
    std::map<RouteKey, Handler> standing;
    std::map<RouteKey, std::deque<Reply>> oneShot;
    Handler fallback;
    Watcher watcher;
    std::vector<RecordedRequest> records;
    std::vector<std::string> tempFiles;
    std::string caFile;

    Reply choose(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            const RouteKey key{request.method, request.path};
            // A used-up queue stays in the map, so it is also checked for being empty. With A and
            // B pushed over a standing handler S, four requests get A, B, S and S.
            if (auto q = oneShot.find(key); q != oneShot.end() && !q->second.empty()) {
                Reply reply = std::move(q->second.front());
                q->second.pop_front();
                return reply;
            }
            if (auto s = standing.find(key); s != standing.end()) {
                // The handler is copied and later called without the lock, so it may wait for
                // other requests or change the scripts, even its own entry.
                handler = s->second;
            } else {
                handler = fallback;
            }
        }
        if (!handler) return Reply::text(404, "no reply scripted for " + request.method + " " + request.path);
        // A throwing handler becomes a 500 whose body gives the reason, so a failing test can see
        // it in the reply.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return Reply::text(500, std::string("emulator handler failed: ") + e.what());
        }
    }

    void watch(Stage stage, const RecordedRequest& record) {
        Watcher w;
        {
            std::lock_guard lock(mutex);
            // Works on a copy, so the watcher can be replaced during a call. Requests are served
            // on several threads, so a watcher may run more than once at a time and must guard its
            // own data.
            w = watcher;
        }
        if (w) w(stage, record);
    }

    // The reply has gone out: the library calls its logger once the response is written.
    void answered(const httplib::Request& req) {
        // Built afresh from the request and not added to the records. Query, headers and client
        // details are not filled in, and receivedAt here is the time of the answer, not of the
        // arrival.
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        record.target = req.target;
        record.body = req.body;
        record.receivedAt = std::chrono::steady_clock::now();
        watch(Stage::Answered, record);
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        record.target = req.target;
        // For "/a?x=1&y=2" the query is "x=1&y=2"; without a question mark it stays empty.
        if (const auto q = req.target.find('?'); q != std::string::npos)
            record.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers) {
            // Bookkeeping the library adds to each request, not something the client sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            record.headers.emplace_back(name, value);
        }
        record.body = req.body;
        record.clientCertificateSubject = peerCommonName(req.ssl);
        record.clientPort = req.remote_port;
        record.receivedAt = std::chrono::steady_clock::now();

        {
            // Recorded before the reply is chosen, so that a handler can wait for other requests.
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        changed.notify_all();
        watch(Stage::Received, record);
        Reply reply = choose(record);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // Waits on the condition instead of sleeping, so that stop can cut the delay short.
            // Other requests wake it too, but the test sends it back to wait for the rest of its
            // time.
            changed.wait_for(lock, reply.delay, [&] { return stopping; });
        }

        res.status = reply.status;
        std::string contentType = "text/plain";
        for (const auto& [name, value] : reply.headers) {
            // The type is held back because the content calls below take it as an argument. A
            // scripted Content-Length is dropped because the library frames the body itself, and a
            // second value could contradict it.
            if (sameName(name, "Content-Type")) {
                contentType = value;
            } else if (!sameName(name, "Content-Length")) {
                res.set_header(name, value);
            }
        }
        // These statuses end at their headers: a body sent after them would be read as the start of
        // the next reply on the connection.
        if (reply.status == 204 || reply.status == 304) return;
        if (reply.chunkBytes == 0) {
            res.set_content(reply.body, contentType);
            return;
        }
        // The library pulls the body after this function has returned, so the lambda owns it. Ten
        // bytes in chunks of 4 go out as 4, 4 and 2, at offsets 0, 4 and 8; the call at offset 10
        // ends the body. A failed write returns false, which ends the transfer.
        res.set_chunked_content_provider(
            contentType, [body = std::move(reply.body), chunk = reply.chunkBytes](std::size_t offset,
                                                                                  httplib::DataSink& sink) {
                if (offset < body.size()) {
                    const std::size_t n = std::min(chunk, body.size() - offset);
                    return sink.write(body.data() + offset, n);
                }
                sink.done();
                return true;
            });
    }
};

HttpsServer::HttpsServer(HttpsServerOptions options)
    : authority_(std::make_unique<CertificateAuthority>()), impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->serverCertificate = authority_->issueServer(impl_->options.serverHosts);
}

HttpsServer::~HttpsServer() {
    // The threads use impl_ through a raw pointer, so they must have ended before anything is torn
    // down.
    stop();
    for (const auto& path : impl_->tempFiles) std::remove(path.c_str());
}

bool HttpsServer::start() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return false;
    }
    // A repeated call builds no second server and only says whether the first is running. After a
    // failed start it therefore returns false without another try.
    if (impl_->server) return impl_->server->is_running();
    Impl* impl = impl_.get();
    const std::string caPem = authority_->certificatePem();
    impl->server = std::make_unique<httplib::SSLServer>([impl, caPem](SSL_CTX& ctx) {
        X509* cert = readCertificate(impl->serverCertificate.certificatePem);
        EVP_PKEY* key = readKey(impl->serverCertificate.privateKeyPem);
        bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1 &&
                  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
        // The context holds its own references by now, and freeing null is allowed, so both are
        // released whether or not loading worked.
        X509_free(cert);
        EVP_PKEY_free(key);
        if (ok && impl->options.requireClientCertificate) {
            X509* ca = readCertificate(caPem);
            // The store is what client certificates are verified against; the client CA list is
            // sent in the handshake so that a client can pick a matching certificate.
            ok = ca && X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca) == 1 &&
                 SSL_CTX_add_client_CA(&ctx, ca) == 1;
            X509_free(ca);
            // Without the second flag a client that sends no certificate would still be let in.
            SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        if (!ok) ERR_clear_error();
        // Must be in place before the first connection, because onTlsEvent ignores connections
        // whose context has no list.
        SSL_CTX_set_ex_data(&ctx, serverIndex(), &impl->connections);
        SSL_CTX_set_info_callback(&ctx, &onTlsEvent);
        return ok;
    });
    if (!impl->server->is_valid()) return false;

    const size_t threads = impl->options.threads;
    // The library takes ownership of the pool and deletes it when its accept loop ends.
    impl->server->new_task_queue = [threads] { return new GrowingPool(threads); };
    impl->server->set_keep_alive_timeout(std::max<time_t>(1, impl->options.idleTimeout.count()));
    // The floor of 1 matters: with a maximum of 0 a connection could not serve even its first
    // request.
    impl->server->set_keep_alive_max_count(std::max<size_t>(1, impl->options.requestsPerConnection));
    // Headers and body go out in separate writes; without this each reply waits on a delayed ACK.
    impl->server->set_tcp_nodelay(true);
    // A client that stalls in the middle of a message frees its thread after two seconds.
    impl->server->set_read_timeout(2, 0);
    impl->server->set_write_timeout(2, 0);
    const auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
    impl->server->set_logger(
        [impl](const httplib::Request& req, const httplib::Response&) { impl->answered(req); });
    // The pattern matches every path, so routing is left to choose. The library also sends HEAD
    // requests to the Get handler; they keep the method HEAD and need a script of their own.
    impl->server->Get(".*", serve);
    impl->server->Post(".*", serve);
    impl->server->Put(".*", serve);
    impl->server->Patch(".*", serve);
    impl->server->Delete(".*", serve);
    impl->server->Options(".*", serve);

    if (impl->options.port != 0) {
        if (!impl->server->bind_to_port("127.0.0.1", impl->options.port)) return false;
        impl->port = impl->options.port;
    } else {
        // Port 0 asks the system for a free port. Binding happens before the thread starts, so the
        // number is known when start returns; a failure gives a negative value.
        impl->port = impl->server->bind_to_any_port("127.0.0.1");
    }
    if (impl->port <= 0) return false;
    impl->listener = std::thread([impl] {
        pthread_setname_np(pthread_self(), "sim-listen");
        impl->server->listen_after_bind();
        impl->listenerDone = true;
    });
    // stop() only reaches a server that is already in its accept loop.
    while (!impl->server->is_running() && !impl->listenerDone) std::this_thread::yield();
    return impl->server->is_running();
}

void HttpsServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock so that a delayed reply cannot test the flag, miss the wake-up below
        // and sleep on.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    if (!impl_->server) return;
    impl_->server->stop();
    // The accept loop has ended; its connections end as their sockets close, idle ones included.
    while (!impl_->listenerDone && impl_->listener.joinable()) {
        // Repeated on each pass because a connection accepted earlier may only now begin its
        // handshake.
        impl_->connections.closeAll();
        std::unique_lock lock(impl_->mutex);
        // The listener does not signal this condition when it ends, so the 5 ms limit sets the
        // pace of the loop.
        impl_->changed.wait_for(lock, std::chrono::milliseconds(5),
                                [&] { return impl_->listenerDone.load(); });
    }
    // After the join the thread is no longer joinable, so calling stop again skips both the loop
    // and this line.
    if (impl_->listener.joinable()) impl_->listener.join();
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpsServer::url(std::string_view path) const { return baseUrl() + std::string(path); }

std::string HttpsServer::caFile() {
    std::lock_guard lock(impl_->mutex);
    // Written on first use and shared by later calls. If writing fails the path stays empty, so
    // the next call tries again.
    if (impl_->caFile.empty()) {
        const std::string& pem = authority_->certificatePem();
        impl_->caFile = writeTempFile(".pem", pem.data(), pem.size());
        if (!impl_->caFile.empty()) impl_->tempFiles.push_back(impl_->caFile);
    }
    return impl_->caFile;
}

std::string HttpsServer::clientPkcs12File(const std::string& commonName, const std::string& passphrase) {
    // Each call issues a new key and certificate into a new file. This is done before locking, so
    // requests are not held up meanwhile.
    const vplatform::Bytes p12 = authority_->issueClientPkcs12(commonName, passphrase);
    std::string path = writeTempFile(".p12", p12.data(), p12.size());
    std::lock_guard lock(impl_->mutex);
    if (!path.empty()) impl_->tempFiles.push_back(path);
    return path;
}

void HttpsServer::setReply(const std::string& method, const std::string& path, Reply reply) {
    // The lambda returns a copy, so the same reply can answer any number of requests.
    setHandler(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpsServer::setHandler(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier handler for the same method and path. A request that has already copied
    // the old one still finishes with it.
    impl_->standing[{method, path}] = std::move(handler);
}

void HttpsServer::pushReply(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->oneShot[{method, path}].push_back(std::move(reply));
}

void HttpsServer::setFallback(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

void HttpsServer::setWatcher(Watcher watcher) {
    std::lock_guard lock(impl_->mutex);
    impl_->watcher = std::move(watcher);
}

void HttpsServer::clearScripts() {
    std::lock_guard lock(impl_->mutex);
    // The watcher and the recorded requests are kept. Until new scripts are set, requests get the
    // 404 reply.
    impl_->standing.clear();
    impl_->oneShot.clear();
    impl_->fallback = nullptr;
}

void HttpsServer::clearPushedReplies() {
    std::lock_guard lock(impl_->mutex);
    impl_->oneShot.clear();
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::size_t HttpsServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

bool HttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all records since the last clearRequests, so it returns at once if enough have
    // arrived already. It gives false on timeout, and stopping the server does not end the wait
    // early.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

void HttpsServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

// Counts connections, not requests: ten requests over one kept-alive connection add 1. Clearing
// the requests does not reset it.
std::size_t HttpsServer::handshakeCount() const { return impl_->connections.handshakes.load(); }

}  // namespace sim
