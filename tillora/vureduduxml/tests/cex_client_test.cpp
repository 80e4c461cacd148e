/*
 * Exercises the client against a simulated HTTPS gateway, plus a few checks of static functions
 * that need no gateway. A test scripts the gateway's replies, runs processRequest and then
 * compares the error or response with what the gateway recorded: requests, messages and
 * operations. The options and gateway settings are static, so the fixture sets them before a test
 * and resets them afterwards. The timeout cases depend on scripted delays being longer than the
 * waits that reliability() sets.
 */
#include "tillora/vureduduxml/cex_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/core/tests/held_port.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

using namespace vendamo;
using sim::VureDuduGateway;
using namespace std::chrono_literals;

namespace {

// A scripted reply with the fields `set` changes.
template <class T, class Set>
T with(Set set) {
    // The default answer is an approval with result 0, so a case that sets only the status sends
    // an approving document under that status.
    T value;
    set(value);
    return value;
}
using Answer = sim::VureDuduAnswer;
using TokenReply = sim::VureDuduTokenReply;
using NotificationReply = sim::VureDuduNotificationReply;

// A missing key or a non-string value gives a marker rather than an empty text, so the tables can
// also expect a key to be absent.
std::string text(const vplatform::Error& e, std::string_view key) {
    const auto it = e.userInfo.find(std::string(key));
    return it != e.userInfo.end() && it->is_string() ? it->get<std::string>() : std::string("<none>");
}

// A request document as another system would write it: the client reads what it needs from it.
std::string document(const std::string& type, const std::string& reference = "") {
    // An empty reference leaves its element out altogether. The header checks below expect this
    // terminal number back, and the message type carries an attribute, so the client has to read
    // the type from a tag that isn't bare.
    return "<?xml version='1.0' encoding='utf-8' standalone='yes'?><Request type='VureDuduXML' "
           "version='1.5.0'>"
           "<TransactionDetails><MessageType autoconfirm='true'>" +
           type + "</MessageType>" +
           (reference.empty() ? "" : "<VureDuduReference>" + reference + "</VureDuduReference>") +
           "<Amount>1250</Amount></TransactionDetails><TerminalDetails><TerminalID>22000001</TerminalID>"
           "</TerminalDetails></Request>";
}

class CEXClientTest : public ::testing::Test {
  protected:
    // The client takes the simulated gateway's certificate authority from the settings. Options
    // are reset here too, so a test starts from the defaults even if one without the fixture
    // changed them.
    void SetUp() override {
        ASSERT_TRUE(gateway_.start());
        VureDuduGatewaySettings settings;
        settings.caPem = gateway_.caPem();
        VureDuduGatewaySettings::set(settings);
        CEXClient::resetConfigOptionsForTesting();
    }
    // Runs after a failed assertion as well, so changed options don't leak into the next test.
    void TearDown() override {
        CEXClient::resetConfigOptionsForTesting();
        VureDuduGatewaySettings::resetForTesting();
    }

    // Reliability mode with waits of one second, so that a gateway that holds back its answer for two
    // seconds is given up on.
    static void reliability(bool polled = false) {
        // The setter returns an error or nothing, so ASSERT_FALSE means the value was accepted. A
        // failed assertion leaves only this helper, not the calling test, though the test is still
        // marked as failed.
        ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsReliablityMode, true));
        ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsTransferMode, polled));
        ASSERT_FALSE(
            CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsTransferModePullIntervalTimeout, 1000));
        ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationHeadTimeout, 1000));
        ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationPostTimeout, 1000));
    }

    // The default of 30000 ms is far above the scripted delays, so a timeout in these tests comes
    // from the options and not from the server entry.
    CEXClient client(std::int64_t timeoutMs = 30000) {
        CEXClient c;
        c.addServerUrl(gateway_.requestUrl(), timeoutMs);
        return c;
    }

    std::vector<std::string> routes() {
        std::vector<std::string> out;
        for (const auto& r : gateway_.https().requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    // GoogleTest makes a new fixture object for each test, so the gateway's records start empty
    // and counts can be exact.
    VureDuduGateway gateway_;
};

}  // namespace

