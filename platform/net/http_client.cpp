#include "platform/net/http_client.h"

#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/ascii_case.h"
#include "platform/core/exit_time_destructor.h"
#include "platform/core/log.h"
#include "platform/net/curl_library.h"
#include "platform/net/http_request_secrets.h"
#include "platform/net/tls_material.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/detail/loop_core.h"

namespace vplatform {
namespace detail {

// A worker's engine, as the exit handler stops it.
class HttpWorkerStop {
  public:
    virtual ~HttpWorkerStop() = default;
    virtual void stopForExit() = 0;
    // Once the stopped worker has ended: its thread is joined, so that no thread is left unjoined when
    // a client outlives the exit.
    virtual void joinForExit() = 0;
    virtual std::size_t transfersInFlight() = 0;
};

}  // namespace detail

namespace {

using detail::curl;
using detail::CurlLibrary;
using detail::curlLibrary;

constexpr std::chrono::milliseconds kDefaultTimeout{60'000};
// How long the worker sleeps in one wait when nothing wakes it; sockets, timers and wake-ups cut it short.
constexpr int kPollMillis = 1000;
// How long a request waits for the connection of another request to the same server that is still in
// flight, rather than opening one of its own: about what a new connection's TCP and TLS round trips
// cost on a mobile link. A reply that takes longer lets the waiting request go on a connection of its own.
std::atomic<std::chrono::milliseconds::rep> gConnectionShareWaitMs{200};

// Every worker, for the process's exit. OpenSSL frees its locks in an exit handler of its own, and a
// worker still in a TLS step then takes a freed lock; a worker may well run at exit, as its client can
// be held by nothing but a completion in flight, or have gone from a completion on the worker itself
// (which cannot join its own thread, and so lets it run on alone). The handler registered here runs
// before OpenSSL's: it stops every worker and waits until each has ended, its thread's OpenSSL state
// freed, bounded as the runtime waits for its own threads.
class Workers {
  public:
    static Workers& instance() {
        static auto* workers = new Workers;  // never freed: used by the exit handler
        return *workers;
    }

    // False once the process exits: no worker starts then.
    bool starting(std::weak_ptr<detail::HttpWorkerStop> engine) {
        std::lock_guard lock(mutex_);
        if (exiting_) return false;
        std::erase_if(engines_, [](const auto& e) { return e.expired(); });
        engines_.push_back(std::move(engine));
        ++running_;
        return true;
    }

    void ended() {
        std::lock_guard lock(mutex_);
        --running_;
        cv_.notify_all();
    }

    std::size_t transfersInFlight() {
        std::vector<std::shared_ptr<detail::HttpWorkerStop>> engines;
        {
            std::lock_guard lock(mutex_);
            for (const auto& weak : engines_)
                if (auto engine = weak.lock()) engines.push_back(std::move(engine));
        }
        // Counted outside the registry's lock: an engine takes its own lock to answer.
        std::size_t count = 0;
        for (const auto& engine : engines) count += engine->transfersInFlight();
        return count;
    }

    void stopAllAtExit() {
        std::vector<std::weak_ptr<detail::HttpWorkerStop>> engines;
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
            engines.swap(engines_);
        }
        std::vector<std::shared_ptr<detail::HttpWorkerStop>> alive;
        for (const auto& weak : engines) {
            if (auto engine = weak.lock()) {
                engine->stopForExit();
                alive.push_back(std::move(engine));
            }
        }
        {
            std::unique_lock lock(mutex_);
            // A worker that does not end in time is left to the exit rather than waited for again.
            if (!cv_.wait_for(lock, detail::kExitJoinBound, [&] { return running_ == 0; })) return;
        }
        for (const auto& engine : alive) engine->joinForExit();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::weak_ptr<detail::HttpWorkerStop>> engines_;
    int running_ = 0;
    bool exiting_ = false;
};

// Null when libcurl cannot be loaded, with the reason in `error`.
const CurlLibrary* ensureCurlInitialised(std::string* error) {
    const CurlLibrary* library = curlLibrary(error);
    if (!library) return nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL has registered its clean-up by now (libcurl sets it up here at the latest); exit
        // handlers run in reverse order, so this one comes first.
        Workers::instance();
        std::atexit([] { Workers::instance().stopAllAtExit(); });
    });
    return library;
}

bool isFieldValue(std::string_view s) {
    return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Error badRequest(long code, std::string text, std::string_view url) {
    Error e = urlError(code, {}, url);
    e.localizedDescription = std::move(text);
    return e;
}

// The URL's shape and scheme; `origin` gets the scheme, host and port it names. A thread's requests go
// to a few URLs over and over, and parsing one is a good part of a request's set-up: the last URL that
// passed is remembered, per thread.
std::optional<Error> checkUrl(const std::string& url, bool allowPlainHttp, std::string& origin) {
    struct Passed {
        std::string url;
        bool allowPlainHttp = false;
        std::string origin;
    };
    // Freed as its thread ends, and no other thread reaches it: its destructor stays.
    VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN;
    thread_local Passed last;
    VPLATFORM_EXIT_TIME_DESTRUCTOR_END;
    if (!url.empty() && url == last.url && allowPlainHttp == last.allowPlainHttp) {
        origin = last.origin;
        return std::nullopt;
    }
    CURLU* parsed = curl().url();
    if (!parsed) return urlError(NSURLErrorUnknown, "out of memory", url);
    std::optional<Error> error;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (url.empty() || curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl().url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host ||
        curl().url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        error = badRequest(NSURLErrorBadURL, "The URL \"" + redactedUrl(url) + "\" is malformed.", url);
    } else if (std::string_view(scheme) == "http" && !allowPlainHttp) {
        error = urlError(NSURLErrorAppTransportSecurityRequiresSecureConnection, {}, url);
    } else if (std::string_view(scheme) != "https" && std::string_view(scheme) != "http") {
        error = badRequest(NSURLErrorUnsupportedURL,
                           "The URL scheme \"" + std::string(scheme) + "\" is not supported.", url);
    } else {
        origin = std::string(scheme) + "://" + asciiLower(host) + ":" + port;
    }
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
    curl().url_cleanup(parsed);
    if (!error) last = {url, allowPlainHttp, origin};
    return error;
}

// Checks what libcurl would otherwise accept loosely or reject with a vague message: the URL's
// shape and scheme, and that method and header fields cannot smuggle extra protocol lines. `origin`
// gets the scheme, host and port the request goes to, the key of the connections it may share.
std::optional<Error> validate(const HttpRequest& request, bool allowPlainHttp, std::string& origin) {
    const std::string& url = request.url;
    if (auto error = checkUrl(url, allowPlainHttp, origin)) return error;

    if (!isHttpToken(request.method)) {
        return badRequest(NSURLErrorUnknown, "The HTTP method \"" + request.method + "\" is not valid.", url);
    }
    for (const auto& [name, value] : request.headers) {
        if (!isHttpToken(name) || !isFieldValue(value)) {
            return badRequest(NSURLErrorUnknown, "The header field \"" + name + "\" is not valid.", url);
        }
    }
    for (const auto& name : request.omittedHeaders) {
        if (!isHttpToken(name) || asciiEqualsIgnoringCase(name, "Host") ||
            asciiEqualsIgnoringCase(name, "Content-Length")) {
            return badRequest(NSURLErrorUnknown, "The header field \"" + name + "\" cannot be omitted.", url);
        }
    }
    return std::nullopt;
}

struct EasyFree {
    void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

}  // namespace

namespace detail {

std::chrono::milliseconds setConnectionShareWaitForTesting(std::chrono::milliseconds wait) {
    return std::chrono::milliseconds(gConnectionShareWaitMs.exchange(wait.count()));
}

struct HttpTaskState {
    std::atomic<bool> cancelled{false};
    std::weak_ptr<HttpClient::Engine> engine;
    void wake();
};

}  // namespace detail

namespace {

// One exchange's libcurl state. Lives on the thread that runs it (caller or worker).
struct Transfer {
    HttpRequest request;
    std::string origin;  // scheme, host and port
    std::size_t maxReplyBytes = 0;
    bool replyTooLarge = false;  // set when the body passed maxReplyBytes; the transfer was stopped
    std::shared_ptr<const TlsMaterial> tls;
    std::shared_ptr<HttpCookieStore> cookies;  // kept alive while the transfer is on its share
    std::unique_ptr<CURL, EasyFree> easy;
    std::unique_ptr<curl_slist, SlistFree> headerList;
    HttpResponse response;
    char errorText[CURL_ERROR_SIZE] = {};

    // Asynchronous requests only. `busy` keeps a virtual clock from moving past the request until
    // its completion has run. `heldSince`: when it began to wait for another request's connection.
    std::shared_ptr<WorkInProgress> busy;
    std::shared_ptr<detail::HttpTaskState> task;
    std::shared_ptr<Executor> executor;
    HttpClient::Completion completion;
    std::chrono::steady_clock::time_point heldSince;
};

// Returning less than was handed over stops the transfer (CURLE_WRITE_ERROR).
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Counted after decoding, so a small compressed body cannot unpack past the limit either.
    if (n > t->maxReplyBytes - t->response.body.size()) {
        t->replyTooLarge = true;
        return 0;
    }
    t->response.body.insert(t->response.body.end(), data, data + n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    addReplyHeaderLine(t->response.headers, std::string_view(data, n));
    // A body announced larger than allowed is refused before any of it is read.
    const auto announced = announcedContentLength(t->response.headers);
    if (t->request.method != "HEAD" && announced && *announced > t->maxReplyBytes) {
        t->replyTooLarge = true;
        return 0;
    }
    return n;
}

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    const auto* tls = static_cast<const TlsMaterial*>(user);
    return tls->applyIdentity(static_cast<SSL_CTX*>(sslContext)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

std::chrono::milliseconds timeoutOf(const HttpRequest& r) {
    return r.timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout)
                                 : kDefaultTimeout;
}

template <typename T>
bool setOption(CURL* easy, CURLoption option, T value) {
    return curl().easy_setopt(easy, option, value) == CURLE_OK;
}

// `pooled`: an asynchronous request's handle, which may have served others before; it keeps no TLS
// session of theirs, so every new connection it opens starts a full handshake as a fresh one would.
std::optional<Error> prepare(Transfer& t, bool allowPlainHttp, bool pooled) {
    if (auto error = validate(t.request, allowPlainHttp, t.origin)) return error;
    // A handle kept from an earlier exchange starts from defaults again but keeps its open connections.
    if (t.easy) {
        curl().easy_reset(t.easy.get());
    } else {
        t.easy.reset(curl().easy_init());
    }
    if (!t.easy) return urlError(NSURLErrorUnknown, "out of memory", t.request.url);
    CURL* easy = t.easy.get();
    const HttpRequest& r = t.request;
    const char* protocols = allowPlainHttp ? "http,https" : "https";
    const auto timeout = timeoutOf(r);

    bool ok = setOption(easy, CURLOPT_URL, r.url.c_str()) && setOption(easy, CURLOPT_NOSIGNAL, 1L) &&
              setOption(easy, CURLOPT_PROTOCOLS_STR, protocols) &&
              setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols) &&
              // A redirect would carry our headers (tokens included) to wherever it points: the
              // caller sees the 3xx reply instead and decides.
              setOption(easy, CURLOPT_FOLLOWLOCATION, 0L) && setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L) &&
              setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
              setOption(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
              setOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) &&
              setOption(easy, CURLOPT_ERRORBUFFER, t.errorText) &&
              setOption(easy, CURLOPT_WRITEFUNCTION, &onBody) && setOption(easy, CURLOPT_WRITEDATA, &t) &&
              setOption(easy, CURLOPT_HEADERFUNCTION, &onHeader) && setOption(easy, CURLOPT_HEADERDATA, &t) &&
              (!pooled || setOption(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L));

    if (ok && !t.tls->caPem().empty()) {
        curl_blob blob{const_cast<char*>(t.tls->caPem().data()), t.tls->caPem().size(), CURL_BLOB_NOCOPY};
        // Only the configured authorities: not the system's store as well.
        ok = setOption(easy, CURLOPT_CAINFO_BLOB, &blob) && setOption(easy, CURLOPT_CAINFO, nullptr) &&
             setOption(easy, CURLOPT_CAPATH, nullptr);
    }
    if (ok && t.cookies && t.cookies->transportHandle()) {
        ok = setOption(easy, CURLOPT_SHARE, static_cast<CURLSH*>(t.cookies->transportHandle())) &&
             setOption(easy, CURLOPT_COOKIEFILE, "");
    }
    if (ok && t.tls->hasIdentity()) {
        ok = setOption(easy, CURLOPT_SSL_CTX_FUNCTION, &onSslContext) &&
             setOption(easy, CURLOPT_SSL_CTX_DATA, const_cast<TlsMaterial*>(t.tls.get()));
    }

    if (r.method == "HEAD") {
        ok = ok && setOption(easy, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && r.body.empty()) {
        ok = ok && setOption(easy, CURLOPT_HTTPGET, 1L);
    } else {
        ok = ok && setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())) &&
             setOption(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r.body.data()));
        if (r.method != "POST") ok = ok && setOption(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    curl_slist* list = nullptr;
    bool hasExpect = false;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl().slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    };
    for (const auto& [name, value] : r.headers) {
        if (asciiEqualsIgnoringCase(name, "Accept-Encoding")) {
            // libcurl writes this header itself and then inflates the body it announced.
            ok = ok && setOption(easy, CURLOPT_ACCEPT_ENCODING, value.c_str());
            continue;
        }
        hasExpect = hasExpect || asciiEqualsIgnoringCase(name, "Expect");
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip for larger bodies unless the caller asks for it.
    if (!hasExpect) ok = ok && append("Expect:");
    // "Name:" is libcurl's spelling of "do not send the field you would add".
    for (const auto& name : r.omittedHeaders) ok = ok && append(name + ":");
    t.headerList.reset(list);
    ok = ok && setOption(easy, CURLOPT_HTTPHEADER, list);

    if (!ok) return urlError(NSURLErrorUnknown, "the request could not be set up", r.url);
    return std::nullopt;
}

HttpResult finish(Transfer& t, CURLcode code) {
    if (t.replyTooLarge) {
        return HttpResult::failure(urlError(NSURLErrorDataLengthExceedsMaximum,
                                            "reply body over " + std::to_string(t.maxReplyBytes) + " bytes",
                                            t.request.url));
    }
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl().easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &osErrno);
        const std::string_view detail = t.errorText[0] ? t.errorText : curl().easy_strerror(code);
        return HttpResult::failure(transportError(code, static_cast<int>(osErrno), detail, t.request.url));
    }
    long status = 0;
    curl().easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    return HttpResult::of(std::move(t.response));
}

