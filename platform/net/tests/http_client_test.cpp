/*
 * Drives HttpClient against HTTPS servers run by the test process and checks both ends: the result
 * the caller gets and the requests the server recorded. A typical test programs a reply, sends
 * through the blocking exchange() or the asynchronous send(), and compares the two. Asynchronous
 * results gather in a Completions object, which has to be waited on for the expected number before
 * its results are read. The server's record grows through a test, so rounds that count requests
 * clear it first. The in-flight count belongs to the process, so it is compared with a reading
 * taken beforehand.
 */
#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/net/tests/test_executor.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/https/https_server.h"

namespace vplatform {
namespace {

using namespace std::chrono_literals;
using testing::Completions;
using testing::InlineExecutor;
using testing::threadOf;

// Builds a request with a 10 s time-out, which tests shorten or lengthen through the returned
// object. Replies held for 30 s lie beyond that default, so a request for one ends by being
// cancelled or by timing out, and a test that wants the cancellation has to ask for it within
// those 10 s.
HttpRequest request(std::string method, std::string url, HttpHeaders headers = {}, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = bytesOf(body);
    r.timeout = 10s;
    return r;
}

// Trust comes from the given server's own authority. Two servers have different authorities, so a
// client made for one refuses the other. The fixture calls this while its members are being built,
// before SetUp() starts the server, so the certificate text has to be there before start().
HttpClientConfig trusting(const sim::HttpsServer& server) {
    HttpClientConfig config;
    config.caPem = server.caPem();
    return config;
}

using vplatform::testing::HeldPort;

// Gives each test a fresh server, completion queue and client, so kept connections, recorded
// requests and programmed replies do not pass from one test to the next.
class HttpClientTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that is not listening.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Makes send() block, so that one loop can check both ways of sending: `{client.exchange(r),
    // sendAndWait(client, r)}`. A braced list is evaluated from left to right, so the blocking
    // exchange has ended before the asynchronous request starts.
    HttpResult sendAndWait(HttpClient& c, HttpRequest r) {
        Completions done;
        // The returned HttpTask is dropped at once. That does not cancel the request; a test keeps
        // the handle when it means to call cancel().
        c.send(std::move(r), executor, done.callback());
        EXPECT_TRUE(done.waitFor(1));
        return done.results().front();
    }

    // The order of these members matters. The client is built from the server's certificate, so
    // the server comes first; destruction runs the other way, so the client ends its requests
    // while the server and the executor still exist.
    sim::HttpsServer server;
    // One queue takes all of a test's ordinary completions and runs them in order, which lets a
    // test compare their thread with threadOf(*executor) and use a posted marker to show that
    // nothing else was pending.
    std::shared_ptr<SerialQueue> executor = std::make_shared<SerialQueue>("net-test-completions");
    HttpClient client{trusting(server)};
};

TEST_F(HttpClientTest, RequestsCarryMethodHeadersAndBodyBothWays) {
    struct Case {
        std::string method, path, query, body;
        HttpHeaders headers;
    };
    // The cases vary what can be lost on the way: a query string, a form body whose percent
    // escapes must arrive untouched, a 200,000-byte body, a JSON body and a request without any
    // body. The large one is of the kind for which an HTTP client may first ask leave with
    // `Expect: 100-continue`, which is ruled out below.
    const std::vector<Case> cases = {
        {"GET", "/v2/gateways", "merchant=42&mode=live", "", {{"X-Authorization", "token-1"}}},
        {"POST",
         "/v2/transactions/store",
         "",
         "data=%7B%22a%22%3A1%7D&gateway=vd",
         {{"X-Authorization", "token-2"}, {"Content-Type", "application/x-www-form-urlencoded"}}},
        {"POST", "/operation.cex", "", std::string(200'000, 'x'), {{"Content-Type", "text/xml"}}},
        {"PUT",
         "/v2/transactions/update",
         "",
         "{\"state\":\"done\"}",
         {{"Content-Type", "application/json"}}},
        {"DELETE", "/v2/transactions/7", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Without this the record would still hold the earlier cases, and both the count of one
        // and front() below would speak of the wrong request.
        server.clearRequests();
        // The reply repeats the method and path, so an answer meant for another case would not
        // match. Status 201 shows that the status is passed on, not replaced by a plain 200.
        server.setReply(c.method, c.path,
                        sim::Reply{201,
                                   {{"X-Reply", "r-" + c.method}, {"Content-Type", "application/json"}},
                                   "{\"echo\":\"" + c.method + c.path + "\"}"});
        // The question mark is added for a non-empty query alone: the first case asks for
        // `/v2/gateways?merchant=42&mode=live`, the last for `/v2/transactions/7` as it stands.
        const std::string url = server.url(c.path) + (c.query.empty() ? "" : "?" + c.query);
        const HttpResult result = client.exchange(request(c.method, url, c.headers, c.body));

        ASSERT_TRUE(result.ok()) << result.error->description();
        EXPECT_EQ(result.response->status, 201);
        // The server sends this field as `X-Reply`; asking for it in lower case checks that header
        // lookup ignores case, as HTTP field names require.
        EXPECT_EQ(result.response->header("x-reply"), "r-" + c.method);
        EXPECT_EQ(result.response->text(), "{\"echo\":\"" + c.method + c.path + "\"}");

        ASSERT_EQ(server.requestCount(), 1u);
        const sim::RecordedRequest seen = server.requests().front();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.query, c.query);
        EXPECT_EQ(seen.body, c.body);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
        EXPECT_FALSE(seen.header("Expect").has_value()) << "no 100-continue round trip";
    }
}

TEST_F(HttpClientTest, AnyStatusWithItsBodyIsAReplyNotAnError) {
    const std::vector<std::pair<int, std::string>> cases = {
        {500, "{\"error\":\"gateway down\"}"}, {404, "missing"}, {401, "no token"}, {302, "moved"}};
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(status);
        // Every status carries a Location that points back to this same server, so that a client
        // which followed the 302 would leave a request for `/elsewhere` in the record checked at
        // the end.
        server.setReply("GET", "/status", sim::Reply{status, {{"Location", server.url("/elsewhere")}}, body});
        for (const HttpResult& result : {client.exchange(request("GET", server.url("/status"))),
                                         sendAndWait(client, request("GET", server.url("/status")))}) {
            ASSERT_TRUE(result.ok()) << result.error->description();
            EXPECT_EQ(result.response->status, status);
            EXPECT_EQ(result.response->text(), body);
        }
    }
    // A redirect is handed back, not followed: our headers never travel to where it points.
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(HttpClientTest, AsynchronousCompletionRunsOnTheNamedExecutor) {
    server.setReply("GET", "/ping", sim::Reply::text(200, "pong"));
    Completions done;
    client.send(request("GET", server.url("/ping")), executor, done.callback());
    ASSERT_TRUE(done.waitFor(1));
    const auto results = done.results();
    ASSERT_TRUE(results[0].ok()) << results[0].error->description();
    EXPECT_EQ(results[0].response->text(), "pong");
    EXPECT_EQ(done.threads()[0], threadOf(*executor));
}

TEST_F(HttpClientTest, ConcurrentRequestsAreInFlightTogether) {
    // Each reply waits until every request has arrived: requests run one after another would stall
    // here and come back "alone".
    constexpr size_t kCount = 6;
    server.setHandler("POST", "/together", [this](const sim::RecordedRequest& r) {
        // The 5 s wait is shorter than the requests' own 10 s time-out. If the requests did not
        // overlap, the first handler would give up and answer "alone:", so the failure shows as a
        // wrong text and not as a time-out.
        const bool all = server.waitForRequests(kCount, 5s);
        return sim::Reply::text(200, (all ? "together:" : "alone:") + r.body);
    });
    Completions done;
    for (size_t i = 0; i < kCount; ++i) {
        client.send(request("POST", server.url("/together"), {}, "n" + std::to_string(i)), executor,
                    done.callback());
    }
    ASSERT_TRUE(done.waitFor(kCount));
    // Completions may come in any order, so the bodies are compared as sets, "together:n0" to
    // "together:n5". The differing numbers also show that no reply was handed to two requests.
    std::set<std::string> bodies;
    for (const auto& r : done.results()) {
        ASSERT_TRUE(r.ok()) << r.error->description();
        bodies.insert(r.response->text());
    }
    std::set<std::string> expected;
    for (size_t i = 0; i < kCount; ++i) expected.insert("together:n" + std::to_string(i));
    EXPECT_EQ(bodies, expected);
    for (const auto& id : done.threads()) EXPECT_EQ(id, threadOf(*executor));
}

// Requests sent while another to the same server is being answered: the connection being opened or
// busy is shared once free, instead of each opening its own with a full handshake; a reply that is
// slow in coming holds the others back only briefly.
// The wait for another request's connection, set for a scope.
class ConnectionShareWait {
  public:
    // The setter returns the value it replaces, and that is kept to be put back on destruction.
    // The setting is not tied to one client, so leaving it changed would alter the timing of later
    // tests.
    explicit ConnectionShareWait(std::chrono::milliseconds wait)
        : before_(detail::setConnectionShareWaitForTesting(wait)) {}
    ~ConnectionShareWait() { detail::setConnectionShareWaitForTesting(before_); }
    // A copy would put the former wait back a second time, possibly while the first object's scope
    // still relies on its own value.
    ConnectionShareWait(const ConnectionShareWait&) = delete;
    ConnectionShareWait& operator=(const ConnectionShareWait&) = delete;

  private:
    const std::chrono::milliseconds before_;
};

TEST_F(HttpClientTest, RequestsSentTogetherShareOneConnectionUnlessAReplyIsSlow) {
    // On a loaded machine the first handshake alone can outlast the usual wait.
    std::optional<ConnectionShareWait> longWait(std::in_place, 10s);
    // The 20 ms delay keeps the first request's connection busy a little longer, so that the other
    // two have something to wait for.
    server.setReply("GET", "/first", sim::Reply{200, {}, "one", 20ms});
    server.setReply("GET", "/second", sim::Reply::text(200, "two"));
    server.setReply("GET", "/third", sim::Reply::text(200, "three"));
    Completions done;
    // The first request's connection is still being opened when the others are sent.
    for (const char* path : {"/first", "/second", "/third"})
        client.send(request("GET", server.url(path)), executor, done.callback());
    ASSERT_TRUE(done.waitFor(3));
    std::multiset<std::string> bodies;
    for (const auto& r : done.results()) {
        ASSERT_TRUE(r.ok()) << r.error->description();
        bodies.insert(r.response->text());
    }
    EXPECT_EQ(bodies, (std::multiset<std::string>{"one", "two", "three"}));
    // The client's port stays the same for the life of a TCP connection, so one distinct port
    // among three requests means one connection. The handshake count confirms that no further
    // connection was opened and left unused.
    std::set<int> ports;
    for (const auto& r : server.requests()) ports.insert(r.clientPort);
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(server.handshakeCount(), 1u);

    // The second half needs the usual short wait back, since it checks that a request stops
    // waiting for a busy connection. Holding the setting in an optional lets the test end its
    // scope here, in the middle of the function.
    longWait.reset();
    server.clearRequests();
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 30s});
    Completions slow;
    Completions quick;
    HttpTask held = client.send(request("GET", server.url("/slow")), executor, slow.callback());
    // The next request must be sent when the connection is surely busy, and the server having
    // recorded `/slow` proves that.
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    client.send(request("GET", server.url("/second")), executor, quick.callback());
    ASSERT_TRUE(quick.waitFor(1, 10s));
    ASSERT_TRUE(quick.results()[0].ok()) << quick.results()[0].error->description();
    EXPECT_EQ(quick.results()[0].response->text(), "two");
    // With the quick reply in hand and the slow one still open, the quick request cannot have
    // waited for the slow one to finish. The two client ports below show how: it opened a second
    // connection.
    EXPECT_TRUE(slow.results().empty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].clientPort, requests[1].clientPort);
    // The reply is 30 s away, so the request is ended by hand. Waiting for its completion then
    // shows that a cancelled request still reports back, with the cancelled code.
    held.cancel();
    ASSERT_TRUE(slow.waitFor(1));
    EXPECT_EQ(slow.results()[0].error->code, NSURLErrorCancelled);
}