// The path is found by its place in the address, not by its text: in the fifth case the query
// holds /a/b as well and stays as it was. Where a query directly follows the host, the new path
// goes in between. Text without a scheme comes back unchanged.
TEST(CEXClientOperationAddress, OnlyThePathIsReplaced) {
    const struct {
        std::string server;
        std::string path;
        std::string expected;
    } cases[] = {
        {"https://h/", "/operation.cex", "https://h/operation.cex"},
        {"https://gw.x/gw", "/operation.cex", "https://gw.x/operation.cex"},
        {"https://127.0.0.1:8443/gw/generic.cex", "/operation.cex", "https://127.0.0.1:8443/operation.cex"},
        {"https://h", "/operation.cex", "https://h/operation.cex"},
        {"https://user@h:44/a/b?x=/a/b#c", "/op", "https://user@h:44/op?x=/a/b#c"},
        {"https://h?x=1", "/op", "https://h/op?x=1"},
        {"no scheme here", "/op", "no scheme here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(CEXClient::operationAddressForServerUrl(c.server, c.path), c.expected);
    }
}

TEST(CEXClientOptions, UnknownKeysAndValuesOfTheWrongKindLeaveTheTable) {
    // This test has no fixture, so it resets the static options itself, before and after.
    CEXClient::resetConfigOptionsForTesting();
    const auto invalid = CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsReliablityMode, "true");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->code, 3);
    EXPECT_EQ(invalid->localizedDescription, "Invalid Value");
    EXPECT_EQ(std::get<vplatform::Value>(CEXClient::getConfigOption(VureDuduXmlConfigOptionsReliablityMode)),
              false);
    EXPECT_TRUE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationPath, 5));
    EXPECT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationPath, "/op"));

    const auto unknown = CEXClient::getConfigOption("no.such.option");
    ASSERT_TRUE(std::holds_alternative<vplatform::Error>(unknown));
    EXPECT_EQ(std::get<vplatform::Error>(unknown).code, 3);
    EXPECT_EQ(std::get<vplatform::Error>(unknown).localizedDescription, "Unknown Option");
    EXPECT_EQ(CEXClient::setConfigOptionValue("no.such.option", 1)->localizedDescription, "Unknown Option");
    // Setting an unknown key must not add it, so the table keeps its six entries.
    EXPECT_EQ(CEXClient::configOptions().size(), 6u);
    CEXClient::resetConfigOptionsForTesting();
}

TEST(CEXClientReliabilityTypes, MaskOfTheReliabilityRequestTypes) {
    std::vector<int> reliable;
    // Going from 0 to 16 takes in a value on each side of the expected ones; comparing whole lists
    // catches a type wrongly added as well as one missing.
    for (int t = 0; t <= 16; ++t)
        if (CEXClient::isKevlarMessageType(static_cast<CEXRequestType>(t))) reliable.push_back(t);
    EXPECT_EQ(reliable, (std::vector<int>{1, 2, 4, 5, 6, 8, 9, 11, 12, 13, 15}));
}