// A failed request's error and its log line show where it went, never one of its secrets: the error's
// texts may have quoted the URL, and the transport's message may too.
void concealAndLogFailure(const HttpRequest& request, HttpResult& result) {
    if (result.ok()) return;
    const HttpRequestSecrets secrets(request);
    Error& error = *result.error;
    error.localizedDescription = secrets.concealed(error.localizedDescription);
    if (error.userInfo.is_object()) {
        for (auto& [key, value] : error.userInfo.items())
            if (value.is_string()) value = secrets.concealed(value.get_ref<const std::string&>());
    }
    log(LogLevel::Info, "http",
        request.method + " " + secrets.concealed(redactedUrl(request.url)) +
            " failed: " + std::to_string(error.code) + " " + error.localizedDescription);
}

}  // namespace

struct HttpClient::Engine : detail::HttpWorkerStop {
    bool allowPlainHttp = false;
    std::size_t maxReplyBytes = 0;
    std::shared_ptr<const TlsMaterial> tls;
    std::shared_ptr<HttpCookieStore> cookies;
    std::optional<Error> configError;

    // Handles of finished requests, for the next ones: a fresh handle's set-up is a good part of a
    // request on a kept connection. A blocking exchange's handle keeps its connections open, so the
    // next exchange to the same server goes on one of them instead of a new TCP and TLS handshake.
    // Asynchronous requests keep their connections in the shared multi handle and reuse the handle
    // alone; the two kinds are pooled apart, so that neither meets the other's TLS sessions.
    struct HandlePool {
        static constexpr std::size_t kMaxIdle = 4;
        std::mutex mutex;
        std::vector<std::unique_ptr<CURL, EasyFree>> idle;