// A request that waits for another's connection can be cancelled while it waits, and still ends at its
// time-out when the server does not answer.
TEST_F(HttpClientTest, AWaitingRequestCanBeCancelledAndTimesOut) {
    // A single reply held for 30 s serves all three requests here: the first occupies the
    // connection, the second is cancelled and the third runs out of time.
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 30s});
    Completions first;
    HttpTask busy = client.send(request("GET", server.url("/slow")), executor, first.callback());
    ASSERT_TRUE(server.waitForRequests(1, 10s));

    Completions cancelled;
    HttpTask waiting = client.send(request("GET", server.url("/slow")), executor, cancelled.callback());
    // Cancelled straight after sending, while the first request still occupies the connection. The
    // completion must arrive all the same, or a caller waiting for it would hang.
    waiting.cancel();
    ASSERT_TRUE(cancelled.waitFor(1));
    ASSERT_FALSE(cancelled.results()[0].ok());
    EXPECT_EQ(cancelled.results()[0].error->code, NSURLErrorCancelled);

    Completions timedOut;
    HttpRequest shortLived = request("GET", server.url("/slow"));
    // 300 ms is far below both the 30 s delay and the 10 s default, so the time-out seen below can
    // come from this request's own limit alone.
    shortLived.timeout = 300ms;
    client.send(shortLived, executor, timedOut.callback());
    ASSERT_TRUE(timedOut.waitFor(1));
    ASSERT_FALSE(timedOut.results()[0].ok());
    EXPECT_EQ(timedOut.results()[0].error->code, NSURLErrorTimedOut);
    // The first request has no result yet, which shows that ending the two others did not disturb
    // the connection it is using.
    EXPECT_TRUE(first.results().empty());
    busy.cancel();
    ASSERT_TRUE(first.waitFor(1));
}