TEST_F(CEXClientTest, PlainExchangeTriesServersInOrderUntilOneAnswers) {
    VureDuduGateway second;
    ASSERT_TRUE(second.start());
    // The first server fails with status 500; the second is trusted through the same settings.
    gateway_.pushAnswer(with<Answer>([](auto& a) { a.status = 500; }));
    VureDuduGatewaySettings settings;
    // A new settings object replaces the old one, so the first gateway's authority has to be
    // joined in again for the client to accept both servers.
    settings.caPem = gateway_.caPem() + second.caPem();
    VureDuduGatewaySettings::set(settings);

    CEXClient c = client();
    c.addServerUrl(second.requestUrl(), 30000);
    EXPECT_FALSE(c.processRequest(document("Auth")));
    ASSERT_TRUE(c.response());
    EXPECT_EQ(c.response()->resultCode(), CEXResultCodeCode0);
    EXPECT_EQ(gateway_.messages().size(), 1u);
    EXPECT_EQ(second.messages().size(), 1u);
    EXPECT_EQ(c.getKevlarState(), CEXKevlarStateIdle);

    // The first answers: the second is never contacted.
    EXPECT_FALSE(c.processRequest(document("Auth")));
    // The single scripted failure is used up, so the same client starts again at the first server
    // and stops there: its count goes from 1 to 2, the other's stays at 1.
    EXPECT_EQ(gateway_.messages().size(), 2u);
    EXPECT_EQ(second.messages().size(), 1u);
    const auto sent = gateway_.https().requests().back();
    EXPECT_EQ(sent.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(sent.header("VureDuduV2-TerminalID"), "22000001");
    EXPECT_FALSE(sent.header("VureDuduV2-OperationToken"));
}

// Two kinds of failure are told apart. Under status 200, a body that can't be read as a known
// result gives code 2. The other statuses tested give code 0 and put the status in the error's
// details, whatever the body says.
TEST_F(CEXClientTest, BadAnswersAreErrorsNeverRaised) {
    const struct {
        const char* name;
        sim::VureDuduAnswer answer;
        long code;
        std::string message;
        int status;
    } cases[] = {
        {"garbage", with<Answer>([](auto& a) { a.rawBody = "\x01\x02 not xml"; }), 2, "XML Parsing Error", 0},
        {"html", with<Answer>([](auto& a) { a.rawBody = "<html><body><h1>Bad gateway</h1></html>"; }), 2,
         "XML Parsing Error", 0},
        {"unknown code", with<Answer>([](auto& a) {
             // Well-formed XML, but 7 isn't a result the client knows, so it's refused like
             // garbage instead of being taken as some outcome.
             a.rawBody = "<Response><Result><LocalResult>7</LocalResult></Result></Response>";
         }),
         2, "XML Parsing Error", 0},
        {"http error", with<Answer>([](auto& a) {
             a.rawBody = "<html>oops</html>";
             a.status = 502;
         }),
         0, "Unexpected HTTP Response", 502},
        // An approving document under any status but 200 is still not an answer.
        {"approval sent as created", with<Answer>([](auto& a) { a.status = 201; }), 0,
         "Unexpected HTTP Response", 201},
        {"approval sent as partial", with<Answer>([](auto& a) { a.status = 206; }), 0,
         "Unexpected HTTP Response", 206},
        {"approval sent with a redirect", with<Answer>([](auto& a) { a.status = 302; }), 0,
         "Unexpected HTTP Response", 302},
        {"approval sent as not found", with<Answer>([](auto& a) { a.status = 404; }), 0,
         "Unexpected HTTP Response", 404},
        {"approval sent as refused", with<Answer>([](auto& a) { a.status = 403; }), 0,
         "Unexpected HTTP Response", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_.pushAnswer(c.answer);
        CEXClient cl = client();
        std::optional<vplatform::Error> error;
        ASSERT_NO_THROW(error = cl.processRequest(document("Auth")));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "VureDuduXmlErrorDomain");
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(text(*error, VureDuduXmlErrorMessageKey), c.message);
        if (c.status) {
            EXPECT_EQ(error->userInfo.at(std::string(VureDuduXmlErrorKeyStatusCode)), c.status);
        }
    }
}

// A UTF-16 gateway sends its answer in the byte order its mark names, or big-endian with no mark; the
// answer's text comes out the same whichever, characters past the first plane too.
TEST_F(CEXClientTest, Utf16AnswersAreReadInTheOrderOfTheirByteOrderMark) {
    // Written here unit by unit from code points, not with the client's own encoder.
    const auto utf16 = [](std::u32string_view text, bool little, bool mark) {
        std::string out;
        // Emits one 16-bit unit as two bytes: U+20AC gives AC 20 in little-endian order and 20 AC
        // in big-endian.
        const auto unit = [&](char32_t u) {
            const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
            out += little ? low : high;
            out += little ? high : low;
        };
        if (mark) unit(0xFEFF);
        for (const char32_t cp : text) {
            if (cp < 0x10000) {
                unit(cp);
            } else {
                // Code points past U+FFFF need a surrogate pair. For U+1F600 the remainder is
                // F600: its upper bits 3D give D83D and its lower ten bits 200 give DE00.
                unit(0xD800 + ((cp - 0x10000) >> 10));
                unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
        }
        return out;
    };
    const std::u32string answer =
        U"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Response type=\"VureDuduXML\" version=\"1.5.0\">"
        U"<Result><LocalResult>0</LocalResult><AuthCode>\u20AC\U0001F600\u00E9</AuthCode></Result>"
        U"</Response>";
    std::string request = document("Auth");
    // The first match is the one in the XML declaration, so the document declares the same
    // encoding as the one set on the client below.
    request.replace(request.find("utf-8"), 5, "UTF-16");
    const struct {
        const char* what;
        bool little;
        bool mark;
    } cases[] = {
        {"little-endian", true, true},
        {"big-endian", false, true},
        {"big-endian without a mark", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gateway_.pushAnswer(with<Answer>([&](auto& a) { a.rawBody = utf16(answer, c.little, c.mark); }));
        CEXClient cl = client();
        cl.setEncoding(CEXXmlEncodingUtf16);
        const auto error = cl.processRequest(request);
        ASSERT_FALSE(error) << text(*error, VureDuduXmlErrorMessageKey);
        ASSERT_TRUE(cl.response());
        EXPECT_EQ(cl.response()->resultCode(), CEXResultCodeCode0);
        EXPECT_EQ(cl.response()->authCode(), "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9");
    }
    // The request went out in UTF-16 too, and the gateway read it.
    ASSERT_EQ(gateway_.messages().size(), 3u);
    EXPECT_EQ(gateway_.messages().back().messageType, "Auth");
}

// These refusals must come before any network traffic, which the last check confirms. The cases
// are no server, no document, an empty document and a request object whose amount isn't a number.
TEST_F(CEXClientTest, NoDocumentNoServerAndInvalidRequestsFailBeforeSending) {
    CEXClient none;
    EXPECT_EQ(none.processRequest(document("Auth"))->localizedDescription, "No servers to contact");
    CEXClient c = client();
    EXPECT_EQ(c.processRequest(std::nullopt)->localizedDescription, "No request to process");
    EXPECT_EQ(c.processRequest(std::string())->code, 1);

    auto request = std::make_shared<CEXRequest>();
    request->setAmount("twelve");
    c.setRequest(request);
    const auto invalid = c.processRequest();
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->code, 1);
    EXPECT_EQ(invalid->localizedDescription, "Request validation error");
    EXPECT_TRUE(gateway_.https().requests().empty());
}

// Failing to read the type shows in parsingSuccessful but doesn't stop the exchange: the document
// goes out and processRequest reports no error.
TEST_F(CEXClientTest, AnUnreadableDocumentIsStillSent) {
    CEXClient c = client();
    EXPECT_FALSE(c.processRequest(document("NoSuchType")));
    EXPECT_FALSE(c.parsingSuccessful());
    ASSERT_EQ(gateway_.messages().size(), 1u);
    EXPECT_EQ(gateway_.messages()[0].messageType, "NoSuchType");
}

TEST_F(CEXClientTest, ConnectionRefusedIsAFailedConnection) {
    // The address is read while the gateway runs, then the gateway is stopped, so the client dials
    // a port where its server no longer answers.
    const std::string url = gateway_.requestUrl();
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    gateway_.stop();
    CEXClient c;
    c.addServerUrl(url, 30000);
    const auto error = c.processRequest(document("Auth"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->localizedDescription, "Connection Failed");
}

// The full sequence in reliability mode: a HEAD request fetches a token, the document is posted
// with it, and a last POST with the body OK confirms that the answer arrived.
TEST_F(CEXClientTest, ReliabilityModeTokenRequestAndNotification) {
    reliability();
    const std::string reference = "0123456789abcdef0123456789abcdef0123";
    CEXClient c = client();
    EXPECT_FALSE(c.processRequest(document("Refund", reference)));
    EXPECT_EQ(routes(),
              (std::vector<std::string>{"HEAD /operation.cex", "POST /generic.cex", "POST /operation.cex"}));
    EXPECT_EQ(c.getKevlarState(), CEXKevlarStateNotificationAcknowledged);
    ASSERT_TRUE(c.response());
    EXPECT_EQ(c.response()->resultCode(), CEXResultCodeCode0);

    const auto ops = gateway_.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(ops[0].notified);
    const auto requests = gateway_.https().requests();
    EXPECT_EQ(requests[0].header("VureDuduV2-TerminalID"), "22000001");
    EXPECT_EQ(requests[0].header("VureDuduV2-TransactionGUID"), reference);
    EXPECT_FALSE(requests[0].header("VureDuduV2-OperationToken"));
    EXPECT_EQ(requests[1].header("VureDuduV2-OperationToken"), ops[0].token);
    EXPECT_FALSE(requests[1].header("VureDuduV2-TransferMode"));
    EXPECT_EQ(requests[2].body, "OK");
    // The notification spells its token header with a lower-case t.
    const auto& headers = requests[2].headers;
    // Searches the raw header list because pairs compare letter by letter, so the spelling itself
    // is tested and not only the presence of the token.
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::make_pair(std::string("VureDuduV2-Operationtoken"), ops[0].token)),
              headers.end());
}

TEST_F(CEXClientTest, OperationAddressKeepsTheServersHostAndPortAndAFailedPostMovesOn) {
    reliability();
    // A server whose URL has the path "/" answers the POST there with 404; the second server answers.
    CEXClient c;
    // Both entries point at the same host and port and differ only in path, so the requests of
    // both attempts land in one list.
    c.addServerUrl(gateway_.https().url("/"), 30000);
    c.addServerUrl(gateway_.requestUrl(), 30000);
    EXPECT_FALSE(c.processRequest(document("Auth")));
    // The first HEAD succeeds because the operation path replaces the server's own path; only the
    // POST to / fails. The client then begins the second server with a HEAD of its own instead of
    // going straight to the POST.
    EXPECT_EQ(routes(), (std::vector<std::string>{"HEAD /operation.cex", "POST /", "HEAD /operation.cex",
                                                  "POST /generic.cex", "POST /operation.cex"}));
    for (const auto& r : gateway_.https().requests())
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(gateway_.https().port()));
}