        std::unique_ptr<CURL, EasyFree> take() {
            std::lock_guard lock(mutex);
            if (idle.empty()) return nullptr;
            auto easy = std::move(idle.back());
            idle.pop_back();
            return easy;
        }

        void keep(Transfer& t) {
            if (!t.easy) return;
            // libcurl keeps the cookie-file list a handle was given until the handle is cleaned up,
            // and a reset forgets it without freeing it; cleared here, with the shared cookies left
            // alone.
            if (t.cookies) curl().easy_setopt(t.easy.get(), CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
            // Nothing of the finished request (its buffers, headers, callbacks) stays attached.
            curl().easy_reset(t.easy.get());
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdle) idle.push_back(std::move(t.easy));
        }
    };
    HandlePool blockingHandles;
    HandlePool asyncHandles;

    // Asynchronous requests run on one multi handle. The sending thread adds its transfer and takes
    // the first steps itself (on a kept connection the request goes out there and then); the worker
    // waits on the transfers' sockets and libcurl's timer, takes the steps that follow and hands each
    // result to its executor. So a request costs one hand-over between threads, not two. Every call on
    // the multi handle, from either thread, is made under `mutex`; libcurl reports the sockets to
    // watch and the timer it wants through the callbacks below, which therefore run under it too.
    std::mutex mutex;
    CURLM* multi = nullptr;  // set with the worker; guarded so that wake() never sees it freed
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    // Requests waiting for a connection of a request to the same server still in flight (HTTP/1.1
    // takes one exchange at a time on a connection), in the order they were sent. Without the wait,
    // a request sent just before another's reply is read opens a connection of its own, with a full
    // handshake, though the other's is free a moment later.
    std::deque<std::shared_ptr<Transfer>> held;
    bool stopping = false;
    std::thread worker;
    std::mutex joinMutex;  // one join of the worker: the last owner's or the exit's
    int pollFd = -1;       // the epoll set of the transfers' sockets, and of wakeFd
    int wakeFd = -1;       // an eventfd the worker watches: cancellations, a stop, a timer due sooner
    std::unordered_set<curl_socket_t> watched;  // the transfers' sockets in the epoll set
    // libcurl's timer: when it wants CURL_SOCKET_TIMEOUT handled; none while it wants nothing.
    std::optional<std::chrono::steady_clock::time_point> timerDue;
    // The end of the worker's current wait, while it waits.
    std::optional<std::chrono::steady_clock::time_point> workerWakesAt;