// A request that waits for another's connection is in flight while it waits, for a host that waits on
// the count; and the wait comes off its time-out, so that it ends at its own deadline, not at that
// deadline plus the wait.
TEST_F(HttpClientTest, AWaitingRequestIsInFlightAndItsWaitComesOffItsTimeOut) {
    // Each request then waits a quarter of its own time-out for the busy connection.
    const ConnectionShareWait longWait(10min);
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 30s});
    // Taken as a baseline because the count covers the whole process; the checks below speak of
    // the difference.
    const std::size_t before = httpRequestsInFlight();
    Completions first;
    HttpTask busy = client.send(request("GET", server.url("/slow")), executor, first.callback());
    ASSERT_TRUE(server.waitForRequests(1, 10s));

    HttpRequest patient = request("GET", server.url("/slow"));
    patient.timeout = 60s;  // waits 15 s
    Completions cancelled;
    HttpTask waiting = client.send(patient, executor, cancelled.callback());
    // One request is on the wire and one is waiting, and both count: `before + 2` while the server
    // has recorded a single request. A host that looked at the count during the wait would
    // otherwise take the process to be idle.
    EXPECT_EQ(httpRequestsInFlight(), before + 2);
    EXPECT_EQ(server.requests().size(), 1u) << "the second request was still waiting";
    waiting.cancel();
    ASSERT_TRUE(cancelled.waitFor(1));
    EXPECT_EQ(httpRequestsInFlight(), before + 1);

    // Waits 750 ms, then has 2.25 s left of its 3 s.
    constexpr auto kTimeout = 3000ms;
    HttpRequest bounded = request("GET", server.url("/slow"));
    bounded.timeout = kTimeout;
    Completions timedOut;
    // The clock is read before send(), so the measured time includes the wait for the busy
    // connection. It is steady_clock, which does not jump when the system time is set.
    const auto sent = std::chrono::steady_clock::now();
    client.send(bounded, executor, timedOut.callback());
    ASSERT_TRUE(timedOut.waitFor(1, 10s));
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_FALSE(timedOut.results()[0].ok());
    EXPECT_EQ(timedOut.results()[0].error->code, NSURLErrorTimedOut);
    // The bounds are 2,950 ms and 3,375 ms. If the 750 ms wait were added to the time-out, the
    // request would end after about 3,750 ms, past the upper bound; the 50 ms below allows for a
    // timer that fires slightly early.
    EXPECT_GE(took, kTimeout - 50ms);
    EXPECT_LT(took, kTimeout + kTimeout / 8) << "the wait was added to the time-out";
    EXPECT_TRUE(first.results().empty());
    busy.cancel();
    ASSERT_TRUE(first.waitFor(1));
}

TEST_F(HttpClientTest, BlockingExchangesGoOnOneKeptConnectionWithNothingCarriedOver) {
    // Each request after the first reuses the handle of the one before: a method, body, header or
    // "no body" setting left behind would show in what the server sees or what comes back.
    server.setFallback([](const sim::RecordedRequest& r) {
        // Answers any request that has no reply of its own, and names the method and path it saw,
        // so that a method left over from the request before shows in the reply as well as in the
        // record.
        return sim::Reply{200, {{"X-Method", r.method}}, "body-of-" + r.method + r.path};
    });
    struct Case {
        std::string method, path, body;
        HttpHeaders headers;
    };
    // The order is part of the test. A GET after the POST would reveal a kept body or `X-Only-A`
    // field, the DELETE after the HEAD would come back empty if "no body" had stuck, and the last
    // POST shows that a body can be sent again after requests without one.
    const std::vector<Case> cases = {
        {"POST", "/a", "payload-a", {{"X-Only-A", "1"}}},
        {"GET", "/b", "", {}},
        {"HEAD", "/c", "", {}},
        {"DELETE", "/d", "", {}},
        {"GET", "/e", "", {}},
        {"POST", "/f", "payload-f", {}},
    };
    int port = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        server.clearRequests();
        const HttpResult result = client.exchange(request(c.method, server.url(c.path), c.headers, c.body));
        ASSERT_TRUE(result.ok()) << result.error->description();
        EXPECT_EQ(result.response->header("x-method"), c.method);
        // A reply to HEAD has no body, whatever the server was given to send, so the expected text
        // is empty for that case; for `DELETE /d` it is "body-of-DELETE/d".
        EXPECT_EQ(result.response->text(), c.method == "HEAD" ? "" : "body-of-" + c.method + c.path);
        ASSERT_EQ(server.requestCount(), 1u);
        const sim::RecordedRequest seen = server.requests().front();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body);
        if (c.path != "/a") {
            EXPECT_FALSE(seen.header("X-Only-A").has_value());
        }
        // One TCP connection and one TLS handshake for the whole run.
        if (port == 0) {
            // The first round records the port and the later ones are held against it. A reconnect
            // between two exchanges would normally show as a new port.
            port = seen.clientPort;
        }
        EXPECT_EQ(seen.clientPort, port);
    }

    // Another client has connections of its own, and its own trust: one that trusts another authority
    // is still refused by this server's certificate.
    HttpClient other(trusting(server));
    server.clearRequests();
    ASSERT_TRUE(other.exchange(request("GET", server.url("/g"))).ok());
    // The first client's connection is kept open, so a second client that shared it would show the
    // same port here.
    EXPECT_NE(server.requests().front().clientPort, port);
    sim::HttpsServer otherAuthority;
    ASSERT_TRUE(otherAuthority.start());
    HttpClient strict(trusting(otherAuthority));
    otherAuthority.setReply("GET", "/", sim::Reply::text(200, "own"));
    // Its handle is kept now, with an open connection to the server it trusts.
    const HttpResult own = strict.exchange(request("GET", otherAuthority.url("/")));
    ASSERT_TRUE(own.ok()) << own.error->description();
    // By now this client has completed an exchange with the server it trusts. The refusal shows
    // that a reused handle still checks the certificate of each new server and does not carry the
    // earlier success over.
    const HttpResult refused = strict.exchange(request("GET", server.url("/h")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(httpFailureOf(*refused.error), HttpFailure::Tls) << refused.error->description();
}

TEST_F(HttpClientTest, ConcurrentBlockingExchangesEachGetTheirOwnReply) {
    server.setHandler("POST", "/echo",
                      [](const sim::RecordedRequest& r) { return sim::Reply::text(200, r.body); });
    // Six threads of five rounds make 30 requests through one client. Each body is unique, such as
    // "t3r2", so a reply delivered to the wrong caller shows up as a wrong text.
    constexpr int kThreads = 6;
    constexpr int kRounds = 5;
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int t = 0; t < kThreads; ++t) {
        // std::launch::async is needed: with the default policy the library may defer the work
        // until get(), and the exchanges would then run one after another without touching the
        // client at the same time.
        runs.push_back(std::async(std::launch::async, [this, t] {
            std::vector<std::string> answers;
            for (int round = 0; round < kRounds; ++round) {
                const HttpResult r = client.exchange(request(
                    "POST", server.url("/echo"), {}, "t" + std::to_string(t) + "r" + std::to_string(round)));
                // A failure is returned as text because GoogleTest's ASSERT macros cannot be used
                // in a function that returns a value. The comparison after get() then prints the
                // error's description.
                answers.push_back(r.ok() ? r.response->text() : "failed: " + r.error->description());
            }
            return answers;
        }));
    }
    for (int t = 0; t < kThreads; ++t) {
        const auto answers = runs[static_cast<std::size_t>(t)].get();
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(answers[static_cast<std::size_t>(round)],
                      "t" + std::to_string(t) + "r" + std::to_string(round));
    }
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST_F(HttpClientTest, ConnectionRefusedIsOffline) {
    const HeldPort closed;
    // Port 0 would mean that no port was obtained, and the URL below would not test a refused
    // connection.
    ASSERT_NE(closed.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/v2/gateways";
    for (const HttpResult& result :
         {client.exchange(request("GET", url)), sendAndWait(client, request("GET", url))}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->domain, kNSURLErrorDomain);
        EXPECT_EQ(result.error->code, NSURLErrorCannotConnectToHost);
        // A refused connection counts as being offline. The client-certificate test checks the
        // opposite for a server that was reached but turned the client away.
        EXPECT_TRUE(isOffline(*result.error));
    }
}

TEST_F(HttpClientTest, UntrustedServerCertificatesAreRefused) {
    sim::HttpsServer otherAuthority;
    sim::HttpsServerOptions otherHost;
    // This certificate names a host other than the one in the server's url(). The matching case
    // trusts this server's own authority, so the host name is the one thing left to refuse.
    otherHost.serverHosts = {"gateway.example"};
    sim::HttpsServer wrongName(otherHost);
    ASSERT_TRUE(otherAuthority.start());
    ASSERT_TRUE(wrongName.start());
    otherAuthority.setReply("GET", "/", sim::Reply::text(200, "should not be read"));
    wrongName.setReply("GET", "/", sim::Reply::text(200, "should not be read"));

    struct Case {
        const char* name;
        HttpClientConfig config;
        sim::HttpsServer* target;
        // Left empty where the exact code depends on the machine. Such a case still has to fail,
        // and still has to be classed as a TLS failure.
        std::optional<long> code;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"signed by another CA", trusting(server), &otherAuthority, NSURLErrorServerCertificateUntrusted});
    cases.push_back(
        {"issued for another host", trusting(wrongName), &wrongName, NSURLErrorServerCertificateUntrusted});
    // Untrusted by the system's store, or no store at all on a bare machine: refused either way.
    cases.push_back({"system store only", HttpClientConfig{}, &server, std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient strict(c.config);
        const HttpResult result = strict.exchange(request("GET", c.target->url("/")));
        ASSERT_FALSE(result.ok());
        if (c.code) {
            EXPECT_EQ(result.error->code, *c.code) << result.error->description();
        }
        EXPECT_EQ(httpFailureOf(*result.error), HttpFailure::Tls) << result.error->description();
        // The handshake fails before any HTTP is sent, so the server has recorded nothing: the
        // request's path, headers and body did not reach a server that could not prove who it is.
        EXPECT_EQ(c.target->requestCount(), 0u);
    }
}

// Does without the fixture because the demand for a client certificate has to be in the options
// when the server is constructed, and because each case needs a client with a different identity.
TEST(HttpClientCertificate, ServerThatRequiresOneAcceptsTheConfiguredPkcs12Only) {
    sim::HttpsServerOptions options;
    options.requireClientCertificate = true;
    sim::HttpsServer server(options);
    ASSERT_TRUE(server.start());
    server.setReply("GET", "/v2/gateways", sim::Reply::text(200, "welcome"));
    // Never started: it is needed for its authority alone, which issues a well-formed identity
    // that the other server has no reason to accept.
    sim::HttpsServer stranger;  // a CA the server does not trust

    struct Case {
        const char* name;
        HttpClientConfig config;
        bool accepted;
    };
    // All four configurations trust the server, so the client's identity is the one thing that
    // differs. The same identity is given once as a file and once as bytes, to show that both
    // sources work.
    HttpClientConfig fromFile = trusting(server);
    fromFile.clientPkcs12File = server.clientPkcs12File("terminal-file", "583907");
    fromFile.clientPkcs12Passphrase = "583907";
    HttpClientConfig fromBytes = trusting(server);
    fromBytes.clientPkcs12 = server.authority().issueClientPkcs12("terminal-bytes", "s3cret pass");
    fromBytes.clientPkcs12Passphrase = "s3cret pass";
    HttpClientConfig foreign = trusting(server);
    foreign.clientPkcs12 = stranger.authority().issueClientPkcs12("intruder", "x");
    foreign.clientPkcs12Passphrase = "x";
    const std::vector<Case> cases = {{"PKCS#12 file", fromFile, true},
                                     {"PKCS#12 bytes", fromBytes, true},
                                     {"no client certificate", trusting(server), false},
                                     {"certificate from another CA", foreign, false}};

    auto executor = std::make_shared<SerialQueue>("net-test-completions");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        HttpClient client(c.config);
        // A missing or foreign certificate is not a configuration error. The client can load it
        // and start; the refusal comes from the server during the exchange.
        ASSERT_FALSE(client.configurationError().has_value()) << client.configurationError()->description();
        Completions done;
        client.send(request("GET", server.url("/v2/gateways")), executor, done.callback());
        ASSERT_TRUE(done.waitFor(1));
        for (const HttpResult& result :
             {client.exchange(request("GET", server.url("/v2/gateways"))), done.results().front()}) {
            if (c.accepted) {
                ASSERT_TRUE(result.ok()) << result.error->description();
                EXPECT_EQ(result.response->text(), "welcome");
            } else {
                // Under TLS 1.3 the refusal may reach the client as a certificate alert or, when the
                // server hung up first, as a lost connection; either way it is no reply and not
                // "offline".
                ASSERT_FALSE(result.ok());
                EXPECT_TRUE(httpFailureOf(*result.error) == HttpFailure::Tls ||
                            result.error->code == NSURLErrorNetworkConnectionLost)
                    << result.error->description();
                EXPECT_FALSE(isOffline(*result.error));
            }
        }
        const auto seen = server.requests();
        // Two requests per accepted case, one asynchronous and one blocking. For a refused case
        // the record stays empty, since the server turned the client away before reading a
        // request.
        EXPECT_EQ(seen.size(), c.accepted ? 2u : 0u);
        // The subject tells which identity was presented, so a client that mixed up its
        // certificates would be caught. For the refused cases the value is not used, as the loop
        // below has no requests to visit.
        const std::string expectedSubject =
            c.config.clientPkcs12File.empty() ? "terminal-bytes" : "terminal-file";
        for (const auto& r : seen) EXPECT_EQ(r.clientCertificateSubject, expectedSubject);
    }
}