// The advised action depends on what may have happened at the gateway. When an Auth or Refund was
// approved, in full or in part, and the notification failed, it is to be voided; a declined one
// needs nothing. The Void and Conf cases are to be retried, whether the token step or the
// notification failed. An Auth that failed at the token step was never posted, so it needs nothing
// either.
TEST_F(CEXClientTest, FailuresInReliabilityModeCarryTheirRecoveryAction) {
    reliability();
    const std::string reference = "0123456789abcdef0123456789abcdef0123";
    const struct {
        const char* name;
        std::function<void()> script;
        std::string type;
        std::string message;
        std::string_view action;
        bool withGuid;
        std::vector<std::string> routes;
    } cases[] = {
        {"no GUID, Auth",
         [&] { gateway_.pushTokenReply(with<TokenReply>([](auto& t) { t.withGuid = false; })); },
         "Auth",
         "Error retrieving headers",
         CEXRecoveryActionNone,
         false,
         {"HEAD /operation.cex"}},
        {"no GUID, Void",
         [&] { gateway_.pushTokenReply(with<TokenReply>([](auto& t) { t.withGuid = false; })); },
         "Void",
         "Error retrieving headers",
         CEXRecoveryActionRetry,
         false,
         {"HEAD /operation.cex"}},
        {"token request times out, Conf",
         [&] { gateway_.pushTokenReply(with<TokenReply>([](auto& t) { t.delay = 2500ms; })); },
         "Conf",
         "Error retrieving headers",
         CEXRecoveryActionRetry,
         false,
         {"HEAD /operation.cex"}},
        {"approved Auth, notification refused",
         [&] { gateway_.pushNotificationReply(with<NotificationReply>([](auto& n) { n.body = "NO"; })); },
         "Auth",
         "Server rejected notification",
         CEXRecoveryActionVoid,
         true,
         {"HEAD /operation.cex", "POST /generic.cex", "POST /operation.cex"}},
        {"partially approved Refund, notification times out",
         [&] {
             gateway_.pushAnswer(with<Answer>([](auto& a) { a.localResult = "10"; }));
             // The 2500 ms delay outlasts the one-second wait, so silence is treated like a
             // refusal.
             gateway_.pushNotificationReply(with<NotificationReply>([](auto& n) { n.delay = 2500ms; }));
         },
         "Refund",
         "Server rejected notification",
         CEXRecoveryActionVoid,
         true,
         {"HEAD /operation.cex", "POST /generic.cex", "POST /operation.cex"}},
        {"declined Auth, notification refused",
         [&] {
             gateway_.pushAnswer(with<Answer>([](auto& a) { a.localResult = "1"; }));
             gateway_.pushNotificationReply(with<NotificationReply>([](auto& n) { n.status = 500; }));
         },
         "Auth",
         "Server rejected notification",
         CEXRecoveryActionNone,
         true,
         {"HEAD /operation.cex", "POST /generic.cex", "POST /operation.cex"}},
        {"Conf, notification refused",
         [&] { gateway_.pushNotificationReply(with<NotificationReply>([](auto& n) { n.body = "NO"; })); },
         "Conf",
         "Server rejected notification",
         CEXRecoveryActionRetry,
         true,
         {"HEAD /operation.cex", "POST /generic.cex", "POST /operation.cex"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Left in place, the requests and operations of earlier cases would break the check for
        // one operation and the route lists. The script comes afterwards, so its replies are
        // queued for this case.
        gateway_.clear();
        k.script();
        CEXClient c = client();
        const auto error =
            c.processRequest(document(k.type, k.type == "Auth" || k.type == "Refund" ? "" : reference));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 0);
        EXPECT_EQ(error->localizedDescription, k.message);
        EXPECT_EQ(text(*error, VureDuduXmlRecoveryActionKey), k.action);
        const auto ops = gateway_.operations();
        // The HEAD request alone opens an operation, so there's one even when nothing was posted.
        ASSERT_EQ(ops.size(), 1u);
        // The expected reference is the one the gateway gave the operation, not the one in the
        // document: the Void case sends a reference and still expects the marker, because the
        // token reply had no GUID.
        EXPECT_EQ(text(*error, VureDuduXmlOperationReferenceKey), k.withGuid ? ops[0].guid : "<none>");
        EXPECT_EQ(routes(), k.routes);
    }
}

// The POST gives up after the 1000 ms pull interval while the answer takes 2500 ms, so the client
// goes over to GET requests. The second one brings the answer, and the usual notification follows.
TEST_F(CEXClientTest, PolledTransferFetchesAnAnswerThatDidNotComeInTime) {
    reliability(true);
    // The answer is held back past the pull interval; the first fetch finds it not ready yet.
    gateway_.pushAnswer(with<Answer>([](auto& a) { a.delay = 2500ms; }));
    gateway_.setPollsNotReady(1);
    CEXClient c = client();
    EXPECT_FALSE(c.processRequest(document("Auth")));
    EXPECT_EQ(routes(),
              (std::vector<std::string>{"HEAD /operation.cex", "POST /generic.cex", "GET /operation.cex",
                                        "GET /operation.cex", "POST /operation.cex"}));
    ASSERT_TRUE(c.response());
    EXPECT_EQ(c.response()->resultCode(), CEXResultCodeCode0);
    EXPECT_EQ(c.getKevlarState(), CEXKevlarStateNotificationAcknowledged);
    const auto requests = gateway_.https().requests();
    const auto ops = gateway_.operations();
    ASSERT_EQ(ops.size(), 1u);
    for (std::size_t i : {1u, 2u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].header("VureDuduV2-TransferMode"), "polled");
        EXPECT_EQ(requests[i].header("VureDuduV2-TransferModePullIntervalTimeout"), "1000");
        EXPECT_EQ(requests[i].header("VureDuduV2-OperationToken"), ops[0].token);
    }
}