    using Finished = std::vector<std::pair<std::shared_ptr<Transfer>, HttpResult>>;

    static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto* e = static_cast<Engine*>(user);
        if (what == CURL_POLL_REMOVE) {
            // A socket already closed has left the set by itself.
            epoll_ctl(e->pollFd, EPOLL_CTL_DEL, socket, nullptr);
            e->watched.erase(socket);
            return 0;
        }
        epoll_event event{};
        event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        event.data.fd = socket;
        // The other call when the guess was wrong: a socket closed unannounced and its number reused.
        const bool known = e->watched.contains(socket);
        if (epoll_ctl(e->pollFd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0 &&
            epoll_ctl(e->pollFd, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event) != 0) {
            return -1;
        }
        e->watched.insert(socket);
        return 0;
    }

    static int onTimer(CURLM*, long millis, void* user) {
        auto* e = static_cast<Engine*>(user);
        if (millis < 0) {
            e->timerDue.reset();
        } else {
            e->timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        }
        return 0;
    }

    // Sets up the multi handle, the epoll set and the worker. Callers hold the lock.
    bool startLocked(const std::shared_ptr<Engine>& self) {
        if (worker.joinable()) return true;
        pollFd = epoll_create1(EPOLL_CLOEXEC);
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        multi = curl().multi_init();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeFd;
        if (pollFd < 0 || wakeFd < 0 || !multi || epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
            releaseLocked();
            return false;
        }
        curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
        curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
        curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        if (!Workers::instance().starting(self)) {
            releaseLocked();
            return false;
        }
        worker = std::thread([engine = self]() mutable {
            engine->run();
            engine.reset();         // the engine and its pooled handles may go with it
            OPENSSL_thread_stop();  // this thread's OpenSSL state goes before it counts as ended
            Workers::instance().ended();
        });
        return true;
    }

