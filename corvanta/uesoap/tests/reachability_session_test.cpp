/*
 * Tests how the client finds a working gateway host and how a device session is opened,
 * authenticated and registered. The reachability tests give the emulators different ping replies,
 * start a check and then pump the main queue, since the outcome arrives as a notification that
 * changes the shared manager's host. The session tests call synchronously, in the order open,
 * authenticate, register, and compare form bodies, error texts and the handshake with expected
 * values.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/corvanta_ue_session.h"
#include "corvanta/uesoap/tests/pavora_test_support.h"
#include "platform/core/notification_center.h"
#include "platform/core/tests/held_port.h"

namespace vendamo {
namespace {

using testing::PavoraFixture;
using testing::pumpUntil;

class ReachabilityTest : public PavoraFixture {
  protected:
    // Two more gateway hosts, trusted beside the main one.
    void SetUp() override {
        // The base setup has to come first: it starts the main gateway and stores the settings
        // that are copied and changed below.
        PavoraFixture::SetUp();
        ASSERT_TRUE(second.start());
        ASSERT_TRUE(third.start());
        auto settings = PavoraGatewaySettings::current();
        settings.productionHost1 = gateway.baseUrl();
        settings.productionHost2 = second.baseUrl();
        settings.productionHost3 = third.baseUrl();
        // The joined certificates let the client accept all three servers; with the main one
        // alone, the other two pings would fail in TLS.
        settings.caPem = gateway.caPem() + second.caPem() + third.caPem();
        PavoraGatewaySettings::set(settings);
    }

    sim::PavoraGateway second;
    sim::PavoraGateway third;
};

TEST_F(ReachabilityTest, ProductionPingsThreeHostsAndTakesTheOneThatAnswers) {
    // Only the second host can win: "UPDATE" contains "UP" in capitals, "DOWN" and "maintenance"
    // do not.
    gateway.setPingReply("DOWN");
    second.setPingReply("UPDATE");  // a substring counts
    third.setPingReply("maintenance");
    std::vector<std::string> ready;
    // Registered before the ping so that no notification is missed. The list also reveals a second
    // ready host, which the host value alone would not.
    vplatform::ScopedObserver observer(kUEConnectionReady, nullptr, [&](const vplatform::Notification& n) {
        ready.push_back(n.userInfo["host"].get<std::string>());
    });
    CorvantaMiddlewareSettings::getInstance()->setCurrentMode("Production");
    const auto net = CorvantaUeNetworkClass::sharedManager();
    net->pingGateway();
    EXPECT_EQ(net->host(), third.baseUrl()) << "the mode's host is set before any answer";
    // The provisional host was the third one, so the change to the second can only come from its
    // answer.
    ASSERT_TRUE(pumpUntil([&] { return net->host() == second.baseUrl(); }));
    EXPECT_TRUE(net->isConnected());
    EXPECT_EQ(ready, std::vector<std::string>{second.baseUrl()});
    for (auto* server : {&gateway, &second, &third}) {
        // The winner may be known before the slower pings have arrived, so each server is waited
        // for before its first request is read.
        ASSERT_TRUE(server->https().waitForRequests(1, std::chrono::seconds(10)));
        EXPECT_EQ(server->requests().at(0).path, "/ping");
    }

    // The check heard its answer: later answers of it change nothing.
    vplatform::NotificationCenter::defaultCenter().post(kUEConnectionReady, nullptr,
                                                        vplatform::Value{{"host", "https://127.0.0.9"}});
    EXPECT_EQ(net->host(), second.baseUrl());
}

TEST_F(ReachabilityTest, SandboxPingAndFailures) {
    // A mode name that is not known falls back to the sandbox host, as the change of sandboxHost
    // further down confirms.
    CorvantaMiddlewareSettings::getInstance()->setCurrentMode("anything");
    gateway.setPingReply("up");  // lower case is not an answer
    const auto net = CorvantaUeNetworkClass::sharedManager();
    // A host that differs from the expected one, so the next check proves that pingGateway
    // replaced it.
    net->setHost("https://127.0.0.1:1");
    net->pingGateway();
    EXPECT_EQ(net->host(), gateway.baseUrl());
    ASSERT_TRUE(gateway.https().waitForRequests(1, std::chrono::seconds(10)));

    // A host that refuses the connection: one failure, host unchanged.
    const vplatform::testing::HeldPort closed;
    const std::string refused = closed.url();
    std::vector<vplatform::Value> failures;
    // Pings of earlier checks may still end; only this host's failure is counted here.
    vplatform::ScopedObserver observer(kUEConnectionFailed, nullptr, [&](const vplatform::Notification& n) {
        if (n.userInfo["host"] == refused) failures.push_back(n.userInfo);
    });
    // The manager already exists at this point. It still picks up the new host, because
    // pingGateway reads the settings when it is called.
    auto settings = PavoraGatewaySettings::current();
    settings.sandboxHost = refused;
    PavoraGatewaySettings::set(settings);
    net->pingGateway();
    ASSERT_TRUE(pumpUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures[0]["host"], refused);
    EXPECT_FALSE(failures[0]["error"].get<std::string>().empty());
    // At least one rather than exactly one, since a ping left over from an earlier check may add a
    // failure of its own.
    EXPECT_GE(net->failedConnections(), 1);
    EXPECT_EQ(net->host(), refused);
    EXPECT_EQ(gateway.https().requestCount(), 1u) << "the lower-case answer changed nothing either";
}

// Allocation yields null and a copy yields the same object, so sharedManager is the way to get an
// instance. The fixture's reset makes the starting state visible: no host yet, but already counted
// as connected.
TEST_F(ReachabilityTest, OneInstance) {
    const auto first = CorvantaUeNetworkClass::sharedManager();
    EXPECT_EQ(CorvantaUeNetworkClass::sharedManager(), first);
    EXPECT_EQ(CorvantaUeNetworkClass::allocWithZone(), nullptr);
    EXPECT_EQ(first->copyWithZone(), first);
    EXPECT_EQ(first->host(), "");
    EXPECT_TRUE(first->isConnected());
}

class DeviceSessionTest : public PavoraFixture {
  protected:
    void SetUp() override {
        PavoraFixture::SetUp();
        // The login contains "&", "=", "+" and a blank, characters that would split or alter a
        // form body if they were sent unencoded. Client and emulator take the salt from the same
        // settings, so their handshakes can agree.
        gateway.setDeviceApi(PavoraGatewaySettings::current().deviceApiHandshakeSalt, "shop&co", "p&ss=1 +");
    }
};

TEST_F(DeviceSessionTest, OpensAuthenticatesAndRegisters) {
    CorvantaUeSession session;
    EXPECT_EQ(session.getURL("startsession"), "https://" + PavoraGatewaySettings::current().deviceApiHost +
                                                  "/interface/deviceapi/startsession");
    session.openSession(std::string("sw key&1"));
    // The blank becomes %20 and "&" becomes %26, so "sw key&1" is sent as "sw%20key%261" and stays
    // a single field.
    EXPECT_EQ(gateway.requests().back().body, "softwarekey=sw%20key%261");
    session.authenticateSessionWithPassword("shop&co", "p&ss=1 +");
    const auto fields = sim::PavoraGateway::decodeForm(gateway.requests().back().body, true);
    ASSERT_EQ(fields.size(), 4u);
    // Fields are read by position, so their order in the body is part of the check: the user name
    // is third and the password fourth.
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"username", "shop&co"}));
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"password", "p&ss=1 +"}));
    session.registerSoftware("Till 1");
    // After registration the session holds its software key along with the merchant's source key
    // and PIN, the same pair the fixture uses.
    EXPECT_EQ(session.swkey(), "SW-Till 1");
    EXPECT_EQ(session.sourcekey(), "src-key");
    EXPECT_EQ(session.sourcepin(), "1234");

    CorvantaUeSession wrong;
    // A missing software key is sent as an empty field instead of being left out, and the session
    // still opens. The wrong password is what fails next.
    wrong.openSession(std::nullopt);
    EXPECT_EQ(gateway.requests().back().body, "softwarekey=");
    try {
        wrong.authenticateSessionWithPassword("shop&co", "guess");
        ADD_FAILURE() << "accepted a wrong password";
    } catch (const CorvantaException& e) {
        EXPECT_EQ(e.name(), "ConnectionException");
        EXPECT_EQ(e.reason(), "Invalid login");
    }
}

TEST_F(DeviceSessionTest, RepliesThatDoNotOpenASession) {
    const std::string unexpected =
        "Unexpected response from server. Please check your Internet connection and try again.";
    struct Case {
        const char* reply;
        std::string reason;
    };
    // "A" opens a session only together with a session key and a challenge. "E" passes on the
    // decoded message, so "Bad%20thing" reads "Bad thing", or the general text if there is none.
    // An unknown, absent or undecodable response value also gives the general text, while a body
    // without any field counts as a failed connection.
    const Case cases[] = {
        {"response=A&sessionkey=S1", "Unable to open session. Please try again in a minute."},
        {"response=E&message=Bad%20thing", "Bad thing"},
        {"response=E", unexpected},
        {"response=X&sessionkey=S&challenge=C", unexpected},
        {"sessionkey=S&challenge=C", unexpected},
        {"response=%ZZ&sessionkey=S&challenge=C", unexpected},
        {"garbage", "Unable to connect to server. Please check your Internet connection and try again."},
        {"", "Unable to connect to server. Please check your Internet connection and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        gateway.https().pushReply("POST", "/interface/deviceapi/startsession",
                                  sim::Reply::text(200, c.reply));
        // A new session per case keeps the keys of one reply from affecting the next.
        CorvantaUeSession session;
        try {
            session.openSession(std::string("k"));
            ADD_FAILURE() << "opened";
        } catch (const CorvantaException& e) {
            EXPECT_EQ(e.name(), "ConnectionException");
            EXPECT_EQ(e.reason(), c.reason);
        }
    }

    gateway.https().pushReply("POST", "/interface/deviceapi/startsession",
                              sim::Reply::text(200, "response=A&sessionkey=abc==&challenge=c+d"));
    CorvantaUeSession session;
    session.openSession(std::string("k"));
    // The handshake is the upper-case MD5 of session key, challenge and salt joined without
    // separators: "abc" and "c d" give "abcc d", followed by the salt.
    EXPECT_EQ(
        session.generateHandshake(),
        sim::PavoraGateway::md5Upper("abcc d" + PavoraGatewaySettings::current().deviceApiHandshakeSalt))
        << "the value is cut at its first \"=\" and \"+\" is a blank";
}

}  // namespace
}  // namespace vendamo
