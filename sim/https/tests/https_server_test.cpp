/*
 * Runs HttpsServer against a real HTTPS client over loopback. The fixture starts one server per
 * test and gives its client that server's CA. The tests script replies, send requests through the
 * client, then check the answers or what the server recorded and counted. Scripts, records and the
 * handshake count belong to the server object, so nothing carries over from one test to the next.
 * The last test leaves the fixture aside, because it needs to end the server's life itself.
 */
#include "sim/https/https_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/net/http_client.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using vplatform::HttpClient;
using vplatform::HttpRequest;
using vplatform::HttpResult;

class HttpsServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Needs a started server, since the URL holds its port. The time-out makes a server that never
    // answers fail the test instead of hanging it.
    HttpResult call(const std::string& method, const std::string& target, std::string body = {}) {
        HttpRequest r;
        r.method = method;
        r.url = server.url(target);
        r.body = vplatform::bytesOf(body);
        r.timeout = 10s;
        return client.exchange(r);
    }
    // Folds a transport failure into the same pair: status -1, which no HTTP answer can have, with
    // the error's text as body. A failed comparison then prints the reason.
    std::pair<long, std::string> reply(const std::string& method, const std::string& target,
                                       std::string body = {}) {
        const HttpResult r = call(method, target, std::move(body));
        if (!r.ok()) return {-1, r.error->description()};
        return {r.response->status, r.response->text()};
    }

    // Works before start(), as the fixture builds its client before SetUp runs. It takes the
    // server as an argument so that a test can also make a second client.
    static vplatform::HttpClientConfig trusting(const HttpsServer& s) {
        vplatform::HttpClientConfig config;
        config.caPem = s.caPem();
        return config;
    }

    // Must stay above the client, whose initializer reads this server's CA. Destruction runs the
    // other way, so the client goes first.
    HttpsServer server;
    HttpClient client{trusting(server)};
};

TEST_F(HttpsServerTest, OneShotRepliesComeFirstInOrderThenTheStandingReply) {
    // Set before the queued replies, yet served after them: the order of scripting does not
    // decide, the queue does. Each queued reply is used up by one request (503, then 502), while
    // the standing one repeats.
    server.setReply("POST", "/operation.cex", Reply::text(200, "standing"));
    server.pushReply("POST", "/operation.cex", Reply::text(503, "first"));
    server.pushReply("POST", "/operation.cex", Reply::text(502, "second"));
    EXPECT_EQ(reply("POST", "/operation.cex"), (std::pair<long, std::string>{503, "first"}));
    EXPECT_EQ(reply("POST", "/operation.cex"), (std::pair<long, std::string>{502, "second"}));
    EXPECT_EQ(reply("POST", "/operation.cex"), (std::pair<long, std::string>{200, "standing"}));
    EXPECT_EQ(reply("POST", "/operation.cex"), (std::pair<long, std::string>{200, "standing"}));
}

TEST_F(HttpsServerTest, RoutesMatchMethodAndPathThenFallbackThen404) {
    server.setReply("GET", "/a", Reply::text(200, "get a"));
    server.setHandler("POST", "/a",
                      [](const RecordedRequest& r) { return Reply::text(200, "post a:" + r.body); });
    // The query takes no part in matching: "/a?x=1" finds the route "/a".
    EXPECT_EQ(reply("GET", "/a?x=1"), (std::pair<long, std::string>{200, "get a"}));
    EXPECT_EQ(reply("POST", "/a", "hi"), (std::pair<long, std::string>{200, "post a:hi"}));
    // "/a" has routes for GET and POST only, so the same path with another method finds none.
    EXPECT_EQ(reply("PUT", "/a").first, 404);
    EXPECT_EQ(reply("GET", "/b").first, 404);

    server.setFallback(
        [](const RecordedRequest& r) { return Reply::text(299, "fallback " + r.method + " " + r.path); });
    // The fallback takes the request that got 404 above, while "/a" keeps its own reply.
    EXPECT_EQ(reply("GET", "/b"), (std::pair<long, std::string>{299, "fallback GET /b"}));
    EXPECT_EQ(reply("GET", "/a"), (std::pair<long, std::string>{200, "get a"}));

    server.setHandler("GET", "/boom",
                      [](const RecordedRequest&) -> Reply { throw std::runtime_error("bad state"); });
    // An exception in a handler must not end the serving thread: the client gets 500 with the
    // exception's text in the body.
    const auto boom = reply("GET", "/boom");
    EXPECT_EQ(boom.first, 500);
    EXPECT_NE(boom.second.find("bad state"), std::string::npos);

    // Clears the fallback along with the routes; had it stayed, this request would get 299.
    server.clearScripts();
    EXPECT_EQ(reply("GET", "/a").first, 404);
}