    void releaseLocked() {
        if (multi) curl().multi_cleanup(multi);
        multi = nullptr;
        if (pollFd >= 0) close(pollFd);
        if (wakeFd >= 0) close(wakeFd);
        pollFd = wakeFd = -1;
        watched.clear();
    }

    // Handles what libcurl's timer asked for, as long as it is due, then takes the finished transfers
    // and starts the held ones that may go now. Callers hold the lock.
    void driveLocked(Finished& finished) {
        do {
            int running = 0;
            while (timerDue && *timerDue <= std::chrono::steady_clock::now()) {
                timerDue.reset();
                curl().multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            int queued = 0;
            while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode code = msg->data.result;
                curl().multi_remove_handle(multi, easy);
                auto node = active.extract(easy);
                if (node.empty()) continue;
                Transfer& t = *node.mapped();
                HttpResult result = finish(t, code);
                asyncHandles.keep(t);
                finished.emplace_back(std::move(node.mapped()), std::move(result));
            }
        } while (releaseHeldLocked(finished));
    }

    bool originInFlightLocked(const std::string& origin) const {
        return std::ranges::any_of(active, [&](const auto& entry) { return entry.second->origin == origin; });
    }

    // The end of a held transfer's wait: the share bound, or sooner a quarter of its own time-out, so
    // that a short time-out keeps most of its time for the exchange.
    static std::chrono::steady_clock::time_point holdEnds(const Transfer& t) {
        return t.heldSince +
               std::min<std::chrono::milliseconds>(std::chrono::milliseconds(gConnectionShareWaitMs.load()),
                                                   timeoutOf(t.request) / 4);
    }