TEST_F(HttpClientTest, ShortTimeOutEndsADelayedReply) {
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 30s});
    HttpRequest slow = request("GET", server.url("/slow"));
    // 150 ms against a reply held for 30 s. Both ways of sending must end with the same code and
    // the same class of failure, so callers can treat them alike.
    slow.timeout = 150ms;
    for (const HttpResult& result : {client.exchange(slow), sendAndWait(client, slow)}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->code, NSURLErrorTimedOut);
        EXPECT_EQ(httpFailureOf(*result.error), HttpFailure::TimedOut);
    }
}

TEST_F(HttpClientTest, CancelEndsARequestWithCancelledOnce) {
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 30s});
    // Covers both moments: cancelled straight after sending, when the request may not have left
    // yet, and cancelled when the server is already holding it. The outcome must be the same.
    for (const bool afterArrival : {false, true}) {
        SCOPED_TRACE(afterArrival ? "cancelled while the server holds it" : "cancelled at once");
        server.clearRequests();
        Completions done;
        HttpTask task = client.send(request("GET", server.url("/slow")), executor, done.callback());
        if (afterArrival) {
            ASSERT_TRUE(server.waitForRequests(1, 10s));
        }
        task.cancel();
        // The second cancel() is deliberate: it must not produce a second completion, which the
        // marker below would reveal.
        task.cancel();
        ASSERT_TRUE(done.waitFor(1));
        const auto results = done.results();
        ASSERT_FALSE(results[0].ok());
        EXPECT_EQ(results[0].error->code, NSURLErrorCancelled);
        EXPECT_EQ(done.threads()[0], threadOf(*executor));
        // Nothing more arrives: the executor runs in order, so a marker posted now comes after any
        // stray second completion.
        Completions marker;
        executor->post([cb = marker.callback()] { cb(HttpResult{}); });
        ASSERT_TRUE(marker.waitFor(1));
        EXPECT_EQ(done.results().size(), 1u);
    }
}

