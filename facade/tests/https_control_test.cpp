/*
 * Drives HTTPSControl against a simulated HTTPS server and checks both ends: the request the
 * server saw, and the body or error handed to a delegate. A test sets the server's reply, makes a
 * control, sends, and pumps the main queue until the delegate has been called. Completions arrive
 * on that queue, so a test that did not pump would see none. The server address, trusted authority
 * and client certificate passphrase come from MakerServerSettings, which the whole process shares,
 * so they must be set before the request is sent. Two tests further down call the error mapping
 * and the encoders directly, with no server.
 */
#include "facade/https_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "facade/global.h"
#include "facade/maker_server_settings.h"
#include "facade/tests/test_support.h"
#include "platform/core/bounded_json.h"
#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/net/http_error.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/real_time_wait.h"

namespace vendamo {
namespace {

using testing::MakerFixture;
using testing::pumpUntil;
using vplatform::Error;

// Records the one completion of a request.
struct RecordingDelegate : HTTPSDelgate {
    // Only the latest body and error are kept, but the count rises with each call, so a request
    // completed twice shows as 2. No lock is needed: the completion runs on the main queue, which
    // the test itself pumps.
    void HttpOpteraionCompleteWithError(const std::optional<std::string>& b,
                                        const std::optional<Error>& e) override {
        ++calls;
        body = b;
        error = e;
    }
    int calls = 0;
    std::optional<std::string> body;
    std::optional<Error> error;
};

// One recorder serves one request: a test that sends again puts a new one in `delegate` first.
class HttpsControlTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(maker.started); }

    // Hands over whichever recorder `delegate` holds at the time of the call, so a new one must be
    // in place before this runs. The fixed token is what the header check below expects.
    std::shared_ptr<HTTPSControl> control(std::string server = "") {
        return HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", std::move(server), "tok-1", delegate);
    }
    // Looks for any call so far, so with a recorder that has already been used it would be
    // satisfied at once by the earlier reply.
    bool waitForReply() {
        return pumpUntil([&] { return delegate->calls > 0; });
    }

    // Must stay declared before `https`, which is a reference into it and is bound while the
    // members are constructed in order.
    MakerFixture maker;
    sim::HttpsServer& https = maker.server.https();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// The third argument is the token. The fixture's helper passes a non-empty one, which is why other
// tests use its result without a null check.
TEST_F(HttpsControlTest, EmptyTokenMakesNoRequestObject) {
    EXPECT_EQ(HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", "", delegate), nullptr);
}

TEST_F(HttpsControlTest, AddressesHeadersAndBodies) {
    https.setReply("GET", "/v2/gateways", sim::Reply::json(200, "{}"));
    https.setReply("GET", "/custom/v2/gateways", sim::Reply::json(200, "{}"));
    https.setReply("POST", "/v2/transactions/store", sim::Reply::text(200, "stored"));
    https.setReply("POST", "/exact/place", sim::Reply::text(200, "posted"));

    // `body` is what the server should receive, and is empty for a GET.
    struct Case {
        std::function<void(HTTPSControl&)> send;
        std::string server;
        std::string method, path, body;
    };
    // The server text plays two parts. For a GET it is a base that the fixed path is added to:
    // "/custom" gives "/custom/v2/gateways". For a POST it is the whole address: "/exact/place" is
    // used as it stands. Empty means the address from the settings, and postrequestWithServer
    // takes its address from the call instead.
    const Case cases[] = {
        {[](HTTPSControl& c) { c.GETREquest(); }, "", "GET", "/v2/gateways", ""},
        {[](HTTPSControl& c) { c.GETREquest(); }, maker.server.baseUrl() + "/custom", "GET",
         "/custom/v2/gateways", ""},
        {[](HTTPSControl& c) { c.postrequest("a=1"); }, "", "POST", "/v2/transactions/store", "a=1"},
        {[](HTTPSControl& c) { c.postrequest("caf\xC3\xA9"); }, maker.server.baseUrl() + "/exact/place",
         "POST", "/exact/place", "caf\xC3\xA9"},
        {[&](HTTPSControl& c) { c.postrequestWithServer("x=y", maker.server.baseUrl() + "/exact/place"); },
         "", "POST", "/exact/place", "x=y"},
    };
    for (const auto& c : cases) {
        // Forgets the previous case's request, so that the count of one below belongs to this case
        // alone.
        https.clearRequests();
        delegate = std::make_shared<RecordingDelegate>();
        auto request = control(c.server);
        ASSERT_TRUE(request);
        c.send(*request);
        ASSERT_TRUE(waitForReply()) << c.path;
        EXPECT_EQ(delegate->calls, 1);
        EXPECT_FALSE(delegate->error);
        const auto seen = https.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].path, c.path);
        EXPECT_EQ(seen[0].header("X-Authorization"), "tok-1");
        EXPECT_EQ(seen[0].body, c.body);
        if (c.method == "POST") {
            EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
            // The length counts bytes, not characters: "caf\xC3\xA9" is four characters but five
            // bytes, so the header must say 5.
            EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(c.body.size())) << c.body;
        }
    }
}