    // Hands a transfer to libcurl. Callers hold the lock.
    void addLocked(std::shared_ptr<Transfer> transfer, Finished& finished) {
        CURL* easy = transfer->easy.get();
        if (curl().multi_add_handle(multi, easy) != CURLM_OK) {
            const std::string url = transfer->request.url;
            finished.emplace_back(std::move(transfer), HttpResult::failure(urlError(
                                                           NSURLErrorUnknown, "transfer not started", url)));
            return;
        }
        active.emplace(easy, std::move(transfer));
    }

    // Starts, in the order they were sent, the held transfers whose server has no request in flight
    // any more or whose wait is over; the time waited comes off the time-out. True when one started.
    bool releaseHeldLocked(Finished& finished) {
        bool started = false;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = held.begin(); it != held.end();) {
            Transfer& t = **it;
            if (originInFlightLocked(t.origin) && now < holdEnds(t)) {
                ++it;
                continue;
            }
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.heldSince);
            const auto left = std::max(timeoutOf(t.request) - waited, std::chrono::milliseconds(1));
            curl().easy_setopt(t.easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            auto transfer = std::move(*it);
            it = held.erase(it);
            addLocked(std::move(transfer), finished);
            started = true;
        }
        return started;
    }

    // Completions are handed over with no lock held: an executor may run them at once, and they may
    // send again.
    static void completeAll(Finished& finished) {
        for (auto& [t, result] : finished) complete(*t, std::move(result));
        finished.clear();
    }

    void signalWorker() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wakeFd, &one, sizeof one);
    }

    // False when no worker could be set up; the transfer is then left to the caller.
    bool submit(const std::shared_ptr<Engine>& self, std::shared_ptr<Transfer> transfer) {
        Finished finished;
        {
            std::lock_guard lock(mutex);
            if (stopping || !startLocked(self)) return false;
            if (originInFlightLocked(transfer->origin)) {
                transfer->heldSince = std::chrono::steady_clock::now();
                const auto ends = holdEnds(*transfer);
                held.push_back(std::move(transfer));
                if (workerWakesAt && ends < *workerWakesAt) signalWorker();
            } else {
                addLocked(std::move(transfer), finished);
                driveLocked(finished);
                // The worker sleeps until its wait ends: wake it when libcurl wants it sooner.
                if (workerWakesAt && timerDue && *timerDue < *workerWakesAt) signalWorker();
            }
        }
        completeAll(finished);
        return true;
    }

    void wake() {
        std::lock_guard lock(mutex);
        if (multi) signalWorker();
    }

    std::size_t transfersInFlight() override {
        std::lock_guard lock(mutex);
        return active.size() + held.size();
    }

    void stopForExit() override {
        std::lock_guard lock(mutex);
        stopping = true;
        if (multi) signalWorker();
    }

    void shutdown() {
        stopForExit();
        joinWorker();
    }

    void joinForExit() override { joinWorker(); }

    void joinWorker() {
        std::lock_guard lock(joinMutex);
        if (!worker.joinable()) return;
        // The last owner may let go from a completion on the worker itself (run inline, or dropped
        // by an executor that stopped); the exit still waits for it.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }

    static void complete(Transfer& t, HttpResult result) {
        concealAndLogFailure(t.request, result);
        t.executor->post([state = std::move(t.task), completion = std::move(t.completion),
                          result = std::move(result), busy = std::move(t.busy)]() mutable {
            if (state->cancelled.load() && !(result.error && result.error->code == NSURLErrorCancelled)) {
                result = HttpResult::failure(urlError(NSURLErrorCancelled));
            }
            if (completion) completion(std::move(result));
            busy->end();
        });
    }

    // Ends the cancelled transfers, or all of them when stopping. Callers hold the lock.
    void cancelLocked(Finished& finished) {
        for (auto it = active.begin(); it != active.end();) {
            if (stopping || it->second->task->cancelled.load()) {
                curl().multi_remove_handle(multi, it->first);
                const std::string url = it->second->request.url;
                finished.emplace_back(std::move(it->second),
                                      HttpResult::failure(urlError(NSURLErrorCancelled, {}, url)));
                it = active.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = held.begin(); it != held.end();) {
            if (stopping || (*it)->task->cancelled.load()) {
                const std::string url = (*it)->request.url;
                finished.emplace_back(std::move(*it),
                                      HttpResult::failure(urlError(NSURLErrorCancelled, {}, url)));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        Finished finished;
        constexpr int kEvents = 16;
        epoll_event events[kEvents];
        for (;;) {
            int waitMillis = kPollMillis;
            {
                std::lock_guard lock(mutex);
                cancelLocked(finished);
                if (stopping) break;
                driveLocked(finished);
                const auto now = std::chrono::steady_clock::now();
                std::optional<std::chrono::steady_clock::time_point> due = timerDue;
                for (const auto& t : held) due = std::min(due.value_or(holdEnds(*t)), holdEnds(*t));
                if (due) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
                    waitMillis = static_cast<int>(std::clamp<long long>(left, 0, kPollMillis));
                }
                workerWakesAt = now + std::chrono::milliseconds(waitMillis);
            }
            completeAll(finished);
            const int ready = epoll_wait(pollFd, events, kEvents, waitMillis);
            std::lock_guard lock(mutex);
            workerWakesAt.reset();
            int running = 0;
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wakeFd) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto drained = read(wakeFd, &count, sizeof count);
                    continue;
                }
                const std::uint32_t e = events[i].events;
                const int flags = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                                  ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                                  ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
                curl().multi_socket_action(multi, fd, flags, &running);
            }
        }
        {
            std::lock_guard lock(mutex);
            releaseLocked();
        }
        completeAll(finished);
    }
};