// A host that must not exit with a request on the wire waits on this count.
TEST_F(HttpClientTest, RequestsAreCountedInFlightUntilAnsweredOrCancelled) {
    // The delay leaves time to read the count while both requests are open, yet is short enough
    // for the second one to be answered within the test.
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 400ms});
    const std::size_t before = httpRequestsInFlight();
    Completions cancelled;
    Completions answered;
    HttpTask first = client.send(request("GET", server.url("/slow")), executor, cancelled.callback());
    client.send(request("GET", server.url("/slow")), executor, answered.callback());
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    EXPECT_EQ(httpRequestsInFlight(), before + 2);
    first.cancel();
    ASSERT_TRUE(cancelled.waitFor(1));
    // Read straight after the completion was seen, so the count has to go down no later than the
    // completion is delivered. If it fell afterwards, this check and the last one could still find
    // the old number.
    EXPECT_EQ(httpRequestsInFlight(), before + 1);
    ASSERT_TRUE(answered.waitFor(1));
    ASSERT_TRUE(answered.results()[0].ok());
    EXPECT_EQ(httpRequestsInFlight(), before);
}

// The count is the process's: requests of every client add up, and each one's end takes one off.
TEST_F(HttpClientTest, TheInFlightCountAddsUpTheRequestsOfEveryClient) {
    server.setReply("GET", "/held", sim::Reply{200, {}, "late", 30s});
    HttpClient second(trusting(server));
    HttpClient third(trusting(server));
    const std::size_t before = httpRequestsInFlight();
    Completions done;
    // One, two and three requests go out through three clients, six in all. The handles are kept
    // so that the requests can be ended one at a time.
    std::vector<HttpTask> tasks;
    tasks.push_back(client.send(request("GET", server.url("/held")), executor, done.callback()));
    for (int i = 0; i < 2; ++i)
        tasks.push_back(second.send(request("GET", server.url("/held")), executor, done.callback()));
    for (int i = 0; i < 3; ++i)
        tasks.push_back(third.send(request("GET", server.url("/held")), executor, done.callback()));
    ASSERT_TRUE(server.waitForRequests(6, 10s));
    EXPECT_EQ(httpRequestsInFlight(), before + 6);
    std::size_t ended = 0;
    for (auto& task : tasks) {
        task.cancel();
        // The clients share one Completions object, so the wait is for the running total. After
        // the second cancellation it waits for two completions, and the count must be `before +
        // 4`.
        ASSERT_TRUE(done.waitFor(++ended));
        EXPECT_EQ(httpRequestsInFlight(), before + 6 - ended);
    }
}

TEST_F(HttpClientTest, CancelAfterCompletionChangesNothing) {
    server.setReply("GET", "/ping", sim::Reply::text(200, "pong"));
    Completions done;
    HttpTask task = client.send(request("GET", server.url("/ping")), executor, done.callback());
    ASSERT_TRUE(done.waitFor(1));
    // The task refers to a request that has ended. Cancelling it must neither replace the
    // successful result nor add a second one.
    task.cancel();
    HttpTask().cancel();  // an empty handle is harmless too
    ASSERT_TRUE(done.results()[0].ok());
    EXPECT_EQ(done.results().size(), 1u);
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsWhatIsInFlight) {
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 30s});
    Completions done;
    {
        // The client lives in its own block so that its destructor runs while the server holds
        // both requests. Their completions must still reach the executor, which outlives the
        // client, and so the wait comes after the block.
        HttpClient shortLived(trusting(server));
        shortLived.send(request("GET", server.url("/slow")), executor, done.callback());
        shortLived.send(request("GET", server.url("/slow")), executor, done.callback());
        ASSERT_TRUE(server.waitForRequests(2, 10s));
    }
    ASSERT_TRUE(done.waitFor(2));
    for (const auto& r : done.results()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->code, NSURLErrorCancelled);
    }
}

TEST_F(HttpClientTest, ClientReleasedByItsOwnCompletionOnTheWorkerShutsDownCleanly) {
    server.setReply("GET", "/ping", sim::Reply::text(200, "pong"));
    // The client sits behind two levels of shared_ptr. The completion holds the outer one, so it
    // can empty the inner one, and thereby destroy the client, while the completion itself is
    // still running.
    auto owner =
        std::make_shared<std::shared_ptr<HttpClient>>(std::make_shared<HttpClient>(trusting(server)));
    std::weak_ptr<HttpClient> watch = *owner;
    HttpClient* ownedClient = owner->get();
    std::promise<void> sent;
    std::shared_future<void> sendReturned = sent.get_future().share();
    Completions done;
    auto record = done.callback();
    ownedClient->send(request("GET", server.url("/ping")), std::make_shared<InlineExecutor>(),
                      [owner, sendReturned, record](HttpResult r) {
                          // Holds the completion until send() has returned on the test's thread.
                          // Without this, a quick reply could destroy the client while its own
                          // send() was still executing.
                          sendReturned.wait();
                          owner->reset();  // the last owner lets go on the worker thread
                          // Recorded after the client has been let go, so that waitFor() returning
                          // means the destructor has already run and the weak pointer below must
                          // have expired.
                          record(std::move(r));
                      });
    sent.set_value();
    owner.reset();
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(done.results()[0].ok());
    EXPECT_TRUE(watch.expired());
}

// An executor that has stopped: what it is handed is dropped at once, on the posting thread.
class StoppedExecutor : public Executor {
  public:
    void post(std::function<void()>) override {}
};

// Slow to go, and says when it went: a last step of the worker that takes a while.
struct SlowToGo {
    // The 200 ms make a race visible: a process that did not wait for its worker would be gone
    // before the line is written. The text goes to stderr because that is the output a GoogleTest
    // death test matches.
    ~SlowToGo() {
        std::this_thread::sleep_for(200ms);
        std::fputs("the worker's last step ran\n", stderr);
    }
};

// Lets the client go on the worker, then tells the test's thread.
class LastOwner {
  public:
    LastOwner(std::shared_ptr<HttpClient> client, std::shared_ptr<std::promise<void>> gone)
        : client_(std::move(client)), gone_(std::move(gone)) {}
    ~LastOwner() {
        // The client goes first and the promise is set afterwards, so the waiting thread learns of
        // it when the client's destructor has already returned on the worker.
        client_.reset();
        gone_->set_value();
    }

  private:
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<std::promise<void>> gone_;
};

// A request is in flight when its client's last owner lets go on the worker, in a completion that a
// stopped queue drops there (as the main queue does once stopped); the process then exits at once.
void exitRightAfterTheClientWentOnItsWorker(sim::HttpsServer& server) {
    // Answered once the test's thread has let the client go, so that the completion holds it last.
    std::promise<void> released;
    std::shared_future<void> clientReleased = released.get_future().share();
    // Holds the reply until the main thread has dropped its own reference. An earlier reply would
    // let that thread be the last owner, and the client would then not be destroyed on its worker.
    // The 10 s limit keeps the handler from waiting for ever.
    server.setHandler("GET", "/soon", [clientReleased](const sim::RecordedRequest&) {
        clientReleased.wait_for(10s);
        return sim::Reply::text(200, "soon");
    });
    auto client = std::make_shared<HttpClient>(trusting(server));
    const auto stopped = std::make_shared<StoppedExecutor>();
    // This request is still open when the client goes. Its completion owns the SlowToGo object, so
    // the line on stderr appears when the worker lets go of that completion.
    client->send(request("GET", server.url("/slow")), stopped,
                 [slow = std::make_shared<SlowToGo>()](HttpResult) {});
    // Exit codes 4 and 5 mark which step failed to happen in time. The caller expects 0, so either
    // one fails the test and shows how far the process came.
    if (!server.waitForRequests(1, 10s)) std::exit(4);
    auto gone = std::make_shared<std::promise<void>>();
    auto clientGone = gone->get_future();
    // The executor drops the completion on the worker. That destroys LastOwner, and with it the
    // client, on the very thread the client has to shut down.
    client->send(request("GET", server.url("/soon")), stopped,
                 [owner = std::make_shared<LastOwner>(client, gone)](HttpResult) {});
    client.reset();
    released.set_value();
    if (clientGone.wait_for(10s) != std::future_status::ready) std::exit(5);
    // std::exit() runs the exit handlers and static destructors but does not unwind this
    // function's locals, so SlowToGo has to be destroyed by the worker's own shutdown.
    std::exit(0);
}