// An HTTP status of 500 still reaches the delegate as a body with no error; errors are for
// requests that got no usable reply.
TEST_F(HttpsControlTest, ErrorStatusIsAReplyAndUndecodableBodyIsNone) {
    https.pushReply("GET", "/v2/gateways", sim::Reply::text(500, "broken"));
    control()->GETREquest();
    ASSERT_TRUE(waitForReply());
    EXPECT_EQ(delegate->body, "broken");
    EXPECT_FALSE(delegate->error);

    delegate = std::make_shared<RecordingDelegate>();
    // The byte 0xFF never occurs in UTF-8, so this body cannot be decoded. The delegate then gets
    // neither body nor error, a case its implementers have to handle.
    https.pushReply("GET", "/v2/gateways", sim::Reply::text(200, "\xff\xfe"));
    control()->GETREquest();
    ASSERT_TRUE(waitForReply());
    EXPECT_FALSE(delegate->body);
    EXPECT_FALSE(delegate->error);
}

// A reply is logged as its JSON reads, not as its text is written: secrets behind escapes in their
// names or values, or under a name with a blank in it, are masked all the same. The delegate still
// gets the reply as it came.
TEST_F(HttpsControlTest, LoggedReplyIsMaskedAsItsJsonReads) {
    const std::string body =
        R"({"gateway":"pavora","Card Number":"SECRET-CN-1","p\u0061sskey":"SECRET-PK-2",)"
        R"("pan":"\u0034\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031"})";
    vplatform::LogCapture log;
    https.pushReply("GET", "/v2/gateways", sim::Reply::json(200, body));
    control()->GETREquest();
    ASSERT_TRUE(waitForReply());
    EXPECT_EQ(delegate->body, body);
    // Shows that the reply was logged at all; with an empty log the checks for absent text below
    // would pass without proving anything.
    EXPECT_TRUE(log.contains("pavora")) << log.joined();
    // The last entry is the number in its escaped spelling, which must not appear in the log any
    // more than the decoded digits may.
    for (const char* secret : {"SECRET-CN-1", "SECRET-PK-2", "4111111111111111", "\\u0034\\u0031\\u0031"}) {
        EXPECT_FALSE(log.contains(secret)) << secret << " in " << log.joined();
    }
}