// In polled mode the wait for the POST shrinks to the 1000 ms pull interval, and no fetch follows,
// so the delayed answer ends in a timeout. The single route shows that no HEAD, GET or
// notification was sent.
TEST_F(CEXClientTest, ATestRequestTakesNoTokenButWaitsOnlyThePullInterval) {
    reliability(true);
    gateway_.pushAnswer(with<Answer>([](auto& a) { a.delay = 2500ms; }));
    CEXClient c = client();
    const auto error = c.processRequest(document("Test"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, "Connection timeout");
    EXPECT_EQ(text(*error, VureDuduXmlRecoveryActionKey), CEXRecoveryActionNone);
    EXPECT_EQ(routes(), (std::vector<std::string>{"POST /generic.cex"}));
    EXPECT_EQ(gateway_.https().requests()[0].header("VureDuduV2-TransferMode"), "polled");

    // Without the polled mode the same request waits for its answer.
    ASSERT_FALSE(CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsTransferMode, false));
    gateway_.pushAnswer(with<Answer>([](auto& a) {
        a.localResult = "99";
        // Longer than the one-second waits set by reliability() yet within the server's 30000 ms,
        // so getting the answer shows that those waits don't apply to a Test request once polling
        // is off.
        a.delay = 1500ms;
    }));
    EXPECT_FALSE(c.processRequest(document("Test")));
    EXPECT_EQ(c.response()->resultCode(), CEXResultCodeCode99);
}