// The client is held by nothing but the completion of a request that the server holds for long; the
// process exits while it waits.
void exitWhileOnlyARequestInFlightHoldsItsClient(sim::HttpsServer& server) {
    // The completion captures the client that will run it, so the two keep each other alive. After
    // the reset below nothing outside can end the request; it is left to the process's exit.
    auto client = std::make_shared<HttpClient>(trusting(server));
    client->send(request("GET", server.url("/slow")), std::make_shared<StoppedExecutor>(),
                 [client, slow = std::make_shared<SlowToGo>()](HttpResult) {});
    if (!server.waitForRequests(1, 10s)) std::exit(4);
    client.reset();
    std::exit(0);
}

// OpenSSL frees its locks at exit, so a worker still at work then must have ended first: what it had
// in flight is ended, and its completions dropped, before the process is gone.
TEST_F(HttpClientTest, EveryWorkerEndsBeforeTheProcessDoes) {
    // This style starts the test program afresh for each death test instead of going on from a
    // fork. The fixture already has threads running, and a forked child would have a copy of the
    // calling thread alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.setReply("GET", "/slow", sim::Reply{200, {}, "late", 30s});
    const std::pair<const char*, void (*)(sim::HttpsServer&)> cases[] = {
        {"the client went on its own worker", &exitRightAfterTheClientWentOnItsWorker},
        {"only a request in flight holds the client", &exitWhileOnlyARequestInFlightHoldsItsClient},
    };
    for (const auto& [what, exitThatWay] : cases) {
        SCOPED_TRACE(what);
        // Checks two things together: the process ended with code 0, so no step timed out, and the
        // worker's last line reached stderr before the process was gone.
        EXPECT_EXIT(exitThatWay(server), ::testing::ExitedWithCode(0), "the worker's last step ran");
    }
}

TEST_F(HttpClientTest, VirtualClockDoesNotRunPastARequestInFlight) {
    // The main queue is shared by the whole process, so it is reset before and after: work left
    // from another test must not run here, and nothing from here may reach the next test.
    MainQueue::resetForTesting();
    ClockScope virtualTime(std::make_shared<VirtualClock>());
    const auto mainQueue = MainQueue::shared();
    // The 50 ms pass on the server in real time, while the 30 s given to runUntil() below are
    // virtual. The test is about the two not being confused.
    server.setReply("GET", "/ping", sim::Reply{200, {}, "pong", 50ms});
    std::optional<HttpResult> result;
    client.send(request("GET", server.url("/ping")), mainQueue, [&](HttpResult r) { result = std::move(r); });
    // With nothing in progress a virtual 30 s would pass at once and the wait would give up.
    EXPECT_TRUE(mainQueue->runUntil([&] { return result.has_value(); }, 30s));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
    MainQueue::resetForTesting();
}

TEST_F(HttpClientTest, CompressedReplyArrivesDecoded) {
    // Two hundred near-identical items make a body that compresses well and is long enough for a
    // cut-off or undecoded reply to be noticed in the comparison.
    std::string xml = "<?xml version=\"1.0\"?><VureDuduTms>";
    for (int i = 0; i < 200; ++i) xml += "<Item n=\"" + std::to_string(i) + "\">value</Item>";
    xml += "</VureDuduTms>";
    server.setReply("POST", "/", sim::Reply{200, {{"Content-Type", "text/xml"}}, xml});
    const HttpResult result = client.exchange(request(
        "POST", server.url("/"), {{"Content-Type", "text/xml"}, {"Accept-Encoding", "gzip"}}, "<Request/>"));
    ASSERT_TRUE(result.ok()) << result.error->description();
    // The header is passed on as the server sent it although the body has been decoded. A caller
    // must not take it as a sign that the text still needs unpacking.
    EXPECT_EQ(result.response->header("Content-Encoding"), "gzip");
    EXPECT_EQ(result.response->text(), xml);
    EXPECT_EQ(server.requests().front().header("Accept-Encoding"), "gzip");
}

// A peer decides how much it sends; the client decides how much it holds. Announced bodies are
// refused before they are read, and compressed or chunked ones are counted as they arrive, the whole
// body against the limit, not each piece.
TEST_F(HttpClientTest, ReplyBodiesPastTheLimitAreRefused) {
    constexpr std::size_t kLimit = 10'000;
    HttpClientConfig config = trusting(server);
    config.maxReplyBytes = kLimit;
    HttpClient limited(config);
    struct Case {
        const char* what;
        std::string body;
        bool compressed;
        bool refused;
        std::size_t chunkBytes = 0;  // sent in chunks this long, unannounced
    };
    // The limit itself is allowed: 10,000 bytes pass and 10,001 are refused. In the chunked case
    // 30,000 bytes come as 30 chunks of 1,000, each far below the limit, so the running total has
    // to be what counts. The last body unpacks to 4,194,304 bytes but is tiny when compressed, so
    // the limit must apply to the unpacked size.
    const Case cases[] = {
        {"at the limit", std::string(kLimit, 'a'), false, false},
        {"one byte past it", std::string(kLimit + 1, 'a'), false, true},
        {"compressed within it", std::string(kLimit, 'b'), true, false},
        {"chunked, at the limit", std::string(kLimit, 'd'), false, false, 1000},
        {"chunked, one byte past it", std::string(kLimit + 1, 'd'), false, true, 1000},
        {"chunked, each chunk under it, three times it in all", std::string(3 * kLimit, 'e'), false, true,
         1000},
        {"compressed, unpacking far past it", std::string(4 << 20, 'c'), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.setReply("GET", "/big",
                        sim::Reply{200, {{"Content-Type", "text/plain"}}, c.body, {}, c.chunkBytes});
        HttpHeaders headers;
        // Asking for gzip is what makes the server compress. The other cases go without it, so
        // their bodies travel at full length.
        if (c.compressed) headers.emplace_back("Accept-Encoding", "gzip");
        for (const HttpResult& result : {limited.exchange(request("GET", server.url("/big"), headers)),
                                         sendAndWait(limited, request("GET", server.url("/big"), headers))}) {
            if (!c.refused) {
                ASSERT_TRUE(result.ok()) << result.error->description();
                EXPECT_EQ(result.response->text(), c.body);
                continue;
            }
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error->domain, kNSURLErrorDomain);
            // An oversized reply is reported as an error with a code of its own; the caller gets
            // no shortened body that could be mistaken for a whole one.
            EXPECT_EQ(result.error->code, NSURLErrorDataLengthExceedsMaximum);
        }
    }
    // A reply to HEAD announces the length of a body it does not carry: nothing to refuse.
    server.setReply("HEAD", "/big",
                    sim::Reply{200, {{"Content-Type", "text/plain"}}, std::string(3 * kLimit, 'h')});
    for (const HttpResult& result : {limited.exchange(request("HEAD", server.url("/big"))),
                                     sendAndWait(limited, request("HEAD", server.url("/big")))}) {
        ASSERT_TRUE(result.ok()) << result.error->description();
        // The header announces 30,000 bytes, three times the limit, and still comes through.
        // Refusing on the announced length alone would break HEAD for large resources.
        EXPECT_EQ(result.response->header("Content-Length"), std::to_string(3 * kLimit));
        EXPECT_TRUE(result.response->body.empty());
    }
    // The default client takes what the limit of another refused.
    const HttpResult whole =
        client.exchange(request("GET", server.url("/big"), {{"Accept-Encoding", "gzip"}}));
    ASSERT_TRUE(whole.ok()) << whole.error->description();
    // This is the GET reply set in the loop's last round: replies are kept by method and path, so
    // the later one for HEAD on the same path did not replace it.
    EXPECT_EQ(whole.response->body.size(), std::size_t{4} << 20);
}