TEST_F(HttpsControlTest, ReplyNestedPastTheBoundIsATransportParseError) {
    // Builds nested empty arrays: 3 levels give "[[[]]]".
    auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The first two sit on either side of the bound: exactly kMaxJsonDepth levels pass, one more
    // is refused. The third is never closed, so it is refused however deep the bound lies.
    const std::pair<std::string, bool> replies[] = {
        {arrays(vplatform::kMaxJsonDepth), false},
        {arrays(vplatform::kMaxJsonDepth + 1), true},
        {std::string(200'000, '{'), true},
    };
    for (const auto& [body, refused] : replies) {
        // Names a failing case by its length, as the bodies are too long and too alike to print.
        SCOPED_TRACE(body.size());
        delegate = std::make_shared<RecordingDelegate>();
        vplatform::LogCapture log;
        https.pushReply("GET", "/v2/gateways", sim::Reply::json(200, body));
        control()->GETREquest();
        ASSERT_TRUE(waitForReply());
        if (!refused) {
            EXPECT_EQ(delegate->body, body);
            EXPECT_FALSE(delegate->error);
            continue;
        }
        EXPECT_FALSE(delegate->body);
        ASSERT_TRUE(delegate->error);
        EXPECT_EQ(delegate->error->domain, vplatform::kNSURLErrorDomain);
        EXPECT_EQ(delegate->error->code, kMakerServerTransportError);
        // The code is the general transport one, so the description is what tells a reply that
        // could not be parsed from other failures.
        EXPECT_EQ(delegate->error->localizedDescription,
                  vplatform::urlError(vplatform::NSURLErrorCannotParseResponse).localizedDescription);
        // A refused body must not be copied into the log either.
        EXPECT_FALSE(log.contains("[[[[") || log.contains("{{{{"));
    }
}

TEST_F(HttpsControlTest, UntrustedServerIsRefused) {
    MakerServerSettings settings = MakerServerSettings::current();
    // The file is cleared so that the other authority below is the only one configured. The
    // address stays, so the request still goes to the running server.
    settings.caFile.clear();
    settings.caPem = sim::CertificateAuthority("Some Other CA").certificatePem();
    MakerServerSettings::set(settings);
    https.setReply("GET", "/v2/gateways", sim::Reply::json(200, "{}"));
    control()->GETREquest();
    ASSERT_TRUE(waitForReply());
    EXPECT_FALSE(delegate->body);
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->domain, vplatform::kNSURLErrorDomain);
    EXPECT_EQ(delegate->error->code, kMakerServerTransportError);
    // The certificate is refused during the handshake, before the request and its token header are
    // sent.
    EXPECT_EQ(https.requestCount(), 0u);
}

TEST_F(HttpsControlTest, ServerDownIsATransportError) {
    const std::string base = maker.server.baseUrl();
    const auto refusing = vplatform::testing::HeldPort::beside(maker.server.https().port());
    maker.server.stop();
    control()->GETMethod(base + "/v2/gateways");
    ASSERT_TRUE(waitForReply());
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->domain, vplatform::kNSURLErrorDomain);
    EXPECT_EQ(delegate->error->code, kMakerServerTransportError);
}

// Callers send from their own threads; replies and failures alike are handed over on the main queue.
TEST_F(HttpsControlTest, RequestsSentFromAnyThreadCompleteOnTheMainQueue) {
    // The counters are atomic because a completion delivered on a wrong thread, the very case
    // looked for, could run beside the main one.
    struct ThreadRecorder : HTTPSDelgate {
        void HttpOpteraionCompleteWithError(const std::optional<std::string>& b,
                                            const std::optional<Error>& e) override {
            (vplatform::MainQueue::shared()->isMainThread() ? onMain : elsewhere)++;
            (b ? replies : failures)++;
            if (e) {
                EXPECT_FALSE(b);
            }
        }
        std::atomic<int> onMain{0}, elsewhere{0}, replies{0}, failures{0};
    };
    https.setReply("GET", "/v2/gateways", sim::Reply::json(200, "{}"));
    https.setReply("POST", "/v2/transactions/store", sim::Reply::text(200, "stored"));
    auto recorder = std::make_shared<ThreadRecorder>();
    const vplatform::testing::HeldPort refusing;
    std::thread sender([&] {
        // Each control made here is a temporary that the caller drops at the end of the statement,
        // so a request in flight has to keep alive what its completion needs.
        auto make = [&] {
            return HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", "tok-1", recorder);
        };
        make()->GETREquest();
        make()->postrequest("a=1");
        make()->GETMethod(refusing.url() + "/v2/gateways");
    });
    // Joined before any pumping, so a send that waited for the main queue would hang here.
    sender.join();
    // Adds both counters, so a completion on the wrong thread ends the wait and is then reported
    // by the checks below.
    ASSERT_TRUE(pumpUntil([&] { return recorder->onMain + recorder->elsewhere == 3; }));
    EXPECT_EQ(recorder->onMain, 3);
    EXPECT_EQ(recorder->elsewhere, 0);
    EXPECT_EQ(recorder->replies, 2);
    EXPECT_EQ(recorder->failures, 1);
}

// A reply handed to a main queue that was let go never runs: the control and its delegate go with the
// dropped completion instead of holding each other (LeakSanitizer's report of a request still in flight
// when a test or the process ended).
TEST_F(HttpsControlTest, AControlWhoseReplyIsNeverDeliveredGoesWithItsDelegate) {
    // The delay leaves time to drop the control, the delegate and the queue before the reply
    // comes.
    https.setReply("GET", "/v2/gateways", sim::Reply{200, {}, "{}", std::chrono::milliseconds(100)});
    std::weak_ptr<HTTPSControl> sent;
    const std::weak_ptr<RecordingDelegate> heard = delegate;
    {
        const auto c = control();
        sent = c;
        c->GETREquest();
    }
    // The fixture's own reference has to go too, or `heard` could not expire.
    delegate.reset();
    vplatform::MainQueue::resetForTesting();  // the queue the reply goes to: its work never runs
    ASSERT_TRUE(https.waitForRequests(1, std::chrono::seconds(10)));
    EXPECT_TRUE(vplatform::testing::realTimeWaitUntil([&] { return sent.expired() && heard.expired(); }));
}

// The settings, and the client made from them, are read from any thread while the app changes them:
// each reader gets a whole settings value and a client. The readers take no lock but the settings',
// so ThreadSanitizer sees a read left unguarded.
TEST_F(HttpsControlTest, SettingsAndTheirClientAreReadSafelyWhileChanged) {
    const MakerServerSettings original = MakerServerSettings::current();
    MakerServerSettings other = original;
    other.baseUrl = "https://127.0.0.1:1";
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            const MakerServerSettings now = MakerServerSettings::current();
            if (now.baseUrl != original.baseUrl && now.baseUrl != other.baseUrl) ++wrong;
        }
    });
    std::thread clients([&] {
        for (int i = 0; i < 20; ++i)
            if (!makerServerClient()) ++wrong;
    });
    // Even rounds set `other`, odd ones `original`. A reader may see either address, but a mixture
    // of the two counts as wrong.
    for (int i = 0; i < 20; ++i) MakerServerSettings::set(i % 2 ? original : other);
    reader.join();
    clients.join();
    MakerServerSettings::set(original);
    EXPECT_EQ(wrong.load(), 0);
}