TEST_F(HttpsServerTest, RecordsEveryRequestAsReceived) {
    HttpRequest r;
    r.method = "POST";
    r.url = server.url("/v2/transactions/store?gateway=vd&x=a%20b");
    r.headers = {{"X-Authorization", "tok"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = vplatform::bytesOf("data=1");
    ASSERT_TRUE(client.exchange(r).ok());
    // No method is set here; the check below relies on GET being the request's default.
    HttpRequest get;
    get.url = server.url("/v2/gateways");
    ASSERT_TRUE(client.exchange(get).ok());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v2/transactions/store");
    // Still "%20": the query is kept raw, while the path is stored without it.
    EXPECT_EQ(seen[0].query, "gateway=vd&x=a%20b");
    EXPECT_EQ(seen[0].target, "/v2/transactions/store?gateway=vd&x=a%20b");
    // Sent as "X-Authorization", so the lookup has to ignore case.
    EXPECT_EQ(seen[0].header("x-authorization"), "tok");
    EXPECT_EQ(seen[0].body, "data=1");
    // The client sent no such header; the record must not gain entries of the server's making.
    EXPECT_FALSE(seen[0].header("REMOTE_ADDR").has_value());
    EXPECT_TRUE(seen[0].clientCertificateSubject.empty());
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].path, "/v2/gateways");
    EXPECT_TRUE(seen[1].query.empty());

    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0u);
    // The two cleared requests no longer count, so the wait has to run out.
    EXPECT_FALSE(server.waitForRequests(1, 1ms));
}

TEST_F(HttpsServerTest, StopCutsADelayedReplyShortAndIsIdempotent) {
    server.setReply("GET", "/slow", Reply{200, {}, "late", 60s});
    std::promise<HttpResult> promise;
    auto future = promise.get_future();
    HttpRequest r;
    r.url = server.url("/slow");
    // As long as the reply's delay, so neither can end the call within the 20 seconds allowed
    // below; only stop() can.
    r.timeout = 60s;
    // exchange() blocks until the call ends, so it needs a thread of its own while the test stops
    // the server.
    std::thread caller([&] { promise.set_value(client.exchange(r)); });
    // Stopping earlier could beat the request to the server, and no held reply would be tested.
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    server.stop();
    server.stop();
    // The held reply is released at once instead of after its minute.
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    caller.join();
}

// A client's kept connection serves its later requests with no new handshake; each other connection
// takes one of its own. Stopping does not wait for the kept connections' long idle time-out.
TEST_F(HttpsServerTest, KeepsConnectionsAndCountsHandshakesAndStopsPromptlyWithThemOpen) {
    server.setReply("GET", "/a", Reply::text(200, "a"));
    EXPECT_EQ(server.handshakeCount(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(reply("GET", "/a").first, 200);
    EXPECT_EQ(server.handshakeCount(), 1u);
    const auto seen = server.requests();
    // An equal client port shows that the first and last requests shared a connection.
    EXPECT_EQ(seen.front().clientPort, seen.back().clientPort);

    HttpClient other{trusting(server)};
    HttpRequest r;
    r.url = server.url("/a");
    ASSERT_TRUE(other.exchange(r).ok());
    EXPECT_EQ(server.handshakeCount(), 2u);

    // Both connections are idle and open now.
    const auto before = std::chrono::steady_clock::now();
    server.stop();
    // Far below the default idle time-out of 75 seconds, so waiting for the connections to expire
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(HttpsServerFiles, CaFileHoldsTheCaAndIsRemovedWithTheServer) {
    std::string path;
    {
        // Never started: the CA and its file do not depend on start(). The inner scope destroys
        // the server while the path lives on for the last check.
        HttpsServer server;
        path = server.caFile();
        ASSERT_FALSE(path.empty());
        // A second call returns the same file instead of writing another.
        EXPECT_EQ(server.caFile(), path);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), server.caPem());
        EXPECT_NE(server.caPem().find("BEGIN CERTIFICATE"), std::string::npos);
    }
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
}  // namespace sim