TEST_F(HttpClientTest, MalformedRequestsGiveAClearErrorAndSendNothing) {
    struct Case {
        const char* name;
        HttpRequest request;
        long code;
    };
    const std::string good = server.url("/ok");
    // Each case breaks one thing. The plain http address uses the server's real port, so it is
    // refused for its scheme and not because nobody listens there. The line break in a header
    // value matters because it would end the field and let the rest pass as a further header.
    const std::vector<Case> cases = {
        {"empty URL", request("GET", ""), NSURLErrorBadURL},
        {"no scheme", request("GET", "not a url"), NSURLErrorBadURL},
        {"no host", request("GET", "https://"), NSURLErrorBadURL},
        {"space in host", request("GET", "https://exa mple.com/"), NSURLErrorBadURL},
        {"other scheme", request("GET", "ftp://127.0.0.1/file"), NSURLErrorUnsupportedURL},
        {"plain http", request("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/ok"),
         NSURLErrorAppTransportSecurityRequiresSecureConnection},
        {"method with a space", request("GE T", good), NSURLErrorUnknown},
        {"header value with a line break", request("GET", good, {{"X-A", "1\r\nX-Injected: 2"}}),
         NSURLErrorUnknown},
        {"header name with a colon", request("GET", good, {{"X:A", "1"}}), NSURLErrorUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const HttpResult& result : {client.exchange(c.request), sendAndWait(client, c.request)}) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error->domain, kNSURLErrorDomain);
            EXPECT_EQ(result.error->code, c.code);
            EXPECT_FALSE(result.error->localizedDescription.empty());
        }
    }
    // Counted after all the cases have run both ways. The bad method and headers were aimed at the
    // working address, so they would have shown here had anything been sent.
    EXPECT_EQ(server.requestCount(), 0u);
    // A scheme is refused by name before the transport is asked.
    EXPECT_EQ(client.exchange(request("GET", "ftp://127.0.0.1/file")).error->localizedDescription,
              "The URL scheme \"ftp\" is not supported.");
}

// A failed request is logged by where it went, without what the address carries beside: user,
// password, query and fragment stay out of the line.
TEST_F(HttpClientTest, FailureLogLineLeavesTheAddressesSecretsOut) {
    const HeldPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string where = "127.0.0.1:" + std::to_string(closed.port()) + "/v2/pay";
    // User, password, query and fragment each hold a distinctive text, so that finding one of them
    // in the log points straight to the part of the address that leaked.
    const std::string url = "https://merchant:S3CRET-PASS@" + where + "?token=T0K3N-42#F7AG";
    LogCapture log;
    for (const HttpResult& result :
         {client.exchange(request("POST", url)), sendAndWait(client, request("POST", url))}) {
        ASSERT_FALSE(result.ok());
    }
    const auto lines = log.lines();
    // Exactly two lines, one for the blocking and one for the asynchronous request. This also
    // guards the search for secrets below, which would pass trivially if nothing had been logged.
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.find("POST https://" + where + " failed") != std::string::npos;
                            }),
              2);
    for (const char* secret : {"merchant", "S3CRET-PASS", "T0K3N-42", "F7AG"}) {
        EXPECT_FALSE(log.contains(secret)) << secret << " in " << log.joined();
    }
}

// A secret the request carries (listed, or in a field named as one) stays out of the failure's log line
// and error wherever it also stands in the address, as the account token in a merchant-account path.
TEST_F(HttpClientTest, AFailedRequestShowsNoneOfItsSecretsWhereverTheyStand) {
    const HeldPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(closed.port());
    // The account token stands in the path, where it has to be masked, and the key in the query,
    // which is left out as a whole. The first leaves `****` in the logged address, the second no
    // trace.
    HttpRequest listed = request("GET", base + "/v1/merchant_account/ACCT-T0KEN-5/info?key=API-K3Y-7");
    listed.secrets = {"ACCT-T0KEN-5", "API-K3Y-7"};
    const HttpRequest named = request("POST", base + "/v2/HDR-K3Y-8/BODY-T0KEN-9",
                                      {{"X-Api-Key", "HDR-K3Y-8"}, {"Content-Type", "application/json"}},
                                      R"({"account_token":"BODY-T0KEN-9"})");
    // A URL the client refuses quotes it in the error's own text.
    HttpRequest malformed = request("GET", "https://exa mple.com/v1/merchant_account/ACCT-T0KEN-5/info");
    malformed.secrets = {"ACCT-T0KEN-5"};
    LogCapture log;
    // Filled with two results per request, so indices 0 and 1 belong to `listed`, 2 and 3 to
    // `named`, and the last two to `malformed`.
    std::vector<HttpResult> results;
    for (const HttpRequest& r : {listed, named, malformed}) {
        results.push_back(client.exchange(r));
        results.push_back(sendAndWait(client, r));
    }
    EXPECT_NE(results.back().error->localizedDescription.find("merchant_account/****/info"),
              std::string::npos)
        << results.back().error->localizedDescription;
    for (const HttpResult& result : results) {
        ASSERT_FALSE(result.ok());
        // Leaves out the two results of the malformed request, whose address has another host and
        // so does not begin with `base`. The comparison is by address, which works because the
        // loop variable refers to the vector's own elements.
        if (&result != &results.back() && &result != &results[results.size() - 2]) {
            EXPECT_EQ(result.error->userInfo.value("NSErrorFailingURLStringKey", "").find(base), 0u)
                << result.error->userInfo.dump();
        }
        // The user info is searched along with the description because it holds the failing
        // address as well, and a caller may log or display either.
        const std::string shown = result.error->description() + result.error->userInfo.dump();
        for (const char* secret : {"ACCT-T0KEN-5", "API-K3Y-7", "HDR-K3Y-8", "BODY-T0KEN-9"})
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    }
    EXPECT_TRUE(log.contains("GET " + base + "/v1/merchant_account/****/info failed")) << log.joined();
    EXPECT_TRUE(log.contains("POST " + base + "/v2/****/**** failed")) << log.joined();
    for (const char* secret : {"ACCT-T0KEN-5", "API-K3Y-7", "HDR-K3Y-8", "BODY-T0KEN-9"})
        EXPECT_FALSE(log.contains(secret)) << secret << " in " << log.joined();
}