// Being offline keeps a code of its own while the other failures listed share one. Only the code
// changes: domain and userInfo come through, so the detail of the cause is not lost.
TEST(HttpsControlErrors, TransportCodesMapToTheClientsCodes) {
    const std::pair<long, long> cases[] = {
        {vplatform::NSURLErrorNotConnectedToInternet, kMakerServerOffline},
        {vplatform::NSURLErrorCannotConnectToHost, kMakerServerTransportError},
        {vplatform::NSURLErrorTimedOut, kMakerServerTransportError},
        {vplatform::NSURLErrorServerCertificateUntrusted, kMakerServerTransportError},
    };
    for (const auto& [transport, expected] : cases) {
        const Error source = vplatform::urlError(transport, "detail", "https://h/p");
        const Error mapped = HTTPSControl::completionError(source);
        EXPECT_EQ(mapped.code, expected) << transport;
        EXPECT_EQ(mapped.domain, source.domain);
        EXPECT_EQ(mapped.userInfo, source.userInfo);
    }
}

// A slash inside a value becomes %2F, so it cannot split the path. A segment of one or two dots
// would read as a step within the path and is encoded, while three dots are an ordinary name. In
// form values a blank becomes "+", so a real plus has to become %2B.
TEST(HttpsControlEncoding, PathSegmentsAndFormValuesAreEncoded) {
    EXPECT_EQ(HTTPSControl::encodePathSegment("AB/12 x?#%"), "AB%2F12%20x%3F%23%25");
    EXPECT_EQ(HTTPSControl::encodePathSegment("Ref-1._~"), "Ref-1._~");
    EXPECT_EQ(HTTPSControl::encodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(HTTPSControl::encodePathSegment("."), "%2E");
    EXPECT_EQ(HTTPSControl::encodePathSegment("..."), "...");
    EXPECT_EQ(HTTPSControl::encodeFormValue("a b&c=d+e%"), "a+b%26c%3Dd%2Be%25");
    EXPECT_EQ(HTTPSControl::encodeFormValue("{\"k\":\"\xC3\xA9\"}"), "%7B%22k%22%3A%22%C3%A9%22%7D");
}

// A server that wants the client certificate from the bundle.
class ClientCertificateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        server.setReply("GET", "/v2/gateways", sim::Reply::json(200, "{}"));
        const std::string p12 = server.clientPkcs12File("merchant-device", "583907");
        std::ifstream in(p12, std::ios::binary);
        paths.addBundleResource("client.p12", std::string((std::istreambuf_iterator<char>(in)), {}));
        // Starts from default settings and leaves the passphrase alone, so the PKCS#12 file above
        // must be made with the default one.
        MakerServerSettings settings;
        settings.baseUrl = server.baseUrl();
        settings.caPem = server.caPem();
        MakerServerSettings::set(settings);
    }
    // The settings outlive the test, so they are put back for whichever test runs next.
    void TearDown() override { MakerServerSettings::resetForTesting(); }

    // Returns nothing on success. The wait uses EXPECT because ASSERT can only be used in a
    // function that returns void.
    std::optional<Error> fetch() {
        auto delegate = std::make_shared<RecordingDelegate>();
        HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", "tok", delegate)->GETREquest();
        EXPECT_TRUE(pumpUntil([&] { return delegate->calls > 0; }));
        return delegate->error;
    }

    vplatform::ScopedTestPaths paths;
    sim::HttpsServer server{sim::HttpsServerOptions{.requireClientCertificate = true}};
};

TEST_F(ClientCertificateTest, BundleCertificateOpensWithTheDefaultPassphrase) {
    EXPECT_FALSE(fetch());
    ASSERT_EQ(server.requestCount(), 1u);
    // The subject the server saw proves that the certificate from the bundle was presented.
    EXPECT_EQ(server.requests()[0].clientCertificateSubject, "merchant-device");
}

TEST_F(ClientCertificateTest, WrongPassphraseIsLoggedWithoutThePassphrase) {
    // Changes a copy of the current settings, so the passphrase is the only difference from the
    // test that succeeds.
    MakerServerSettings settings = MakerServerSettings::current();
    settings.clientCertificatePassphrase = "not-the-one";
    MakerServerSettings::set(settings);
    Global::sharedGlobal().setLogMode(true);
    vplatform::LogCapture log;
    const auto error = fetch();
    // Turned off before the assertions, since a fatal one would return and leave the shared log
    // mode on.
    Global::sharedGlobal().setLogMode(false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kMakerServerTransportError);
    // Matched letter for letter against the logged text, so the two have to change together.
    EXPECT_TRUE(log.contains("clinet.p12 error!"));
    EXPECT_FALSE(log.contains("not-the-one"));
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace vendamo