HttpClient::HttpClient(HttpClientConfig config) : engine_(std::make_shared<Engine>()) {
    std::string unloaded;
    if (!ensureCurlInitialised(&unloaded)) {
        // Every request is answered with this error.
        engine_->configError = urlError(NSURLErrorUnknown, unloaded);
        log(LogLevel::Error, "http", unloaded);
        return;
    }
    engine_->tls = TlsMaterial::load(config, &engine_->configError);
    if (engine_->configError) log(LogLevel::Warning, "http", engine_->configError->localizedDescription);
    // The identity and its passphrase live on only in their loaded form.
    engine_->allowPlainHttp = config.allowPlainHttp;
    engine_->maxReplyBytes = config.maxReplyBytes;
    engine_->cookies = std::move(config.cookieStore);
}

HttpClient::~HttpClient() { engine_->shutdown(); }

const std::optional<Error>& HttpClient::configurationError() const { return engine_->configError; }

HttpTask HttpClient::send(HttpRequest request, std::shared_ptr<Executor> executor, Completion completion) {
    if (!executor) throw ProgrammingError("HttpClient::send needs an executor for the completion");
    auto state = std::make_shared<detail::HttpTaskState>();
    state->engine = engine_;
    auto t = std::make_shared<Transfer>();
    t->busy = std::make_shared<WorkInProgress>();
    t->request = std::move(request);
    t->maxReplyBytes = engine_->maxReplyBytes;
    t->tls = engine_->tls;
    t->cookies = engine_->cookies;
    t->task = state;
    t->executor = std::move(executor);
    t->completion = std::move(completion);

    std::optional<Error> error = engine_->configError;
    if (!error) {
        t->easy = engine_->asyncHandles.take();
        error = prepare(*t, engine_->allowPlainHttp, true);
    }
    // A request that cannot start is answered through the executor like any other result.
    if (!error && !engine_->submit(engine_, t)) error = urlError(NSURLErrorUnknown, "no transfer engine");
    if (error) Engine::complete(*t, HttpResult::failure(std::move(*error)));
    return HttpTask(state);
}

HttpResult HttpClient::exchange(const HttpRequest& request) {
    const WorkInProgress busy;
    Transfer t;
    t.request = request;
    t.maxReplyBytes = engine_->maxReplyBytes;
    t.tls = engine_->tls;
    t.cookies = engine_->cookies;
    std::optional<Error> error = engine_->configError;
    if (!error) {
        t.easy = engine_->blockingHandles.take();
        error = prepare(t, engine_->allowPlainHttp, false);
    }
    HttpResult result =
        error ? HttpResult::failure(std::move(*error)) : finish(t, curl().easy_perform(t.easy.get()));
    // The header list and the transfer's buffers go with `t`; the handle is reset before that. A
    // handle whose set-up failed half way is not kept: cleaning it up frees whatever it was given.
    if (!error) engine_->blockingHandles.keep(t);
    concealAndLogFailure(request, result);
    return result;
}

void detail::HttpTaskState::wake() {
    if (const auto e = engine.lock()) e->wake();
}

std::size_t httpRequestsInFlight() { return Workers::instance().transfersInFlight(); }

void HttpTask::cancel() {
    const auto state = state_.lock();
    if (!state) return;
    state->cancelled.store(true);
    state->wake();
}

}  // namespace vplatform