TEST_F(HttpClientTest, UnusableTrustOrIdentitySettingsGiveAClearErrorWithoutThePassphrase) {
    // A distinctive text, so that searching the errors and the log for it cannot match by chance.
    const std::string passphrase = "correct-horse-583907";
    const Bytes p12 = server.authority().issueClientPkcs12("terminal", passphrase);
    struct Case {
        const char* name;
        HttpClientConfig config;
        long code;
        std::string mentions;
    };
    std::vector<Case> cases;
    // Each case starts from a working configuration and has one part spoiled by `edit`, so the
    // error must come from that part. `mentions` is the text that should lead a reader to the
    // setting at fault.
    auto add = [&](const char* name, auto edit, long code, std::string mentions) {
        HttpClientConfig config = trusting(server);
        edit(config);
        cases.push_back({name, config, code, mentions});
    };
    // The CA text is cleared as well, so that the missing file is the configuration's sole source
    // of trust.
    add(
        "CA file missing", [](auto& c) { c.caPem.clear(), c.caFile = "/nonexistent/ca.pem"; },
        NSURLErrorSecureConnectionFailed, "/nonexistent/ca.pem");
    add(
        "CA text without a certificate", [](auto& c) { c.caPem = "-----BEGIN CERTIFICATE-----\nAAAA\n"; },
        NSURLErrorSecureConnectionFailed, "CA");
    add(
        "PKCS#12 file missing", [](auto& c) { c.clientPkcs12File = "/nonexistent/client.p12"; },
        NSURLErrorClientCertificateRequired, "/nonexistent/client.p12");
    // The PKCS#12 data is valid and the passphrase is off by one character, which sets this case
    // apart from the next, where the data itself cannot be read.
    add(
        "PKCS#12 wrong passphrase",
        [&](auto& c) { c.clientPkcs12 = p12, c.clientPkcs12Passphrase = passphrase + "x"; },
        NSURLErrorClientCertificateRequired, "passphrase");
    add(
        "PKCS#12 garbage",
        [&](auto& c) { c.clientPkcs12 = bytesOf("not pkcs12"), c.clientPkcs12Passphrase = passphrase; },
        NSURLErrorClientCertificateRequired, "PKCS#12");

    server.setReply("GET", "/ok", sim::Reply::text(200, "ok"));
    // Capturing starts before any client is built, so a passphrase logged during construction
    // would be found too.
    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bad settings do not make the constructor throw. The client exists, keeps the error, and
        // answers with it.
        HttpClient broken(c.config);
        ASSERT_TRUE(broken.configurationError().has_value());
        const Error& e = *broken.configurationError();
        EXPECT_EQ(e.code, c.code);
        EXPECT_NE(e.description().find(c.mentions), std::string::npos) << e.description();
        for (const HttpResult& result : {broken.exchange(request("GET", server.url("/ok"))),
                                         sendAndWait(broken, request("GET", server.url("/ok")))}) {
            ASSERT_FALSE(result.ok());
            // Both ways of sending return the very error that configurationError() holds, so a
            // caller who did not check beforehand still learns the cause.
            EXPECT_EQ(*result.error, e);
            EXPECT_EQ(result.error->description().find(passphrase), std::string::npos);
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(logs.contains(passphrase));
}

TEST_F(HttpClientTest, CaFromAFileWorksLikeCaText) {
    HttpClientConfig config;
    // The text setting stays empty, so a successful exchange proves that the authority was read
    // from the file.
    config.caFile = server.caFile();
    HttpClient fromFile(config);
    ASSERT_FALSE(fromFile.configurationError().has_value());
    server.setReply("GET", "/ok", sim::Reply::text(200, "ok"));
    const HttpResult result = fromFile.exchange(request("GET", server.url("/ok")));
    ASSERT_TRUE(result.ok()) << result.error->description();
    EXPECT_EQ(result.response->text(), "ok");
}

TEST(HttpClientContract, SendWithoutAnExecutorIsAProgrammingError) {
    HttpClient client;
    // A missing executor is reported at the call by an exception and not through an HttpResult:
    // without an executor there is nowhere to deliver a completion.
    EXPECT_THROW(client.send(request("GET", "https://127.0.0.1/"), nullptr, [](HttpResult) {}),
                 ProgrammingError);
}

}  // namespace
}  // namespace vplatform

namespace vplatform {
namespace {

// A peer that accepts only the fields it names sees exactly those, plus what HTTP itself needs.
TEST_F(HttpClientTest, OmittedHeadersAreNotAddedByTheTransport) {
    server.setReply("POST", "/", sim::Reply::text(200, "ok"));
    HttpRequest plain = request("POST", server.url("/"), {{"Content-Type", "text/xml"}}, "<a/>");
    HttpRequest exact = plain;
    exact.omitHeader("Accept");
    ASSERT_TRUE(client.exchange(plain).ok());
    ASSERT_TRUE(client.exchange(exact).ok());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Accept"), "*/*") << "the transport's own field, when not omitted";
    EXPECT_FALSE(seen[1].header("Accept").has_value());
    for (const auto& [name, value] : seen[1].headers) {
        SCOPED_TRACE(name);
        // These three are the caller's own Content-Type and the two fields the exchange itself
        // needs. Anything else, such as a User-Agent added by the transport, fails the test.
        const bool expected = name == "Host" || name == "Content-Type" || name == "Content-Length";
        EXPECT_TRUE(expected) << "unexpected field " << name << ": " << value;
    }
    // Fields HTTP cannot do without are refused before anything is sent.
    HttpRequest broken = plain;
    broken.omitHeader("Host");
    const HttpResult refused = client.exchange(broken);
    ASSERT_FALSE(refused.ok());
    // Still the two requests from before, so the one without a Host was turned down by the client
    // and did not reach the server.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(HttpClientTest, CookieStoreCarriesASessionAcrossClientsAndDeletesByName) {
    server.setHandler("POST", "/login", [](const sim::RecordedRequest&) {
        // Sets two cookies by two separate fields of the same name, so the headers of a reply must
        // keep duplicates. `Path=/` makes both valid for the later request to `/query`.
        return sim::Reply{200,
                          {{"Set-Cookie", "SoapSessionId=abc123; Path=/; Secure; HttpOnly"},
                           {"Set-Cookie", "Other=keep; Path=/"}},
                          "in"};
    });
    server.setReply("POST", "/query", sim::Reply::text(200, "q"));
    // The store is shared by two clients, while the third has none. The clients keep separate
    // connections, so a session that passes from one to the other must have gone through the
    // store.
    auto store = std::make_shared<HttpCookieStore>();
    HttpClientConfig config = trusting(server);
    config.cookieStore = store;
    HttpClient first(config);
    HttpClient second(config);
    HttpClient unshared(trusting(server));

    ASSERT_TRUE(first.exchange(request("POST", server.url("/login"))).ok());
    ASSERT_TRUE(second.exchange(request("POST", server.url("/query"))).ok());
    ASSERT_TRUE(unshared.exchange(request("POST", server.url("/query"))).ok());
    // Despite its name it returns name and value joined, such as "Other=keep", so a cookie with a
    // wrong value is caught too.
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& c : store->cookies()) out.insert(c.name + "=" + c.value);
        return out;
    };
    EXPECT_EQ(names(), (std::set<std::string>{"SoapSessionId=abc123", "Other=keep"}));

    store->deleteCookiesNamed("SoapSessionId");
    EXPECT_EQ(names(), (std::set<std::string>{"Other=keep"}));
    // Sent by the client that had used the session cookie a moment ago. The deletion must take
    // effect for it as well, so a client may not go on sending a copy of its own.
    ASSERT_TRUE(second.exchange(request("POST", server.url("/query"))).ok());

    // The order of the calls fixes the indices: 0 is the login, 1 the query with both cookies, 2
    // the query by the client without the store, and 3 the query after the deletion.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    const auto cookie = seen[1].header("Cookie").value_or("");
    // Searched for as part of the field, because several cookies share one `Cookie` header and
    // their order is not what is tested.
    EXPECT_NE(cookie.find("SoapSessionId=abc123"), std::string::npos) << cookie;
    EXPECT_FALSE(seen[2].header("Cookie").has_value()) << "a client without the store sends none";
    const auto after = seen[3].header("Cookie").value_or("");
    EXPECT_EQ(after.find("SoapSessionId"), std::string::npos) << after;
    EXPECT_NE(after.find("Other=keep"), std::string::npos) << after;
}

}  // namespace
}  // namespace vplatform
